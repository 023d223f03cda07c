// One JSON object on one line, for scripts that read what a run did, file
// by file. It is made and written in pieces from a buffer of its own, with
// no allocation, so that a file's line gets out when memory has run out.
#pragma once

#include <cstddef>
#include <string_view>

namespace filecrypt::cli {

class json_line {
  public:
    // Writes to `fd`; nothing is written before the buffer fills or end().
    explicit json_line(int fd) noexcept;
    json_line(const json_line&) = delete;
    json_line& operator=(const json_line&) = delete;

    // "name":"value". Control characters, '"', '\\', DEL, the C1 controls
    // and U+2028/U+2029 are \u escapes (or \n, \t ...); other UTF-8 comes as
    // it is. A byte that is no UTF-8 comes as U+FFFD, and then the whole
    // value comes again, lossless, as the hex of its bytes in "name_hex".
    void text(std::string_view name, std::string_view value) noexcept;
    void null(std::string_view name) noexcept;

    // "}" and the line feed, and whatever the buffer still holds. False if
    // the descriptor would not take the line.
    bool end() noexcept;

  private:
    void key(std::string_view name) noexcept;
    void put(std::string_view bytes) noexcept;
    void flush() noexcept;

    const int fd_;
    bool first_ = true;
    bool failed_ = false;
    std::size_t size_ = 0;
    char buffer_[4096];
};

// Whether `text` is UTF-8 throughout.
bool is_utf8(std::string_view text) noexcept;

}  // namespace filecrypt::cli
