// What a program that uses the core does with its process: set it up
// first thing in main, say its lines on standard output, and end it at
// once, leaving none of the core's temporary files behind.
//
// The core owns the process's handling of signals for its temporaries: the
// first temporary file installs a handler on every signal that would end
// the process, which removes them before the process ends as the signal
// would have ended it (see temporaries.hpp for the whole rule). A program
// that takes some signals itself (blocked, through a signalfd) ends by one
// through end_by_signal().
#pragma once

#include <string>
#include <string_view>

namespace filecrypt {

// For a program that uses the core, called first thing in main, before
// anything opens a file:
// - descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
//   no file the program opens later can receive one of them and have a
//   console line or a message written into it;
// - no core dump, and no attaching by other processes of the same user;
// - SIGPIPE and SIGXFSZ are ignored: a reader of standard output that went
//   away must not kill a program whose work is done, and an output beyond
//   the file-size limit must fail with "File too large" like any full disk.
// Returns "" when all is well, else what went wrong, for the program to
// say before it ends: it must not go on.
std::string_view prepare_process() noexcept;

// What the work ahead needs of the cryptographic library, for
// prepare_crypto(); combined with |.
enum crypto_needs : unsigned {
    needs_nothing = 0,
    needs_public_key = 1u << 0,      // reading public keys from PEM
    needs_private_key = 1u << 1,     // reading private keys from PEM
    needs_key_wrap = 1u << 2,        // RSA-OAEP with SHA-256, AES for the content
    needs_key_generation = 1u << 3,  // making RSA keys and writing them as PEM
    needs_key_encoding = 1u << 4,    // writing keys as PEM or DER, SHA-256 of them (fingerprints)
    needs_everything = (1u << 5) - 1,
};

// Sets up, and checks, the parts of libcrypto that `needs` names, and its
// random generator (for any need): called after prepare_process() and
// before any work, as OpenSSL does not recover from a failure in its own
// set-up on first use. Returns "" when all is well, else what went wrong,
// for the program to say before it ends. With needs_nothing it does nothing.
// The library is set up without its clean-up at exit: its tables go with
// the process, unfreed.
std::string_view prepare_crypto(unsigned needs) noexcept;

// Writes one line and a line feed to standard output and flushes it at
// once: the reader may be a pipe, and the line must come out before the
// window reports success. It reports work already done, so it never fails
// and never throws; a closed or full standard output loses only the line.
void print_line(std::string_view line) noexcept;

// The working directory, for messages that say which folder (such as
// the one that holds a key pair); "." if it cannot be told.
std::string current_directory();

// Removes every tracked file now, and no tracked file is made afterwards.
// Async-signal-safe.
void remove_temporaries_now() noexcept;

// Removes every tracked file, then ends the process by `signal` as its
// default action would, also where the calling thread blocks it: the shell
// that started the program sees the signal. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal) noexcept;

}  // namespace filecrypt
