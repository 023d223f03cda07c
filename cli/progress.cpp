#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filecrypt/text.hpp>

#include "console.hpp"

namespace filecrypt::cli {

std::string progress_text(const progress_counts& counts, std::size_t width) {
    std::string text;
    if (counts.files > 1) {
        text = std::to_string(counts.done) + " of " + std::to_string(counts.files) + " files done, ";
        if (counts.failed > 0) text += std::to_string(counts.failed) + " failed, ";
    }
    text += size_text(counts.bytes);
    if (counts.total) {
        text += " of " + size_text(*counts.total);
        if (*counts.total > 0) {
            const auto percent =
                static_cast<unsigned>(100.0 * static_cast<double>(counts.bytes) / static_cast<double>(*counts.total));
            text += " (" + std::to_string(std::min(percent, 100u)) + "%)";
        }
    }
    if (counts.seconds > 0) {
        text += ", " + size_text(static_cast<std::uint64_t>(static_cast<double>(counts.bytes) / counts.seconds)) + "/s";
    }
    if (text.size() > width) text.resize(width);
    return text;
}

namespace {

// Room for a line on the terminal of standard error: one column is left
// free, since a line that fills the last one wraps on some terminals.
std::size_t terminal_width() {
    winsize size{};
    return ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 79u;
}

}  // namespace

void show_status(console& out, const std::string& text) noexcept {
    if (text.empty()) {
        out.clear_progress();
        return;
    }
    // Cut where a character begins: a folder's name may be UTF-8.
    std::size_t size = std::min(text.size(), terminal_width());
    while (size < text.size() && size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
    out.show_progress(std::string_view(text).substr(0, size));
}

void progress_line::start() noexcept {
    try {
        painter_ =
            std::jthread([this, start = std::chrono::steady_clock::now()](std::stop_token stop) { draw(start, stop); });
    } catch (const std::exception&) {
        // No thread for it: the work matters, the line does not.
    }
}

void progress_line::stop() noexcept {
    if (!painter_.joinable()) return;
    painter_.request_stop();
    painter_.join();
    console_.clear_progress();
}

void progress_line::draw(std::chrono::steady_clock::time_point start, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    const auto never = [] { return false; };
    // Waits end at once when the work is over: a short run costs no extra time.
    wake_.wait_until(lock, stop, start + delay, never);
    while (!stop.stop_requested()) {
        try {
            const std::size_t width = terminal_width();
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            progress_counts counts{files_, done_.load(), failed_.load(), bytes_.load(), total_, seconds.count()};
            console_.show_progress(progress_text(counts, width));
        } catch (const std::exception&) {
            // Out of memory for the text: this turn shows nothing.
        }
        wake_.wait_for(lock, stop, interval, never);
    }
}

}  // namespace filecrypt::cli
