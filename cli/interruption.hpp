// SIGINT, SIGTERM and SIGHUP: the first asks the work to stop at its next
// buffer (the core then discards what it has not finished); a second one,
// or work still not stopped after a grace period (a thread stuck writing to
// a pipe nobody reads, or reading a network file system), ends the program
// at once, after removing every temporary in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <filecrypt/unique_fd.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace filecrypt::cli {

class console;

class interruption {
  public:
    static constexpr auto grace = std::chrono::seconds(2);

    // Blocks the three signals in the calling thread, and so in every
    // thread it starts from then on, and takes them on a thread of its own.
    // Construct it before any other thread. Throws filecrypt::failure when
    // that thread cannot be started.
    explicit interruption(console& out);
    ~interruption();  // stops taking signals: those that come later wait, blocked, and die with the process
    interruption(const interruption&) = delete;
    interruption& operator=(const interruption&) = delete;

    // The first signal taken, or 0.
    int signal() const noexcept { return signal_.load(); }

    // While the returned hook lives, `stop` is called on the first signal,
    // at once if it has come already. It runs on the signal thread, with
    // the hooks locked: it must only ask for a stop, never wait.
    class hook {
      public:
        hook(hook&& other) noexcept : owner_(other.owner_), at_(other.at_) { other.owner_ = nullptr; }
        hook(const hook&) = delete;
        hook& operator=(const hook&) = delete;
        hook& operator=(hook&&) = delete;
        ~hook();

      private:
        friend class interruption;
        hook(interruption* owner, std::list<std::function<void()>>::iterator at) : owner_(owner), at_(at) {}
        interruption* owner_;
        std::list<std::function<void()>>::iterator at_;
    };
    [[nodiscard]] hook on_signal(std::function<void()> stop);

    // Ends the process by `signal` as its default action would, through the
    // core's end_by_signal(), temporaries removed: the shell that started it
    // sees it, and a loop over many runs stops.
    [[noreturn]] static void die_of(int signal) noexcept;

  private:
    void watch() noexcept;
    [[noreturn]] void end_at_once(int signal, const char* why) noexcept;

    console& console_;
    unique_fd signals_fd_, finish_fd_;
    std::atomic<int> signal_{0};
    std::atomic<bool> finishing_{false};  // also looked at now and then, should the wake-up be lost
    std::mutex hooks_mutex_;
    std::list<std::function<void()>> hooks_;
    std::thread watcher_;
};

}  // namespace filecrypt::cli
