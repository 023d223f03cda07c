// Raw-byte file access for the core: reading inputs, and writing outputs so
// that the name only ever holds the old file or the complete new one.
#pragma once

#include "support.hpp"

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

namespace filecrypt {

// Owns one file descriptor and closes it when it goes out of scope.
struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int d) noexcept : fd(d) {}
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    // Closes now and reports the result, which matters for written files.
    int close() noexcept;
};

// Opens `path` for reading; `role` names the file in failures ("key file").
// A directory is refused here rather than at the first read.
unique_fd open_for_reading(const std::string& path, std::string_view role);

// Reads until `buffer` is full or the file ends; returns the bytes read.
std::size_t read_fully(const unique_fd& file, std::span<unsigned char> buffer, const std::string& path,
                       std::string_view role);

// Reads a whole small file (a key file) into memory that is wiped afterwards.
secure_bytes read_small_file(const std::string& path, std::string_view role, std::size_t max_size);

// Who may read a new output file.
enum class output_access {
    usual,       // like a plain create (0666 less the umask); a replaced file keeps its mode
    owner_only,  // 0600, whatever stood at the name before
};

// A file being written that takes the place of `path` only when installed.
// Until then it is an unnamed temporary in the same directory (a named one
// where the file system has no unnamed ones), and it is removed if the work
// fails: the name never holds a partial file.
struct output_file {
    std::string path;
    std::string role;
    mode_t mode = 0;        // the mode to give the new file ...
    bool set_mode = false;  // ... when it is not the one a plain create gives
    unique_fd file;
    std::string temporary;  // the temporary's name once it has one
    bool installed = false;

    output_file() = default;
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    ~output_file();
};

output_file create_output(const std::string& path, std::string_view role, output_access access);

void write_output(output_file& out, std::span<const unsigned char> bytes);

// Puts the written bytes on disk and closes the file under a temporary name
// beside the target. Everything that may fail for lack of space or rights
// happens here, before any old file is touched.
void finish_output(output_file& out);

// Renames the finished file over the target.
void install_output(output_file& out);

// finish_output, then install_output.
void commit_output(output_file& out);

}  // namespace filecrypt
