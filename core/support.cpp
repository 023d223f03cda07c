#include "support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "file_io.hpp"

namespace filecrypt {

namespace {

// libcrypto frees many blocks that held key material without clearing them
// (the PEM decoder's buffers among them). These functions clear every block.
// Allocations for libcrypto that failed on this thread. OpenSSL does not
// always say so in its error queue, and then reports a consequence instead
// ("failed to decrypt", "operation not supported for this keytype").
thread_local unsigned long failed_allocations = 0;

void* counted(void* block) {
    if (block == nullptr) ++failed_allocations;
    return block;
}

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

// OpenSSL 3.0 sets up its global tables on first use: its library context,
// the default provider, the algorithms' and decoders' name caches. It does
// not recover from an allocation that fails in that set-up: the tables stay
// half made (a lock left unset, a name not cached), and every later
// operation fails for a wrong reason, or crashes inside OpenSSL. So they are
// set up here, before main, with the rest of the process's start-up, and
// checked; prepare_process() reports a failure before the program does
// anything. Nothing here opens a file that stays open.
bool set_up_openssl_tables() noexcept {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return false;
    bool ok = true;
    // What the core fetches: each fetch fills the name caches and the
    // provider's tables on the way.
    EVP_KEYMGMT* rsa = EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr);
    ok = ok && rsa != nullptr;
    EVP_KEYMGMT_free(rsa);
    EVP_ASYM_CIPHER* oaep = EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr);
    ok = ok && oaep != nullptr;
    EVP_ASYM_CIPHER_free(oaep);
    for (const char* name : {"SHA2-256", "SHA1"}) {
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
        ok = ok && md != nullptr;
        EVP_MD_free(md);
    }
    for (const char* name : {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB", "AES-256-CFB", "AES-256-CTR"}) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        ok = ok && cipher != nullptr;
        EVP_CIPHER_free(cipher);
    }
    // The decoders for PEM keys, public and private.
    for (const int selection : {EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEYPAIR}) {
        EVP_PKEY* key = nullptr;
        OSSL_DECODER_CTX* decoder =
            OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
        ok = ok && decoder != nullptr && OSSL_DECODER_CTX_get_num_decoders(decoder) > 0;
        OSSL_DECODER_CTX_free(decoder);
    }
    ERR_clear_error();
    return ok;
}

bool openssl_tables_ready = false;

// Runs before main and before any static object of a program can call
// libcrypto, so every program that links the core gets it.
__attribute__((constructor(101))) void set_up_libcrypto() {
    CRYPTO_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free);
    openssl_tables_ready = set_up_openssl_tables();
}

// Opens /dev/null on each of 0, 1 and 2 that is closed. The lowest free
// descriptor is the one open() returns, so taking them in order fills the gaps.
bool open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            // Only if something else filled the gap meanwhile; keep ours at fd.
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return false;
        }
    }
    return true;
}

}  // namespace

bool wiping_allocator_installed() {
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    return m == wiping_malloc && r == wiping_realloc && f == wiping_free;
}

std::string_view prepare_process() noexcept {
    const bool streams = open_closed_standard_descriptors();
    (void)process_umask();
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    if (!streams) return "cannot open /dev/null for a closed standard stream";
    if (!openssl_tables_ready) return "cannot set up the cryptographic library: not enough memory";
    // The random generator's shared parts, once the standard descriptors are
    // safe: it may open a device and keep it open.
    const unsigned long failed_before = allocation_failures();
    unsigned char probe[1];
    const bool random_ok = RAND_priv_bytes(probe, sizeof probe) == 1 && RAND_bytes(probe, sizeof probe) == 1;
    ERR_clear_error();
    if (allocation_failures() != failed_before) return "cannot set up the cryptographic library: not enough memory";
    if (!random_ok) return "cannot draw random bytes from the operating system";
    return {};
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

namespace {

bool is_out_of_memory(unsigned long code) { return ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE); }

// The reasons in OpenSSL's queue, which it empties; whether an allocation failed among them.
struct openssl_reasons {
    std::string text;
    bool out_of_memory = false;
};

openssl_reasons take_openssl_reasons() {
    openssl_reasons reasons;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        reasons.out_of_memory = reasons.out_of_memory || is_out_of_memory(code);
        const char* reason = ERR_reason_error_string(code);
        std::string entry = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            entry += " (";
            entry += data;
            entry += ')';
        }
        // Decoders often repeat one reason several times; say it once.
        if (reasons.text.find(entry) == std::string::npos) {
            if (!reasons.text.empty()) reasons.text += "; ";
            reasons.text += entry;
        }
    }
    return reasons;
}

// A failure for lack of memory or of randomness shows up as whatever step
// it broke; say what it was. Returns the details otherwise.
std::string openssl_details() {
    const bool random_failed = openssl_random_failed();
    const openssl_reasons reasons = take_openssl_reasons();
    if (reasons.out_of_memory) throw std::bad_alloc();
    if (random_failed) {
        throw failure::unattributed(failure_kind::random, "cannot draw random bytes", "OpenSSL: " + reasons.text);
    }
    return reasons.text.empty() ? std::string() : "OpenSSL: " + reasons.text;
}

}  // namespace

std::string openssl_error_text() { return take_openssl_reasons().text; }

unsigned long allocation_failures() noexcept { return failed_allocations; }

bool openssl_out_of_memory() {
    // The queue can only be read by taking its entries; the scope puts them back.
    const openssl_error_scope look;
    return look.holds([](unsigned long code) { return is_out_of_memory(code); });
}

bool openssl_random_failed() {
    const openssl_error_scope look;
    return look.holds([](unsigned long code) { return ERR_GET_LIB(code) == ERR_LIB_RAND; });
}

bool openssl_error_scope::holds(bool (*wanted)(unsigned long code)) const {
    for (const saved_error& e : saved_) {
        if (wanted(e.code)) return true;
    }
    return false;
}

void throw_openssl(failure_kind kind, const std::string& summary, std::vector<std::string> subjects) {
    std::string details = openssl_details();
    throw failure::worded(kind, summary, std::move(subjects), std::move(details));
}

void throw_openssl_unattributed(const std::string& reason, failure_kind kind) {
    std::string details = openssl_details();
    throw failure::unattributed(kind, reason, std::move(details));
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

void throw_system(const std::string& action, const failure_subject& subject, int error) {
    throw failure(failure_kind::system, action, subject, system_error_text(error), {}, error);
}

namespace {

// A stop, and an output in the way, are what they say whatever else happened.
bool is_pass_through(const failure& e) {
    return e.kind() == failure_kind::cancelled || e.kind() == failure_kind::output_exists;
}

[[noreturn]] void throw_out_of_memory(const std::string& action, const failure_subject& subject) {
    throw failure(failure_kind::no_memory, action, subject, "not enough memory");
}

}  // namespace

namespace detail {

void rethrow_naming(std::string_view what, std::string_view name, unsigned long failed_allocations_before) {
    const std::string action(what);
    const failure_subject subject = file_subject("", name.empty() ? current_directory() : std::string(name));
    try {
        throw;
    } catch (const failure& e) {
        if (is_pass_through(e)) throw;
        if (allocation_failures() != failed_allocations_before) throw_out_of_memory(action, subject);
        if (e.attributed()) throw;
        throw e.attributed_to(action, subject);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(action, subject);
    } catch (const std::system_error& e) {
        throw failure(failure_kind::system, action, subject, e.code().message(), {}, e.code().value());
    } catch (...) {
        throw failure(failure_kind::internal, action, subject, "an internal error in the program");
    }
}

}  // namespace detail

std::string current_directory() {
    std::string dir(256, '\0');
    while (::getcwd(dir.data(), dir.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        dir.resize(dir.size() * 2);
    }
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

std::string size_text(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 6) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

void print_line(std::string_view line) noexcept {
    // One locked run of stdio calls, so lines of operations on several
    // threads never interleave; nothing here allocates but stdio's own buffer.
    ::flockfile(stdout);
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
    ::funlockfile(stdout);
}

}  // namespace filecrypt
