// From an invocation to the files of a run: each input with its output and
// the line that reports it, checked before any work begins.
#pragma once

#include <cstdint>
#include <filecrypt/operations.hpp>
#include <filecrypt/paths.hpp>
#include <filecrypt/unique_fd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"

namespace filecrypt::cli {

// Which of the standard descriptors were closed when the program started
// (the core then opened /dev/null on them).
struct closed_streams {
    bool input = false, output = false, error = false;
};

// Notes which standard descriptors are closed; call it before
// filecrypt::prepare_process(), which opens them.
closed_streams note_closed_streams() noexcept;

struct planned_file {
    endpoint input, output;
    std::string output_name;            // the output file as the user named it, or would: "notes.txt.dec"
    std::string result_line;            // "" when the output is standard output: the data is the result
    std::optional<std::uint64_t> size;  // unknown for a pipe
    // A FIFO or a character device at the output's name (/dev/null) is
    // written through as a stream, never replaced; it is opened when the
    // file's work begins, so that the readers of several FIFOs can come in turn.
    bool output_is_stream = false;
    // Where the look at the output's name failed (an I/O error, say), its
    // errno: the file's work reports it, the others go on.
    int output_look_error = 0;
};

struct plan {
    direction way = direction::encrypt;
    existing_output existing = existing_output::keep;  // replace with --force
    std::vector<planned_file> files;
    bool data_on_standard_output = false;
};

// The files of an encrypt or decrypt invocation, in the working directory
// as it is now. An output name that leads to standard output (/dev/stdout,
// /dev/fd/1) is standard output. Refuses, with a usage_error and before
// anything is written: data to or from a terminal (decrypt: from one), a
// standard stream that was closed, a key from standard input that cannot
// give one, an output that is a socket or a block device, or another open
// descriptor's file, an output that is an input or the key file, and two
// inputs whose outputs are one file or one pipe, or whose output is
// another's input.
plan make_plan(const invocation& inv, const closed_streams& closed);

enum class output_kind { file, standard_output, stream };

// How an output is written, by what stands at its name: a FIFO or a
// character device is written through and never replaced, a name that
// leads to standard output (/dev/stdout) is standard output, and anything
// else is a file that takes the output's place. A socket, a block device,
// or another open descriptor's file is refused with a usage_error; a look
// at the name that fails for another reason than a missing or unreachable
// name throws filecrypt::failure.
output_kind kind_of_output(const std::string& output);

// Opens a stream output of the plan for writing, waiting for a FIFO's
// reader until `control` asks for a stop (operation_cancelled). A terminal
// is refused: no data is written to one. `what` is "encrypted" or "decrypted".
unique_fd open_stream_output(const std::string& path, const char* what, const operation_control& control);

}  // namespace filecrypt::cli
