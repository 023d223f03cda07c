#include "output_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filecrypt/paths.hpp>
#include <utility>

#include "descriptors.hpp"
#include "support.hpp"
#include "temporaries.hpp"
#include "umask.hpp"

namespace filecrypt {

namespace {

// A short name of fixed length, so that a target whose name is as long as
// the file system allows still has a temporary.
std::string temporary_name() {
    unsigned char random[10];
    if (RAND_bytes(random, sizeof random) != 1)
        throw_openssl_unattributed("cannot draw a name for a temporary file", failure_kind::random);
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".fc";
    for (unsigned char r : random) name += digits[r % 36];
    return name + ".tmp";
}

// An unnamed file is given its name through /proc/self/fd or, where /proc
// is not mounted, by linkat(AT_EMPTY_PATH), which kernels before 6.10 allow
// only with CAP_DAC_READ_SEARCH. Without either it could be written but
// never named, and the work would fail at its very end; outputs then start
// as named temporaries instead.
bool unnamed_files_can_be_named() {
    static const bool can = [] {
        if (::access("/proc/self/fd", X_OK) == 0) return true;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        return (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) != 0;
    }();
    return can;
}

bool is_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// A hard link cannot be made on this file system (vfat, many FUSE and SMB
// mounts); FUSE turns a link it does not offer into EPERM.
bool links_unsupported(int error) { return error == EPERM || is_unsupported(error); }

// A mode cannot be set on this file system (vfat, many FUSE mounts): its
// files have the mode the mount gives them.
bool modes_unsupported(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

[[noreturn]] void throw_stopping(const failure_subject& description) {
    throw failure(failure_kind::stopping, "Cannot write", description, "the program is being stopped");
}

int fsync_retrying(int fd) {
    int result = 0;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    return result;
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace

namespace {

// Below this size an output that must take a free name is not looked for
// first: the name is taken only by the final link or rename, which refuses
// a taken one anyway, so the early look only turns a late refusal into an
// early one. On tmpfs it costs every output a turn at its folder's lock,
// which the other workers' links hold (most of their waiting, measured with
// 10,000 small files); what a late refusal wastes below this size is the
// work of a millisecond or two, all of it in memory, since write-back to
// the disk starts only once a file holds a megabyte (see write()). Above
// it, a taken name still fails before the work.
constexpr std::uint64_t look_first_at_name = std::uint64_t{1} << 20;

}  // namespace

output_file::output_file(const std::string& path, failure_subject description, output_access access,
                         existing_output existing, std::optional<std::uint64_t> content_size)
    : description_(std::move(description)), path_(path), existing_(existing) {
    const bool readable = open_directory();
    check_name_length();
    looked_at_name_ = existing != existing_output::keep || !content_size || *content_size >= look_first_at_name;
    const bool usual_mode = looked_at_name_ ? choose_mode(access) : access != output_access::owner_only;
    create_file(usual_mode);
    // A constructor that throws has no destructor to remove the temporary.
    try {
        if (access == output_access::owner_only) make_owner_only();
        if (!readable) {
            filesystem_handle_ = unique_fd(::fcntl(file_.fd, F_DUPFD_CLOEXEC, 0));
            if (filesystem_handle_.fd < 0) throw_system("Cannot create", description_, errno);
        }
    } catch (...) {
        discard();
        throw;
    }
}

bool output_file::open_directory() {
    const auto [directory, name] = split_path(path_);
    name_ = name;
    if (name_.empty() || name_ == "." || name_ == "..") {
        throw failure(failure_kind::bad_input, "Cannot create", description_, "it does not name a file");
    }
    dir_ = unique_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that may be written and entered but not listed (a drop box)
    // takes outputs too: a path-only descriptor serves every step but the
    // sync of the folder, which becomes a sync of its whole file system.
    const bool readable = dir_.fd >= 0 || errno != EACCES;
    if (!readable) dir_ = unique_fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir_.fd < 0) throw_system("Cannot create", description_, errno);
    return readable;
}

void output_file::check_name_length() {
    // One look at the file system serves the name check here and the space check in reserve().
    if (::fstatfs(dir_.fd, &filesystem_) != 0) throw_system("Cannot create", description_, errno);
    const auto name_max = static_cast<std::size_t>(filesystem_.f_namelen);
    if (name_max > 0 && name_.size() > name_max) {
        throw failure(failure_kind::bad_input, "Cannot create", description_,
                      "File name too long (" + std::to_string(name_.size()) + " bytes; this file system allows " +
                          std::to_string(name_max) + ")");
    }
}

bool output_file::choose_mode(output_access access) {
    // What stands at the name decides the mode; what cannot be looked at
    // fails now rather than cost the replaced file its mode.
    struct stat st {};
    const bool exists = ::fstatat(dir_.fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) throw_system("Cannot write", description_, errno);
    if (exists) {
        // A directory at the name would only be found at the final rename,
        // after all the work; say so now.
        if (S_ISDIR(st.st_mode)) {
            throw failure(failure_kind::bad_input, "Cannot write", description_,
                          "a directory of that name is in the way");
        }
        // A device, FIFO or socket is not a file an output could replace:
        // what is written to one is a stream, and replacing it would break
        // whatever uses it.
        refuse_special_file(st);
        if (existing_ == existing_output::keep) throw output_exists(path_);
    }
    if (access == output_access::owner_only) {
        mode_ = 0600;
        return false;
    }
    if (exists && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        // As a truncated file would; but a file planted by someone else, or
        // a link to a file of ours planted beside it, lends nothing, and no
        // set-ID or sticky bit survives.
        mode_ = st.st_mode & 0777;
        return false;
    }
    return true;
}

void output_file::create_file(bool usual_mode) {
    // An unnamed temporary leaves nothing behind even if the process is
    // killed, and no one can open it before it has a name; so it is made
    // as a new file would be (0666 less the umask, or the folder's default
    // ACL), and that is the usual mode. It gets its final mode before it
    // gets a name.
    if (unnamed_files_can_be_named()) {
        file_ = unique_fd(::openat(dir_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, usual_mode ? 0666 : 0600));
    }
    const bool unnamed = file_.fd >= 0;
    if (!unnamed) {
        // A named temporary is owner-only until it is complete.
        if (usual_mode) mode_ = 0666 & ~process_umask();
        file_ = unique_fd(make_temporary("Cannot create", [&](const char* name) {
            return ::openat(dir_.fd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        }));
    }
    static std::atomic<std::uint64_t> openings{0};
    opened_as_ = openings++;
    // Where the device is not known, the file is flushed alone.
    struct stat made {};
    device_known_ = ::fstat(file_.fd, &made) == 0;
    if (!device_known_ && unnamed && usual_mode) throw_system("Cannot create", description_, errno);
    device_ = made.st_dev;
    if (usual_mode && unnamed) mode_ = made.st_mode & 0777;
}

void output_file::refuse_taken_name() const {
    // Worded as the look at the start would have: what stands there says why.
    struct stat st {};
    if (!looked_at_name_ && ::fstatat(dir_.fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw failure(failure_kind::bad_input, "Cannot write", description_,
                          "a directory of that name is in the way");
        }
        refuse_special_file(st);
    }
    throw output_exists(path_);
}

void output_file::refuse_special_file(const struct stat& at_name) const {
    std::string kind;
    if (is_special(at_name.st_mode)) {
        kind = kind_of(at_name.st_mode);
    } else if (S_ISLNK(at_name.st_mode)) {
        // A link is replaced, never written through; but one that leads to
        // a device or FIFO (say, to /dev/null) is left alone as well.
        struct stat target {};
        if (::fstatat(dir_.fd, name_.c_str(), &target, 0) == 0 && is_special(target.st_mode)) {
            kind = std::string("a symbolic link to ") + kind_of(target.st_mode);
        }
    }
    if (!kind.empty()) {
        throw failure(failure_kind::bad_input, "Cannot write", description_,
                      "it is " + kind + ", not a regular file; it is left as it is");
    }
}

void output_file::make_owner_only() {
    // Made 0600, but a file system without modes gives its files the
    // mount's mode: a file that others could read is refused now, before
    // anything secret is written to it.
    struct stat made {};
    if (::fstat(file_.fd, &made) != 0) throw_system("Cannot create", description_, errno);
    if ((made.st_mode & 077) == 0) return;
    if (::fchmod(file_.fd, 0600) != 0 && !modes_unsupported(errno)) {
        throw_system("Cannot set the access rights of", description_, errno);
    }
    if (::fstat(file_.fd, &made) != 0) throw_system("Cannot create", description_, errno);
    if ((made.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(made.st_mode & 0777));
        throw failure(failure_kind::bad_input, "Cannot create", description_,
                      "this file system gives its files mode " + std::string(mode) +
                          " and cannot make one readable by its owner alone");
    }
}

int output_file::make_temporary(const char* failing, const std::function<int(const char* name)>& make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name();
        const int slot = track_temporary(dir_.fd, name);
        const int made = make_tracked(slot, [&] { return make(name.c_str()); });
        if (made >= 0) {
            temporary_ = std::move(name);
            tracking_slot_ = slot;
            return made;
        }
        const int error = errno;
        untrack_temporary(slot);
        if (error == ECANCELED) throw_stopping(description_);
        if (error != EEXIST) throw_system(failing, description_, error);
    }
    throw failure(failure_kind::in_the_way, failing, description_, "no free temporary name");
}

output_file::~output_file() { discard(); }

void output_file::discard() noexcept {
    file_.close();
    if (!committed_ && !temporary_.empty()) ::unlinkat(dir_.fd, temporary_.c_str(), 0);
    untrack_temporary(std::exchange(tracking_slot_, -1));
    temporary_.clear();
    promised_.release();
}

void output_file::reserve(std::uint64_t size) {
    if (size == 0) return;
    // On tmpfs a reservation allocates and clears every page up front, on
    // this one thread, before the work can start: a fifth more time for a
    // large file, measured, where a check is as exact.
    const bool check_only = filesystem_.f_type == TMPFS_MAGIC;
    struct stat where {};
    const bool know_device = check_only && ::fstat(file_.fd, &where) == 0;
    if (filesystem_.f_blocks != 0) {
        // Root may use the blocks kept back for it; anyone else may not.
        const std::uint64_t blocks = ::geteuid() == 0 ? filesystem_.f_bfree : filesystem_.f_bavail;
        std::uint64_t free_bytes = blocks * static_cast<std::uint64_t>(filesystem_.f_frsize);
        if (know_device) free_bytes = promised_.take(where.st_dev, free_bytes, size);
        if (free_bytes < size) {
            throw failure(failure_kind::system, "Cannot write", description_,
                          "it needs " + size_text(size) + ", and only " + size_text(free_bytes) +
                              " are free there (No space left on device)",
                          {}, ENOSPC);
        }
    }
    if (check_only) return;
    // The check above races with other writers; a reservation does not. Its
    // size stays as written: a reservation past the end does not count.
    if (::fallocate(file_.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        reserved_ = size;
        return;
    }
    if (errno == ENOSPC) {
        throw failure(failure_kind::system, "Cannot write", description_,
                      "it needs " + size_text(size) + ": " + system_error_text(errno), {}, errno);
    }
    if (!is_unsupported(errno)) throw_system("Cannot write", description_, errno);
}

void output_file::write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            throw_system("Cannot write", description_, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    promised_.written(written_);
    // Start putting what was written on disk now, so that the flush at the
    // commit has little left to do; on a real disk the two overlap the work.
    constexpr std::uint64_t write_back_unit = std::uint64_t{1} << 20;
    if (written_ - synced_ >= write_back_unit) {
        (void)::sync_file_range(file_.fd, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                                SYNC_FILE_RANGE_WRITE);
        synced_ = written_;
    }
}

void output_file::start_write_back() noexcept {
    if (failed_ || file_.fd < 0 || written_ == synced_) return;
    (void)::sync_file_range(file_.fd, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                            SYNC_FILE_RANGE_WRITE);
    synced_ = written_;
}

void output_file::make_final() {
    if (failed_) throw failure(failure_kind::bad_input, "Cannot write", description_, "an earlier write to it failed");
    // Give back what was reserved and not used, if the input came out shorter.
    if (reserved_ > written_ && ::ftruncate(file_.fd, static_cast<off_t>(written_)) != 0) {
        throw_system("Cannot write", description_, errno);
    }
    // The final mode before the file has a name, and on disk with its data;
    // where the file system takes no modes, the file keeps the one it has.
    if (::fchmod(file_.fd, mode_) != 0 && !modes_unsupported(errno)) {
        throw_system("Cannot set the access rights of", description_, errno);
    }
}

void output_file::flush() {
    if (fsync_retrying(file_.fd) != 0) throw_system("Cannot write", description_, errno);
}

void output_file::make_durable() {
    make_final();
    flush();
}

namespace {

// syncfs reports the file system's write-back errors only from Linux 5.8 on.
bool syncfs_reports_errors() {
    static const bool reports = [] {
        utsname name{};
        int major = 0, minor = 0;
        return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

}  // namespace

bool output_file::file_system_sync_flushes() const {
    // Only where syncfs is known to write back every dirty inode and wait
    // for it; FUSE, NFS and the rest may sync less than fsync would.
    const auto type = filesystem_.f_type;
    return device_known_ && (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) &&
           syncfs_reports_errors();
}

bool output_file::flushes_are_free() const {
    return filesystem_.f_type == TMPFS_MAGIC || filesystem_.f_type == RAMFS_MAGIC;
}

int output_file::sync_file_system() noexcept { return ::syncfs(file_.fd) == 0 ? 0 : errno; }

namespace {

// Gives the unnamed file `fd` the name `name` in `dir`; fails with EEXIST
// if the name is taken. AT_EMPTY_PATH links the descriptor itself, without
// a path to resolve through /proc, but kernels before 6.10 allow it only
// with CAP_DAC_READ_SEARCH (ENOENT without it; EPERM where the file system
// has no links, which /proc then says as well); through /proc needs no
// privilege, only /proc.
int link_unnamed(int fd, int dir, const char* name) {
    const int direct = ::linkat(fd, "", dir, name, AT_EMPTY_PATH);
    if (direct == 0 || (errno != ENOENT && errno != EPERM)) return direct;
    const int refused = errno;
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    const int through_proc = ::linkat(AT_FDCWD, fd_path.c_str(), dir, name, AT_SYMLINK_FOLLOW);
    // No /proc either: the direct link's reason is the one that holds.
    if (through_proc != 0 && errno == ENOENT) errno = refused;
    return through_proc;
}

}  // namespace

void output_file::name_temporary() {
    // Give the unnamed file a name beside the target; only a name can be
    // renamed over the old file in one step.
    make_temporary("Cannot write", [&](const char* name) { return link_unnamed(file_.fd, dir_.fd, name); });
}

void output_file::close_file() {
    // A close that Linux interrupts has still closed the file, and the data
    // is on disk already.
    if (file_.close() != 0 && errno != EINTR) throw_system("Cannot write", description_, errno);
}

void output_file::prepare_to_install() {
    make_durable();
    if (temporary_.empty()) name_temporary();
    close_file();
}

bool output_file::link_into_place() {
    // The entry names a temporary that is never made: it only holds off a
    // cleanup while the link is made, and keeps the link from being made
    // once a cleanup has begun, as for every other file this process makes.
    const int slot = track_temporary(dir_.fd, temporary_name());
    const int linked = retire_tracked(slot, [&] { return link_unnamed(file_.fd, dir_.fd, name_.c_str()); });
    const int error = errno;
    if (linked == 0) {
        committed_ = true;
        file_.close();  // the data is on disk already, and the file in place
        return true;
    }
    untrack_temporary(slot);
    if (error == EEXIST) refuse_taken_name();
    if (error == ECANCELED) throw_stopping(description_);
    // No link of an unnamed file here: it takes a temporary name first.
    if (links_unsupported(error) || error == ENOENT) return false;
    throw_system("Cannot write", description_, error);
}

void output_file::install() {
    const int dir = dir_.fd;
    const char* from = temporary_.c_str();
    const char* to = name_.c_str();
    if (existing_ == existing_output::replace) {
        // A device or FIFO may have taken the name while the output was written.
        struct stat at_name {};
        if (::fstatat(dir, to, &at_name, AT_SYMLINK_NOFOLLOW) == 0) refuse_special_file(at_name);
    }
    bool no_links = false, second_name_left = false;
    const int renamed = retire_tracked(tracking_slot_, [&] {
        if (existing_ == existing_output::replace) return ::renameat(dir, from, dir, to);
        // Taking the name only if it is free, in one step.
        const int exclusive = ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
        if (exclusive == 0 || !is_unsupported(errno)) return exclusive;
        // Or in two: a link takes only a free name, and then the temporary's goes.
        if (::linkat(dir, from, dir, to, 0) != 0) {
            no_links = links_unsupported(errno);
            return -1;
        }
        second_name_left = ::unlinkat(dir, from, 0) != 0;
        return 0;
    });
    if (renamed != 0 && no_links) return claim_and_install();
    if (renamed != 0) {
        const int error = errno;
        if (error == EEXIST) refuse_taken_name();
        if (error == ECANCELED) throw_stopping(description_);
        throw_system(existing_ == existing_output::replace ? "Cannot replace" : "Cannot write", description_, error);
    }
    tracking_slot_ = -1;  // taken out by the rename
    committed_ = true;
    if (second_name_left) {
        const std::string left = path_in_directory(std::exchange(temporary_, {}));
        (void)fsync_retrying(dir);
        throw failure::worded(failure_kind::partly_done,
                              capitalised(description_.text) + " is in place, but it also has the name " +
                                  quoted(left) + ", which could not be removed: remove that file",
                              {description_.path});
    }
    temporary_.clear();
}

void output_file::claim_and_install() {
    // Neither an exclusive rename nor links (many FUSE and SMB mounts): the
    // free name is claimed with O_EXCL, which every file system has, and
    // the temporary is renamed over the claim. The claim is tracked like a
    // temporary, so a signal the program handles removes it; only a kill
    // or a power cut in that moment could leave it, empty, at the name.
    const int dir = dir_.fd;
    const int claim_slot = track_temporary(dir, name_);
    const int claimed = make_tracked(claim_slot, [&] {
        return ::openat(dir, name_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (claimed < 0) {
        const int error = errno;
        untrack_temporary(claim_slot);
        if (error == EEXIST) refuse_taken_name();
        if (error == ECANCELED) throw_stopping(description_);
        throw_system("Cannot write", description_, error);
    }
    const unique_fd claim(claimed);
    const int renamed = retire_tracked(claim_slot, [&] {
        return retire_tracked(tracking_slot_, [&] { return ::renameat(dir, temporary_.c_str(), dir, name_.c_str()); });
    });
    if (renamed != 0) {
        const int error = errno;
        // The claim goes again, unless another file took its place meanwhile.
        struct stat ours {};
        struct stat now {};
        const bool still_ours = ::fstat(claim.fd, &ours) == 0 &&
                                ::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                ours.st_dev == now.st_dev && ours.st_ino == now.st_ino;
        const bool claim_left = still_ours && ::unlinkat(dir, name_.c_str(), 0) != 0;
        untrack_temporary(claim_slot);
        if (error == ECANCELED) throw_stopping(description_);
        throw failure(failure_kind::system, "Cannot write", description_,
                      system_error_text(error) + (claim_left ? "; an empty file is left at its name: remove it" : ""),
                      {}, error);
    }
    tracking_slot_ = -1;  // both entries were taken out by the rename
    committed_ = true;
    temporary_.clear();
}

int output_file::flush_directory() noexcept {
    // Makes the rename itself durable. Some file systems cannot sync a
    // directory (EINVAL); the file's own data is on disk then. A folder
    // that cannot be read cannot be synced alone.
    const int synced = filesystem_handle_.fd >= 0 ? ::syncfs(filesystem_handle_.fd) : fsync_retrying(dir_.fd);
    return synced != 0 && errno != EINVAL ? errno : 0;
}

failure output_file::unsynced_directory(int error) const {
    return failure::worded(failure_kind::partly_done,
                           capitalised(description_.text) + " is in place, but the folder could not be synced: " +
                               system_error_text(error) + "; it may not survive a power cut",
                           {description_.path}, {}, error);
}

void output_file::sync_directory() {
    if (const int error = flush_directory(); error != 0) throw unsynced_directory(error);
}

std::string output_file::path_in_directory(const std::string& name) const {
    // Where the directory is now, as the kernel knows it; it may have been renamed.
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dir_.fd);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) return name;
    const std::string directory(target, static_cast<std::size_t>(size));
    return directory == "/" ? "/" + name : directory + "/" + name;
}

void output_file::commit(const operation_control& control) {
    make_durable();
    take_name(control);
    sync_directory();
}

void output_file::take_name(const operation_control& control) {
    if (temporary_.empty() && existing_ == existing_output::keep) {
        // An unnamed file that may only take a free name takes it in one
        // link: no temporary name ever exists, and the folder changes once.
        check_stop(control);
        if (!link_into_place()) {
            name_temporary();
            close_file();
            install();
        }
    } else {
        if (temporary_.empty()) name_temporary();
        close_file();
        check_stop(control);
        install();
    }
}

output_file::kept_file output_file::install_keeping_old() {
    // After the exchange, the temporary's name holds the old file, which
    // must survive a signal: the entry is taken out by the exchange itself.
    const int swapped = retire_tracked(tracking_slot_, [&] {
        return ::renameat2(dir_.fd, temporary_.c_str(), dir_.fd, name_.c_str(), RENAME_EXCHANGE);
    });
    if (swapped != 0) {
        const int error = errno;
        if (error == ECANCELED) throw_stopping(description_);
        if (error != ENOENT && !is_unsupported(error)) throw_system("Cannot replace", description_, error);
        return install_beside_old(error != ENOENT);
    }
    // From here on the temporary's name holds the old file: nothing may
    // remove it, so nothing that can fail comes before this.
    committed_ = true;
    tracking_slot_ = -1;
    kept_file old{std::move(temporary_), true};
    temporary_.clear();
    return old;
}

output_file::kept_file output_file::install_beside_old(bool old_may_exist) {
    const int dir = dir_.fd;
    kept_file old;
    bool moved_aside = false;
    if (old_may_exist) old.name = keep_old_aside(moved_aside);
    const int renamed =
        retire_tracked(tracking_slot_, [&] { return ::renameat(dir, temporary_.c_str(), dir, name_.c_str()); });
    if (renamed != 0) {
        const int error = errno;
        std::string left;
        if (moved_aside && ::renameat(dir, old.name.c_str(), dir, name_.c_str()) != 0) {
            left = "; the old " + description_.text + " is kept as " + quoted(path_in_directory(old.name));
        } else if (!moved_aside && !old.name.empty()) {
            ::unlinkat(dir, old.name.c_str(), 0);
        }
        if (error == ECANCELED && left.empty()) throw_stopping(description_);
        throw failure(
            error == ECANCELED ? failure_kind::stopping : failure_kind::system, "Cannot replace", description_,
            (error == ECANCELED ? "the program is being stopped" : system_error_text(error)) + left, {}, error);
    }
    tracking_slot_ = -1;
    committed_ = true;
    temporary_.clear();
    return old;
}

std::string output_file::keep_old_aside(bool& moved_aside) {
    // No exchange on this file system: keep a second link to the old file first.
    const int dir = dir_.fd;
    std::string link_name = temporary_name();
    if (::linkat(dir, name_.c_str(), dir, link_name.c_str(), 0) == 0) return link_name;
    if (links_unsupported(errno)) {
        // Nor links: the old file moves aside, so that it stays on disk
        // whatever comes next; until the new file takes its name, the name
        // is free. (The hidden name is drawn at random from 36^10; without
        // an exclusive rename nothing better can tell that it is free.)
        if (::renameat(dir, name_.c_str(), dir, link_name.c_str()) == 0) {
            moved_aside = true;
            return link_name;
        }
    }
    if (errno != ENOENT) throw_system("Cannot replace", description_, errno);
    return {};
}

std::string output_file::put_back_old(const kept_file& old) {
    // Gives the old file its name back, or takes the new one away if there was none.
    const int dir = dir_.fd;
    const char* name = name_.c_str();
    std::string left;
    if (old.exchanged) {
        if (::renameat2(dir, old.name.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
            left = "; the new " + description_.text + " is in place, and the old one is kept as " +
                   quoted(path_in_directory(old.name));
        } else if (::unlinkat(dir, old.name.c_str(), 0) != 0) {
            left = "; the old " + description_.text + " is back in place, and the new one is left in " +
                   quoted(path_in_directory(old.name)) + ": remove it";
        }
    } else if (!old.name.empty()) {
        if (::renameat(dir, old.name.c_str(), dir, name) != 0) {
            left = "; the new " + description_.text + " is in place, and the old one is kept as " +
                   quoted(path_in_directory(old.name));
        }
    } else if (::unlinkat(dir, name, 0) != 0) {
        left = "; the new " + description_.text + " could not be removed again";
    }
    (void)fsync_retrying(dir);
    return left;
}

int output_file::remove_old(const kept_file& old) {
    if (old.name.empty() || ::unlinkat(dir_.fd, old.name.c_str(), 0) == 0) return 0;
    const int error = errno;
    (void)fsync_retrying(dir_.fd);
    return error;
}

}  // namespace filecrypt
