// The loop both file operations share: content read from a file, passed
// through a cipher in order, and written to an output, with the reading and
// the writing on threads of their own so that they overlap the cipher.
#pragma once

#include "file_io.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace filecrypt {

// What a caller may ask of a long operation: word of its progress, and a
// stop. `progress` is called on the operation's own thread after each buffer
// with the bytes of content done and the total; `stop` is checked between
// buffers.
struct operation_control {
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::stop_token stop;
};

// Raised by an operation stopped through its stop token. Nothing it would
// have written is left anywhere.
class operation_cancelled : public std::runtime_error {
public:
    operation_cancelled() : std::runtime_error("The operation was cancelled") {}
};

// Throws operation_cancelled if the control asks for a stop.
void check_stop(const operation_control* control);

// Where the content comes from: the rest of an open file, expected to hold
// `size` more bytes (its size when opened). A file that turns out shorter was
// truncated while it was read, and fails.
struct content_source {
    const unique_fd& file;
    const std::string& path;
    std::string_view role;
    std::uint64_t size;
};

// Streams the source through `transform` (which works in place, on pieces
// that are whole blocks but for the last) into `output`, preceded by
// `prefix`, written in the same first write so that every later write starts
// at a multiple of the buffer size. The first failure of any stage stops all
// of them and is raised here, once every thread has ended.
void stream_content(const content_source& source, output_file& output, std::span<const unsigned char> prefix,
                    const std::function<void(std::span<unsigned char>)>& transform,
                    const operation_control* control);

}  // namespace filecrypt
