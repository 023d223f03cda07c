// What the program prints: result lines, messages, and the progress line,
// which is erased before any other line is written and drawn again after
// it, so that a line never runs into the progress on a shared terminal.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace filecrypt::cli {

class console {
  public:
    // Result lines go to `result_fd` (standard output, or standard error
    // while standard output carries data); `quiet` drops them. Messages go
    // to standard error.
    // On a terminal, control characters in the lines are shown escaped.
    console(int result_fd, bool quiet, bool shows_progress) noexcept;
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // A result line such as "File x encrypted successfully!". Never fails
    // and never throws, for a line that reports work already done: a closed
    // or full output loses only the line.
    void result(std::string_view line) noexcept;

    // "rsa-file-crypt-cli: <text>" on standard error.
    void message(std::string_view text) noexcept;

    // Draws `text` as the progress line in place of the one shown, if any;
    // text beyond the room kept for it is cut off.
    void show_progress(std::string_view text) noexcept;
    void clear_progress() noexcept;

    // The last words of a program that ends at once: they are written only
    // if standard error can take them now, and take no lock, since the
    // thread that holds it may be stuck writing. Async-signal-safe.
    void last_words(std::string_view text) noexcept;

    bool quiet() const noexcept { return quiet_; }

    // Runs `write` with the console to itself and the progress line erased
    // meanwhile: for a line written in pieces, which no other line may
    // split. `write` must not throw.
    template <class Write>
    void exclusive(Write&& write) noexcept {
        const std::lock_guard lock(mutex_);
        hide_progress();
        write();
        redraw_progress();
    }

  private:
    void hide_progress() noexcept;    // with the lock held
    void redraw_progress() noexcept;  // with the lock held

    const int result_fd_;
    const bool quiet_;
    const bool shows_progress_;
    const bool escape_results_, escape_messages_;  // each stream is a terminal
    std::mutex mutex_;
    char progress_[512] = {};  // the progress line on the terminal
    std::size_t progress_size_ = 0;
    bool progress_shown_ = false;
};

// "rsa-file-crypt-cli: <text>" on standard error, for a program with no
// console yet (or any more), escaped as the console's lines are; never throws.
void say(std::string_view text) noexcept;

// The length of the UTF-8 sequence `text` begins with, 0 if it begins with
// none (an ASCII byte counts as none).
std::size_t utf8_sequence(std::string_view text) noexcept;

// Writes all of `text` to `fd`, retrying after interruptions and partial
// writes; false if the descriptor would not take it.
bool write_all(int fd, std::string_view text) noexcept;

// The arrow of a result line ("notes.txt → notes.txt.enc"): "→", or "->"
// where the locale's character set (LC_ALL, LC_CTYPE, LANG) is not UTF-8.
const char* result_arrow() noexcept;

}  // namespace filecrypt::cli
