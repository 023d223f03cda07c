#include "file_io.hpp"

#include "temporaries.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

unique_fd open_for_reading(const std::string& path, std::string_view role) {
    const std::string name = std::string(role) + " " + quoted(path);
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
    unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) throw_system("Cannot open " + name, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw_system("Cannot open " + name, errno);
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("Cannot open " + name + ": it is " + kind_of(st.st_mode) + ", not a regular file");
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_system("Cannot open " + name, errno);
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

// A short name of fixed length, so that a target whose name is as long as
// the file system allows still has a temporary.
std::string temporary_name() {
    unsigned char random[10];
    if (RAND_bytes(random, sizeof random) != 1) throw_openssl("Cannot draw a name for a temporary file");
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".fc";
    for (unsigned char r : random) name += digits[r % 36];
    return name + ".tmp";
}

// The umask without changing it: umask() itself can only be read by setting
// it, which races with files created meanwhile on other threads.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool is_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

output_file::output_file(const std::string& path, std::string_view role, output_access access)
    : description_(std::string(role) + " " + quoted(path)) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") {
        throw std::runtime_error("Cannot create " + description_ + ": it does not name a file");
    }
    dir_ = unique_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_.fd < 0) throw_system("Cannot create " + description_, errno);

    const long name_max = ::fpathconf(dir_.fd, _PC_NAME_MAX);
    if (name_max > 0 && name_.size() > static_cast<std::size_t>(name_max)) {
        throw std::runtime_error("Cannot create " + description_ + ": File name too long (" +
                                 std::to_string(name_.size()) + " bytes; this file system allows " +
                                 std::to_string(name_max) + ")");
    }
    // A directory at the name would only be found at the final rename,
    // after all the work; say so now.
    struct stat st {};
    const bool exists = ::fstatat(dir_.fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        throw std::runtime_error("Cannot write " + description_ + ": a directory of that name is in the way");
    }
    if (access == output_access::owner_only) {
        mode_ = 0600;
    } else if (exists && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        // As a truncated file would, but a file planted by someone else lends
        // nothing, and no set-ID or sticky bit survives.
        mode_ = st.st_mode & 0777;
    } else {
        mode_ = 0666 & ~current_umask();
    }

    // The temporary is owner-only until it is complete: it gets its final
    // mode just before it takes the name. An unnamed one leaves nothing
    // behind even if the process is killed.
    file_ = unique_fd(::openat(dir_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file_.fd >= 0) return;
    for (int attempt = 0; attempt < 100 && file_.fd < 0; ++attempt) {
        std::string name = temporary_name();
        file_ = unique_fd(::openat(dir_.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file_.fd >= 0) {
            temporary_ = std::move(name);
            tracking_slot_ = track_temporary(dir_.fd, temporary_);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (file_.fd < 0) throw_system("Cannot create " + description_, errno);
}

output_file::~output_file() { discard(); }

void output_file::discard() noexcept {
    file_.close();
    if (!committed_ && !temporary_.empty()) ::unlinkat(dir_.fd, temporary_.c_str(), 0);
    untrack_temporary(std::exchange(tracking_slot_, -1));
    temporary_.clear();
}

namespace {

std::string size_text(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

void output_file::reserve(std::uint64_t size) {
    if (size == 0) return;
    struct statvfs disk {};
    if (::fstatvfs(file_.fd, &disk) == 0) {
        // Root may use the blocks kept back for it; anyone else may not.
        const std::uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
        const std::uint64_t free_bytes = blocks * disk.f_frsize;
        if (disk.f_blocks != 0 && free_bytes < size) {
            throw std::runtime_error("Cannot write " + description_ + ": it needs " + size_text(size) + ", and only " +
                                     size_text(free_bytes) + " are free there (No space left on device)");
        }
    }
    // The check above races with other writers; a reservation does not. Its
    // size stays as written: a reservation past the end does not count. On
    // tmpfs a reservation allocates and clears every page up front, on this
    // one thread, before the work can start: a fifth more time for a large
    // file, measured, where the check alone is as exact.
    struct statfs kind {};
    if (::fstatfs(file_.fd, &kind) == 0 && kind.f_type == TMPFS_MAGIC) return;
    if (::fallocate(file_.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        reserved_ = size;
        return;
    }
    if (errno == ENOSPC) throw_system("Cannot write " + description_ + ": it needs " + size_text(size), errno);
    if (!is_unsupported(errno)) throw_system("Cannot write " + description_, errno);
}

void output_file::write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system("Cannot write " + description_, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
}

void output_file::prepare_to_install() {
    // Give back what was reserved and not used, if the input came out shorter.
    if (reserved_ > written_ && ::ftruncate(file_.fd, static_cast<off_t>(written_)) != 0) {
        throw_system("Cannot write " + description_, errno);
    }
    if (::fsync(file_.fd) != 0) throw_system("Cannot write " + description_, errno);
    if (temporary_.empty()) {
        // Give the unnamed file a name beside the target; only a name can be
        // renamed over the old file in one step.
        const std::string fd_path = "/proc/self/fd/" + std::to_string(file_.fd);
        for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
            std::string name = temporary_name();
            // Through /proc needs no privilege; AT_EMPTY_PATH serves where /proc is not mounted.
            if (::linkat(AT_FDCWD, fd_path.c_str(), dir_.fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT && ::linkat(file_.fd, "", dir_.fd, name.c_str(), AT_EMPTY_PATH) == 0)) {
                temporary_ = std::move(name);
                tracking_slot_ = track_temporary(dir_.fd, temporary_);
            } else if (errno != EEXIST) {
                throw_system("Cannot write " + description_, errno);
            }
        }
        if (temporary_.empty()) throw std::runtime_error("Cannot write " + description_ + ": no free temporary name");
    }
    if (::fchmod(file_.fd, mode_) != 0) throw_system("Cannot set the access rights of " + description_, errno);
    if (file_.close() != 0) throw_system("Cannot write " + description_, errno);
}

void output_file::install() {
    if (::renameat(dir_.fd, temporary_.c_str(), dir_.fd, name_.c_str()) != 0) {
        throw_system("Cannot replace " + description_, errno);
    }
    committed_ = true;
    untrack_temporary(std::exchange(tracking_slot_, -1));
    temporary_.clear();
    // Make the rename itself durable. Some file systems cannot sync a
    // directory; the file's own data is already on disk then.
    (void)::fsync(dir_.fd);
}

void output_file::commit() {
    prepare_to_install();
    install();
}

void commit_pair(output_file& first, output_file& second) {
    // Everything that can fail for lack of space or rights, before any old file is touched.
    first.prepare_to_install();
    second.prepare_to_install();

    // After the exchange, first's temporary name holds its old file, which
    // must survive a signal now: it is no longer a temporary to remove.
    untrack_temporary(std::exchange(first.tracking_slot_, -1));
    const int dir = first.dir_.fd;
    const char* name = first.name_.c_str();
    std::string old_copy;  // where first's old file is kept meanwhile, if it had one
    bool exchanged = false;
    if (::renameat2(dir, first.temporary_.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
        exchanged = true;
        old_copy = first.temporary_;
    } else if (errno == ENOENT) {
        if (::renameat(dir, first.temporary_.c_str(), dir, name) != 0) throw_system("Cannot replace " + first.description_, errno);
    } else if (is_unsupported(errno)) {
        // No exchange on this file system: keep a second link to the old file first.
        std::string link_name = temporary_name();
        if (::linkat(dir, name, dir, link_name.c_str(), 0) == 0) {
            old_copy = std::move(link_name);
        } else if (errno != ENOENT) {
            throw_system("Cannot replace " + first.description_, errno);
        }
        if (::renameat(dir, first.temporary_.c_str(), dir, name) != 0) {
            const int error = errno;
            if (!old_copy.empty()) ::unlinkat(dir, old_copy.c_str(), 0);
            throw_system("Cannot replace " + first.description_, error);
        }
    } else {
        throw_system("Cannot replace " + first.description_, errno);
    }
    first.committed_ = true;
    first.temporary_.clear();

    try {
        second.install();
    } catch (const std::exception& failure) {
        // Give first's old file its name back, or take the new one away if there was none.
        bool restored = false;
        if (exchanged) {
            restored = ::renameat2(dir, old_copy.c_str(), dir, name, RENAME_EXCHANGE) == 0 &&
                       ::unlinkat(dir, old_copy.c_str(), 0) == 0;
        } else if (!old_copy.empty()) {
            restored = ::renameat(dir, old_copy.c_str(), dir, name) == 0;
        } else {
            restored = ::unlinkat(dir, name, 0) == 0;
        }
        (void)::fsync(dir);
        if (restored || old_copy.empty()) throw;
        throw std::runtime_error(std::string(failure.what()) + "; the old " + first.description_ + " is kept as " +
                                 quoted(old_copy));
    }
    if (!old_copy.empty()) ::unlinkat(dir, old_copy.c_str(), 0);
    (void)::fsync(dir);
}

}  // namespace filecrypt
