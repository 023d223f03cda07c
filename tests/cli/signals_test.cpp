// SIGINT, SIGTERM and SIGHUP: the work stops, nothing unfinished is left,
// and the program ends by the signal, so the shell that started it sees
// it; a second signal, or work that does not stop, ends it at once; a
// signal that stops nothing changes nothing. Every other signal that would
// end the program, and a crash, still remove its temporaries; a signal
// ignored from the start stays ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cli_util.hpp"

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// Two files with holes: read fast, encrypted for a second or more.
void make_large_files(const fs::path& dir) {
    for (const char* name : {"a", "b"}) {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, std::uintmax_t{1} << 30);
    }
}

class Interrupted : public scratch, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, DiscardsUnfinishedOutputsAndEndsByTheSignal) {
    const int signal = GetParam();
    make_large_files(dir);
    const auto before = entries(dir);
    process p({cli, "encrypt", "--key", key("a_public.pem").string(), "a", "b"}, dir);
    // A fifth of a second of processor time: both files are under way.
    ASSERT_TRUE(eventually([&] { return p.cpu_ticks() >= ::sysconf(_SC_CLK_TCK) / 5 || p.threads() == 0; }));
    ASSERT_EQ(::kill(p.pid(), signal), 0);
    const ending end = p.wait();
    EXPECT_EQ(end.signal, signal) << end;
    EXPECT_EQ(p.out(), "0 of 2 files done, 2 stopped\n");
    const char* word = signal == SIGINT ? "interrupted" : signal == SIGTERM ? "terminated" : "hung up";
    EXPECT_EQ(p.err(), std::string("rsa-file-crypt-cli: ") + word + "; unfinished outputs were discarded\n");
    EXPECT_EQ(entries(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& instance) { return std::string(sigabbrev_np(instance.param)); });

// Ctrl-C in a shell loop reaches the whole job; the loop stops, because
// the program died of the signal rather than exiting.
TEST_F(Interrupted, StopsAShellLoop) {
    make_large_files(dir);
    streams job;
    job.own_process_group = true;
    process shell({"/bin/bash", "-c",
                   "for f in a b; do \"$0\" encrypt -q -k \"$1\" $f; echo \"after $f $?\"; done; echo loop over", cli,
                   key("a_public.pem").string()},
                  dir, {}, job);
    pid_t program = 0;
    ASSERT_TRUE(eventually([&] {
        const auto children = children_of(shell.pid());
        if (children.empty()) return false;
        program = children.front();
        return threads_of(program) >= 3 || shell.threads() == 0;  // watching for signals, and at work
    }));
    ASSERT_EQ(::kill(-shell.pid(), SIGINT), 0);
    const ending end = shell.wait();
    EXPECT_EQ(end.signal, SIGINT) << end;
    EXPECT_EQ(shell.out(), "");
    EXPECT_FALSE(fs::exists(dir / "a.enc"));
    EXPECT_FALSE(fs::exists(dir / "b.enc"));
}

// A signal when the work is done, while the last result line waits for
// room in a pipe: nothing was stopped, so nothing is reported as such.
TEST_F(Interrupted, SignalAfterTheWorkChangesNothing) {
    write_file("f", pattern_bytes(5000));
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::string filler(4096, 'x');
    std::size_t filled = 0;
    while (::write(pipe_ends[1], filler.data(), filler.size()) > 0) filled += filler.size();
    ::fcntl(pipe_ends[1], F_SETFL, 0);  // the program's writes wait for room
    streams s;
    s.out = pipe_ends[1];
    process p({cli, "encrypt", "-k", key("a_public.pem").string(), "f"}, dir, {}, s);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "f.enc") || p.threads() == 0; }));
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    std::this_thread::sleep_for(300ms);
    ::fcntl(pipe_ends[0], F_SETFL, 0);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::close(pipe_ends[0]);
    const ending end = p.wait();
    EXPECT_TRUE(end.exited(0)) << end << p.err();
    EXPECT_EQ(out.substr(filled), "Encrypted f → f.enc\n");
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(openssl_decrypted("f.enc"), pattern_bytes(5000));
}

// Writing to a pipe nobody reads (`| less` left open) blocks for good; the
// work cannot stop at its next buffer, so the grace period ends it.
TEST_F(Interrupted, WorkStuckOnAFullPipeEndsAfterTheGracePeriod) {
    write_file("f", pattern_bytes(8 << 20));
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const int input = ::open("f", O_RDONLY | O_CLOEXEC);
    streams s;
    s.in = input;
    s.out = pipe_ends[1];
    process p({cli, "encrypt", "-k", key("a_public.pem").string()}, dir, {}, s);
    ::close(pipe_ends[1]);
    ::close(input);
    // The watcher, and the reader and writer of the work on the main thread: all under way.
    ASSERT_TRUE(eventually([&] { return p.threads() >= 4; }));
    std::this_thread::sleep_for(200ms);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    const ending end = p.wait(30s);
    const auto waited = std::chrono::steady_clock::now() - signalled;
    ::close(pipe_ends[0]);
    EXPECT_EQ(end.signal, SIGTERM) << end;
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: the work did not stop within 2 seconds; stopping at once\n");
    EXPECT_GE(waited, 2s) << "ended before the grace period was over";
}

struct waiting_case {
    const char* name;
    std::vector<std::string> args;  // after the program; "FIFO" is a FIFO nobody opens
    bool key_from_pipe;             // standard input is a pipe whose writer says nothing
    const char* said;
};

void PrintTo(const waiting_case& c, std::ostream* os) { *os << c.name; }

class StopWhileWaiting : public scratch, public ::testing::WithParamInterface<waiting_case> {};

// A key or an output that waits for the other end of a pipe or FIFO,
// which may never come: the stop ends the wait at once, not the grace
// period, and the run dies of the signal.
TEST_P(StopWhileWaiting, EndsTheWaitAtOnce) {
    const waiting_case& c = GetParam();
    write_file("f", pattern_bytes(5000));
    ASSERT_EQ(::mkfifo("FIFO", 0600), 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    streams s;
    if (c.key_from_pipe) s.in = pipe_ends[0];
    std::vector<std::string> argv{cli};
    for (const std::string& a : c.args) argv.push_back(a == "KEY" ? key("a_public.pem").string() : a);
    process p(argv, dir, {}, s);
    ::close(pipe_ends[0]);
    // Watching for signals, and waiting: a while, so that the wait has begun.
    ASSERT_TRUE(eventually([&] { return p.threads() >= 2 || p.threads() == 0; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    const ending end = p.wait(30s);
    ::close(pipe_ends[1]);
    EXPECT_EQ(end.signal, SIGINT) << end;
    EXPECT_EQ(p.err(), std::string("rsa-file-crypt-cli: interrupted; ") + c.said + "\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"FIFO", "f"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopWhileWaiting,
    ::testing::Values(
        waiting_case{"key_from_a_fifo_without_writer", {"encrypt", "-k", "FIFO", "f"}, false, "no file was encrypted"},
        waiting_case{"key_from_a_silent_pipe", {"decrypt", "-k", "-", "f"}, true, "no file was decrypted"},
        waiting_case{"output_to_a_fifo_without_reader",
                     {"encrypt", "-k", "KEY", "-o", "FIFO", "f"},
                     false,
                     "unfinished outputs were discarded"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A read that never returns (a network file system, or here a pipe whose
// writer says nothing) holds the work; a second signal ends the program at
// once, and the temporaries in flight go with it.
TEST_F(Interrupted, SecondSignalEndsAtOnce) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    streams s;
    s.in = pipe_ends[0];
    // With the fault library, the output's temporary has a name, which must not outlive the program.
    env_list env;
    if (!fault_preload.empty()) env = {{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}};
    process p({cli, "encrypt", "-k", key("a_public.pem").string(), "-o", "out"}, dir, env, s);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(eventually([&] { return p.threads() >= 4; }));  // the watcher, the work, its reader and writer
    if (!fault_preload.empty()) {
        ASSERT_TRUE(eventually([&] { return !temporaries(dir).empty(); }));
    }
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);  // another signal: the two never merge into one
    const ending end = p.wait(30s);
    ::close(pipe_ends[1]);
    EXPECT_EQ(end.signal, SIGTERM) << end;
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: a second signal; stopping at once\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

// A signal taken while the key is still being read (here its opening
// waits for the test), before any work has begun: the work never starts,
// and the program ends by the signal all the same.
TEST_F(Interrupted, SignalBeforeTheWorkStartsStopsIt) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    write_file("f", pattern_bytes(5000));
    fs::copy_file(key("a_public.pem"), dir / "key.pem");
    const auto before = entries(dir);
    const fs::path go_on = dir.string() + ".go-on";
    process p({cli, "encrypt", "-k", "key.pem", "f"}, dir,
              {{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_OPEN_WAITS", "key.pem:" + go_on.string()}});
    ASSERT_TRUE(eventually([&] { return p.threads() >= 2 || p.threads() == 0; }));  // watching for signals
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    // Taken: no longer pending for the process.
    const auto pending = [&] {
        std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("ShdPnd:", 0) != 0) continue;
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    write_file(go_on, std::string());
    const ending end = p.wait(30s);
    fs::remove(go_on);
    EXPECT_EQ(end.signal, SIGINT) << end;
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: interrupted; unfinished outputs were discarded\n");
    EXPECT_EQ(entries(dir), before);
}

// Work held up for good (a read from a pipe whose writer says nothing):
// the first signal ends the program once the grace period is over, not
// before and not never; while it waits, before the signal and after, the
// program sleeps, it does not poll.
TEST_F(Interrupted, FirstSignalWithWorkThatDoesNotStopEndsAfterTheGraceWithoutPolling) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    streams s;
    s.in = pipe_ends[0];
    process p({cli, "encrypt", "-k", key("a_public.pem").string(), "-o", "out"}, dir, {}, s);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(eventually([&] { return p.threads() >= 4; }));  // the watcher, the work, its reader and writer
    std::this_thread::sleep_for(200ms);
    const long ticks_at_rest = p.cpu_ticks();
    std::this_thread::sleep_for(1s);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(1500ms);
    const long ticks_waiting = p.cpu_ticks() - ticks_at_rest;
    const ending end = p.wait(30s);
    const auto waited = std::chrono::steady_clock::now() - signalled;
    ::close(pipe_ends[1]);
    EXPECT_EQ(end.signal, SIGTERM) << end;
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: the work did not stop within 2 seconds; stopping at once\n");
    EXPECT_GE(waited, 2s) << "ended before the grace period was over";
    // 2.5 seconds of waiting; a thread that polls spends most of them on the processor.
    EXPECT_LT(ticks_waiting, ::sysconf(_SC_CLK_TCK) / 4) << "the program used the processor while it waited";
}

// A reader of standard output or standard error that went away: SIGPIPE
// is ignored, so each write there fails, and the program goes on to end
// with the status of its work, without spinning on the write.
struct reader_gone {
    const char* name;
    bool output_gone;  // else standard error
    std::vector<std::string> args;
    int status;
};

void PrintTo(const reader_gone& r, std::ostream* os) { *os << r.name; }

class ReaderGone : public scratch, public ::testing::WithParamInterface<reader_gone> {};

TEST_P(ReaderGone, EndsWithTheStatusOfTheWork) {
    const reader_gone& r = GetParam();
    write_file("f", pattern_bytes(5000));
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::close(pipe_ends[0]);
    streams s;
    (r.output_gone ? s.out : s.err) = pipe_ends[1];
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    for (auto& a : argv) {
        if (a == "KEY") a = key("a_public.pem").string();
    }
    process p(argv, dir, {}, s);
    ::close(pipe_ends[1]);
    const ending end = p.wait(20s);
    EXPECT_TRUE(end.exited(r.status)) << end;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGone,
                         ::testing::Values(reader_gone{"result_line", true, {"encrypt", "-k", "KEY", "f"}, 0},
                                           reader_gone{"help", true, {"--help"}, 0},
                                           reader_gone{
                                               "failure_message", false, {"encrypt", "-k", "KEY", "missing"}, 1},
                                           reader_gone{"usage_message", false, {"encrypt", "--no-such-option"}, 2}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A run under way on a folder without unnamed temporaries (the fault
// library fails O_TMPFILE, as FUSE, SMB and vfat do): its output is a
// named temporary that holds part of the encrypted input, read from a pipe
// the test feeds, for as long as the test likes.
class UnderWay : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &pipe_before_);  // the feed may outlive the program
    }
    void TearDown() override {
        if (feed_ >= 0) ::close(feed_);
        ::sigaction(SIGPIPE, &pipe_before_, nullptr);
        scratch::TearDown();
    }

    // Starts `wrapper... rsa-file-crypt-cli encrypt -k KEY -o out`, and feeds
    // it until its temporary holds part of the output.
    void start(const std::vector<std::string>& wrapper = {}, env_list faults = {}) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        feed_ = pipe_ends[1];
        streams s;
        s.in = pipe_ends[0];
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {cli, "encrypt", "-k", key("a_public.pem").string(), "-o", "out"});
        faults.emplace_back("LD_PRELOAD", fault_preload);
        faults.emplace_back("FILECRYPT_FAULT_NO_O_TMPFILE", "1");
        run_ = std::make_unique<process>(argv, dir, faults, s);
        ::close(pipe_ends[0]);
        const auto holds_some = [&] {
            for (const auto& t : temporaries(dir)) {
                std::error_code ignored;
                if (fs::file_size(dir / t, ignored) > 0) return true;
            }
            return false;
        };
        while (!holds_some()) {
            ASSERT_LT(fed_.size(), std::size_t{256} << 20) << "no temporary with content appeared";
            feed(64 << 10);
        }
    }

    void feed(std::size_t size) {
        const bytes more = pattern_bytes(size, static_cast<unsigned>(fed_.size()));
        for (std::size_t done = 0; done < more.size();) {
            const ssize_t n = ::write(feed_, more.data() + done, more.size() - done);
            if (n <= 0) return;  // the program has gone
            done += std::size_t(n);
        }
        fed_.insert(fed_.end(), more.begin(), more.end());
    }

    void end_of_input() { ::close(std::exchange(feed_, -1)); }

    std::unique_ptr<process> run_;
    bytes fed_;

  private:
    int feed_ = -1;
    struct sigaction pipe_before_ {};
};

// The signals that end the program and that it can catch, but for SIGPIPE
// and SIGXFSZ, which it ignores.
std::vector<int> covered_signals() {
    std::vector<int> signals;
    for (int s = 1; s < NSIG; ++s) {
        if (s >= 32 && s < SIGRTMIN) continue;  // the C library's own
        switch (s) {
            case SIGKILL:
            case SIGSTOP:
            case SIGCHLD:
            case SIGCONT:
            case SIGURG:
            case SIGWINCH:
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
            case SIGPIPE:
            case SIGXFSZ:
                continue;
            default:
                signals.push_back(s);
        }
    }
    return signals;
}

std::string signal_name(int s) {
    if (s == SIGRTMIN) return "RTMIN";
    if (s == SIGRTMAX) return "RTMAX";
    if (s > SIGRTMIN) return "RTMIN_plus_" + std::to_string(s - SIGRTMIN);
    return sigabbrev_np(s);
}

class EverySignal : public UnderWay, public ::testing::WithParamInterface<int> {};

TEST_P(EverySignal, LeavesNoTemporaryAndEndsByIt) {
    const int signal = GetParam();
    const auto before = entries(dir);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(::kill(run_->pid(), signal), 0);
    const ending end = run_->wait(30s);
    EXPECT_EQ(end.signal, signal) << end;
    EXPECT_EQ(entries(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, EverySignal, ::testing::ValuesIn(covered_signals()),
                         [](const auto& instance) { return signal_name(instance.param); });

// A crash by a real fault in the middle of a write to the temporary.
class Crash : public UnderWay, public ::testing::WithParamInterface<int> {};

TEST_P(Crash, LeavesNoTemporaryAndEndsByTheFault) {
    const int signal = GetParam();
    write_file("f", pattern_bytes(8 << 20));
    process p({cli, "encrypt", "-k", key("a_public.pem").string(), "f"}, dir,
              {{"LD_PRELOAD", fault_preload},
               {"FILECRYPT_FAULT_NO_O_TMPFILE", "1"},
               {"FILECRYPT_FAULT_CRASH_IN_WRITE", std::to_string(signal)}});
    const ending end = p.wait(30s);
    EXPECT_EQ(end.signal, signal) << end << " " << p.err();
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Faults, Crash, ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT),
                         [](const auto& instance) { return signal_name(instance.param); });

// A cleanup that crashes itself (the removal faults) ends the program by
// the signal it was for, at once; one for a crash ends it by that crash.
struct faulting_cleanup {
    const char* name;
    int sent;  // 0: none; the crash comes by itself
    env_list faults;
    int ends_by;
};

void PrintTo(const faulting_cleanup& c, std::ostream* os) { *os << c.name; }

class FaultingCleanup : public UnderWay, public ::testing::WithParamInterface<faulting_cleanup> {};

TEST_P(FaultingCleanup, EndsByTheSignalWithoutHangingOrLooping) {
    const faulting_cleanup& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({}, c.faults));
    if (c.sent != 0) {
        ASSERT_EQ(::kill(run_->pid(), c.sent), 0);
    }
    for (int i = 0; i < 64 && run_->threads() != 0; ++i) feed(1 << 20);  // on to the crash
    const ending end = run_->wait(30s);
    EXPECT_EQ(end.signal, c.ends_by) << end;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultingCleanup,
    ::testing::Values(faulting_cleanup{"after_sigusr1", SIGUSR1, {{"FILECRYPT_FAULT_CRASH_AT_UNLINK", ".fc"}}, SIGUSR1},
                      faulting_cleanup{"after_a_crash",
                                       0,
                                       {{"FILECRYPT_FAULT_CRASH_AT_UNLINK", ".fc"},
                                        {"FILECRYPT_FAULT_CRASH_IN_WRITE", std::to_string(SIGBUS)}},
                                       SIGBUS}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Signals that stop nothing: one the program was started with ignored (as
// under nohup) stays ignored, and so do SIGPIPE and SIGXFSZ, which the
// program ignores itself; the run goes on and succeeds.
struct stops_nothing {
    const char* name;
    std::vector<std::string> wrapper;
    int signal;
};

void PrintTo(const stops_nothing& c, std::ostream* os) { *os << c.name; }

class StopsNothing : public UnderWay, public ::testing::WithParamInterface<stops_nothing> {};

TEST_P(StopsNothing, TheRunGoesOnAndSucceeds) {
    const stops_nothing& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.wrapper));
    ASSERT_EQ(::kill(run_->pid(), c.signal), 0);
    feed(1 << 20);
    end_of_input();
    const ending end = run_->wait(30s);
    EXPECT_TRUE(end.exited(0)) << end << " " << run_->err();
    EXPECT_EQ(run_->err(), "");
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    EXPECT_EQ(openssl_decrypted("out"), fed_);
}

std::vector<std::string> ignoring(const std::string& signal) {
    return {"/bin/sh", "-c", "trap '' " + signal + "; exec \"$@\"", "sh"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopsNothing,
    ::testing::Values(stops_nothing{"sighup_under_nohup", {"/usr/bin/nohup"}, SIGHUP},
                      stops_nothing{"sigusr1_ignored_from_the_start", ignoring("USR1"), SIGUSR1},
                      stops_nothing{"sigrtmin_ignored_from_the_start", ignoring(std::to_string(SIGRTMIN)), SIGRTMIN},
                      stops_nothing{"sigpipe", {}, SIGPIPE}, stops_nothing{"sigxfsz", {}, SIGXFSZ}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
