// Faults that need a process of their own: file systems without unnamed
// temporaries, renames that fail or never happen because the process is
// killed, signals in the middle of the work, and what freed memory holds.
// A child runs the core through the test driver, with the fault library
// preloaded.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "key_files.hpp"
#include "test_util.hpp"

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
    for (const auto& name : s.names)
        s.contents.push_back(fs::is_regular_file(dir / name) ? read_file(dir / name) : bytes());
    return s;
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

// A file system without hard links (vfat, many FUSE and SMB mounts) has
// neither unnamed temporaries nor renameat2's flags.
const env without_links{{"FILECRYPT_FAULT_NO_LINK", "1"},
                        {"FILECRYPT_FAULT_NO_O_TMPFILE", "1"},
                        {"FILECRYPT_FAULT_NO_EXCHANGE", "1"},
                        {"FILECRYPT_FAULT_NO_NOREPLACE", "1"}};

env plus(env faults, const env& more) {
    faults.insert(faults.end(), more.begin(), more.end());
    return faults;
}

// The new pair is installed only whole. A public key file that cannot be
// replaced (as under chattr +i) must leave the old pair exactly as it was,
// also where the file system cannot exchange two names, nor link them.
struct install_fault {
    const char* name;
    bool old_pair;
    bool exchange_supported;
    bool no_links = false;
};

class KeyPairInstall : public ProcessFaults, public ::testing::WithParamInterface<install_fault> {};

TEST_P(KeyPairInstall, PublicKeyThatCannotBeReplacedLeavesTheOldPair) {
    const install_fault f = GetParam();
    if (f.old_pair) install_old_pair();
    const snapshot before = take_snapshot(dir);
    env faults{{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt"}};
    if (!f.exchange_supported) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    if (f.no_links) faults = plus(faults, without_links);
    std::string out, err;
    const int status = run_driver({"generate"}, faults, &out, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    EXPECT_NE(err.find("Cannot replace public key file \"" + (dir / "publicKey.txt").string() +
                       "\": Operation not permitted"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(take_snapshot(dir) == before) << "now: " << ::testing::PrintToString(entries(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyPairInstall,
                         ::testing::Values(install_fault{"over_old_pair", true, true},
                                           install_fault{"over_old_pair_without_exchange", true, false},
                                           install_fault{"no_old_pair", false, true},
                                           install_fault{"no_old_pair_without_exchange", false, false},
                                           install_fault{"over_old_pair_without_links", true, false, true},
                                           install_fault{"no_old_pair_without_links", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the install goes wrong and cannot be undone, or the old private key
// cannot be removed afterwards, the message says where each key is; and
// whatever happened, no private key is lost.
struct install_report {
    const char* name;
    env faults;
    int exit_status;
    const char* expected;  // in the message
    const char* at_name;   // which private key privateKey.txt holds: "old" or "new"
    bool old_kept_aside;   // the old private key is also under a hidden name
};

void PrintTo(const install_report& r, std::ostream* os) { *os << r.name; }

class InstallReports : public ProcessFaults, public ::testing::WithParamInterface<install_report> {};

TEST_P(InstallReports, SayWhereEachKeyIs) {
    const install_report r = GetParam();
    install_old_pair();
    const bytes old_private = read_file("privateKey.txt");
    std::string out, err;
    const int status = run_driver({"generate"}, r.faults, &out, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), r.exit_status) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(r.expected), std::string::npos) << err;
    EXPECT_EQ(read_file("privateKey.txt") == old_private, std::string(r.at_name) == "old");
    const auto aside = temporaries(dir);
    if (r.old_kept_aside) {
        ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(entries(dir));
        EXPECT_EQ(read_file(dir / aside[0]), old_private);
        EXPECT_NE(err.find((dir / aside[0]).string()), std::string::npos) << "the message does not name " << aside[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallReports,
    ::testing::Values(install_report{"exchange_back_fails",
                                     {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"}},
                                     1,
                                     "is in place, and the old one is kept as",
                                     "new",
                                     true},
                      install_report{"restore_without_exchange_fails",
                                     {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"},
                                      {"FILECRYPT_FAULT_NO_EXCHANGE", "1"}},
                                     1,
                                     "is in place, and the old one is kept as",
                                     "new",
                                     true},
                      install_report{
                          "new_key_left_after_exchange_back",
                          {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt"}, {"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}},
                          1,
                          "is back in place, and the new one is left in",
                          "old",
                          false},
                      install_report{"old_key_not_removed_after_success",
                                     {{"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}},
                                     1,
                                     "The new key pair is in place, but the old private key file",
                                     "new",
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without links the old private key is moved aside first, and back if need be.
INSTANTIATE_TEST_SUITE_P(
    WithoutLinks, InstallReports,
    ::testing::Values(install_report{"new_private_key_cannot_take_its_name",
                                     plus(without_links, {{"FILECRYPT_FAULT_RENAME_FAILS", "privateKey.txt:1"}}), 1,
                                     "Cannot replace private key file", "old", false},
                      install_report{
                          "restore_fails",
                          plus(without_links, {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"}}), 1,
                          "is in place, and the old one is kept as", "new", true},
                      install_report{"old_key_not_removed_after_success",
                                     plus(without_links, {{"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}}), 1,
                                     "The new key pair is in place, but the old private key file", "new", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed, or stopped by a signal the program handles, after the private key
// took its name and before the public key took its: the old private key
// must still be on disk, and the old public key at its name.
struct between_key_files {
    const char* name;
    const char* fault;  // the preload library's variable
    const char* value;
    bool exchange_supported;
    int signal;
    bool no_links = false;
};

class InterruptedBetweenKeyFiles : public ProcessFaults, public ::testing::WithParamInterface<between_key_files> {};

TEST_P(InterruptedBetweenKeyFiles, OldPrivateKeySurvives) {
    const between_key_files c = GetParam();
    install_old_pair();
    const bytes old_private = read_file("privateKey.txt");
    env faults{{c.fault, c.value}};
    if (!c.exchange_supported) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    if (c.no_links) faults = plus(faults, without_links);
    const int status = run_driver({"generate"}, faults);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    bool found = false;
    for (const auto& name : entries(dir)) found = found || read_file(dir / name) == old_private;
    EXPECT_TRUE(found) << "the old private key is gone; the directory holds " << ::testing::PrintToString(entries(dir));
    EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedBetweenKeyFiles,
                         ::testing::Values(between_key_files{"killed_exchanged", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                                             "publicKey.txt", true, SIGKILL},
                                           between_key_files{"killed_hard_linked", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                                             "publicKey.txt", false, SIGKILL},
                                           between_key_files{"terminated_exchanged", "FILECRYPT_FAULT_SIGNAL_AT_RENAME",
                                                             "publicKey.txt:15", true, SIGTERM},
                                           between_key_files{"terminated_hard_linked",
                                                             "FILECRYPT_FAULT_SIGNAL_AT_RENAME", "publicKey.txt:15",
                                                             false, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without links the old private key is aside, under a hidden name, from
// just before the new one takes its name.
INSTANTIATE_TEST_SUITE_P(
    WithoutLinks, InterruptedBetweenKeyFiles,
    ::testing::Values(between_key_files{"killed_after_the_private_key", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                        "publicKey.txt", false, SIGKILL, true},
                      between_key_files{"killed_with_the_old_key_aside", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                        "privateKey.txt", false, SIGKILL, true},
                      between_key_files{"terminated_after_the_private_key", "FILECRYPT_FAULT_SIGNAL_AT_RENAME",
                                        "publicKey.txt:15", false, SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two installs of a pair in one folder at once, each with a key of its own
// (a and b) over an old pair of neither, slowed down at their renames so
// that each gets under way while the other is in the middle of its own (one
// waits longer between its two renames than the other): installs take
// turns, and the one whose turn comes second finds the pair it meant to
// replace already replaced, and leaves it. So exactly one succeeds, the
// folder holds its key pair and nothing else, and the other says why it
// changed nothing.
class TwoInstallsAtOnce : public ProcessFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoInstallsAtOnce, OneWinsAndTheOtherChangesNothing) {
    fs::copy_file(key("rsa2048_private.pem"), dir / "privateKey.txt");
    fs::copy_file(key("rsa2048_public.pem"), dir / "publicKey.txt");
    const char* keys[] = {"a_private.pem", "b_private.pem"};
    std::vector<child> runs;
    for (const char* delays : {"privateKey.txt:1000,publicKey.txt:2000", "privateKey.txt:1000"}) {
        env faults{{"FILECRYPT_FAULT_DELAY_AT_RENAME", delays},
                   {"FILECRYPT_FAULT_KEY_FROM", key(keys[runs.size()]).string()}};
        if (!GetParam()) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
        runs.push_back(spawn({driver, "generate"}, with_faults(faults), dir));
    }
    std::vector<std::size_t> winners;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int status = runs[i].wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 0) {
            winners.push_back(i);
            EXPECT_EQ(runs[i].output(), "Keys generated successfully!\n");
        } else {
            EXPECT_NE(runs[i].errors().find("another program replaced the key pair there meanwhile"), std::string::npos)
                << runs[i].errors();
            EXPECT_EQ(runs[i].output(), "");
        }
    }
    ASSERT_EQ(winners.size(), 1u) << "both installs replaced the pair, the second over the first";
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
    const auto winners_key = filecrypt::load_private_key(key(keys[winners[0]]));
    EXPECT_EQ(EVP_PKEY_eq(filecrypt::load_private_key("privateKey.txt").get(), winners_key.get()), 1)
        << "the private key is not the winner's";
    EXPECT_EQ(EVP_PKEY_eq(filecrypt::load_public_key("publicKey.txt").get(), winners_key.get()), 1)
        << "the public key is not the winner's";
}

INSTANTIATE_TEST_SUITE_P(Exchange, TwoInstallsAtOnce, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "exchanged" : "hard_linked"; });

// Many files on many threads, each of the four signals at a random moment,
// again and again: whatever was in flight is gone, whatever was finished is
// whole. With unnamed temporaries and with named ones; more files than one
// chunk of the table of names holds.
struct signal_storm {
    int signal;
    bool named_temporaries;
};

class SignalsAtRandomMoments : public ProcessFaults, public ::testing::WithParamInterface<signal_storm> {};

TEST_P(SignalsAtRandomMoments, LeaveNothingUnfinished) {
    const signal_storm c = GetParam();
    std::vector<std::string> inputs;
    for (int i = 0; i < 100; ++i) {
        inputs.push_back(std::string("f").append(std::to_string(i)));
        write_file(inputs.back(), pattern_bytes(i % 10 == 0 ? (2u << 20) : 40000, static_cast<unsigned>(i)));
    }
    std::vector<std::string> argv{driver, "encrypt-many", key("a_public.pem").string()};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    env faults;
    if (c.named_temporaries) faults.emplace_back("FILECRYPT_FAULT_NO_O_TMPFILE", "1");
    std::mt19937 random(static_cast<unsigned>(c.signal * 2 + c.named_temporaries));
    for (int round = 0; round < 10; ++round) {
        for (const auto& input : inputs) fs::remove(dir / (input + ".enc"));
        child run = spawn(argv, with_faults(faults), dir);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 80000));
        ::kill(run.pid, c.signal);
        const int status = run.wait();
        ASSERT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == c.signal : WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << " " << run.errors();
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{}) << "round " << round;
        for (const auto& left : temporaries(dir)) fs::remove(dir / left);  // so that each round shows its own
        for (const auto& input : inputs) {
            const fs::path output = dir / (input + ".enc");
            if (!fs::exists(output)) continue;
            EXPECT_EQ(fs::file_size(output), 528 + fs::file_size(dir / input)) << input;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalsAtRandomMoments,
                         ::testing::Values(signal_storm{SIGINT, false}, signal_storm{SIGTERM, false},
                                           signal_storm{SIGHUP, false}, signal_storm{SIGQUIT, false},
                                           signal_storm{SIGINT, true}, signal_storm{SIGTERM, true},
                                           signal_storm{SIGHUP, true}, signal_storm{SIGQUIT, true}),
                         [](const auto& info) {
                             return std::string(sigabbrev_np(info.param.signal)) +
                                    (info.param.named_temporaries ? "_named" : "_unnamed");
                         });

// The handlers stay in place once a first output is done: a signal during
// the second file of a process still removes its temporary.
TEST_F(ProcessFaults, SignalDuringTheSecondFileLeavesNothing) {
    write_file("small", pattern_bytes(1000));
    {
        std::FILE* f = std::fopen("big", "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), off_t{2} << 30), 0);
        std::fclose(f);
    }
    child c = spawn({driver, "encrypt-in-turn", key("a_public.pem"), "small", "big"},
                    with_faults({{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}}), dir);
    for (int i = 0; i < 5000 && (!fs::exists(dir / "small.enc") || temporaries(dir).empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(temporaries(dir).size(), 1u) << "the second file's temporary did not appear";
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    const int status = c.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.errors();
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"big", "small", "small.enc"}));
}

// Memory that runs out mid-way is reported as such, with the file, not as
// the bare "std::bad_alloc"; nothing is written. A fresh process, limited to
// what it uses at the start and a little more: room for small allocations,
// none for the stream's megabyte buffers.
TEST_F(ProcessFaults, OutOfMemorySaysSoAndWritesNothing) {
    write_file("f", pattern_bytes(5u << 20));
    std::string out, err;
    const int status = run_driver({"--memory-headroom", "512", "encrypt", "f", key("a_public.pem")}, {}, &out, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(err, "error: Cannot encrypt \"f\": not enough memory\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f"});
}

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
        const int status =
            run_driver({operation, input, key(std::string(operation) == "encrypt" ? "a_public.pem" : "a_private.pem")},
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
    ASSERT_EQ(
        run("cd '" + dir.string() + "' && bash -c '{ sleep 0.3; exec " + encrypt + "; } | true; echo ${PIPESTATUS[0]}'",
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
