/*
 * Builds a JSON object a member at a time in a fixed buffer and writes it to a descriptor as the
 * buffer fills. The constructor opens the brace, text() and null() add members through key(), and
 * end() closes the object and must come last, since it flushes what remains. A failed write is
 * remembered in failed_ and reported only by end().
 */
#include "json_line.hpp"

#include "console.hpp"

namespace filecrypt::cli {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

bool is_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        // ASCII is passed over here because utf8_sequence() returns 0 for it, which below means
        // bad UTF-8.
        if (static_cast<unsigned char>(text[0]) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        const std::size_t sequence = utf8_sequence(text);
        if (sequence == 0) return false;
        text.remove_prefix(sequence);
    }
    return true;
}

json_line::json_line(int fd) noexcept : fd_(fd) { put("{"); }

void json_line::put(std::string_view bytes) noexcept {
    for (const char c : bytes) {
        if (size_ == sizeof buffer_) flush();
        buffer_[size_++] = c;
    }
}

void json_line::flush() noexcept {
    // After one failure nothing more is written, but the buffer is still emptied so that put() has
    // room.
    if (!failed_ && !write_all(fd_, {buffer_, size_})) failed_ = true;
    size_ = 0;
}

// The name goes out unescaped, so it must hold nothing that JSON would need escaped.
void json_line::key(std::string_view name) noexcept {
    put(first_ ? "\"" : ",\"");
    first_ = false;
    put(name);
    put("\":");
}

void json_line::null(std::string_view name) noexcept {
    key(name);
    put("null");
}

void json_line::text(std::string_view name, std::string_view value) noexcept {
    key(name);
    put("\"");
    bool lossy = false;
    for (std::string_view rest = value; !rest.empty();) {
        const auto c = static_cast<unsigned char>(rest[0]);
        const std::size_t sequence = c < 0x80 ? 1 : utf8_sequence(rest);
        if (sequence == 0) {
            // Not UTF-8: a JSON reader would refuse the line, or guess.
            put("\\ufffd");
            lossy = true;
            rest.remove_prefix(1);
            continue;
        }
        // The code point, for the few that are escaped beyond ASCII: the C1
        // controls, which some terminals obey, and the two separators that
        // end a line in JavaScript.
        unsigned code = c;
        // C2 85 gives (2 << 6) | 5 = 0x85, a C1 control; E2 80 A8 gives 0x2028. A four-byte
        // sequence keeps its lead byte, F0 to F4, as code, which matches none of the escapes
        // below, so it is copied unchanged.
        if (sequence == 2) code = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(rest[1]) & 0x3fu);
        if (sequence == 3) {
            code = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(rest[1]) & 0x3fu) << 6) |
                   (static_cast<unsigned char>(rest[2]) & 0x3fu);
        }
        if (code == '"' || code == '\\') {
            const char escaped[] = {'\\', static_cast<char>(code)};
            put({escaped, 2});
        } else if (code == '\n') {
            put("\\n");
        } else if (code == '\t') {
            put("\\t");
        } else if (code == '\r') {
            put("\\r");
        } else if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029) {
            const char escaped[] = {'\\',
                                    'u',
                                    hex_digits[(code >> 12) & 15],
                                    hex_digits[(code >> 8) & 15],
                                    hex_digits[(code >> 4) & 15],
                                    hex_digits[code & 15]};
            put({escaped, sizeof escaped});
        } else {
            put(rest.substr(0, sequence));
        }
        rest.remove_prefix(sequence);
    }
    put("\"");
    if (!lossy) return;
    put(",\"");
    put(name);
    put("_hex\":\"");
    for (const char byte : value) {
        const auto b = static_cast<unsigned char>(byte);
        const char digits[] = {hex_digits[b >> 4], hex_digits[b & 15]};
        put({digits, 2});
    }
    put("\"");
}

bool json_line::end() noexcept {
    put("}\n");
    flush();
    return !failed_;
}

}  // namespace filecrypt::cli
