// The named temporary files a process has in flight, and the signal handling
// that removes them: such a file may hold part of a plaintext, and nothing
// else would ever delete it.
//
// A name enters the table before the file exists, and the file is made
// through make_tracked(), so that a cleanup never misses a file: once a
// cleanup has begun, no tracked file is made any more, and one being made
// on another thread is waited for (a second at most) and then removed.
//
// Signals. This file alone sets the process's signal dispositions for the
// temporaries' sake. The first track_temporary() installs one handler, for
// the rest of the process's life, on every signal whose default action
// ends the process and that a handler can catch: SIGHUP, SIGINT, SIGQUIT,
// SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
// SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSYS and SIGRTMIN to SIGRTMAX. A signal that is
// ignored at that moment (inherited so, as under nohup, or set so by
// prepare_process(), as SIGPIPE and SIGXFSZ are) stays ignored. The handler
// removes every tracked file, then does what the signal would have done
// without it: a handler the program installed before runs (and no tracked
// file is made afterwards, so work under way fails as stopped), and
// otherwise the process dies of the signal. It runs on an alternate signal
// stack where the thread has one. A fault inside the cleanup itself ends
// the process by the signal the cleanup was for. In a child forked from the
// process the handler removes nothing: the files are its parent's.
//
// A program that takes some signals itself (blocked, through a signalfd)
// ends by one through end_by_signal().
#pragma once

#include <cerrno>
#include <filecrypt/process.hpp>
#include <string_view>

namespace filecrypt {

// Enters `name`, a file in the directory `dir`, into the table and returns
// its slot; the table grows as needed. Once a cleanup has begun it enters
// nothing and returns -1, for which make_tracked() fails as below. The
// first call installs the handlers.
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
