#include "console.hpp"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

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

// The bytes the second of a sequence may be after `lead`: fewer after E0,
// ED, F0 and F4, which would otherwise begin an overlong form, a surrogate
// or a code point above U+10FFFF.
std::pair<unsigned, unsigned> second_byte_range(unsigned lead) noexcept {
    switch (lead) {
        case 0xe0:
            return {0xa0, 0xbf};
        case 0xed:
            return {0x80, 0x9f};
        case 0xf0:
            return {0x90, 0xbf};
        case 0xf4:
            return {0x80, 0x8f};
        default:
            return {0x80, 0xbf};
    }
}

// A terminal takes the control characters in a name as commands: "\r\033[2K"
// erases the line, and the rest of the name can then pose as a line of its
// own. For a terminal they are shown as C escapes (\r, \033), as GNU ls and
// coreutils show them, and so are the C1 controls and bytes that are no
// UTF-8, which some terminals obey too, and the backslash, so that an
// escape is never ambiguous. In pieces, in a buffer of its own: a line
// must get out when memory has run out.
class terminal_escaping {
  public:
    explicit terminal_escaping(std::string_view text) noexcept : rest_(text) {}

    bool done() const noexcept { return rest_.empty(); }

    // The next piece of the escaped text.
    std::string_view next() noexcept {
        std::size_t n = 0;
        while (!rest_.empty() && n + 4 <= sizeof out_) {
            const auto c = static_cast<unsigned char>(rest_[0]);
            const std::size_t sequence = utf8_sequence(rest_);
            const bool c1 = sequence == 2 && c == 0xc2 && static_cast<unsigned char>(rest_[1]) < 0xa0;
            if (sequence > 0 && !c1) {
                std::memcpy(out_ + n, rest_.data(), sequence);
                n += sequence;
                rest_.remove_prefix(sequence);
                continue;
            }
            rest_.remove_prefix(1);
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out_[n++] = static_cast<char>(c);
                continue;
            }
            out_[n++] = '\\';
            constexpr std::string_view named = "\a\b\t\n\v\f\r";
            if (c == '\\') {
                out_[n++] = '\\';
            } else if (c >= '\a' && c <= '\r') {
                out_[n++] = "abtnvfr"[named.find(static_cast<char>(c))];
            } else {
                out_[n++] = static_cast<char>('0' + (c >> 6));
                out_[n++] = static_cast<char>('0' + ((c >> 3) & 7));
                out_[n++] = static_cast<char>('0' + (c & 7));
            }
        }
        return {out_, n};
    }

  private:
    std::string_view rest_;
    char out_[4096];
};

// Writes `before`, `text` and `after` in order, `text` escaped for a
// terminal when `escape`: in one write where it fits, so that a line is not
// split by another process's writes.
bool write_around(int fd, std::initializer_list<std::string_view> before, std::string_view text, bool escape,
                  std::initializer_list<std::string_view> after) noexcept {
    iovec pieces[8];
    int count = 0;
    for (const std::string_view b : before) pieces[count++] = piece(b);
    const auto finish = [&](std::string_view last) {
        pieces[count++] = piece(last);
        for (const std::string_view a : after) pieces[count++] = piece(a);
        return write_pieces(fd, pieces, count);
    };
    if (!escape) return finish(text);
    terminal_escaping escaped(text);
    for (;;) {
        const std::string_view part = escaped.next();
        if (escaped.done()) return finish(part);
        pieces[count++] = piece(part);
        if (!write_pieces(fd, pieces, count)) return false;
        count = 0;
    }
}

}  // namespace

std::size_t utf8_sequence(std::string_view text) noexcept {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = at(0);
    std::size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
    } else {
        return 0;
    }
    const auto [low, high] = second_byte_range(lead);
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    }
    return length;
}

bool write_all(int fd, std::string_view text) noexcept {
    iovec one = piece(text);
    return write_pieces(fd, &one, 1);
}

void say(std::string_view text) noexcept { write_around(2, {prefix}, text, ::isatty(2) == 1, {"\n"}); }

console::console(int result_fd, bool quiet, bool shows_progress) noexcept
    : result_fd_(result_fd),
      quiet_(quiet),
      shows_progress_(shows_progress),
      escape_results_(::isatty(result_fd) == 1),
      escape_messages_(::isatty(2) == 1) {}

void console::hide_progress() noexcept {
    if (progress_shown_) write_all(2, erase_line);
}

void console::redraw_progress() noexcept {
    if (!progress_shown_) return;
    iovec again[] = {piece(erase_line), piece({progress_, progress_size_})};
    write_pieces(2, again, 2);
}

void console::result(std::string_view line) noexcept {
    if (quiet_) return;
    const std::lock_guard lock(mutex_);
    if (progress_shown_) write_all(2, erase_line);
    write_around(result_fd_, {}, line, escape_results_, {"\n"});
    if (progress_shown_) {
        iovec again[] = {piece(erase_line), piece({progress_, progress_size_})};
        write_pieces(2, again, 2);
    }
}

void console::message(std::string_view text) noexcept {
    const std::lock_guard lock(mutex_);
    const std::string_view erase = progress_shown_ ? erase_line : "";
    write_around(2, {erase, prefix}, text, escape_messages_,
                 {"\n", erase, {progress_, progress_shown_ ? progress_size_ : 0}});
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

const char* result_arrow() noexcept {
    // Asked of a locale object of its own: the process's locale stays "C",
    // so no message of the system's changes its language.
    const locale_t wanted = ::newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (wanted == locale_t{}) return "->";
    const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, wanted), "UTF-8") == 0;
    ::freelocale(wanted);
    return utf8 ? "\u2192" : "->";
}

}  // namespace filecrypt::cli
