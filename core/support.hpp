// Shared plumbing of the core: owning handles for OpenSSL objects, buffers
// that wipe themselves, failure helpers and the console line.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace filecrypt {

// One deleter template ties every OpenSSL type to its free function, so each
// handle below is released on every path, exceptions included.
template <auto Free>
struct openssl_deleter {
    template <class T>
    void operator()(T* p) const noexcept { Free(p); }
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
    bool operator==(const cleansing_allocator<U>&) const noexcept { return true; }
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

private:
    struct saved_error {
        unsigned long code;
        std::string file, function, data;
        int line;
        int flags;
    };
    std::vector<saved_error> saved_;
};

// Drains OpenSSL's error queue into one line of text ("" when it is empty).
std::string openssl_error_text();

// Raises `what`, followed by OpenSSL's reasons when it gave any.
[[noreturn]] void throw_openssl(const std::string& what);

// Raises `what`, followed by the operating system's text for `error`.
[[noreturn]] void throw_system(const std::string& what, int error);

// Raises "<what>: not enough memory"; for std::bad_alloc, which says nothing
// a person can use.
[[noreturn]] void throw_out_of_memory(const std::string& what);

// Quotes a path for a message a person reads.
std::string quoted(std::string_view path);

// Writes one line to standard output and flushes it at once: the reader may
// be a pipe, and the line must come out before the window reports success.
void print_line(const std::string& line);

// For a program that holds keys, called first thing in main: no core dump
// and no attaching by other processes of the same user.
void harden_process();

// The core's memory functions for libcrypto, installed before main: every
// block is cleared before it goes back to the heap, so freed memory never
// holds key material. True when they are the ones libcrypto uses.
bool wiping_allocator_installed();

}  // namespace filecrypt
