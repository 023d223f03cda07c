#include "umask.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace filecrypt {

namespace {

// The umask as /proc tells it, without changing it; -1 where /proc cannot
// tell. No allocation: it runs in prepare_process().
int umask_from_proc() noexcept {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    std::size_t size = 0;
    for (ssize_t n; size < sizeof text - 1 && (n = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[size] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return -1;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    return end != line + 7 && mask <= 0777 ? static_cast<int>(mask) : -1;
}

}  // namespace

mode_t process_umask() noexcept {
    // umask() can only be read by setting it, and a umask set for a moment
    // is the one files made meanwhile on other threads get; so that happens
    // once, from prepare_process() before any thread, and only where /proc
    // cannot tell.
    static const mode_t mask = [] {
        const int from_proc = umask_from_proc();
        if (from_proc >= 0) return static_cast<mode_t>(from_proc);
        const mode_t set = ::umask(022);
        ::umask(set);
        return set;
    }();
    return mask;
}

}  // namespace filecrypt
