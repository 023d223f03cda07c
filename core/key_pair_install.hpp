// A new key pair put in place of the old one: both files or neither, one
// install at a time in a folder, and only over the pair the caller meant to
// replace.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "operation_control.hpp"
#include "output_file.hpp"

namespace filecrypt {

// How long an install of a pair waits for its turn: anyone who can read the
// directory can lock it, and must not be able to hold the install off for good.
inline constexpr int pair_turn_limit_seconds = 10;

// What stands at a name: enough to tell whether someone replaced it.
struct file_identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changed_seconds = 0, changed_nanoseconds = 0, size = 0;
    bool operator==(const file_identity&) const = default;
};

struct pair_identity {
    file_identity private_key, public_key;
    bool operator==(const pair_identity&) const = default;
};

// The key files in the working directory as they stand now; a name that
// cannot be looked at fails.
pair_identity current_pair();

// Commits both or neither. `first` takes its name keeping its old file,
// which stays on disk until `second` is in place too; if `second` fails,
// `first`'s old file gets its name back. A process killed at any point
// leaves the old first file on disk (at its name or the temporary one) or
// both new files in place. Installs of pairs in one directory, by any
// process, take turns (a lock on the directory), and once it is this one's
// turn, before anything is renamed, the pair in the working directory must
// still be `replaced`, or it is left as it is. The turn is waited for at most
// pair_turn_limit_seconds, telling `control`'s status meanwhile; a stop ends
// the wait, and is looked at once more when the turn has come. Either way
// nothing is renamed, and the outputs are discarded with their temporaries.
void commit_pair(output_file& first, output_file& second, const pair_identity& replaced,
                 const operation_control& control);

}  // namespace filecrypt
