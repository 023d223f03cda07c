#include "temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace filecrypt {

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int signal_count = static_cast<int>(std::size(handled_signals));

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
struct sigaction previous[signal_count];

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

entry& entry_at(int slot) {
    chunk* c = &first_chunk;
    for (int i = slot / chunk_size; i > 0; --i) c = c->next.load(std::memory_order_acquire);
    return c->entries[slot % chunk_size];
}

void remove_all() noexcept {
    // Set before the walk: a maker that has not yet seen it is in state
    // `making` by now (both accesses are sequentially consistent), and is
    // waited for below; any later one sees it and makes nothing.
    cleaning.store(true);
    const pid_t self = this_thread_id();
    for (chunk* c = &first_chunk; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
        for (entry& e : c->entries) {
            int state = e.state.load();
            // A file being made on another thread: wait until it exists or
            // has failed. On this very thread the call is not running (this
            // handler interrupted it before or after), and the process dies
            // when the handler returns, so it never resumes.
            while (state == making && e.maker.load() != self) state = e.state.load();
            if (state == named || state == making) ::unlinkat(e.dir, e.name, 0);
        }
    }
}

// Only async-signal-safe calls here: unlinkat, sigaction, raise, gettid.
void on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    remove_all();
    int index = 0;
    while (index < signal_count && handled_signals[index] != signal) ++index;
    if (index < signal_count) {
        const struct sigaction& before = previous[index];
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
        } else if (before.sa_handler == SIG_DFL) {
            // The signal is blocked while this handler runs; it is delivered
            // again, with its default action, as soon as the handler returns.
            ::sigaction(signal, &before, nullptr);
            ::raise(signal);
        } else if (before.sa_handler != SIG_IGN) {
            before.sa_handler(signal);
        }
    }
    errno = saved_errno;
}

// Once, and kept: taking them away again would race with a handler that is
// running, and would gain nothing anyone could see.
void install_handlers() {
    for (int i = 0; i < signal_count; ++i) {
        struct sigaction current {};
        ::sigaction(handled_signals[i], nullptr, &current);
        // An ignored signal ends nothing, so there is nothing to clean up after it.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        previous[i] = current;
        struct sigaction ours {};
        ours.sa_sigaction = on_signal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&ours.sa_mask);
        ::sigaction(handled_signals[i], &ours, nullptr);
    }
}

}  // namespace

int track_temporary(int dir, std::string_view name) {
    if (name.size() >= sizeof first_chunk.entries[0].name) throw std::length_error("temporary name too long");
    std::call_once(handlers_installed, install_handlers);
    int base = 0;
    for (chunk* c = &first_chunk;; c = c->next.load(std::memory_order_acquire), base += chunk_size) {
        for (int i = 0; i < chunk_size; ++i) {
            entry& e = c->entries[i];
            int expected = free_slot;
            if (!e.state.compare_exchange_strong(expected, filling)) continue;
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

namespace detail {

bool begin_making(int slot) noexcept {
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
