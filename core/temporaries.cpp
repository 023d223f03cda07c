#include "temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace filecrypt {

namespace {

constexpr int max_tracked = 256;
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int signal_count = static_cast<int>(std::size(handled_signals));

enum slot_state : int { free_slot = 0, filling = 1, in_use = 2 };

struct entry {
    std::atomic<int> state{free_slot};
    int dir = -1;
    char name[64] = {};
};

entry table[max_tracked];

std::mutex handlers_mutex;
int tracked_count = 0;  // guarded by handlers_mutex
struct sigaction previous[signal_count];
std::atomic<bool> installed[signal_count];

// Only async-signal-safe calls here: unlinkat, sigaction, raise.
void remove_temporaries(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    for (entry& e : table) {
        if (e.state.load(std::memory_order_acquire) == in_use) ::unlinkat(e.dir, e.name, 0);
    }
    int index = 0;
    while (index < signal_count && handled_signals[index] != signal) ++index;
    if (index == signal_count) return;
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
    errno = saved_errno;
}

void install_handlers() {
    for (int i = 0; i < signal_count; ++i) {
        struct sigaction current {};
        ::sigaction(handled_signals[i], nullptr, &current);
        // An ignored signal ends nothing, so there is nothing to clean up after it.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        previous[i] = current;
        struct sigaction ours {};
        ours.sa_sigaction = remove_temporaries;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&ours.sa_mask);
        ::sigaction(handled_signals[i], &ours, nullptr);
        installed[i] = true;
    }
}

void restore_handlers() {
    for (int i = 0; i < signal_count; ++i) {
        if (!installed[i]) continue;
        ::sigaction(handled_signals[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

}  // namespace

int track_temporary(int dir, std::string_view name) {
    if (name.size() >= sizeof table[0].name) return -1;
    for (int slot = 0; slot < max_tracked; ++slot) {
        int expected = free_slot;
        if (!table[slot].state.compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
        table[slot].dir = dir;
        std::memcpy(table[slot].name, name.data(), name.size());
        table[slot].name[name.size()] = '\0';
        {
            const std::lock_guard lock(handlers_mutex);
            if (tracked_count++ == 0) install_handlers();
        }
        table[slot].state.store(in_use, std::memory_order_release);
        return slot;
    }
    return -1;
}

void untrack_temporary(int slot) noexcept {
    if (slot < 0 || slot >= max_tracked) return;
    table[slot].state.store(filling, std::memory_order_release);
    {
        const std::lock_guard lock(handlers_mutex);
        if (--tracked_count == 0) restore_handlers();
    }
    table[slot].state.store(free_slot, std::memory_order_release);
}

}  // namespace filecrypt
