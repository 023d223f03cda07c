// Helpers shared by the core tests: scratch directories, whole-file I/O,
// shell commands, and a set of reference keys made once with the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test {

namespace fs = std::filesystem;

using bytes = std::vector<unsigned char>;

bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const bytes& content);
void write_file(const fs::path& path, const std::string& text);
bytes pattern_bytes(std::size_t size, unsigned seed = 1);  // deterministic pseudo-random content

// Runs a shell command; returns its exit status and fills `output` with its stdout.
int run(const std::string& command, std::string* output = nullptr);

mode_t file_mode(const fs::path& path);

// Runs `operation` and returns what it printed on standard output.
std::string printed_by(const std::function<void()>& operation);

// Names every entry of a directory, sorted: catches stray temporaries.
std::vector<std::string> entries(const fs::path& dir);

// Names in `dir` that are temporaries of the core (".fc...").
std::vector<std::string> temporaries(const fs::path& dir);

// Reference keys, made by the openssl command line (not by the code under test):
//   a_private.pem (PKCS #1), a_private_pkcs8.pem, a_public.pem   RSA 4096
//   a_public_pkcs1.pem                                           a's public key as PKCS #1
//   b_private.pem, b_public.pem                                  RSA 4096, another pair
//   rsa2048_private.pem, rsa2048_public.pem                      RSA 2048
//   rsa512_public.pem                                            RSA 512, too small to wrap a key
//   ec_private.pem, ec_public.pem                                P-256
//   pss_private.pem, pss_public.pem                              RSA-PSS 4096, not an RSA key
//   encrypted_pkcs8.pem, encrypted_traditional.pem               pass phrase "secret"
fs::path key(const std::string& name);

// A fresh scratch directory per test, removed afterwards; the working
// directory is moved into it for the test's duration.
class scratch : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;

  private:
    fs::path previous_cwd_;
};

// Mounts a tmpfs of `size_kib` at `where`; false where mounting is not allowed.
bool mount_tmpfs(const fs::path& where, unsigned size_kib, bool read_only = false);
bool remount_read_only(const fs::path& where);
void unmount(const fs::path& where);

}  // namespace test

namespace test {

// A child process running `argv` in `cwd` with extra environment variables
// (an empty value removes the variable),
// standard output and error into files; signals at their defaults and no
// core dumps.
struct child {
    pid_t pid = -1;
    fs::path out, err;  // removed with the object
    child() = default;
    child(child&& other) noexcept : pid(other.pid), out(std::move(other.out)), err(std::move(other.err)) {
        other.out.clear();
        other.err.clear();
    }
    child& operator=(child&&) = delete;
    ~child();
    int wait();  // the raw wait status
    std::string output() const;
    std::string errors() const;
};
child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& cwd);

}  // namespace test
