// The process as the core needs it, from before main to the console line.
#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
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
#include <utility>

#include "key_files.hpp"
#include "secure_memory.hpp"
#include "umask.hpp"

namespace filecrypt {

namespace {

// OpenSSL 3.0 sets up its global tables on first use: its library context,
// the default provider, the algorithms', decoders' and encoders' name
// caches. It does not recover from an allocation that fails in that set-up:
// the tables stay half made (a lock left unset, a name not cached), and
// every later operation fails for a wrong reason, or crashes inside OpenSSL.
// So the parts the work ahead will use are set up by prepare_crypto(), before
// any of the work, and checked; a failure ends the program before it does
// anything. Setting up all of them costs a few milliseconds, a good part of a
// small run, so only the parts asked for are set up. Nothing here opens a
// file that stays open.
// Each fetch fills the name caches and the provider's tables on the way. A
// failed allocation can leave them half made with the fetch still
// succeeding, and the next one would crash on them: so the set-up stops at
// the first failed allocation, whatever the fetch returned.
struct fetching {
    unsigned needs;
    unsigned long failed_before;
    bool wants(unsigned any) const noexcept { return (needs & any) != 0; }
    bool fine(bool fetched) const noexcept { return fetched && allocation_failures() == failed_before; }
};

bool fetch_algorithms(const fetching& f) noexcept {
    const auto fine = [&f](bool fetched) { return f.fine(fetched); };
    const auto wants = [&f](unsigned any) { return f.wants(any); };
    if (wants(needs_key_wrap | needs_key_generation | needs_key_encoding)) {
        EVP_KEYMGMT* rsa = EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr);
        EVP_KEYMGMT_free(rsa);
        if (!fine(rsa != nullptr)) return false;
    }
    for (const auto& [need, name] :
         {std::pair{needs_key_wrap | needs_key_encoding, "SHA2-256"}, std::pair{unsigned{needs_key_wrap}, "SHA1"}}) {
        if (!wants(need)) continue;
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
        EVP_MD_free(md);
        if (!fine(md != nullptr)) return false;
    }
    if (wants(needs_key_wrap)) {
        EVP_ASYM_CIPHER* oaep = EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr);
        EVP_ASYM_CIPHER_free(oaep);
        if (!fine(oaep != nullptr)) return false;
        for (const char* name : {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB", "AES-256-CFB", "AES-256-CTR"}) {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
            EVP_CIPHER_free(cipher);
            if (!fine(cipher != nullptr)) return false;
        }
    }
    return true;
}

bool fetch_coders(const fetching& f) noexcept {
    const auto fine = [&f](bool fetched) { return f.fine(fetched); };
    const auto wants = [&f](unsigned any) { return f.wants(any); };
    // The decoders for PEM keys, public or private. Where only RSA keys are
    // read, those of RSA keys alone, kept for the first read: they fetch
    // every decoder and key manager as those of any kind do, so a key of
    // another kind is still read safely. What is written as keys
    // (fingerprints, key files) gets the set of every kind.
    const bool rsa_only = !wants(needs_key_generation | needs_key_encoding);
    for (const auto& [need, selection] :
         {std::pair{needs_public_key, EVP_PKEY_PUBLIC_KEY}, std::pair{needs_private_key, EVP_PKEY_KEYPAIR}}) {
        if (!wants(need)) continue;
        if (rsa_only) {
            if (!fine(prepare_key_decoder(selection == EVP_PKEY_KEYPAIR))) return false;
            continue;
        }
        EVP_PKEY* key = nullptr;
        OSSL_DECODER_CTX* decoder =
            OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
        const bool found = decoder != nullptr && OSSL_DECODER_CTX_get_num_decoders(decoder) > 0;
        OSSL_DECODER_CTX_free(decoder);
        if (!fine(found)) return false;
    }
    // The encoders of RSA keys: PEM files of either half, and the DER a
    // fingerprint is taken of.
    if (wants(needs_key_generation | needs_key_encoding)) {
        for (const char* properties :
             {"output=pem,structure=type-specific", "output=pem,structure=SubjectPublicKeyInfo",
              "output=der,structure=SubjectPublicKeyInfo"}) {
            OSSL_ENCODER* encoder = OSSL_ENCODER_fetch(nullptr, "RSA", properties);
            OSSL_ENCODER_free(encoder);
            if (!fine(encoder != nullptr)) return false;
        }
    }
    return true;
}

bool fetch_all(unsigned needs, unsigned long failed_before) noexcept {
    const fetching f{needs, failed_before};
    return fetch_algorithms(f) && fetch_coders(f);
}

// Whether OpenSSL's queue tells of memory that ran out outside its own
// allocator: the C library's, as in the fopen() of its configuration file,
// which it would otherwise pass over as a file it could not open. Empties
// the queue.
bool queue_tells_of_no_memory() noexcept {
    bool no_memory = false;
    while (const unsigned long code = ERR_get_error()) {
        no_memory = no_memory || ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE) ||
                    (ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ENOMEM);
    }
    return no_memory;
}

// The system's configuration file, as OpenSSL would load it on first use,
// but not passing over memory that ran out (in the C library's fopen(), say)
// as a file it could not open. Any other trouble with the file is passed
// over, as OpenSSL does.
bool load_configuration() noexcept {
    if (CONF_modules_load_file_ex(nullptr, nullptr, nullptr,
                                  CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE) > 0) {
        return true;
    }
    return !queue_tells_of_no_memory();
}

// Runs before main and before any static object of a program can call
// libcrypto, so every program that links the core gets it: every block
// OpenSSL allocates is wiped as it is freed.
__attribute__((constructor(101))) void set_up_libcrypto() { install_wiping_allocator(); }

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
    return {};
}

std::string_view prepare_crypto(unsigned needs) noexcept {
    if (needs == needs_nothing) return {};
    constexpr std::string_view no_memory = "cannot set up the cryptographic library: not enough memory";
    // Any allocation that fails on the way counts, also one OpenSSL shrugs
    // off: what it left out may be what the work needs.
    // Its own initialisation can report success over a failed allocation and
    // leave the library context without its locks, so nothing is fetched
    // after one.
    // No clean-up at exit: freeing (and so wiping) every table the library
    // made took a tenth of a small run's instructions, for memory that goes
    // with the process; what held secrets was freed, and wiped, after its use.
    const unsigned long failed_before = allocation_failures();
    const bool ok =
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT,
                            nullptr) == 1 &&
        allocation_failures() == failed_before && load_configuration() && allocation_failures() == failed_before &&
        fetch_all(needs, failed_before);
    ERR_clear_error();
    if (!ok || allocation_failures() != failed_before) return no_memory;
    // The random generator's shared parts, once the standard descriptors are
    // safe: it may open a device and keep it open.
    unsigned char probe[1];
    const bool random_ok = RAND_priv_bytes(probe, sizeof probe) == 1 && RAND_bytes(probe, sizeof probe) == 1;
    ERR_clear_error();
    if (allocation_failures() != failed_before) return no_memory;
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
