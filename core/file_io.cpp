#include "file_io.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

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

unique_fd open_for_reading(const std::string& path, std::string_view role) {
    const std::string name = std::string(role) + " " + quoted(path);
    unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) throw_system("Cannot open " + name, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw_system("Cannot open " + name, errno);
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("Cannot open " + name + ": it is a directory, not a file");
    return file;
}

std::size_t read_fully(const unique_fd& file, std::span<unsigned char> buffer, const std::string& path,
                       std::string_view role) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(file.fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system("Cannot read " + std::string(role) + " " + quoted(path), errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

secure_bytes read_small_file(const std::string& path, std::string_view role, std::size_t max_size) {
    const unique_fd file = open_for_reading(path, role);
    // One byte more than allowed tells a file that is too large from one that just fits.
    secure_bytes content(max_size + 1);
    const std::size_t size = read_fully(file, content, path, role);
    if (size > max_size) {
        throw std::runtime_error("Cannot use " + std::string(role) + " " + quoted(path) + ": it is larger than " +
                                 std::to_string(max_size / 1024) + " KiB, too large for a key file");
    }
    content.resize(size);
    return content;
}

namespace {

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string temporary_name(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) throw_openssl("Cannot draw a name for a temporary file");
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (unsigned char r : random) suffix += digits[r % 36];
    return dir + "." + base + "." + suffix + ".tmp";
}

bool is_regular_file(const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

output_file::output_file(output_file&& other) noexcept
    : path(std::move(other.path)),
      role(std::move(other.role)),
      mode(other.mode),
      set_mode(other.set_mode),
      file(std::move(other.file)),
      temporary(std::exchange(other.temporary, {})),
      installed(other.installed) {}

output_file::~output_file() {
    file.close();
    if (!installed && !temporary.empty()) ::unlink(temporary.c_str());
}

output_file create_output(const std::string& path, std::string_view role, output_access access) {
    output_file out;
    out.path = path;
    out.role = std::string(role) + " " + quoted(path);

    // A directory at the name would only be found at the final rename,
    // after all the work; say so now.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw std::runtime_error("Cannot write " + out.role + ": a directory of that name is in the way");
    }
    // The open calls apply the umask to 0666, as a plain create would. A file
    // being replaced keeps its own mode, as it would when truncated.
    const mode_t create_mode = access == output_access::owner_only ? 0600 : 0666;
    if (access == output_access::owner_only) {
        out.mode = 0600;
        out.set_mode = true;
    } else if (is_regular_file(path, st)) {
        out.mode = st.st_mode & 07777;
        out.set_mode = true;
    }

    // An unnamed temporary leaves nothing behind even if the process is killed.
    out.file = unique_fd(::open(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode));
    if (out.file.fd < 0) {
        // This file system has no unnamed files: use a named one beside the target.
        for (int attempt = 0; attempt < 100 && out.file.fd < 0; ++attempt) {
            std::string name = temporary_name(path);
            out.file = unique_fd(::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, create_mode));
            if (out.file.fd >= 0) {
                out.temporary = std::move(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (out.file.fd < 0) throw_system("Cannot create " + out.role, errno);
    }
    if (out.set_mode && ::fchmod(out.file.fd, out.mode) != 0) throw_system("Cannot set the access rights of " + out.role, errno);
    return out;
}

void write_output(output_file& out, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(out.file.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system("Cannot write " + out.role, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void finish_output(output_file& out) {
    if (::fsync(out.file.fd) != 0) throw_system("Cannot write " + out.role, errno);
    if (out.temporary.empty()) {
        // Give the unnamed file a name beside the target; only a name can be
        // renamed over the old file in one step.
        const std::string fd_path = "/proc/self/fd/" + std::to_string(out.file.fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporary_name(out.path);
            // Through /proc needs no privilege; AT_EMPTY_PATH serves where /proc is not mounted.
            if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT && ::linkat(out.file.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
                out.temporary = std::move(name);
                break;
            }
            if (errno != EEXIST) throw_system("Cannot write " + out.role, errno);
        }
        if (out.temporary.empty()) throw std::runtime_error("Cannot write " + out.role + ": no free temporary name");
    }
    if (out.file.close() != 0) throw_system("Cannot write " + out.role, errno);
}

void install_output(output_file& out) {
    if (::rename(out.temporary.c_str(), out.path.c_str()) != 0) throw_system("Cannot replace " + out.role, errno);
    out.installed = true;
    // Make the rename itself durable. Some file systems cannot sync a
    // directory; the file's own data is already on disk then.
    const unique_fd dir(::open(directory_of(out.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

void commit_output(output_file& out) {
    finish_output(out);
    install_output(out);
}

}  // namespace filecrypt
