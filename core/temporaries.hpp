// The named temporary files a process has in flight, removed if the process
// is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT: such a file may hold part of
// a plaintext, and nothing else would ever delete it.
//
// A name enters the table before the file exists, and the file is made
// through make_tracked(), so that a cleanup never misses a file: once a
// cleanup has begun, no tracked file is made any more, and one being made
// on another thread is waited for and then removed.
#pragma once

#include <cerrno>
#include <string_view>

namespace filecrypt {

// Enters `name`, a file in the directory `dir`, into the table and returns
// its slot. The table grows as needed. The first call installs the
// handlers, over each of the four signals that is not ignored, for the
// rest of the process's life.
int track_temporary(int dir, std::string_view name);

// Makes the tracked file by calling `make` (an openat, linkat or rename
// that gives the name a file; it returns -1 with errno set on failure),
// unless a cleanup has begun: then it returns -1 with errno ECANCELED and
// calls nothing.
template <class Make>
int make_tracked(int slot, Make&& make);

// The same for a call that takes the temporary's file away from its name
// (a rename over the target, or an exchange that leaves another file at
// the temporary's name): when it succeeds, the entry is taken out at once,
// so that a cleanup never removes what the name holds afterwards.
template <class Make>
int retire_tracked(int slot, Make&& retire);

// Takes the entry out again; -1 is accepted and does nothing. Call it once
// the name no longer holds a temporary: renamed away, or removed.
void untrack_temporary(int slot) noexcept;

// Removes every tracked file now, and no tracked file is made afterwards:
// the handlers' work, for a program that ends itself after a signal.
// Async-signal-safe.
void remove_temporaries_now() noexcept;

namespace detail {
bool begin_making(int slot) noexcept;
void end_making(int slot, bool release) noexcept;

template <class Call>
int tracked_call(int slot, Call&& call, bool release_on_success) {
    if (!begin_making(slot)) {
        errno = ECANCELED;
        return -1;
    }
    const int result = call();
    const int saved = errno;
    end_making(slot, release_on_success && result == 0);
    errno = saved;
    return result;
}
}  // namespace detail

template <class Make>
int make_tracked(int slot, Make&& make) {
    return detail::tracked_call(slot, make, false);
}

template <class Make>
int retire_tracked(int slot, Make&& retire) {
    return detail::tracked_call(slot, retire, true);
}

}  // namespace filecrypt
