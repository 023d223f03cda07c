// Shared plumbing of the core: owning handles for OpenSSL objects, buffers
// that wipe themselves, failure helpers and the console line.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <filecrypt/failure.hpp>
#include <filecrypt/process.hpp>
#include <filecrypt/text.hpp>

#include "invariant.hpp"

namespace filecrypt {

// One deleter template ties every OpenSSL type to its free function, so each
// handle below is released on every path, exceptions included.
template <auto Free>
struct openssl_deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, openssl_deleter<EVP_PKEY_CTX_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, openssl_deleter<EVP_CIPHER_CTX_free>>;
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO_free_all>>;
using bignum_ptr = std::unique_ptr<BIGNUM, openssl_deleter<BN_free>>;

// Memory that held a secret is cleared before it goes back to the heap,
// including the old block when a vector grows.
template <class T>
struct cleansing_allocator {
    using value_type = T;
    cleansing_allocator() noexcept = default;
    template <class U>
    cleansing_allocator(const cleansing_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const cleansing_allocator<U>&) const noexcept {
        return true;
    }
};

using secure_bytes = std::vector<unsigned char, cleansing_allocator<unsigned char>>;

// Sets the caller's entries in OpenSSL's error queue aside for the scope's
// duration and puts them back at its end, after dropping the scope's own: a
// description holds only the reasons of the failure it describes, and the
// caller's queue is left as it was.
class openssl_error_scope {
  public:
    openssl_error_scope();
    ~openssl_error_scope();
    openssl_error_scope(const openssl_error_scope&) = delete;
    openssl_error_scope& operator=(const openssl_error_scope&) = delete;

    // Whether any of the entries set aside is one `wanted` looks for.
    bool holds(bool (*wanted)(unsigned long code)) const;

  private:
    struct saved_error {
        unsigned long code;
        std::string file, function, data;
        int line;
        int flags;
    };
    std::vector<saved_error> saved_;
};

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

// Drains OpenSSL's error queue into one line of text ("" when it is empty).
std::string openssl_error_text();

// True when OpenSSL's error queue says an allocation failed; the queue is left as it is.
bool openssl_out_of_memory();

// True when OpenSSL's error queue holds a failure of its random generator
// (no entropy to be had); the queue is left as it is.
bool openssl_random_failed();

// How many of libcrypto's allocations have failed on this thread so far.
// An operation that fails after one of its own did failed for lack of
// memory, whatever reason OpenSSL gives.
unsigned long allocation_failures() noexcept;

// Raises `summary` (of `kind`, quoting `subjects`), with OpenSSL's reasons
// as the details; std::bad_alloc instead when the reasons say memory ran
// out, since whatever else they say is then a consequence, and an
// unattributed "cannot draw random bytes" when the random generator failed.
[[noreturn]] void throw_openssl(failure_kind kind, const std::string& summary, std::vector<std::string> subjects);

// The same, for a step that does not know the file: `reason` in lower case
// ("cannot set up the content cipher"), for naming_failures to complete.
[[noreturn]] void throw_openssl_unattributed(const std::string& reason, failure_kind kind = failure_kind::library);

// The core's memory functions for libcrypto, installed before main: every
// block is cleared before it goes back to the heap, so freed memory never
// holds key material. True when they are the ones libcrypto uses.
bool wiping_allocator_installed();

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
