#include "descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace filecrypt {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

unique_fd::~unique_fd() { close(); }

int unique_fd::close() noexcept {
    if (fd < 0) return 0;
    // Linux releases the descriptor even when close fails, so never retry.
    const int result = ::close(fd);
    fd = -1;
    return result;
}

bool is_special(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

namespace {

// Opens `path` for reading, refusing what is neither a regular file nor,
// where `pipes_too`, a FIFO or pipe, before a byte is read.
unique_fd open_input(const std::string& path, std::string_view role, bool pipes_too) {
    const failure_subject name = file_subject(std::string(role), path);
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
    unique_fd file;
    while ((file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (file.fd < 0) {
        const int error = errno;
        // A socket cannot be opened at all, and the system's words for that
        // ("No such device or address") say nothing of why.
        struct stat st {};
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            throw failure(failure_kind::bad_input, "Cannot open", name, "it is a socket, not a regular file");
        }
        throw_system("Cannot open", name, error);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw_system("Cannot open", name, errno);
    if (!S_ISREG(st.st_mode) && !(pipes_too && S_ISFIFO(st.st_mode))) {
        throw failure(failure_kind::bad_input, "Cannot open", name,
                      "it is " + std::string(kind_of(st.st_mode)) + ", not a regular file");
    }
    // O_NONBLOCK stays: it means nothing for a regular file, and a FIFO is
    // read only when poll says it has something.
    return file;
}

}  // namespace

unique_fd open_for_reading(const std::string& path, std::string_view role) { return open_input(path, role, false); }

std::size_t read_fully(int fd, std::span<unsigned char> buffer, const failure_subject& description) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system("Cannot read", description, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

namespace {

// Waits until the pipe `fd` has something to read or its writers are gone,
// looking at the stop now and then: a FIFO whose writer never comes must
// not hold a stop.
void wait_for_pipe(int fd, const failure_subject& description, const operation_control& control) {
    for (;;) {
        check_stop(control);
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, 100);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) throw_system("Cannot read", description, errno);
    }
}

// The whole of `fd`, a regular file from where it stands or a pipe read as
// it comes, up to `max_size` bytes.
secure_bytes read_bounded(int fd, const std::string& path, std::string_view role, std::size_t max_size,
                          const operation_control& control) {
    const failure_subject description = file_subject(std::string(role), path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_system("Cannot read", description, errno);
    const auto too_large = [&] {
        return failure(failure_kind::bad_key, "Cannot use", description,
                       "it is larger than " + size_text(max_size) + ", too large for a key file");
    };
    std::uint64_t expected = 0;
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        expected =
            static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(std::clamp<off_t>(at, 0, st.st_size));
        if (expected > max_size) throw too_large();
    }
    const bool pipe = !S_ISREG(st.st_mode);
    // Sized to the file, and one byte more: a file that grew meanwhile shows
    // up as a read that fills the buffer.
    secure_bytes content(static_cast<std::size_t>(pipe ? 4096 : expected + 1));
    std::size_t size = 0;
    for (;;) {
        if (size == content.size()) {
            if (content.size() > max_size) throw too_large();
            content.resize(std::min(content.size() * 2, max_size + 1));
        }
        if (pipe) wait_for_pipe(fd, description, control);
        const ssize_t n = ::read(fd, content.data() + size, content.size() - size);
        if (n < 0) {
            if (errno == EINTR || (pipe && errno == EAGAIN)) continue;
            throw_system("Cannot read", description, errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > max_size) throw too_large();
    content.resize(size);
    return content;
}

}  // namespace

secure_bytes read_small_file(const std::string& path, std::string_view role, std::size_t max_size) {
    const unique_fd file = open_for_reading(path, role);
    return read_bounded(file.fd, path, role, max_size, {});
}

secure_bytes read_small_input(const std::string& name, int fd, std::string_view role, std::size_t max_size,
                              const operation_control& control) {
    if (fd >= 0) {
        struct stat st {};
        const failure_subject description = file_subject(std::string(role), name);
        if (::fstat(fd, &st) != 0) throw_system("Cannot read", description, errno);
        // A terminal or a device would be read for as long as it gives.
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            throw failure(failure_kind::bad_input, "Cannot read", description,
                          "it is " + std::string(kind_of(st.st_mode)) + ", not a regular file or a pipe");
        }
        return read_bounded(fd, name, role, max_size, control);
    }
    const unique_fd file = open_input(name, role, true);
    return read_bounded(file.fd, name, role, max_size, control);
}

void write_fully(int fd, std::span<const unsigned char> bytes, const failure_subject& name) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A descriptor someone else made non-blocking: wait until it takes more.
                pollfd ready{fd, POLLOUT, 0};
                (void)::poll(&ready, 1, -1);
                continue;
            }
            throw_system("Cannot write to", name, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace filecrypt
