// From an invocation to the files of a run: each input with its output and
// the line that reports it, checked before any work begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_operations.hpp"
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
};

struct plan {
    std::vector<planned_file> files;
    bool data_on_standard_output = false;
};

// The files of an encrypt or decrypt invocation, in the working directory
// as it is now. Refuses, with a usage_error and before anything is
// written: data to or from a terminal (decrypt: from one), a standard
// stream that was closed, and two inputs whose outputs are one file, or
// whose output is another's input.
plan make_plan(const invocation& inv, const closed_streams& closed);

}  // namespace filecrypt::cli
