// The loop all content takes, from files and from streams alike: read from a
// descriptor, passed through a cipher in order, and written to a sink. Large
// content is read and written on threads of their own so that both overlap
// the cipher; content that fits one buffer takes one pass on the caller's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "operation_control.hpp"

namespace filecrypt {

// Content moves through buffers of at most this size, so memory stays flat for any size.
inline constexpr std::size_t stream_buffer_size = 1024 * 1024;

// Where the content comes from: the rest of an open descriptor. `size` is
// what it should still hold, when that is known (a regular file: its size
// when opened); content that ends sooner was cut short while it was read,
// and fails. `description` names it in failures ("file to encrypt \"x\"").
struct content_source {
    int fd;
    std::string description;
    std::optional<std::uint64_t> size;
};

using content_sink = std::function<void(std::span<const unsigned char>)>;

// Streams the source through `transform` (which works in place, on pieces
// that are whole blocks but for the last) into `sink`, preceded by `prefix`,
// written in the same first write so that every later write starts at a
// multiple of the buffer size. The first failure of any stage stops all of
// them and is raised here, once every thread has ended; a thread that cannot
// be started is such a failure (an unattributed_failure).
void stream_content(const content_source& source, const content_sink& sink, std::span<const unsigned char> prefix,
                    const std::function<void(std::span<unsigned char>)>& transform, const operation_control* control);

}  // namespace filecrypt
