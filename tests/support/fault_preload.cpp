// Loaded with LD_PRELOAD into a child process to make the file system
// misbehave in ways a test cannot arrange otherwise. Each fault is chosen by
// an environment variable:
//   FILECRYPT_FAULT_NO_O_TMPFILE=1     open(O_TMPFILE) fails with EOPNOTSUPP, as on FUSE, NFS or vfat
//   FILECRYPT_FAULT_NO_EXCHANGE=1      renameat2(RENAME_EXCHANGE) fails with EINVAL
//   FILECRYPT_FAULT_RENAME_FAILS=NAME[:N][,...]  a rename onto NAME fails with EPERM, as for a file under
//                                      chattr +i; with :N only the Nth rename onto NAME
//   FILECRYPT_FAULT_UNLINK_FAILS=PREFIX  removing a name that starts with PREFIX fails with EIO
//   FILECRYPT_FAULT_KILL_AT_RENAME=NAME  the process is killed (SIGKILL) just before a rename onto NAME
//   FILECRYPT_FAULT_SIGNAL_AT_RENAME=NAME:SIGNAL  the process raises SIGNAL just before a rename onto NAME
//   FILECRYPT_FAULT_DELAY_AT_RENAME=NAME:MS[,NAME:MS...]  a rename onto NAME waits MS milliseconds first
// It also counts freed heap blocks that hold given bytes, once armed through
// filecrypt_scan_freed_blocks().
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

extern "C" void __libc_free(void*);

namespace {

bool no_tmpfile(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE && std::getenv("FILECRYPT_FAULT_NO_O_TMPFILE") != nullptr;
}

const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The NUMBER of "NAME:NUMBER" for `name` in the comma-separated list of
// the variable `variable`, or -1.
long number_for(const char* variable, const char* name) {
    const char* value = std::getenv(variable);
    const size_t length = strlen(name);
    for (const char* item = value; item != nullptr && *item != '\0';) {
        if (strncmp(item, name, length) == 0 && item[length] == ':') return std::strtol(item + length + 1, nullptr, 10);
        item = strchr(item, ',');
        if (item != nullptr) ++item;
    }
    return -1;
}

// Whether the list in `variable` ("NAME" or "NAME:N" items) fails this
// rename onto `name`; renames onto each name are counted.
bool fails_this_time(const char* variable, const char* name) {
    const char* value = std::getenv(variable);
    const size_t length = strlen(name);
    static int counts[8];
    int index = 0;
    for (const char* item = value; item != nullptr && *item != '\0'; ++index) {
        if (strncmp(item, name, length) == 0 && (item[length] == '\0' || item[length] == ',' || item[length] == ':')) {
            if (item[length] != ':') return true;
            const int count = index < 8 ? ++counts[index] : 0;
            return count == std::atoi(item + length + 1);
        }
        item = strchr(item, ',');
        if (item != nullptr) ++item;
    }
    return false;
}

// Decides the fate of a rename onto `target`; false: fail it with errno set.
bool rename_allowed(const char* target) {
    const char* name = last_component(target);
    if (const long ms = number_for("FILECRYPT_FAULT_DELAY_AT_RENAME", name); ms >= 0)
        ::usleep(static_cast<useconds_t>(ms * 1000));
    if (const long signal = number_for("FILECRYPT_FAULT_SIGNAL_AT_RENAME", name); signal > 0) {
        ::raise(static_cast<int>(signal));
    }
    if (const char* kill_at = std::getenv("FILECRYPT_FAULT_KILL_AT_RENAME");
        kill_at != nullptr && strcmp(name, kill_at) == 0) {
        ::kill(::getpid(), SIGKILL);
    }
    if (fails_this_time("FILECRYPT_FAULT_RENAME_FAILS", name)) {
        errno = EPERM;
        return false;
    }
    return true;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

constexpr int max_needles = 8;
unsigned char needles[max_needles][128];
size_t needle_sizes[max_needles];
int needle_count = 0;
volatile bool armed = false;
long found = 0;

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (no_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
}

// The same function under its large-file name, as in the C library.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    if (!rename_allowed(new_path)) return -1;
    return next<int (*)(int, const char*, int, const char*)>("renameat")(old_dir, old_path, new_dir, new_path);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0 && std::getenv("FILECRYPT_FAULT_NO_EXCHANGE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!rename_allowed(new_path)) return -1;
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(old_dir, old_path, new_dir,
                                                                                    new_path, flags);
}

int rename(const char* old_path, const char* new_path) {
    if (!rename_allowed(new_path)) return -1;
    return next<int (*)(const char*, const char*)>("rename")(old_path, new_path);
}

int unlinkat(int dir, const char* path, int flags) {
    const char* prefix = std::getenv("FILECRYPT_FAULT_UNLINK_FAILS");
    if (prefix != nullptr && strncmp(last_component(path), prefix, strlen(prefix)) == 0) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

void free(void* block) {
    if (armed && block != nullptr) {
        const size_t size = malloc_usable_size(block);
        for (int i = 0; i < needle_count; ++i) {
            if (memmem(block, size, needles[i], needle_sizes[i]) != nullptr) {
                ++found;
                break;
            }
        }
    }
    __libc_free(block);
}

// Arms the scan with `count` byte strings (each at most 128 bytes), or
// disarms it when `count` is 0; returns the blocks found since the last call.
long filecrypt_scan_freed_blocks(const unsigned char* const* strings, const size_t* sizes, int count) {
    armed = false;
    const long result = found;
    found = 0;
    needle_count = 0;
    for (int i = 0; i < count && i < max_needles; ++i) {
        needle_sizes[i] = sizes[i] < sizeof needles[i] ? sizes[i] : sizeof needles[i];
        memcpy(needles[i], strings[i], needle_sizes[i]);
        needle_count = i + 1;
    }
    armed = needle_count > 0;
    return result;
}

}  // extern "C"
