// rsa-file-crypt-cli from its arguments to its exit status: the commands
// carried out with the core's operations, one key loaded for all files.
#pragma once

#include <string>
#include <vector>

#include "plan.hpp"

namespace filecrypt::cli {

// Runs the arguments after the program's name and returns the exit status:
// 0 when everything succeeded, 1 when anything failed, 2 for a usage error.
// Stopped by a signal, it ends the process by that signal instead, once
// unfinished outputs are discarded. `closed` is what note_closed_streams()
// found before the core opened /dev/null on the closed streams.
int run_program(const std::vector<std::string>& args, const closed_streams& closed);

// Says `reason` and where the help is, for a command line that cannot be
// carried out; returns 2.
int usage_failure(const std::string& reason);

}  // namespace filecrypt::cli
