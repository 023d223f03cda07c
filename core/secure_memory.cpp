#include "secure_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace filecrypt {

namespace {

// Allocations for libcrypto that failed on this thread. OpenSSL does not
// always say so in its error queue, and then reports a consequence instead
// ("failed to decrypt", "operation not supported for this keytype").
thread_local unsigned long failed_allocations = 0;

void* counted(void* block) {
    if (block == nullptr) ++failed_allocations;
    return block;
}

// libcrypto frees many blocks that held key material without clearing them
// (the PEM decoder's buffers among them). These functions clear every block.
void* wiping_malloc(std::size_t size, const char*, int) { return counted(std::malloc(size)); }

void wiping_free(void* block, const char*, int) {
    if (block == nullptr) return;
    explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

// Never realloc in place: the old block would go back to the heap uncleared.
void* wiping_realloc(void* block, std::size_t size, const char* file, int line) {
    if (block == nullptr) return wiping_malloc(size, file, line);
    if (size == 0) {
        wiping_free(block, file, line);
        return nullptr;
    }
    void* moved = counted(std::malloc(size));
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    wiping_free(block, file, line);
    return moved;
}

}  // namespace

void install_wiping_allocator() noexcept { CRYPTO_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free); }

bool wiping_allocator_installed() {
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    return m == wiping_malloc && r == wiping_realloc && f == wiping_free;
}

unsigned long allocation_failures() noexcept { return failed_allocations; }

}  // namespace filecrypt
