// Shared set-up of the fuzz targets: a scratch directory in memory-backed
// storage, standard output silenced, and writing one input to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes the scratch directory, removed again at exit, and returns its path.
std::string prepare_scratch();

void write_input(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
