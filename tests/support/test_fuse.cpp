// A small FUSE file system for tests: it passes everything through to a
// backing folder, but lacks what many FUSE, SMB and vfat mounts lack.
//   test_fuse BACKING MOUNTPOINT [OPTION...]
//     --link=eperm|missing|allow   hard links: refused with EPERM (the default), not offered at
//                                  all (the kernel then says what it says), or made
//     --rename-flags=einval|allow  renameat2 with flags (RENAME_NOREPLACE, RENAME_EXCHANGE):
//                                  refused with EINVAL (the default), or passed through
//     --chmod=enosys|eperm|allow   changing a mode: not offered (the default), refused, or made
//     --mode=OCTAL                 every file shows this mode, whatever it was made with, as
//                                  on vfat (directories show it with the search bits added)
//     --namemax=N                  statfs reports N as the longest name (0: a file system that
//                                  reports no limit)
// It stays in the foreground until it is unmounted (fusermount3 -u MOUNTPOINT).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int backing = -1;  // the backing folder; every path is looked up relative to it
enum class policy { refuse, missing, allow };
policy links = policy::refuse;
bool rename_flags = false;
policy modes = policy::missing;
long shown_mode = -1;
long name_max = -1;

// FUSE paths start with "/"; the backing folder's own calls want them relative.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int result(int value) { return value < 0 ? -errno : value; }

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const int status = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st)
                                     : ::fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW);
    if (status != 0) return -errno;
    if (shown_mode >= 0 && !S_ISLNK(st->st_mode)) {
        const mode_t bits = static_cast<mode_t>(shown_mode);
        st->st_mode = (st->st_mode & S_IFMT) | (S_ISDIR(st->st_mode) ? bits | 0111 : bits);
    }
    return 0;
}

int readlink_op(const char* path, char* buffer, size_t size) {
    const ssize_t n = ::readlinkat(backing, relative(path), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int mknod_op(const char* path, mode_t mode, dev_t device) {
    return result(::mknodat(backing, relative(path), mode, device));
}

int mkdir_op(const char* path, mode_t mode) { return result(::mkdirat(backing, relative(path), mode)); }

int unlink_op(const char* path) { return result(::unlinkat(backing, relative(path), 0)); }

int rmdir_op(const char* path) { return result(::unlinkat(backing, relative(path), AT_REMOVEDIR)); }

int symlink_op(const char* target, const char* path) { return result(::symlinkat(target, backing, relative(path))); }

int rename_op(const char* from, const char* to, unsigned int flags) {
    if (flags != 0 && !rename_flags) return -EINVAL;
    return result(::renameat2(backing, relative(from), backing, relative(to), flags));
}

int link_op(const char* from, const char* to) {
    if (links == policy::refuse) return -EPERM;
    return result(::linkat(backing, relative(from), backing, relative(to), 0));
}

int chmod_op(const char* path, mode_t mode, fuse_file_info* fi) {
    if (modes == policy::refuse) return -EPERM;
    if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::fchmodat(backing, relative(path), mode, 0));
}

int chown_op(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::fchownat(backing, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncate_op(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
    const int fd = ::openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int status = result(::ftruncate(fd, size));
    ::close(fd);
    return status;
}

int utimens_op(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
    return result(::utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int open_op(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(backing, relative(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int create_op(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::openat(backing, relative(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int read_op(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buffer, size, offset)));
}

int write_op(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buffer, size, offset)));
}

int statfs_op(const char*, struct statvfs* st) {
    if (::fstatvfs(backing, st) != 0) return -errno;
    if (name_max >= 0) st->f_namemax = static_cast<unsigned long>(name_max);
    return 0;
}

int release_op(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }

int fsync_op(const char*, int data_only, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fallocate_op(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int readdir_op(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const int fd = ::openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(dir);
    return 0;
}

void* init_op(fuse_conn_info*, fuse_config* config) {
    // What the tests look at is what the programs made: no renaming of
    // open files that are removed, no caching that could hide a change.
    config->hard_remove = 1;
    config->use_ino = 1;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

bool starts(const char* arg, const char* prefix, const char** value) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) return false;
    *value = arg + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: test_fuse BACKING MOUNTPOINT [OPTION...]\n");
        return 2;
    }
    backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const char* value = nullptr;
        if (starts(argv[i], "--link=", &value)) {
            links = std::strcmp(value, "allow") == 0     ? policy::allow
                    : std::strcmp(value, "missing") == 0 ? policy::missing
                                                         : policy::refuse;
        } else if (starts(argv[i], "--rename-flags=", &value)) {
            rename_flags = std::strcmp(value, "allow") == 0;
        } else if (starts(argv[i], "--chmod=", &value)) {
            modes = std::strcmp(value, "allow") == 0   ? policy::allow
                    : std::strcmp(value, "eperm") == 0 ? policy::refuse
                                                       : policy::missing;
        } else if (starts(argv[i], "--mode=", &value)) {
            shown_mode = std::strtol(value, nullptr, 8);
        } else if (starts(argv[i], "--namemax=", &value)) {
            name_max = std::strtol(value, nullptr, 10);
        } else {
            std::fprintf(stderr, "test_fuse: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readlink = readlink_op;
    ops.mknod = mknod_op;
    ops.mkdir = mkdir_op;
    ops.unlink = unlink_op;
    ops.rmdir = rmdir_op;
    ops.symlink = symlink_op;
    ops.rename = rename_op;
    if (links != policy::missing) ops.link = link_op;
    if (modes != policy::missing) ops.chmod = chmod_op;
    ops.chown = chown_op;
    ops.truncate = truncate_op;
    ops.utimens = utimens_op;
    ops.open = open_op;
    ops.create = create_op;
    ops.read = read_op;
    ops.write = write_op;
    ops.statfs = statfs_op;
    ops.release = release_op;
    ops.fsync = fsync_op;
    ops.fallocate = fallocate_op;
    ops.readdir = readdir_op;
    ops.init = init_op;

    std::vector<char*> args{argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                            const_cast<char*>("fsname=filecrypt-test,subtype=filecrypt-test"), argv[2]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
