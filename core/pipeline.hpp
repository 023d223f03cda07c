// The loop all content takes, from files and from streams alike: read from a
// descriptor, passed through a cipher in order, and written to a sink. Large
// content is read and written on threads of their own so that both overlap
// the cipher; content that fits one buffer takes one pass on the caller's
// thread.
#pragma once

#include <cstdint>
#include <filecrypt/job.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "operation_control.hpp"

namespace filecrypt {

// Content moves through buffers of at most this size, so memory stays flat for any size.
inline constexpr std::size_t stream_buffer_size = std::size_t{1024} * 1024;

// Where the content comes from: the rest of an open descriptor. `size` is
// what it should still hold, when that is known (a regular file: its size
// when opened); content that ends sooner was cut short while it was read,
// content that goes on grew while it was read, and either fails.
// `description` names it in failures ("file to encrypt \"x\""), and
// `already_read` (a header, read by read_header) counts in their figures,
// which are of the whole input.
struct content_source {
    int fd;
    failure_subject description;
    std::optional<std::uint64_t> size;
    std::uint64_t already_read = 0;
};

// Reads the start of the source, up to the size of `buffer`, for a header
// that comes before the content; returns the bytes read, fewer only where
// the source ends. They are taken off its size, with the same checks.
std::size_t read_header(content_source& source, std::span<unsigned char> buffer);

// Memory that starts on a page and is wiped before it is freed. The kernel
// copies between a buffer and the page cache at a fraction of its speed when
// the two start at different offsets within a page (measured: a third of all
// encryption time went to that copy with malloc's 16-byte offset).
class page_aligned_bytes {
  public:
    explicit page_aligned_bytes(std::size_t size);
    ~page_aligned_bytes();
    page_aligned_bytes(const page_aligned_bytes&) = delete;
    page_aligned_bytes& operator=(const page_aligned_bytes&) = delete;
    unsigned char* data() const { return data_; }
    operator std::span<unsigned char>() const { return {data_, size_}; }

  private:
    std::size_t size_;
    unsigned char* data_;
};

// The buffers this thread keeps between files, whole: to show that they
// hold nothing of the last file once its pass has ended.
std::vector<std::span<const unsigned char>> buffers_kept_by_this_thread();

// Reads the source's next piece into `room`, up to its size; returns the
// bytes read, fewer only where the source ends. `read` counts the content
// read so far; content that grew, or ended before its size, fails here.
std::size_t read_piece(const content_source& source, std::span<unsigned char> room, std::uint64_t& read);

using content_sink = std::function<void(std::span<const unsigned char>)>;

// Streams the source through `transform` (which works in place, on pieces
// that are whole blocks but for the last) into `sink`, preceded by `prefix`,
// written in the same first write so that every later write starts at a
// multiple of the buffer size. The first failure of any stage stops all of
// them and is raised here, once every thread has ended; a thread that cannot
// be started is such a failure (an unattributed_failure).
void stream_content(const content_source& source, const content_sink& sink, std::span<const unsigned char> prefix,
                    const std::function<void(std::span<unsigned char>)>& transform, const operation_control& control,
                    const job_options& options = {});

}  // namespace filecrypt
