#include "temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "invariant.hpp"

namespace filecrypt {

namespace {

// free -> filling (only its owner touches it) -> named (dir and name valid;
// the file may exist) <-> making (the call that makes the file is under way
// on thread `maker`) ... -> free.
enum slot_state : int { free_slot, filling, named, making };

struct entry {
    std::atomic<int> state{free_slot};
    std::atomic<pid_t> maker{0};
    int dir = -1;
    char name[256] = {};
};

// Chunks are linked, never freed and never moved, so a handler can walk
// them at any moment without a lock.
constexpr int chunk_size = 64;
struct chunk {
    entry entries[chunk_size];
    std::atomic<chunk*> next{nullptr};
};

chunk first_chunk;
std::atomic<bool> cleaning{false};
std::once_flag handlers_installed;
std::atomic<pid_t> owner{0};      // the process whose files the table names
struct sigaction previous[NSIG];  // each handled signal's disposition before ours
// The thread whose cleanup in a handler is under way, and the signal it is
// for, as thread * 128 + signal; 0 when there is none.
std::atomic<std::uint64_t> cleanup_under_way{0};

// How long a cleanup waits, all in all, for files being made on other
// threads: long enough for any working file system, and short enough that
// one that stopped answering does not keep the process from ending.
constexpr int wait_for_makers_ms = 1000;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The signals whose default action does not end the process; every other
// one a handler can take ends it.
bool ends_the_process(int signal) {
    switch (signal) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

// Signals a fault raises in the thread that caused it, even inside a
// handler; blocked there, the kernel would end the process by the fault
// at once, and the handler could not say what it was cleaning up for.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

entry& entry_at(int slot) {
    chunk* c = &first_chunk;
    for (int i = slot / chunk_size; i > 0; --i) c = c->next.load(std::memory_order_acquire);
    return c->entries[slot % chunk_size];
}

std::int64_t monotonic_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void remove_all() noexcept {
    // Set before the walk: a maker that has not yet seen it is in state
    // `making` by now (both accesses are sequentially consistent), and is
    // waited for below; any later one sees it and makes nothing. Nor is any
    // name written into the table from now on (track_temporary), so the
    // names read below are whole.
    cleaning.store(true);
    // A child forked from this process has the table, but not the files.
    if (owner.load(std::memory_order_relaxed) != ::getpid()) return;
    const pid_t self = this_thread_id();
    std::int64_t wait_until = -1;  // set at the first wait
    for (chunk* c = &first_chunk; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
        for (entry& e : c->entries) {
            int state = e.state.load();
            // A file being made on another thread: wait until it exists or
            // has failed. On this very thread the call is not running (this
            // handler interrupted it before or after), and the process dies
            // when the handler returns, so it never resumes.
            while (state == making && e.maker.load() != self) {
                if (wait_until < 0) wait_until = monotonic_ms() + wait_for_makers_ms;
                if (monotonic_ms() >= wait_until) break;
                const timespec pause{0, 100000};
                ::nanosleep(&pause, nullptr);
                state = e.state.load();
            }
            if (state == named || state == making) ::unlinkat(e.dir, e.name, 0);
        }
    }
}

[[noreturn]] void end_by_default_action(int signal) noexcept {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::raise(signal);  // pending while blocked, and delivered as the mask lets it through
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signal);
}

// Only async-signal-safe calls here and in what it calls: unlinkat,
// clock_gettime, nanosleep, sigaction, raise, pthread_sigmask, getpid, gettid.
void on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const auto self = static_cast<std::uint64_t>(this_thread_id());
    const std::uint64_t under_way = cleanup_under_way.load();
    // A fault in this thread's own cleanup (the table damaged, a file system
    // call that crashed): no second try, which could fault again and again.
    if (under_way != 0 && under_way / 128 == self) end_by_default_action(static_cast<int>(under_way % 128));
    std::uint64_t none = 0;
    const bool marked =
        cleanup_under_way.compare_exchange_strong(none, self * 128 + static_cast<std::uint64_t>(signal));
    remove_all();
    if (marked) cleanup_under_way.store(0);
    const struct sigaction& before = previous[signal];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler == SIG_DFL) {
        end_by_default_action(signal);
    } else if (before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
    }
    errno = saved_errno;
}

// Once, and kept: taking them away again would race with a handler that is
// running, and would gain nothing anyone could see.
void install_handlers() {
    owner.store(::getpid(), std::memory_order_relaxed);
    struct sigaction ours {};
    ours.sa_sigaction = on_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigfillset(&ours.sa_mask);
    for (const int s : fault_signals) sigdelset(&ours.sa_mask, s);
    for (int s = 1; s < NSIG; ++s) {
        if (!ends_the_process(s)) continue;
        struct sigaction current {};
        // The C library keeps a few for itself, and refuses them.
        if (::sigaction(s, nullptr, &current) != 0) continue;
        // An ignored signal ends nothing, so there is nothing to clean up after it.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        previous[s] = current;
        ::sigaction(s, &ours, nullptr);
    }
}

}  // namespace

int track_temporary(int dir, std::string_view name) {
    // Every name is a file name, which the file system keeps within NAME_MAX.
    check_invariant(name.size() < sizeof first_chunk.entries[0].name, "a temporary's name longer than NAME_MAX");
    std::call_once(handlers_installed, install_handlers);
    int base = 0;
    for (chunk* c = &first_chunk;; c = c->next.load(std::memory_order_acquire), base += chunk_size) {
        for (int i = 0; i < chunk_size; ++i) {
            entry& e = c->entries[i];
            int expected = free_slot;
            if (!e.state.compare_exchange_strong(expected, filling)) continue;
            // Checked after taking the slot: a cleanup that may already be
            // reading this entry's old name began before this load, and is
            // seen here; nothing is written under its eyes.
            if (cleaning.load()) {
                e.state.store(free_slot);
                return -1;
            }
            e.dir = dir;
            std::memcpy(e.name, name.data(), name.size());
            e.name[name.size()] = '\0';
            e.state.store(named);
            return base + i;
        }
        if (c->next.load(std::memory_order_acquire) == nullptr) {
            auto* added = new chunk;
            chunk* expected = nullptr;
            if (!c->next.compare_exchange_strong(expected, added)) delete added;  // another thread added one
        }
    }
}

void untrack_temporary(int slot) noexcept {
    if (slot < 0) return;
    entry_at(slot).state.store(free_slot);
}

void remove_temporaries_now() noexcept { remove_all(); }

void end_by_signal(int signal) noexcept {
    remove_all();
    end_by_default_action(signal);
}

namespace detail {

bool begin_making(int slot) noexcept {
    if (slot < 0) return false;  // entered nothing: a cleanup had begun
    entry& e = entry_at(slot);
    static thread_local const pid_t self = this_thread_id();
    e.maker.store(self);
    e.state.store(making);
    if (!cleaning.load()) return true;
    e.state.store(named);
    return false;
}

void end_making(int slot, bool release) noexcept { entry_at(slot).state.store(release ? free_slot : named); }

}  // namespace detail

}  // namespace filecrypt
