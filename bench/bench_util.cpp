/*
 * Gives the benchmarks a scratch directory, input files of an exact size, and the reading and
 * naming of sizes.
 */
#include "bench_util.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace bench {

std::string ram_directory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void make_file(const std::string& path, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    // The fixed seed gives files of equal size equal bytes on every run.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> buffer(1 << 17);
    for (std::size_t done = 0; done < size;) {
        for (auto& word : buffer) word = random();
        // The last write is cut to what remains: 1.5 MiB goes out as 1 MiB, then 512 KiB.
        const std::size_t n = std::min(size - done, buffer.size() * sizeof(std::uint64_t));
        if (std::fwrite(buffer.data(), 1, n, f) != n) throw std::runtime_error("cannot write " + path);
        done += n;
    }
    // Closing flushes what stdio still buffers, so a full disk may show only here.
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

std::size_t parse_size(const std::string& text) {
    std::size_t end = 0;
    // "64K" yields 64 and end 2, leaving "K" as the unit; text without a number throws.
    const std::size_t value = std::stoull(text, &end);
    const std::string unit = text.substr(end);
    if (unit.empty()) return value;
    if (unit == "K") return value << 10;
    if (unit == "M") return value << 20;
    if (unit == "G") return value << 30;
    throw std::invalid_argument("unknown size unit in " + text);
}

std::string size_name(std::size_t size) {
    // Only exact multiples take a larger unit, so different sizes never share a name: 1536 KiB
    // stays "1536KiB".
    if (size >= (1u << 30) && size % (1u << 30) == 0) return std::to_string(size >> 30) + "GiB";
    if (size >= (1u << 20) && size % (1u << 20) == 0) return std::to_string(size >> 20) + "MiB";
    if (size >= (1u << 10) && size % (1u << 10) == 0) return std::to_string(size >> 10) + "KiB";
    return std::to_string(size) + "B";
}

}  // namespace bench
