// Faults that need a process of their own: file systems without unnamed
// temporaries, a rename that fails at the last step, signals in the middle
// of the work, memory that runs out, and what freed memory holds. A child
// runs the core through the test driver, with the fault library preloaded
// (driver_util.hpp); the key pair's install is key_pair_install_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filecrypt/process.hpp>
#include <random>
#include <thread>

#include "driver_util.hpp"

namespace {

using namespace test;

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
                         [](const auto& instance) { return std::string(sigabbrev_np(instance.param)); });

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
                         [](const auto& instance) {
                             return std::string(sigabbrev_np(instance.param.signal)) +
                                    (instance.param.named_temporaries ? "_named" : "_unnamed");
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

// The cryptographic library's set-up for each command's needs, with each
// of its allocations failing in turn (the first forty, then a stride): the
// program ends with the set-up's own message, never a crash (OpenSSL's own
// initialisation can succeed over a failed allocation and leave its tables
// without locks) or a wrong reason, before anything else.
struct setup_needs {
    const char* name;
    unsigned needs;
};

class CryptoSetUpOutOfMemory : public ProcessFaults, public ::testing::WithParamInterface<setup_needs> {};

TEST_P(CryptoSetUpOutOfMemory, IsReportedNotCrashedOn) {
    const std::string needs = std::to_string(GetParam().needs);
    ASSERT_EQ(run_driver({"prepare", needs}, {{"FILECRYPT_FAULT_ALLOC_COUNT_TO", (dir / "count").string()}}), 0);
    const bytes counted = read_file("count");
    const long count = std::stol(std::string(counted.begin(), counted.end()));
    ASSERT_GT(count, 40) << "the set-up made almost no allocations";
    const std::string no_memory = "error: not enough memory; nothing was done\n";
    const std::string set_up = "error: cannot set up the cryptographic library: not enough memory; nothing was done\n";
    int set_up_reports = 0;
    for (long n = 1; n <= count; n += n < 40 ? 1 : count / 150 + 1) {
        std::string err;
        const int status =
            run_driver({"prepare", needs}, {{"FILECRYPT_FAULT_ALLOC_FAILS_AT", std::to_string(n)}}, nullptr, &err);
        ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << " of " << count << ": status " << status << "; " << err;
        // Where the C library gets by without the memory (stdio without a
        // buffer), nothing failed; the driver's own argument list is the
        // first allocation or two.
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(err, "") << "allocation " << n;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << "allocation " << n;
            EXPECT_TRUE(err == set_up || err == no_memory) << "allocation " << n << ": " << err;
        }
        set_up_reports += err == set_up;
    }
    EXPECT_GT(set_up_reports, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Needs, CryptoSetUpOutOfMemory,
    ::testing::Values(setup_needs{"Encrypt", filecrypt::needs_public_key | filecrypt::needs_key_wrap},
                      setup_needs{"Decrypt", filecrypt::needs_private_key | filecrypt::needs_key_wrap},
                      setup_needs{"KeyCommands", filecrypt::needs_public_key | filecrypt::needs_private_key |
                                                     filecrypt::needs_key_encoding},
                      setup_needs{"Everything", filecrypt::needs_everything}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
