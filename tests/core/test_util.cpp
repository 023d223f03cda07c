/*
 * Gives tests their files, keys and processes. The fixture moves each test into its own directory
 * and back, while the listing and mode helpers let a test check what an operation left there.
 * Reference keys are built through the shell runner the first time one is asked for, under a file
 * lock shared by all test processes, and then reused. A spawned child writes its output to two
 * files in /tmp; the test waits for the process, reads them back, and the child object deletes
 * them when it is destroyed.
 */
#include "test_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

namespace test {

bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("test: cannot read " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // A failed open is caught here too: the stream is then already in a failed state and the write
    // does nothing.
    if (!out) throw std::runtime_error("test: cannot write " + path.string());
}

void write_file(const fs::path& path, const std::string& text) { write_file(path, bytes(text.begin(), text.end())); }

bytes pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    bytes data(size);
    // Keeps the low 8 bits of each 64-bit draw. The generator's sequence is fixed by the C++
    // standard, so a seed gives the same bytes everywhere, and a shorter result is a prefix of a
    // longer one.
    for (auto& b : data) b = static_cast<unsigned char>(random());
    return data;
}

int run(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    // Reads to end of file even when the caller wants no output, so the command cannot block on a
    // full pipe while pclose waits for it.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output != nullptr) *output = text;
    // A shell ended by a signal gives -1, the same as a failed popen; "exit 3" gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string printed_by(const std::function<void()>& operation) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so it has to be ended on an exception as
    // well, or the next capture would abort. Text printed before the exception is dropped.
    try {
        operation();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

mode_t file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("test: cannot stat " + path.string());
    // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : entries(dir)) {
        // Searching backwards from position 0 can match only at the start, so ".fc1" counts and
        // "a.fc" does not.
        if (name.rfind(".fc", 0) == 0) found.push_back(name);
    }
    return found;
}

fs::path key(const std::string& name) {
    static const fs::path dir = [] {
        const fs::path keys = FILECRYPT_TEST_KEYS_DIR;
        fs::create_directories(keys);
        // Test processes run in parallel; the first one makes the keys, the rest wait.
        const int lock = ::open((keys / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ::flock(lock, LOCK_EX);
        // A folder made by an older set lacks the newest keys: it is made again.
        if (!fs::exists(keys / "ready") || !fs::exists(keys / "pss_public.pem")) {
            // Each step runs in a shell of its own, so the change of directory has to be repeated
            // for each.
            const std::string d = "cd '" + keys.string() + "' && ";
            // Order matters: later steps read files made by earlier ones, and "ready" comes last
            // so that a first run stopped midway is not taken for a complete set.
            const char* steps[] = {
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out a_private_pkcs8.pem",
                "openssl rsa -in a_private_pkcs8.pem -traditional -out a_private.pem",
                "openssl pkey -in a_private.pem -pubout -out a_public.pem",
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out b_pkcs8.pem",
                "openssl rsa -in b_pkcs8.pem -traditional -out b_private.pem",
                "openssl pkey -in b_private.pem -pubout -out b_public.pem",
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048_private.pem",
                "openssl pkey -in rsa2048_private.pem -pubout -out rsa2048_public.pem",
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa512_private.pem",
                "openssl pkey -in rsa512_private.pem -pubout -out rsa512_public.pem",
                "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec_private.pem",
                "openssl pkey -in ec_private.pem -pubout -out ec_public.pem",
                "openssl pkcs8 -topk8 -in rsa2048_private.pem -v2 aes-256-cbc -passout pass:secret -out "
                "encrypted_pkcs8.pem",
                "openssl rsa -in rsa2048_private.pem -aes256 -traditional -passout pass:secret -out "
                "encrypted_traditional.pem",
                "openssl rsa -pubin -in a_public.pem -RSAPublicKey_out -out a_public_pkcs1.pem",
                "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:4096 -out pss_private.pem",
                "openssl pkey -in pss_private.pem -pubout -out pss_public.pem",
                "touch ready",
            };
            for (const char* step : steps) {
                if (run(d + step + " 2>&1") != 0)
                    throw std::runtime_error(std::string("test: key setup failed: ") + step);
            }
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
        return keys;
    }();
    return dir / name;
}

void scratch::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/filecrypt-test-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so the pattern must be writable and holds
    // the real name only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    previous_cwd_ = fs::current_path();
    fs::current_path(dir);
}

void scratch::TearDown() {
    // Leave the directory before deleting it, or the process would be left in a working directory
    // that no longer exists.
    fs::current_path(previous_cwd_);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

bool mount_tmpfs(const fs::path& where, unsigned size_kib, bool read_only) {
    fs::create_directories(where);
    const std::string options = "size=" + std::to_string(size_kib) + "k,mode=0755";
    return ::mount("tmpfs", where.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
}

bool remount_read_only(const fs::path& where) {
    // A remount changes the flags of the existing mount and keeps its contents, so a test can fill
    // it first and then lock it.
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Detaches at once even if files there are still open; the kernel frees the file system when the
// last use ends.
void unmount(const fs::path& where) { ::umount2(where.c_str(), MNT_DETACH); }

}  // namespace test

namespace test {

child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& cwd) {
    static int counter = 0;
    child c;
    // Process id and counter keep names apart between parallel test processes and between calls:
    // process 1234 starts with /tmp/filecrypt-child-1234-0.
    const std::string stem = "/tmp/filecrypt-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    c.out = stem + ".out";
    c.err = stem + ".err";
    std::fflush(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        // Runs after the fork, so the test's own environment stays unchanged; variables not listed
        // are inherited.
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        // exec resets caught signals but leaves ignored ones ignored, so they are put back
        // explicitly.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const int out = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Setup failures and a failed execv both show up as exit status 127. _exit skips the
        // destructors and exit handlers copied from the test process. As chdir comes first, a
        // relative argv[0] is resolved against cwd; execv does not search PATH.
        if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return c;
}

// Neither stops nor waits for the process, so call wait() before the object goes away. A
// moved-from child has empty paths and deletes nothing.
child::~child() {
    std::error_code ignored;
    if (!out.empty()) fs::remove(out, ignored);
    if (!err.empty()) fs::remove(err, ignored);
}

int child::wait() {
    int status = 0;
    // Retries when a signal interrupts the wait. Exit code 3 comes back as 768, to be decoded with
    // WIFEXITED and WEXITSTATUS. Call once per child, since success reaps the process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string child::output() const {
    // Complete only after wait(); earlier it holds whatever the child has written so far.
    const bytes b = read_file(out);
    return std::string(b.begin(), b.end());
}

std::string child::errors() const {
    const bytes b = read_file(err);
    return std::string(b.begin(), b.end());
}

}  // namespace test
