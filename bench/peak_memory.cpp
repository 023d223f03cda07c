// Runs one operation and reports the process's peak resident memory:
//   peak_memory encrypt FILE PUBLIC_KEY
//   peak_memory decrypt FILE.enc PRIVATE_KEY
//   peak_memory baseline     (the same program doing nothing: the floor)
#include "file_operations.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "encrypt" && argc == 4) {
            filecrypt::encrypt_file(argv[2], argv[3]);
        } else if (mode == "decrypt" && argc == 4) {
            filecrypt::decrypt_file(argv[2], argv[3]);
        } else if (mode != "baseline") {
            std::fprintf(stderr, "usage: %s encrypt FILE PUBLIC_KEY | decrypt FILE PRIVATE_KEY | baseline\n", argv[0]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    return 0;
}
