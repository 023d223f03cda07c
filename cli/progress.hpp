// The progress line on a terminal, for work that lasts: files finished,
// bytes done (of the total, when every input's size is known), and the rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace filecrypt::cli {

class console;

struct progress_counts {
    std::size_t files = 0, done = 0, failed = 0;  // done: succeeded
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;  // unknown when any input is a pipe
    double seconds = 0;
};

// "3 of 4 files done, 1 failed, 1.2 GiB of 4.0 GiB (30%), 693.7 MiB/s",
// cut to `width` characters.
std::string progress_text(const progress_counts& counts, std::size_t width);

// For work with nothing to count, only a wait to tell: `text` as the
// progress line, cut to the terminal's width; "" erases the line.
void show_status(console& out, const std::string& text) noexcept;

class progress_line {
  public:
    // Work that ends within this time shows no progress line at all.
    static constexpr auto delay = std::chrono::seconds(1);
    static constexpr auto interval = std::chrono::milliseconds(200);

    // Not noexcept: the condition variable allocates.
    progress_line(console& out, std::size_t files, std::optional<std::uint64_t> total)
        : console_(out), files_(files), total_(total) {}
    ~progress_line() { stop(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Starts drawing, on a thread of its own. Without a thread the work goes
    // on without a progress line.
    void start() noexcept;

    // Ends the drawing at once and erases the line.
    void stop() noexcept;

    void add_bytes(std::uint64_t n) noexcept { bytes_ += n; }
    void file_finished(bool failed) noexcept { ++(failed ? failed_ : done_); }

  private:
    void draw(std::chrono::steady_clock::time_point start, const std::stop_token& stop);

    console& console_;
    const std::size_t files_;
    const std::optional<std::uint64_t> total_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> done_{0}, failed_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread painter_;  // last: ends before the rest goes
};

}  // namespace filecrypt::cli
