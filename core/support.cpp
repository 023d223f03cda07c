#include "support.hpp"

#include <openssl/err.h>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace filecrypt {

namespace {

// libcrypto frees many blocks that held key material without clearing them
// (the PEM decoder's buffers among them). These functions clear every block.
void* wiping_malloc(std::size_t size, const char*, int) { return std::malloc(size); }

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
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    wiping_free(block, file, line);
    return moved;
}

// Runs before main and before any static object of a program can call
// libcrypto, so every program that links the core gets it.
__attribute__((constructor(101))) void set_up_process_for_the_core() {
    CRYPTO_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free);
    // A reader of standard output that went away must not kill a program
    // whose work is done, and an output beyond the file-size limit must fail
    // with "File too large" like any other write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

bool wiping_allocator_installed() {
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    return m == wiping_malloc && r == wiping_realloc && f == wiping_free;
}

void harden_process() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
}

openssl_error_scope::openssl_error_scope() {
    const char *file = nullptr, *function = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
        saved_.push_back({code, file != nullptr ? file : "", function != nullptr ? function : "",
                          (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "", line, flags});
    }
}

openssl_error_scope::~openssl_error_scope() {
    ERR_clear_error();
    for (const saved_error& e : saved_) {
        ERR_new();
        ERR_set_debug(e.file.c_str(), e.line, e.function.c_str());
        if ((e.flags & ERR_TXT_STRING) != 0) {
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.data.c_str());
        } else {
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
        }
    }
}

std::string openssl_error_text() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* reason = ERR_reason_error_string(code);
        std::string entry = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            entry += " (";
            entry += data;
            entry += ')';
        }
        // Decoders often repeat one reason several times; say it once.
        if (text.find(entry) == std::string::npos) {
            if (!text.empty()) text += "; ";
            text += entry;
        }
    }
    return text;
}

void throw_openssl(const std::string& what) {
    const std::string reasons = openssl_error_text();
    throw std::runtime_error(reasons.empty() ? what : what + " (OpenSSL: " + reasons + ")");
}

void throw_system(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void throw_out_of_memory(const std::string& what) { throw std::runtime_error(what + ": not enough memory"); }

std::string quoted(std::string_view path) {
    std::string text = "\"";
    text += path;
    text += '"';
    return text;
}

void print_line(const std::string& line) {
    // The line reports work already done and on disk; a closed or full
    // standard output must not turn that into a failure. One call writes it
    // whole: stdio locks the stream for the call, so lines of operations on
    // several threads never interleave.
    const std::string whole = line + '\n';
    (void)std::fwrite(whole.data(), 1, whole.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace filecrypt
