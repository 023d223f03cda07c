// Shared by the benchmark programs: where the files go, and making them.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// A RAM-backed directory: TMPDIR when set, else /dev/shm, else /tmp.
std::string ram_directory();

// Writes `size` bytes of non-repeating content to `path`, a buffer at a time.
void make_file(const std::string& path, std::size_t size);

// Parses "64K", "1M", "1G" or a plain byte count.
std::size_t parse_size(const std::string& text);
std::string size_name(std::size_t size);

}  // namespace bench
