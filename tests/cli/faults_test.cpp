// The program when its surroundings misbehave: standard streams closed, a
// thread that cannot be started, a reader that goes away, a disk that
// fills up behind -o. Each ends with the right status, a message, and
// nothing unfinished left behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sizes on both sides of the one-pass path (a buffer of 1 MiB) and empty.
std::vector<std::string> make_inputs(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const std::size_t size = i % 4 == 0 ? (1u << 20) + 4096u * unsigned(i) : i % 4 == 1 ? 0 : 1000u * unsigned(i);
        names.push_back("in" + std::to_string(i));
        write_file(names.back(), pattern_bytes(size, unsigned(i)));
    }
    return names;
}

class ClosedStreams : public scratch, public ::testing::WithParamInterface<const char*> {};

// A closed standard stream must not become the descriptor of a file the
// program opens: the console lines would go into that file.
TEST_P(ClosedStreams, LeaveEveryOutputByteCorrect) {
    const std::string closing = GetParam();
    const std::vector<std::string> names = make_inputs(24);
    // Failures among them, each with a message while other outputs are open.
    std::string inputs;
    std::string messages;
    for (std::size_t i = 0; i < names.size(); ++i) {
        inputs += " " + names[i];
        if (i % 3 != 2) continue;
        inputs += " missing" + std::to_string(i);
        messages += "rsa-file-crypt-cli: Cannot open file to encrypt \"missing" + std::to_string(i) +
                    "\": No such file or directory\n";
    }
    const result r =
        run_shell(dir, "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\"" + inputs + " " + closing + "; echo $? > status");
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file("status"), (bytes{'1', '\n'})) << "files are missing";
    if (closing.find("2>&-") == std::string::npos) {
        EXPECT_EQ(r.err.size(), messages.size()) << r.err;
    }
    for (const auto& name : names) EXPECT_EQ(fs::file_size(name + ".enc"), fs::file_size(name) + 528) << name;
    const result decrypted = run_shell(
        dir, "\"$CLI\" decrypt -k \"$KEYS/a_private.pem\" in*.enc missing.enc " + closing + "; echo $? > status");
    ASSERT_TRUE(decrypted.end.exited(0)) << decrypted.end << decrypted.err;
    EXPECT_EQ(read_file("status"), (bytes{'1', '\n'}));
    for (const auto& name : names) EXPECT_EQ(read_file(name + ".dec"), read_file(name)) << name;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreams, ::testing::Values(">&-", "2>&-", "<&- >&- 2>&-"),
                         [](const auto& instance) {
                             const std::string p = instance.param;
                             return p == ">&-" ? std::string("output") : p == "2>&-" ? "error" : "all";
                         });

class ClosedStandardOutput : public scratch, public ::testing::WithParamInterface<const char*> {};

// Data for a closed standard output would go to the /dev/null the program
// opens in its place, lost with exit status 0; it is refused before any work.
TEST_P(ClosedStandardOutput, IsRefusedForData) {
    write_file("f", pattern_bytes(5000));
    write_file("g", pattern_bytes(6000));
    ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), "-o", "sealed", "f"}).end.exited(0));
    const auto before = entries(dir);
    const result r = run_shell(dir, std::string(GetParam()) + " >&-");
    EXPECT_TRUE(r.end.exited(2)) << r.end << r.err;
    EXPECT_EQ(r.err,
              "rsa-file-crypt-cli: standard output is closed; name the output with -o FILE\n"
              "Try 'rsa-file-crypt-cli --help' for more information.\n");
    EXPECT_EQ(entries(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Commands, ClosedStandardOutput,
                         ::testing::Values("\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" < f",
                                           "\"$CLI\" decrypt -k \"$KEYS/a_private.pem\" -o - sealed",
                                           "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" -o /dev/stdout f",
                                           "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" g - < f"));

// The Nth thread the program would start cannot be (a process limit): the
// signal watcher, a worker, or a file's reader or writer. No abort and no
// hang: either everything is done, or the run fails with a line per
// failure, and a file either has its whole output or none.
class ThreadFails : public scratch, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }
};

TEST_P(ThreadFails, EndsWithAllOrALineForEachFailure) {
    // Three workers, and three files large enough for a reader and a writer each.
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(names[i], pattern_bytes(i < 3 ? 2u << 20 : 3000, unsigned(i)));
    }
    for (const bool encrypting : {true, false}) {
        std::vector<std::string> args{cli,  encrypting ? "encrypt" : "decrypt",
                                      "-j", "3",
                                      "-k", key(encrypting ? "a_public.pem" : "a_private.pem").string()};
        for (const auto& n : names) args.push_back(encrypting ? n : n + ".enc");
        if (!encrypting) {
            // Inputs made without the fault, where the encryption under it failed.
            for (const auto& n : names) {
                if (!fs::exists(n + ".enc")) {
                    ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), n}).end.exited(0));
                }
            }
        }
        process p(args, dir,
                  {{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_THREAD_FAILS_AT", std::to_string(GetParam())}});
        const ending end = p.wait(std::chrono::seconds(60));
        const std::string err = p.err();
        ASSERT_TRUE(end.exited(0) || end.exited(1)) << end << err;
        if (end.exited(0)) {
            EXPECT_EQ(err, "");
        }
        for (const std::string& line : lines_of(err)) {
            EXPECT_EQ(line.rfind("rsa-file-crypt-cli: ", 0), 0u) << line;
            EXPECT_NE(line.find("cannot start a thread (Resource temporarily unavailable)"), std::string::npos) << line;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string output = encrypting ? names[i] + ".enc" : names[i] + ".dec";
            if (!fs::exists(output)) {
                EXPECT_TRUE(end.exited(1)) << output << " missing";
                continue;
            }
            const bytes original = pattern_bytes(i < 3 ? 2u << 20 : 3000, unsigned(i));
            EXPECT_EQ(encrypting ? openssl_decrypted(output) : read_file(output), original) << output;
        }
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Nth, ThreadFails, ::testing::Range(1, 11));

// One file (or -j 1) is worked on by the calling thread: past the
// program's own thread, which watches for signals, a run on one small file
// starts none, and a limit that allows no second one does not stop it.
class OneWorker : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }
};

TEST_F(OneWorker, NeedsNoThreadOfItsOwn) {
    write_file("f", pattern_bytes(3000));
    write_file("g", pattern_bytes(5000, 1));
    write_file("h", pattern_bytes(7000, 2));
    const env_list second_fails{{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_THREAD_FAILS_AT", "2"}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encrypt", "-k", key("a_public.pem").string(), "f"},
          std::vector<std::string>{"decrypt", "-k", key("a_private.pem").string(), "f.enc"},
          std::vector<std::string>{"encrypt", "-j", "1", "-k", key("a_public.pem").string(), "g", "h"}}) {
        std::vector<std::string> command{cli};
        command.insert(command.end(), args.begin(), args.end());
        process p(command, dir, second_fails);
        const ending end = p.wait(std::chrono::seconds(60));
        EXPECT_TRUE(end.exited(0)) << args[0] << ": " << end << p.err();
        EXPECT_EQ(p.err(), "") << args[0];
    }
    EXPECT_EQ(read_file("f.dec"), pattern_bytes(3000));
    EXPECT_EQ(openssl_decrypted("g.enc"), pattern_bytes(5000, 1));
    EXPECT_EQ(openssl_decrypted("h.enc"), pattern_bytes(7000, 2));
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// generate-keys races each prime on several threads: a thread that cannot
// be started makes its race smaller, never the run a failure. The first
// cases hand out the primes of a known key at once (the fault library's
// stand-in), so that the failed thread falls in either race, and the key
// made from them must then be that key byte for byte: n, d and the CRT
// parts computed from the primes as OpenSSL's own generation computes them.
// The program's own thread comes first (its failure ends the run before
// any work, tested with the others'; the generation runs on the main
// thread), then up to seven racers of each race. The last case searches
// for real.
struct key_thread_fault {
    int fails_at;
    bool standin;
};

void PrintTo(const key_thread_fault& fault, std::ostream* os) {
    *os << "thread " << fault.fails_at << (fault.standin ? " stand-in" : " real");
}

class KeyThreadFails : public scratch, public ::testing::WithParamInterface<key_thread_fault> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }
};

TEST_P(KeyThreadFails, StillMakeTheKeyPair) {
    const key_thread_fault fault = GetParam();
    env_list env{{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_THREAD_FAILS_AT", std::to_string(fault.fails_at)}};
    if (fault.standin) env.push_back({"FILECRYPT_FAULT_KEY_FROM", key("a_private.pem").string()});
    process p({cli, "generate-keys", "-q"}, dir, env);
    const ending end = p.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end.exited(0)) << end << p.err();
    EXPECT_EQ(p.err(), "");
    const result check = run_shell(dir, "openssl rsa -in privateKey.txt -check -noout 2>&1");
    EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
    if (fault.standin) {
        EXPECT_EQ(read_file("privateKey.txt"), read_file(key("a_private.pem")));
        EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
    }
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyThreadFails,
                         ::testing::Values(key_thread_fault{2, true}, key_thread_fault{3, true},
                                           key_thread_fault{8, true}, key_thread_fault{9, true},
                                           key_thread_fault{15, true}, key_thread_fault{2, false}));

// What stands at an output's name decides how it is written; a look at it
// that fails (an I/O error, the kernel out of memory) says so, instead of
// leaving a device or FIFO to be taken for a file and refused for being
// one. strace fails the first look at the name in each thread.
struct failed_look {
    const char* name;
    const char* output;  // "FIFO": a FIFO in the folder
    const char* error;
    const char* said;
};

void PrintTo(const failed_look& c, std::ostream* os) { *os << c.name; }

class traced : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (!run_shell(dir, "strace -f -qq -o /dev/null true").end.exited(0)) {
            GTEST_SKIP() << "strace cannot trace here";
        }
    }
    // The program's run under strace, the first look at `path` in each of
    // its threads failing with `error`; `path` whole, as strace matches the
    // name as the program gives it. Without a reader a FIFO holds the
    // program: a run that wrote through one would wait for good.
    result run_failing_look(const std::string& path, const char* error, const std::string& args) const {
        // LeakSanitizer cannot work under a tracer: a sanitizer build leaves its leak check out here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
        return run_shell(dir,
                         "strace -f -qq -o /dev/null -P '" + path +
                             "' -e trace=newfstatat,stat,lstat -e inject=all:error=" + error + ":when=1 \"$CLI\" " +
                             args,
                         {{"ASAN_OPTIONS", options + "detect_leaks=0"}}, std::chrono::seconds(20));
    }
};

class OutputLookFails : public traced, public ::testing::WithParamInterface<failed_look> {};

TEST_P(OutputLookFails, SaysWhatFailed) {
    const failed_look& c = GetParam();
    write_file("f", pattern_bytes(3000));
    ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), "f"}).end.exited(0));
    ASSERT_EQ(::mkfifo("FIFO", 0600), 0);
    const std::string output = c.output[0] == '/' ? c.output : (dir / c.output).string();
    const result r = run_failing_look(output, c.error, "decrypt -k \"$KEYS/a_private.pem\" -o '" + output + "' f.enc");
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write to \"" + output + "\": " + c.said + "\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"FIFO", "f", "f.enc"}));
}

// Of several files, the one whose output could not be looked at fails
// alone, named; the others are done.
class OneOutputLookFails : public traced {};

TEST_F(OneOutputLookFails, FailsThatFileAlone) {
    for (const char* name : {"f", "g"}) {
        write_file(name, pattern_bytes(3000, unsigned(name[0])));
        ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), name}).end.exited(0));
        fs::remove(name);
    }
    const std::string f = (dir / "f").string(), g = (dir / "g").string();
    const result r =
        run_failing_look(f + ".dec", "EIO", "decrypt -j 1 -k \"$KEYS/a_private.pem\" '" + f + ".enc' '" + g + ".enc'");
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write to \"" + f + ".dec\": Input/output error\n");
    EXPECT_EQ(read_file("g.dec"), pattern_bytes(3000, unsigned('g')));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"f.enc", "g.dec", "g.enc"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputLookFails,
                         ::testing::Values(failed_look{"device_eio", "/dev/null", "EIO", "Input/output error"},
                                           failed_look{"fifo_enomem", "FIFO", "ENOMEM", "Cannot allocate memory"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The reader of standard output goes away part-way: the output cannot be
// whole, and the status and a message say so.
class PipeFailure : public scratch {};

TEST_F(PipeFailure, ReaderThatGoesAwayFailsTheRun) {
    write_file("f", pattern_bytes(8 << 20));
    const result r = run_shell(dir,
                               "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" < f | head -c 1000 > /dev/null; "
                               "echo ${PIPESTATUS[0]}");
    EXPECT_TRUE(r.end.exited(0)) << r.end;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write to standard output: Broken pipe\n");
}

// A disk that fills up behind -o: the old file stays as it was, and nothing
// else is left there. From a pipe the size is unknown, so the disk fills
// part-way; from a file the room is reserved first.
class DiskFull : public scratch, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskFull, LeavesTheOldOutput) {
    const bool from_pipe = GetParam();
    const fs::path small = dir / "small";
    if (!mount_tmpfs(small, 1024)) GTEST_SKIP() << "mounting a tmpfs needs root";
    write_file(small / "out", "old content");
    write_file("f", pattern_bytes(4 << 20));
    const result r = run_shell(dir, std::string(from_pipe ? "cat f | " : "") + "\"$CLI\" encrypt -f -k " +
                                        "\"$KEYS/a_public.pem\" -o small/out" + (from_pipe ? "" : " f"));
    const bytes old = read_file(small / "out");
    const auto left = entries(small);
    unmount(small);
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::string(old.begin(), old.end()), "old content");
    EXPECT_EQ(left, std::vector<std::string>{"out"});
}

INSTANTIATE_TEST_SUITE_P(Inputs, DiskFull, ::testing::Values(true, false),
                         [](const auto& instance) { return std::string(instance.param ? "from_pipe" : "from_file"); });

}  // namespace
