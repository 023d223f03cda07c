// Runs one operation and reports the process's peak resident memory, as the
// kernel's high-water mark of this program's own address space (VmHWM).
// getrusage's ru_maxrss would do, but Linux carries it over exec from the
// process that started us (a Python or shell parent), which hides a small figure.
//   peak_memory encrypt FILE PUBLIC_KEY
//   peak_memory decrypt FILE.enc PRIVATE_KEY
//   peak_memory baseline     (the same program doing nothing: the floor)
#include <cstdio>
#include <exception>
#include <filecrypt/operations.hpp>
#include <fstream>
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
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) std::printf("peak_rss_kib %ld\n", std::stol(line.substr(6)));
    }
    return 0;
}
