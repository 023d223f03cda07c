// Loaded with LD_PRELOAD into a child process to make the file system
// misbehave in ways a test cannot arrange otherwise. Each fault is chosen by
// an environment variable:
//   FILECRYPT_FAULT_NO_O_TMPFILE=1     open(O_TMPFILE) fails with EOPNOTSUPP, as on FUSE, NFS or vfat
//   FILECRYPT_FAULT_NO_EXCHANGE=1      renameat2(RENAME_EXCHANGE) fails with EINVAL
//   FILECRYPT_FAULT_RENAME_FAILS=NAME  a rename onto NAME fails with EPERM, as for a file under chattr +i
//   FILECRYPT_FAULT_KILL_AT_RENAME=NAME  the process is killed (SIGKILL) just before a rename onto NAME
//   FILECRYPT_FAULT_THREAD_FAILS_AT=N  the Nth pthread_create of the process (from 1) fails with EAGAIN,
//                                      as when a user's process limit is reached; the others succeed
// It also counts freed heap blocks that hold given bytes, once armed through
// filecrypt_scan_freed_blocks().
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

// Decides the fate of a rename onto `target`; false: fail it with errno set.
bool rename_allowed(const char* target) {
    const char* name = last_component(target);
    if (const char* kill_at = std::getenv("FILECRYPT_FAULT_KILL_AT_RENAME");
        kill_at != nullptr && strcmp(name, kill_at) == 0) {
        ::kill(::getpid(), SIGKILL);
    }
    if (const char* fails = std::getenv("FILECRYPT_FAULT_RENAME_FAILS"); fails != nullptr && strcmp(name, fails) == 0) {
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

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    static std::atomic<long> made{0};
    const long number = ++made;
    if (const char* fails_at = std::getenv("FILECRYPT_FAULT_THREAD_FAILS_AT");
        fails_at != nullptr && std::atol(fails_at) == number) {
        return EAGAIN;
    }
    using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create real = next<create>("pthread_create");
    return real(thread, attributes, start, argument);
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
