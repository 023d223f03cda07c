// The process as the core needs it, from before main to the console line.
#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filecrypt/process.hpp>

#include "secure_memory.hpp"
#include "umask.hpp"

namespace filecrypt {

namespace {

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
    install_wiping_allocator();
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

std::string current_directory() {
    std::string dir(256, '\0');
    while (::getcwd(dir.data(), dir.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        dir.resize(dir.size() * 2);
    }
    dir.resize(std::strlen(dir.c_str()));
    return dir;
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
