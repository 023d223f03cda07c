#include "console.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace filecrypt::cli {

namespace {

constexpr std::string_view erase_line = "\r\033[K";

iovec piece(std::string_view text) noexcept { return {const_cast<char*>(text.data()), text.size()}; }

// writev until every piece is out; pieces are advanced in place.
bool write_pieces(int fd, iovec* pieces, int count) noexcept {
    while (count > 0) {
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

constexpr std::string_view prefix = "rsa-file-crypt-cli: ";

}  // namespace

bool write_all(int fd, std::string_view text) noexcept {
    iovec one = piece(text);
    return write_pieces(fd, &one, 1);
}

void say(std::string_view text) noexcept {
    iovec pieces[] = {piece(prefix), piece(text), piece("\n")};
    write_pieces(2, pieces, 3);
}

void console::result(std::string_view line) noexcept {
    if (quiet_) return;
    const std::lock_guard lock(mutex_);
    if (progress_shown_) write_all(2, erase_line);
    iovec pieces[] = {piece(line), piece("\n")};
    write_pieces(result_fd_, pieces, 2);
    if (progress_shown_) {
        iovec again[] = {piece(erase_line), piece({progress_, progress_size_})};
        write_pieces(2, again, 2);
    }
}

void console::message(std::string_view text) noexcept {
    const std::lock_guard lock(mutex_);
    iovec pieces[] = {piece(progress_shown_ ? erase_line : ""),
                      piece(prefix),
                      piece(text),
                      piece("\n"),
                      piece(progress_shown_ ? erase_line : ""),
                      piece({progress_, progress_shown_ ? progress_size_ : 0})};
    write_pieces(2, pieces, 6);
}

void console::show_progress(std::string_view text) noexcept {
    if (!shows_progress_) return;
    const std::lock_guard lock(mutex_);
    progress_size_ = std::min(text.size(), sizeof progress_);
    std::memcpy(progress_, text.data(), progress_size_);
    iovec pieces[] = {piece(erase_line), piece({progress_, progress_size_})};
    progress_shown_ = write_pieces(2, pieces, 2);
}

void console::clear_progress() noexcept {
    const std::lock_guard lock(mutex_);
    if (progress_shown_) write_all(2, erase_line);
    progress_shown_ = false;
}

void console::last_words(std::string_view text) noexcept {
    pollfd ready{2, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
    iovec pieces[] = {piece(shows_progress_ ? erase_line : ""), piece(prefix), piece(text), piece("\n")};
    write_pieces(2, pieces, 4);
}

}  // namespace filecrypt::cli
