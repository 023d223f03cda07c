#include "fuzz_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fuzz {

std::string prepare_scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
        "/filecrypt-fuzz-XXXXXX";
    // No chdir: libFuzzer reads corpus paths given relative to the start directory after this.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // libFuzzer ends with exit() when its time is up; leave no scratch behind.
    static std::string scratch = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    // Successful decryptions print a line each; libFuzzer's own report goes to stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return pattern;
}

void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

}  // namespace fuzz
