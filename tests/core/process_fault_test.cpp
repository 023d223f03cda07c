// Faults that need a process of their own: file systems without unnamed
// temporaries, renames that fail or never happen because the process is
// killed, signals in the middle of the work, and what freed memory holds.
// A child runs the core through the test driver, with the fault library
// preloaded.
#include "test_util.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace test;
using env = std::vector<std::pair<std::string, std::string>>;

#if defined(FILECRYPT_TEST_DRIVER) && defined(FILECRYPT_FAULT_PRELOAD)
constexpr bool available = true;
const std::string driver = FILECRYPT_TEST_DRIVER;
const std::string preload = FILECRYPT_FAULT_PRELOAD;
#else
// Sanitizer builds: their runtime must come first in the process, before any preloaded library.
constexpr bool available = false;
const std::string driver, preload;
#endif

env with_faults(env faults) {
    faults.emplace_back("LD_PRELOAD", preload);
    return faults;
}

struct snapshot {
    std::vector<std::string> names;
    std::vector<bytes> contents;
    bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot(const fs::path& dir) {
    snapshot s;
    s.names = entries(dir);
    for (const auto& name : s.names) s.contents.push_back(fs::is_regular_file(dir / name) ? read_file(dir / name) : bytes());
    return s;
}

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : entries(dir)) {
        if (name.rfind(".fc", 0) == 0) found.push_back(name);
    }
    return found;
}

class ProcessFaults : public scratch {
protected:
    void SetUp() override {
        scratch::SetUp();
        if (!available) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }

    // Runs the driver to its end; returns its wait status.
    int run_driver(const std::vector<std::string>& args, const env& faults, std::string* out = nullptr,
                   std::string* err = nullptr) {
        std::vector<std::string> argv{driver};
        argv.insert(argv.end(), args.begin(), args.end());
        child c = spawn(argv, with_faults(faults), dir);
        const int status = c.wait();
        if (out != nullptr) *out = c.output();
        if (err != nullptr) *err = c.errors();
        return status;
    }

    void install_old_pair() {
        fs::copy_file(key("a_private.pem"), dir / "privateKey.txt");
        fs::copy_file(key("a_public.pem"), dir / "publicKey.txt");
    }
};

// Where the file system has no unnamed temporaries, the output is written
// under a named one: owner-only while it is written, gone when it is done.
TEST_F(ProcessFaults, NamedTemporariesWorkAndLeaveNothing) {
    const env no_tmpfile{{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}};
    const mode_t old_umask = ::umask(022);
    write_file("notes.txt", pattern_bytes(100000));
    std::string out;
    EXPECT_EQ(run_driver({"encrypt", "notes.txt", key("a_public.pem")}, no_tmpfile, &out), 0);
    EXPECT_EQ(out, "File notes.txt encrypted successfully!\n");
    EXPECT_EQ(run_driver({"decrypt", "notes.txt.enc", key("a_private.pem")}, no_tmpfile), 0);
    EXPECT_EQ(read_file("notes.txt.dec"), pattern_bytes(100000));
    EXPECT_EQ(file_mode("notes.txt.enc"), 0644u);
    EXPECT_EQ(run_driver({"generate"}, no_tmpfile), 0);
    EXPECT_EQ(file_mode("privateKey.txt"), 0600u);
    ::umask(old_umask);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.dec", "notes.txt.enc", "privateKey.txt",
                                                      "publicKey.txt"}));
}

class SignalledMidWay : public ProcessFaults, public ::testing::WithParamInterface<int> {};

TEST_P(SignalledMidWay, RemovesTheNamedTemporaryAndDiesOfTheSignal) {
    const int signal = GetParam();
    // A sparse input reads at memory speed; encrypting it takes seconds.
    {
        std::FILE* f = std::fopen("big", "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), off_t{2} << 30), 0);
        std::fclose(f);
    }
    write_file("big.enc", std::string("the old output"));
    const auto names_before = entries(dir);

    child c = spawn({driver, "encrypt", "big", key("a_public.pem")},
                    with_faults({{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}}), dir);
    std::vector<std::string> temps;
    for (int i = 0; i < 5000 && temps.empty(); ++i) {
        temps = temporaries(dir);
        if (temps.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(temps.size(), 1u) << "no named temporary appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(file_mode(dir / temps[0]), 0600u) << "a temporary must be owner-only while it is written";
    ASSERT_EQ(::kill(c.pid, signal), 0);
    const int status = c.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the signal: " << c.errors();
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(c.output(), "");
    EXPECT_EQ(entries(dir), names_before);
    EXPECT_EQ(read_file("big.enc"), bytes({'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledMidWay, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The new pair is installed only whole. A public key file that cannot be
// replaced (as under chattr +i) must leave the old pair exactly as it was,
// also where the file system cannot exchange two names.
struct install_fault {
    const char* name;
    bool old_pair;
    bool exchange_supported;
};

class KeyPairInstall : public ProcessFaults, public ::testing::WithParamInterface<install_fault> {};

TEST_P(KeyPairInstall, PublicKeyThatCannotBeReplacedLeavesTheOldPair) {
    const install_fault f = GetParam();
    if (f.old_pair) install_old_pair();
    const snapshot before = take_snapshot(dir);
    env faults{{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt"}};
    if (!f.exchange_supported) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    std::string out, err;
    const int status = run_driver({"generate"}, faults, &out, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    EXPECT_NE(err.find("Cannot replace public key file \"" + (dir / "publicKey.txt").string() + "\": Operation not permitted"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(take_snapshot(dir) == before) << "now: " << ::testing::PrintToString(entries(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyPairInstall,
                         ::testing::Values(install_fault{"over_old_pair", true, true},
                                           install_fault{"over_old_pair_without_exchange", true, false},
                                           install_fault{"no_old_pair", false, true},
                                           install_fault{"no_old_pair_without_exchange", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed after the private key took its name and before the public key
// took its: the old private key must still be on disk.
class KilledBetweenKeyFiles : public ProcessFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledBetweenKeyFiles, OldPrivateKeySurvives) {
    install_old_pair();
    const bytes old_private = read_file("privateKey.txt");
    env faults{{"FILECRYPT_FAULT_KILL_AT_RENAME", "publicKey.txt"}};
    if (!GetParam()) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    const int status = run_driver({"generate"}, faults);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    bool found = false;
    for (const auto& name : entries(dir)) found = found || read_file(dir / name) == old_private;
    EXPECT_TRUE(found) << "the old private key is gone; the directory holds " << ::testing::PrintToString(entries(dir));
    EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
}

INSTANTIATE_TEST_SUITE_P(Exchange, KilledBetweenKeyFiles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "exchanged" : "hard_linked"; });

// A failure at the very last step, after all the content was written: no
// console line, and nothing at or beside the output name.
TEST_F(ProcessFaults, FailureAtCommitPrintsNothingAndLeavesNothing) {
    write_file("f", pattern_bytes(3u << 20));
    ASSERT_EQ(run_driver({"encrypt", "f", key("a_public.pem")}, {}), 0);
    fs::rename("f.enc", "g.enc");
    for (const auto& [operation, input, output] :
         {std::tuple{"encrypt", "f", "f.enc"}, std::tuple{"decrypt", "g.enc", "g.dec"}}) {
        const snapshot before = take_snapshot(dir);
        std::string out, err;
        const int status = run_driver({operation, input, key(std::string(operation) == "encrypt" ? "a_public.pem" : "a_private.pem")},
                                      {{"FILECRYPT_FAULT_RENAME_FAILS", output}}, &out, &err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << operation << ": " << err;
        EXPECT_NE(err.find("Operation not permitted"), std::string::npos) << err;
        EXPECT_EQ(out, "") << operation;
        EXPECT_TRUE(take_snapshot(dir) == before) << operation << ": " << ::testing::PrintToString(entries(dir));
    }
}

// A reader of standard output that went away, and a file-size limit: the
// first must not kill a program whose work is done, the second must fail
// like any full disk, with nothing at the name.
TEST_F(ProcessFaults, ClosedPipeAndFileSizeLimit) {
    write_file("f", pattern_bytes(200000));
    const std::string encrypt = "'" + driver + "' encrypt f '" + key("a_public.pem").string() + "'";
    std::string out;
    ASSERT_EQ(run("cd '" + dir.string() + "' && bash -c '{ sleep 0.3; exec " + encrypt + "; } | true; echo ${PIPESTATUS[0]}'",
                  &out),
              0);
    EXPECT_EQ(out, "0\n") << "the driver died of SIGPIPE (141) or failed";
    EXPECT_EQ(fs::file_size("f.enc"), 200528u);

    fs::remove("f.enc");
    const int status = run("cd '" + dir.string() + "' && ulimit -f 64 && " + encrypt + " 2>&1", &out);
    EXPECT_EQ(status, 1) << "the driver did not fail as it should (153 is death by SIGXFSZ): " << out;
    EXPECT_NE(out.find("File too large"), std::string::npos) << out;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f"});
}

// libcrypto's PEM decoder frees blocks that held the private key; the
// core's allocator clears every block first.
TEST_F(ProcessFaults, NoFreedBlockHoldsPrivateKeyBytesAfterDecrypting) {
    write_file("f", pattern_bytes(5000));
    ASSERT_EQ(run_driver({"encrypt", "f", key("a_public.pem")}, {}), 0);
    std::string out, err;
    ASSERT_EQ(run_driver({"decrypt-scan", "f.enc", key("a_private.pem")}, {}, &out, &err), 0) << err;
    EXPECT_EQ(out, "File f.enc decrypted successfully!\ncontrol 1, freed blocks holding private-key bytes 0\n");
}

}  // namespace
