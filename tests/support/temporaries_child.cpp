// The table of named temporaries and its signal handlers in a process of
// their own, for tests that signal, crash or fork one. It works in its
// working directory, on files named ".fc…", and ends as the scenario says:
//   temporaries_child many THREADS EACH   every thread makes EACH tracked files, all held at
//                                         once; then SIGTERM: the process dies of it
//   temporaries_child churn               threads make, keep and remove tracked files without a
//                                         pause; SIGTERM in the middle: the process dies of it
//   temporaries_child chained SIGNAL plain|siginfo  a handler of the program's own, installed
//                                         before the core's, gets SIGNAL: exit 0 when it ran
//                                         after the cleanup, and no tracked file can be made then
//   temporaries_child ignored SIGNAL      SIGNAL ignored before the core's handlers came: it stays
//                                         ignored and the file stays; exit 0
//   temporaries_child stuck-maker         a file being made on another thread by a call that does
//                                         not return; SIGTERM: the process dies of it all the same
//   temporaries_child alternate-stack     a thread with an alternate signal stack overruns its
//                                         stack: the process dies of SIGSEGV
//   temporaries_child forked              a child forked from the process dies of SIGTERM; exit 0
//                                         when the parent's file is still there
// Whatever the scenario, the process ends within 20 seconds (status 99).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "temporaries.hpp"

namespace {

using namespace std::chrono_literals;

int fail(int status, const char* why) {
    std::fprintf(stderr, "temporaries_child: %s\n", why);
    return status;
}

// Enters `name` into the table and makes it, with a byte in it; the
// descriptor is closed again. False if it could not be made.
bool make_file(const std::string& name) {
    const int slot = filecrypt::track_temporary(AT_FDCWD, name);
    const int fd = filecrypt::make_tracked(
        slot, [&] { return ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600); });
    if (fd < 0) {
        filecrypt::untrack_temporary(slot);
        return false;
    }
    (void)!::write(fd, "x", 1);
    ::close(fd);
    return true;
}

bool exists(const char* name) { return ::faccessat(AT_FDCWD, name, F_OK, 0) == 0; }

void start_watchdog() {
    std::thread([] {
        std::this_thread::sleep_for(20s);
        std::fprintf(stderr, "temporaries_child: still running after 20 seconds\n");
        std::_Exit(99);
    }).detach();
}

[[noreturn]] void terminate_self() {
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
}

int many(int threads, int each) {
    std::latch all_made(threads);
    std::latch never(1);
    std::vector<std::thread> makers;
    for (int t = 0; t < threads; ++t) {
        makers.emplace_back([&, t] {
            // A few entries taken and given back first, so that free slots
            // lie between held ones.
            for (int i = 0; i < each; ++i) {
                filecrypt::untrack_temporary(filecrypt::track_temporary(AT_FDCWD, ".fc-gone"));
            }
            for (int i = 0; i < each; ++i) {
                if (!make_file(".fc-" + std::to_string(t) + "-" + std::to_string(i) + ".tmp")) std::_Exit(3);
            }
            all_made.count_down();
            never.wait();
        });
    }
    all_made.wait();
    terminate_self();
}

int churn() {
    std::atomic<bool> started{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::pair<int, std::string>> kept;
            for (long i = 0;; ++i) {
                const std::string name = ".fc-" + std::to_string(t) + "-" + std::to_string(i) + ".tmp";
                const int slot = filecrypt::track_temporary(AT_FDCWD, name);
                const int fd = filecrypt::make_tracked(
                    slot, [&] { return ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600); });
                if (fd < 0) {
                    filecrypt::untrack_temporary(slot);
                    continue;  // a cleanup has begun: the process is about to end
                }
                ::close(fd);
                started = true;
                // Half the threads hold up to 40 files each, so that the table
                // grows and shrinks past its first chunk; the others let go at once.
                kept.emplace_back(slot, name);
                if (t % 2 == 0 && kept.size() < 40) continue;
                for (const auto& [held, held_name] : kept) {
                    ::unlink(held_name.c_str());
                    filecrypt::untrack_temporary(held);
                }
                kept.clear();
            }
        });
    }
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    terminate_self();
}

// 1: the file was gone whenever the program's handler ran; 2: it was there once.
volatile sig_atomic_t handler_saw = 0;
const char* const chained_name = ".fc-chained.tmp";

void program_handler(int) { handler_saw = exists(chained_name) || handler_saw == 2 ? 2 : 1; }
void program_handler_with_info(int signal, siginfo_t* info, void*) {
    if (info != nullptr && info->si_signo == signal) program_handler(signal);
}

int chained(int signal, bool with_info) {
    struct sigaction own {};
    if (with_info) {
        own.sa_sigaction = program_handler_with_info;
        own.sa_flags = SA_SIGINFO;
    } else {
        own.sa_handler = program_handler;
    }
    sigemptyset(&own.sa_mask);
    ::sigaction(signal, &own, nullptr);
    if (!make_file(chained_name)) return fail(3, "cannot make the file");
    ::raise(signal);
    if (handler_saw == 0) return fail(4, "the program's own handler did not run");
    if (handler_saw == 2) return fail(5, "the program's own handler ran before the cleanup");
    if (make_file(".fc-after.tmp")) return fail(6, "a tracked file was made after the cleanup");
    if (errno != ECANCELED) return fail(7, "a file made after the cleanup failed otherwise than as stopped");
    return 0;
}

int ignored(int signal) {
    ::signal(signal, SIG_IGN);
    if (!make_file(".fc-ignored.tmp")) return fail(3, "cannot make the file");
    ::raise(signal);
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN) return fail(4, "the signal is not ignored now");
    if (!exists(".fc-ignored.tmp")) return fail(5, "the ignored signal removed the file");
    return 0;
}

int stuck_maker() {
    std::atomic<bool> made{false};
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the signal goes to another thread
        const int slot = filecrypt::track_temporary(AT_FDCWD, ".fc-stuck.tmp");
        filecrypt::make_tracked(slot, [&] {
            const int fd = ::open(".fc-stuck.tmp", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            made = true;
            // As a call on a file system that stopped answering.
            std::this_thread::sleep_for(60s);
            return fd;
        });
    }).detach();
    while (!made) std::this_thread::sleep_for(1ms);
    terminate_self();
}

volatile bool deeper = true;

[[gnu::noinline]] int descend(volatile char* above) {
    volatile char frame[512];
    frame[0] = above[0];
    return deeper ? descend(frame) + frame[1] : 0;
}

void* overrun_stack(void*) {
    const long size = ::sysconf(_SC_SIGSTKSZ) > 0 ? ::sysconf(_SC_SIGSTKSZ) : 16384;
    stack_t alternate{};
    alternate.ss_sp = std::malloc(static_cast<std::size_t>(size));
    alternate.ss_size = static_cast<std::size_t>(size);
    if (alternate.ss_sp == nullptr || ::sigaltstack(&alternate, nullptr) != 0) std::_Exit(3);
    if (!make_file(".fc-overrun.tmp")) std::_Exit(3);
    volatile char top[1] = {0};
    descend(top);
    std::_Exit(4);
}

int alternate_stack() {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 256 << 10);
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, overrun_stack, nullptr) != 0) return fail(3, "cannot start a thread");
    ::pthread_join(thread, nullptr);
    return fail(4, "the thread came back");
}

int forked() {
    if (!make_file(".fc-parent.tmp")) return fail(3, "cannot make the file");
    const pid_t child = ::fork();
    if (child == 0) terminate_self();
    start_watchdog();  // only now: a sanitizer's runtime may not take a signal in a child forked from many threads
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return fail(3, "cannot fork");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return fail(4, "the child did not die of SIGTERM");
    if (!exists(".fc-parent.tmp")) return fail(5, "the child removed its parent's file");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string scenario = args.empty() ? "" : args[0];
    if (scenario != "forked") start_watchdog();
    if (scenario == "many" && args.size() == 3) return many(std::stoi(args[1]), std::stoi(args[2]));
    if (scenario == "churn") return churn();
    if (scenario == "chained" && args.size() == 3) return chained(std::stoi(args[1]), args[2] == "siginfo");
    if (scenario == "ignored" && args.size() == 2) return ignored(std::stoi(args[1]));
    if (scenario == "stuck-maker") return stuck_maker();
    if (scenario == "alternate-stack") return alternate_stack();
    if (scenario == "forked") return forked();
    return fail(2,
                "usage: temporaries_child many THREADS EACH | churn | chained SIGNAL plain|siginfo | "
                "ignored SIGNAL | stuck-maker | alternate-stack | forked");
}
