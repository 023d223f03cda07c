// The named temporary files a process has in flight, removed if the process
// is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT: such a file may hold part of
// a plaintext, and nothing else would ever delete it.
#pragma once

#include <string_view>

namespace filecrypt {

// Enters `name`, a file in the directory `dir`, into the table; returns its
// slot, or -1 when the table is full (the file is then not removed on a
// signal). The handlers are installed while at least one entry exists, over
// each of the four signals that is not ignored, and the previous ones
// restored after the last entry goes.
int track_temporary(int dir, std::string_view name);

// Takes the entry out again; -1 is accepted and does nothing.
void untrack_temporary(int slot) noexcept;

}  // namespace filecrypt
