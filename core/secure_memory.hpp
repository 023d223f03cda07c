// Memory that held key material is cleared before it is given back: the
// core's own buffers, and every block libcrypto allocates.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace filecrypt {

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

// How many of libcrypto's allocations have failed on this thread so far.
// An operation that fails after one of its own did failed for lack of
// memory, whatever reason OpenSSL gives.
unsigned long allocation_failures() noexcept;

// The core's memory functions for libcrypto, installed before main: every
// block is cleared before it goes back to the heap, so freed memory never
// holds key material. True when they are the ones libcrypto uses.
bool wiping_allocator_installed();

// Makes libcrypto use them; done before main (process_setup.cpp).
void install_wiping_allocator() noexcept;

}  // namespace filecrypt
