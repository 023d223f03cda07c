// How the core's messages put paths and sizes into words, for a front end
// that words its own the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace filecrypt {

// `path` in quotes, as every message quotes a path.
std::string quoted(std::string_view path);

// A byte count for a person: "512 bytes", "1.5 KiB", "600.0 MiB", up to EiB.
std::string size_text(std::uint64_t bytes);

}  // namespace filecrypt
