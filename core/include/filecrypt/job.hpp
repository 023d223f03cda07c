// What one encryption or decryption is asked to do, as plain values: which
// way, from where, to where, and how it may be scheduled.
#pragma once

#include <string>

namespace filecrypt {

enum class direction { encrypt, decrypt };

// One side of a job: a file by its path, or an open descriptor (a pipe,
// standard input or output), which `name` then only names in messages
// ("standard input").
struct endpoint {
    std::string name;
    int fd = -1;
};

// What happens to a file that already stands at the output's name.
enum class existing_output {
    replace,
    keep,  // the job fails with output_exists, before the work and at the rename
};

// A file output holds its old content or the complete new one, never a
// part. A descriptor output is written as the content comes: a failure
// part-way leaves what was written, and the reader must heed the failure.
// A descriptor input is read until it ends.
struct job {
    direction way;
    endpoint input;
    endpoint output;
    existing_output existing = existing_output::replace;
};

// How a job may use the machine; the bytes it writes are the same either way.
struct job_options {
    // Keeps the reading, the cipher and the writing on the job's own
    // thread: for a caller that runs enough jobs at once to keep every core
    // busy, where two more threads per job only move the data between cores.
    bool one_thread = false;
};

}  // namespace filecrypt
