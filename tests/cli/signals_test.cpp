// SIGINT, SIGTERM and SIGHUP: the work stops, nothing unfinished is left,
// and the program ends by the signal, so the shell that started it sees
// it; a second signal, or work that does not stop, ends it at once; a
// signal that stops nothing changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli_util.hpp"

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// Waits until `ready` holds, for at most a minute.
template <class Condition>
bool eventually(Condition ready) {
    for (int i = 0; i < 60000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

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
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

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
    EXPECT_EQ(out.substr(filled), "File f encrypted successfully!\n");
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
    // Watcher, worker, and the worker's reader and writer: all under way.
    ASSERT_TRUE(eventually([&] { return p.threads() >= 5; }));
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
    [](const auto& info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(eventually([&] { return p.threads() >= 5; }));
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

}  // namespace
