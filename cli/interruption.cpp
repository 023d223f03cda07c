/*
 * Takes the stopping signals on a thread of its own and turns the first into calls of the
 * registered hooks, a second one or a missed deadline into the end of the process. The constructor
 * blocks the signals before it starts the thread, so they arrive by signalfd; the destructor sets
 * finishing_, writes to an eventfd and joins. watch() alone writes signal_, and hooks_mutex_
 * guards the hook list it walks.
 */
#include "interruption.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filecrypt/failure.hpp>
#include <filecrypt/process.hpp>
#include <optional>
#include <system_error>

#include "console.hpp"

namespace filecrypt::cli {

namespace {

// The signals that stop the work, less those ignored when the program
// started (nohup, or a shell's background job): those stay ignored.
sigset_t stopping_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        // A null new action only reads the current one; sa_handler is meaningful only without
        // SA_SIGINFO.
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&set, s);
    }
    return set;
}

}  // namespace

interruption::interruption(console& out) : console_(out) {
    const sigset_t set = stopping_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A constructor that throws runs no destructor, so the mask is put back here before the
    // failure leaves.
    const auto give_up = [&](const std::string& why) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        throw failure::worded(failure_kind::system, "Cannot watch for signals: " + why + "; nothing was done", {});
    };
    signals_fd_ = unique_fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (signals_fd_.fd < 0) give_up(system_error_text(errno));
    finish_fd_ = unique_fd(::eventfd(0, EFD_CLOEXEC));
    if (finish_fd_.fd < 0) give_up(system_error_text(errno));
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
        give_up("cannot start a thread (" + system_error_text(e.code().value()) + ")");
    }
}

interruption::~interruption() {
    finishing_.store(true);
    const std::uint64_t one = 1;
    // Only an interrupted write is tried again; after another failure the watcher still finds
    // finishing_ set when its poll times out.
    while (::write(finish_fd_.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
}

interruption::hook::~hook() {
    if (owner_ == nullptr) return;
    // Waits while watch() is calling the hooks, so `stop` is not running once this returns; a
    // `stop` that destroyed its own hook would deadlock.
    const std::lock_guard lock(owner_->hooks_mutex_);
    owner_->hooks_.erase(at_);
}

interruption::hook interruption::on_signal(std::function<void()> stop) {
    const std::lock_guard lock(hooks_mutex_);
    const auto at = hooks_.insert(hooks_.end(), std::move(stop));
    // watch() stores signal_ before it takes this lock, so a hook added around the first signal is
    // not missed. It may be called twice, here on the caller's thread and then by watch(), so
    // `stop` must bear repeating.
    if (signal_.load() != 0) (*at)();
    return hook(this, at);
}

void interruption::watch() noexcept {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        pollfd ready[] = {{finish_fd_.fd, POLLIN, 0}, {signals_fd_.fd, POLLIN, 0}};
        // The wake-up through finish_fd_ can fail to be written; a look at
        // the flag now and then ends the wait all the same.
        constexpr int look_again_ms = 250;
        int timeout = look_again_ms;
        if (deadline) {
            // Rounded up, so that a last fraction of a millisecond does not become a zero timeout
            // and a busy loop: 1900 ms left waits 250, 40 left waits 40.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, look_again_ms));
        }
        const int n = ::poll(ready, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || ready[0].revents != 0 || finishing_.load()) return;
        if (n == 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                end_at_once(signal_.load(), "the work did not stop within 2 seconds; stopping at once");
            }
            continue;
        }
        signalfd_siginfo info{};
        if (::read(signals_fd_.fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int taken = static_cast<int>(info.ssi_signo);
        if (signal_.load() != 0) end_at_once(taken, "a second signal; stopping at once");
        signal_.store(taken);
        {
            const std::lock_guard lock(hooks_mutex_);
            for (const auto& stop : hooks_) stop();
        }
        deadline = std::chrono::steady_clock::now() + grace;
    }
}

void interruption::end_at_once(int signal, const char* why) noexcept {
    remove_temporaries_now();  // first, whether or not the last words get out
    console_.last_words(why);
    end_by_signal(signal);
}

void interruption::die_of(int signal) noexcept { end_by_signal(signal); }

}  // namespace filecrypt::cli
