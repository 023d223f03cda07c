// Loaded with LD_PRELOAD into a child process to make the file system
// misbehave in ways a test cannot arrange otherwise. Each fault is chosen by
// an environment variable:
//   FILECRYPT_FAULT_NO_O_TMPFILE=1     open(O_TMPFILE) fails with EOPNOTSUPP, as on FUSE, NFS or vfat
//   FILECRYPT_FAULT_NO_EXCHANGE=1      renameat2(RENAME_EXCHANGE) fails with EINVAL
//   FILECRYPT_FAULT_NO_NOREPLACE=1     renameat2(RENAME_NOREPLACE) fails with EINVAL, as on FUSE and SMB
//   FILECRYPT_FAULT_NO_LINK=1          every linkat fails with EPERM, as on vfat and FUSE without links
//   FILECRYPT_FAULT_NO_FCHMOD=1        fchmod fails with ENOSYS, as on FUSE without chmod
//   FILECRYPT_FAULT_LINK_FAILS=NAME    a link onto NAME fails with EIO
//   FILECRYPT_FAULT_OLD_EMPTY_PATH=1   linkat(AT_EMPTY_PATH) fails with ENOENT for a caller without
//                                      CAP_DAC_READ_SEARCH, as kernels before 6.10 do
//   FILECRYPT_FAULT_EMPTY_PATH_FAILS=ERRNO  linkat(AT_EMPTY_PATH) fails with the error number ERRNO for
//                                      any caller (ENOENT: no CAP_DAC_READ_SEARCH, even for root)
//   FILECRYPT_FAULT_NO_NAME_LIMIT=1    fstatfs reports no longest name (f_namelen 0), as some FUSE mounts do
//   FILECRYPT_FAULT_TAKE_NAME=NAME     just before the first rename, link or exclusive create onto NAME,
//                                      a file "someone else's\n" is made there, as by another program
//   FILECRYPT_FAULT_RENAME_FAILS=NAME[:N][,...]  a rename onto NAME fails with EPERM, as for a file under
//                                      chattr +i; with :N only the Nth rename onto NAME
//   FILECRYPT_FAULT_UNLINK_FAILS=PREFIX  removing a name that starts with PREFIX fails with EIO
//   FILECRYPT_FAULT_KILL_AT_RENAME=NAME  the process is killed (SIGKILL) just before a rename onto NAME
//   FILECRYPT_FAULT_SIGNAL_AT_RENAME=NAME:SIGNAL  the process raises SIGNAL just before a rename onto NAME
//   FILECRYPT_FAULT_DELAY_AT_RENAME=NAME:MS[,NAME:MS...]  a rename onto NAME waits MS milliseconds first
//   FILECRYPT_FAULT_OPEN_WAITS=NAME:FILE  open() of a path whose last part is NAME waits until FILE exists
//   FILECRYPT_FAULT_CRASH_IN_WRITE=SIGNAL  a write to a temporary (".fc…") that holds 1 MiB or more
//                                      crashes the process by a real fault that raises SIGNAL (SIGSEGV,
//                                      SIGBUS, SIGFPE, SIGILL, SIGTRAP; SIGABRT by abort(); any other
//                                      by raise())
//   FILECRYPT_FAULT_CRASH_AT_UNLINK=PREFIX  removing a name that starts with PREFIX crashes the
//                                      process (SIGSEGV), as a removal that faults in a signal handler
//   FILECRYPT_FAULT_FLOCK_FAILS=ERRNO[:N]  flock fails with the error number ERRNO: every call, or only the Nth
//   FILECRYPT_FAULT_SIGNAL_AT_FSYNC=N:SIGNAL  the Nth fsync of the process first sends SIGNAL to the process, as
//                                      a kill from outside does, and then waits a second, time for a program
//                                      that takes signals on a thread of its own to take it
//   FILECRYPT_FAULT_HOLD_FIRST_FSYNC=1  the first fsync of the process waits 300 ms first (a number above 1:
//                                      that many milliseconds): the outputs finished meanwhile wait for
//                                      the committer, and make one batch
//   FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE=BYTES  fsync of a regular file of exactly BYTES bytes fails with EIO,
//                                      as a disk that cannot write it back does (named or not)
//   FILECRYPT_FAULT_DIR_FSYNC_FAILS=NAME  fsync of a directory named NAME fails with EIO
//   FILECRYPT_FAULT_SYNCFS_FAILS=1     every syncfs fails with EIO, as after a write-back error anywhere
//                                      on the file system
//   FILECRYPT_FAULT_SIGNAL_AT_SYNCFS=SIGNAL  the first syncfs of the process first sends SIGNAL to the
//                                      process and waits 200 ms (time for a program that takes signals
//                                      on a thread of its own to take it), then flushes: a stop that
//                                      comes while a batch is being flushed
//   FILECRYPT_FAULT_COUNT_SYNCS_TO=FILE  each fsync and syncfs of a regular file's descriptor adds a line
//                                      "fsync" or "syncfs" to FILE, from every process
//   FILECRYPT_FAULT_RESIZE_AT_READ=NAME:AT:SIZE  the first read of a file named NAME from offset AT or
//                                      beyond resizes the file to SIZE bytes first (cut short, or grown
//                                      by zeros), as a download in progress or another program does
// and, for sweeps of injected faults (scripts/fault_sweep.py):
//   FILECRYPT_FAULT_ALLOC_FAILS_AT=N   the Nth heap allocation counted from the start of main fails
//                                      (malloc, calloc, realloc, aligned_alloc, posix_memalign,
//                                      memalign, and so operator new, which calls malloc)
//   FILECRYPT_FAULT_ALLOC_IN_KEY_GENERATION=1  only allocations made within OpenSSL's prime searches
//                                      (BN_generate_prime_ex2) are counted; without it, only the others
//   FILECRYPT_FAULT_ALLOC_COUNT_TO=FILE  at exit, the number of allocations counted goes to FILE
//   FILECRYPT_FAULT_ALLOC_TRACE_TO=FILE  the call stack of the allocation made to fail goes to FILE
//   FILECRYPT_FAULT_KEY_FROM=FILE      each prime search (BN_generate_prime_ex2) hands out a prime of the
//                                      private key in FILE at once instead of searching: on each thread
//                                      the first search its first prime, the next its second, and so on,
//                                      so that a key made of two searches' primes is that key
//   FILECRYPT_FAULT_AWAIT_TRACER=FD    main waits for a tracer: the library writes a byte to the
//                                      descriptor FD and closes it, then waits until getppid() returns
//                                      9999999, as the tracer makes it (strace -f -p PID -e
//                                      inject=getppid:retval=9999999); the tracer's counts per thread
//                                      (strace's inject=...:when=N) then start at main, not with the
//                                      dynamic loader's calls
//   FILECRYPT_FAULT_THREAD_FAILS_AT=N  the Nth pthread_create of the process (from 1) fails with EAGAIN,
//                                      as when a user's process limit is reached; the others succeed
// It also counts freed heap blocks that hold given bytes, once armed through
// filecrypt_scan_freed_blocks().
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// FILECRYPT_FAULT_TAKE_NAME: another program takes the name `path` in
// `dir`, once, just before this process does.
void take_name_first(int dir, const char* path) {
    static std::atomic<bool> taken{false};
    const char* name = std::getenv("FILECRYPT_FAULT_TAKE_NAME");
    if (name == nullptr || strcmp(last_component(path), name) != 0 || taken.exchange(true)) return;
    const int fd = static_cast<int>(syscall(SYS_openat, dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd < 0) return;
    static const char text[] = "someone else's\n";
    (void)!::write(fd, text, sizeof text - 1);
    ::close(fd);
}

// Decides the fate of a rename onto `target`; false: fail it with errno set.
bool rename_allowed(int dir, const char* target) {
    take_name_first(dir, target);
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

// A real fault that raises `signal` in this thread, where the machine has
// one; abort() for SIGABRT, and raise() for the rest.
void crash(int signal) {
    switch (signal) {
        case SIGSEGV: {
            int* volatile nowhere = nullptr;
            *nowhere = 1;
            break;
        }
        case SIGBUS: {
            // A page of a file that has no byte there.
            const int fd = static_cast<int>(::syscall(SYS_memfd_create, "crash", 0));
            void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (page != MAP_FAILED) *static_cast<volatile char*>(page) = 1;
            break;
        }
#if defined(__x86_64__) || defined(__i386__)
        case SIGFPE: {
            volatile int zero = 0;
            volatile int quotient = 1 / zero;
            (void)quotient;
            break;
        }
        case SIGILL:
            asm volatile("ud2");
            break;
        case SIGTRAP:
            asm volatile("int3");
            break;
#endif
        case SIGABRT:
            std::abort();
        default:
            break;
    }
    ::raise(signal);
}

// Whether a write to `fd` is one FILECRYPT_FAULT_CRASH_IN_WRITE crashes.
bool crashes_here(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    struct stat st {};
    return strncmp(last_component(target), ".fc", 3) == 0 && ::fstat(fd, &st) == 0 && st.st_size >= (1 << 20);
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

// Resizes the file behind `fd` as FILECRYPT_FAULT_RESIZE_AT_READ says, once.
// Nothing here allocates or makes a system call while the variable is unset.
void resize_before_read(int fd) {
    static const char* const spec = std::getenv("FILECRYPT_FAULT_RESIZE_AT_READ");
    static std::atomic<bool> done{false};
    if (spec == nullptr || done.load()) return;
    const char* size_text = strrchr(spec, ':');
    if (size_text == nullptr || size_text == spec) return;
    const char* at_text = static_cast<const char*>(memrchr(spec, ':', static_cast<size_t>(size_text - spec)));
    if (at_text == nullptr) return;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return;
    target[length] = '\0';
    const char* name = last_component(target);
    if (strlen(name) != static_cast<size_t>(at_text - spec) || strncmp(name, spec, strlen(name)) != 0) return;
    if (::lseek(fd, 0, SEEK_CUR) < std::strtoll(at_text + 1, nullptr, 10) || done.exchange(true)) return;
    if (::truncate(target, static_cast<off_t>(std::strtoll(size_text + 1, nullptr, 10))) != 0) ::abort();
}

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
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) take_name_first(dir, path);
    return static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
}

// The same function under its large-file name, as in the C library.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (const char* waits = std::getenv("FILECRYPT_FAULT_OPEN_WAITS"); waits != nullptr) {
        const char* colon = strchr(waits, ':');
        const char* name = last_component(path);
        if (colon != nullptr && strlen(name) == size_t(colon - waits) && strncmp(name, waits, strlen(name)) == 0) {
            while (::access(colon + 1, F_OK) != 0) ::usleep(1000);
        }
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    if (!rename_allowed(new_dir, new_path)) return -1;
    return next<int (*)(int, const char*, int, const char*)>("renameat")(old_dir, old_path, new_dir, new_path);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
    if (((flags & RENAME_EXCHANGE) != 0 && std::getenv("FILECRYPT_FAULT_NO_EXCHANGE") != nullptr) ||
        ((flags & RENAME_NOREPLACE) != 0 && std::getenv("FILECRYPT_FAULT_NO_NOREPLACE") != nullptr)) {
        errno = EINVAL;
        return -1;
    }
    if (!rename_allowed(new_dir, new_path)) return -1;
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(old_dir, old_path, new_dir,
                                                                                    new_path, flags);
}

int rename(const char* old_path, const char* new_path) {
    if (!rename_allowed(AT_FDCWD, new_path)) return -1;
    return next<int (*)(const char*, const char*)>("rename")(old_path, new_path);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    if (std::getenv("FILECRYPT_FAULT_NO_LINK") != nullptr) {
        errno = EPERM;
        return -1;
    }
    if ((flags & AT_EMPTY_PATH) != 0 && std::getenv("FILECRYPT_FAULT_OLD_EMPTY_PATH") != nullptr && ::geteuid() != 0) {
        errno = ENOENT;
        return -1;
    }
    if (const char* fails = std::getenv("FILECRYPT_FAULT_EMPTY_PATH_FAILS");
        (flags & AT_EMPTY_PATH) != 0 && fails != nullptr) {
        errno = std::atoi(fails);
        return -1;
    }
    take_name_first(new_dir, new_path);
    if (const char* name = std::getenv("FILECRYPT_FAULT_LINK_FAILS");
        name != nullptr && strcmp(last_component(new_path), name) == 0) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(old_dir, old_path, new_dir, new_path,
                                                                            flags);
}

int fstatfs(int fd, struct statfs* st) {
    const int result = static_cast<int>(syscall(SYS_fstatfs, fd, st));
    if (result == 0 && std::getenv("FILECRYPT_FAULT_NO_NAME_LIMIT") != nullptr) st->f_namelen = 0;
    return result;
}

int fstatfs64(int fd, struct statfs64* st) __attribute__((alias("fstatfs")));

int fchmod(int fd, mode_t mode) {
    if (std::getenv("FILECRYPT_FAULT_NO_FCHMOD") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int unlinkat(int dir, const char* path, int flags) {
    if (const char* crash_at = std::getenv("FILECRYPT_FAULT_CRASH_AT_UNLINK");
        crash_at != nullptr && strncmp(last_component(path), crash_at, strlen(crash_at)) == 0) {
        crash(SIGSEGV);
    }
    const char* prefix = std::getenv("FILECRYPT_FAULT_UNLINK_FAILS");
    if (prefix != nullptr && strncmp(last_component(path), prefix, strlen(prefix)) == 0) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
    static const int crash_signal = [] {
        const char* value = std::getenv("FILECRYPT_FAULT_CRASH_IN_WRITE");
        return value != nullptr ? std::atoi(value) : 0;
    }();
    if (crash_signal > 0 && crashes_here(fd)) crash(crash_signal);
    return ::syscall(SYS_write, fd, data, size);
}

// The interposer has to carry the C library's name, which <fcntl.h> also
// gives to struct flock: the shadowing is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation) {
    static std::atomic<long> calls{0};
    const long number = ++calls;
    if (const char* fails = std::getenv("FILECRYPT_FAULT_FLOCK_FAILS"); fails != nullptr) {
        const char* colon = strchr(fails, ':');
        if (colon == nullptr || std::atol(colon + 1) == number) {
            errno = std::atoi(fails);
            return -1;
        }
    }
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}
#pragma GCC diagnostic pop

// FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE and FILECRYPT_FAULT_DIR_FSYNC_FAILS.
static bool fsync_fails(int fd) {
    const char* size = std::getenv("FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE");
    const char* dir_name = std::getenv("FILECRYPT_FAULT_DIR_FSYNC_FAILS");
    struct stat st {};
    if ((size == nullptr && dir_name == nullptr) || ::fstat(fd, &st) != 0) return false;
    if (size != nullptr && S_ISREG(st.st_mode)) return st.st_size == std::atoll(size);
    if (dir_name == nullptr || !S_ISDIR(st.st_mode)) return false;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strcmp(last_component(target), dir_name) == 0;
}

// FILECRYPT_FAULT_COUNT_SYNCS_TO: one line for each flush of a regular file.
static void count_sync(int fd, const char* line) {
    const char* file = std::getenv("FILECRYPT_FAULT_COUNT_SYNCS_TO");
    struct stat st {};
    if (file == nullptr || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int out = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) return;
    // One write with O_APPEND: the lines of threads flushing at once stay whole.
    (void)!::write(out, line, strlen(line));
    ::close(out);
}

int syncfs(int fd) {
    count_sync(fd, "syncfs\n");
    static std::atomic<bool> signalled{false};
    if (const char* signal = std::getenv("FILECRYPT_FAULT_SIGNAL_AT_SYNCFS");
        signal != nullptr && !signalled.exchange(true)) {
        ::kill(::getpid(), std::atoi(signal));
        ::usleep(200 * 1000);
    }
    if (std::getenv("FILECRYPT_FAULT_SYNCFS_FAILS") != nullptr) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int)>("syncfs");
    return real(fd);
}

int fsync(int fd) {
    count_sync(fd, "fsync\n");
    static std::atomic<long> calls{0};
    const long number = ++calls;
    if (const char* at = std::getenv("FILECRYPT_FAULT_SIGNAL_AT_FSYNC"); at != nullptr && std::atol(at) == number) {
        if (const char* colon = strchr(at, ':'); colon != nullptr) {
            ::kill(::getpid(), std::atoi(colon + 1));
            ::sleep(1);
        }
    }
    if (const char* hold = std::getenv("FILECRYPT_FAULT_HOLD_FIRST_FSYNC"); number == 1 && hold != nullptr) {
        const long ms = std::atol(hold);
        ::usleep(static_cast<useconds_t>((ms > 1 ? ms : 300) * 1000));
    }
    if (fsync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

ssize_t read(int fd, void* buffer, size_t size) {
    resize_before_read(fd);
    using read_function = ssize_t (*)(int, void*, size_t);
    static const read_function real = next<read_function>("read");
    return real(fd, buffer, size);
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

// ---- Faults for sweeps: allocations, key generation, the start of main ----

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace sweep {

// Nothing is counted before main: what the loader and the libraries'
// constructors allocate is the same in every run, and not the program's doing.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
long allocation_to_fail = 0;
bool count_key_generation = false;
const char* count_file = nullptr;
const char* trace_file = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool tracing = false;
// Above 0 while this thread is in OpenSSL's key generation.
__attribute__((tls_model("initial-exec"))) thread_local int in_key_generation = 0;

// The stand-in key of FILECRYPT_FAULT_KEY_FROM, as PEM text.
char standin_key[16384];
int standin_key_size = 0;

// What getppid() returns once the tracer of FILECRYPT_FAULT_AWAIT_TRACER is there.
constexpr long tracer_answer = 9999999;

long number_from(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n > 0 ? n : 0;
}

int create(const char* path) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The call stack of the allocation made to fail, to the trace file.
void trace_allocation(long number) {
    if (trace_file == nullptr) return;
    const int fd = create(trace_file);
    if (fd < 0) return;
    char head[64];
    const int size = snprintf(head, sizeof head, "allocation %ld fails:\n", number);
    (void)!::write(fd, head, static_cast<size_t>(size));
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    ::close(fd);
}

// True when this allocation is the one to fail; errno is then ENOMEM.
bool allocation_fails() {
    if (!counting.load(std::memory_order_relaxed) || tracing) return false;
    if ((in_key_generation > 0) != count_key_generation) return false;
    const long number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number != allocation_to_fail) return false;
    tracing = true;
    trace_allocation(number);
    tracing = false;
    errno = ENOMEM;
    return true;
}

__attribute__((destructor)) void report_allocations() {
    if (count_file == nullptr || !counting.exchange(false)) return;
    const int fd = create(count_file);
    if (fd < 0) return;
    char text[32];
    const int size = snprintf(text, sizeof text, "%ld\n", allocations.load());
    (void)!::write(fd, text, static_cast<size_t>(size));
    ::close(fd);
}

void read_standin_key() {
    const char* path = std::getenv("FILECRYPT_FAULT_KEY_FROM");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (ssize_t n = 0; standin_key_size < static_cast<int>(sizeof standin_key) &&
                        (n = ::read(fd, standin_key + standin_key_size, sizeof standin_key - standin_key_size)) > 0;) {
        standin_key_size += static_cast<int>(n);
    }
    ::close(fd);
}

// A prime of the stand-in key into `prime`, the first and the second in
// turn on each thread; 1 on success, as BN_generate_prime_ex2.
int standin_prime(void* prime) {
    static const auto new_buffer =
        reinterpret_cast<void* (*)(const void*, int)>(dlsym(RTLD_DEFAULT, "BIO_new_mem_buf"));
    static const auto read_key =
        reinterpret_cast<void* (*)(void*, void**, void*, void*)>(dlsym(RTLD_DEFAULT, "PEM_read_bio_PrivateKey"));
    static const auto free_buffer = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_DEFAULT, "BIO_free"));
    static const auto free_key = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "EVP_PKEY_free"));
    static const auto get_number =
        reinterpret_cast<int (*)(void*, const char*, void**)>(dlsym(RTLD_DEFAULT, "EVP_PKEY_get_bn_param"));
    static const auto copy_number = reinterpret_cast<void* (*)(void*, const void*)>(dlsym(RTLD_DEFAULT, "BN_copy"));
    static const auto free_number = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "BN_clear_free"));
    static const auto private_random =
        reinterpret_cast<int (*)(unsigned char*, int)>(dlsym(RTLD_DEFAULT, "RAND_priv_bytes"));
    static thread_local int searches = 0;
    // As a real search: this thread's random generators are set up by the time it returns.
    unsigned char drawn[32];
    if (private_random(drawn, sizeof drawn) != 1) return 0;
    void* bio = new_buffer(standin_key, standin_key_size);
    if (bio == nullptr) return 0;
    void* key = read_key(bio, nullptr, nullptr, nullptr);
    free_buffer(bio);
    if (key == nullptr) return 0;
    void* factor = nullptr;
    const int got = get_number(key, searches++ % 2 == 0 ? "rsa-factor1" : "rsa-factor2", &factor);
    free_key(key);
    const bool copied = got == 1 && copy_number(prime, factor) != nullptr;
    free_number(factor);
    return copied ? 1 : 0;
}

void await_tracer() {
    const char* fd_text = std::getenv("FILECRYPT_FAULT_AWAIT_TRACER");
    if (fd_text == nullptr) return;
    // Under Yama's restricted ptrace only an ancestor may trace a process, unless it says otherwise.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const int fd = std::atoi(fd_text);
    (void)!::write(fd, "r", 1);
    ::close(fd);
    while (::syscall(SYS_getppid) != tracer_answer) ::sched_yield();
}

using main_function = int (*)(int, char**, char**);
main_function program_main = nullptr;

int main_under_faults(int argc, char** argv, char** envp) {
    read_standin_key();
    allocation_to_fail = number_from("FILECRYPT_FAULT_ALLOC_FAILS_AT");
    count_key_generation = std::getenv("FILECRYPT_FAULT_ALLOC_IN_KEY_GENERATION") != nullptr;
    count_file = std::getenv("FILECRYPT_FAULT_ALLOC_COUNT_TO");
    trace_file = std::getenv("FILECRYPT_FAULT_ALLOC_TRACE_TO");
    if (trace_file != nullptr) {
        void* frame[1];
        (void)backtrace(frame, 1);  // loads what it needs, which allocates, before counting starts
    }
    counting = allocation_to_fail > 0 || count_file != nullptr;
    await_tracer();
    return program_main(argc, argv, envp);
}

}  // namespace sweep

extern "C" {

// Every dynamically linked program starts main through this; taking it over
// marks the start of main for the faults above.
int __libc_start_main(sweep::main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    sweep::program_main = main;
    const auto start = next<int (*)(sweep::main_function, int, char**, void (*)(), void (*)(), void (*)(), void*)>(
        "__libc_start_main");
    return start(sweep::main_under_faults, argc, argv, init, fini, rtld_fini, stack_end);
}

// OpenSSL's types are opaque here.
int BN_generate_prime_ex2(void* prime, int bits, int safe, const void* add, const void* rem, void* callback,
                          void* context) {
    using search_function = int (*)(void*, int, int, const void*, const void*, void*, void*);
    static const auto search = next<search_function>("BN_generate_prime_ex2");
    ++sweep::in_key_generation;
    const int result = sweep::standin_key_size > 0 ? sweep::standin_prime(prime)
                                                   : search(prime, bits, safe, add, rem, callback, context);
    --sweep::in_key_generation;
    return result;
}

void* malloc(size_t size) { return sweep::allocation_fails() ? nullptr : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return sweep::allocation_fails() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) {
    // realloc(block, 0) frees, which cannot fail.
    if (block != nullptr && size == 0) return __libc_realloc(block, size);
    return sweep::allocation_fails() ? nullptr : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    return sweep::allocation_fails() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    const int saved_errno = errno;  // the result tells, not errno
    void* made = memalign(alignment, size);
    errno = saved_errno;
    if (made == nullptr) return ENOMEM;
    *block = made;
    return 0;
}

}  // extern "C"
