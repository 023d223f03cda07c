// Descriptors as the core uses them: inputs opened and read, whole small
// files read into wiped memory, and bytes written out, each failure naming
// its file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filecrypt/failure.hpp>
#include <filecrypt/unique_fd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "operation_control.hpp"
#include "secure_memory.hpp"

namespace filecrypt {

// Opens the regular file `path` for reading; `role` names it in failures
// ("key file"). Anything else is refused with its kind before a byte is read:
// a FIFO would block the open or the first read for good, and a device such
// as /dev/zero never ends.
unique_fd open_for_reading(const std::string& path, std::string_view role);

// Reads until `buffer` is full or the input ends; returns the bytes read.
// `description` names the input in failures ("file to encrypt \"x\"").
std::size_t read_fully(int fd, std::span<unsigned char> buffer, const failure_subject& description);

// Reads a whole small file (a key file) into memory that is wiped afterwards;
// one larger than `max_size` is refused.
secure_bytes read_small_file(const std::string& path, std::string_view role, std::size_t max_size);

// The same for a small input that may also be a FIFO or a pipe (standard
// input, or a shell's process substitution): that is read to its end as
// its writer gives it, waiting for a writer to come, and a stop that
// `control` asks for meanwhile ends the wait (operation_cancelled). With
// `fd` >= 0 that descriptor is read, from where it stands, and `name` only
// names it in failures.
secure_bytes read_small_input(const std::string& name, int fd, std::string_view role, std::size_t max_size,
                              const operation_control& control);

// Writes all of `bytes` to an open descriptor, such as standard output;
// `name` names it in failures.
void write_fully(int fd, std::span<const unsigned char> bytes, const failure_subject& name);

// A device, FIFO or socket: a stream, not a file whose content could be replaced.
bool is_special(mode_t mode);

// What a file of `mode` is, for a refusal: "a directory", "a FIFO", …
const char* kind_of(mode_t mode);

}  // namespace filecrypt
