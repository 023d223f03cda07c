// What a job leaves for a group commit: its output file, written and
// unnamed, and how a failure of its commit is said.
#pragma once

#include <filecrypt/group_commit.hpp>
#include <memory>
#include <string>

#include "output_file.hpp"

namespace filecrypt {

struct written_output {
    std::unique_ptr<output_file> file;
    const char* action;      // "Cannot encrypt"
    std::string input_name;  // the job's input, which its failures name
};

}  // namespace filecrypt
