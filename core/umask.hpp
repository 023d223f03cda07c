// The process's umask, which the core reads but never changes.
#pragma once

#include <sys/types.h>

namespace filecrypt {

// The process's umask, read once and never changed: where /proc cannot tell
// it, the first call sets and resets it, so prepare_process() makes that
// call before any thread starts.
mode_t process_umask() noexcept;

}  // namespace filecrypt
