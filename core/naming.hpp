// Failures of an operation's steps, said of the file the operation works on.
#pragma once

#include <filecrypt/failure.hpp>
#include <string_view>

#include "secure_memory.hpp"

namespace filecrypt {

// Runs `body`, a step of an operation whose failures begin with `what` and
// the quoted `name` ("Cannot encrypt \"f\""; an empty name stands for the
// working directory), and gives its failures a subject a person can act on: a failure
// that names no file gets the subject's; running out of memory, which
// std::bad_alloc does not say in words, becomes "<subject>: not enough
// memory", as does any failure after one of libcrypto's allocations failed
// in it, whatever reason OpenSSL gave for it. A stop and an output in the
// way pass unchanged. Anything else that escapes (not a failure of the
// core) is a fault of the program, whose text names code: it becomes
// "<subject>: an internal error in the program".
template <class Body>
void naming_failures(std::string_view what, std::string_view name, Body&& body);

namespace detail {
// The rethrowing half of naming_failures, for the failure being handled.
[[noreturn]] void rethrow_naming(std::string_view what, std::string_view name, unsigned long failed_allocations_before);
}  // namespace detail

// The subject is put into words only for a failure: making it can fail too.
template <class Body>
void naming_failures(std::string_view what, std::string_view name, Body&& body) {
    const unsigned long failed_before = allocation_failures();
    try {
        body();
    } catch (...) {
        detail::rethrow_naming(what, name, failed_before);
    }
}

}  // namespace filecrypt
