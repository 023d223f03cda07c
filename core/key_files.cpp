#include "key_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filecrypt/paths.hpp>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "key_pair_install.hpp"
#include "operation_control.hpp"
#include "output_file.hpp"

namespace filecrypt {

namespace {

// Key files are a few KiB; anything far larger was chosen by mistake.
constexpr std::size_t max_key_file_size = std::size_t{1024} * 1024;

// Key generation as a race: several independent generations run at once,
// the first to finish wins, and the others are stopped.
//
// Why the winner is as good a key as any: each generation draws its own
// randomness, and the winner is chosen only by finishing first, never by
// any property of the key. Whatever the link between a key and the time
// its search takes, the probability of any one key under the race is at
// most N times its probability under a single run (the winner is one of N
// runs), so the race costs at most log2(N) bits of min-entropy, 3 bits for
// N = 8, of the roughly 2,000 bits of each 2048-bit prime. OpenSSL's
// search, which steps up from a random start, favours primes that follow
// long gaps; the race, which prefers short searches, moves that towards
// uniform rather than away from it.
struct key_race {
    explicit key_race(const operation_control& asking) : control(asking) {}
    std::atomic<bool> over{false};  // a winner was found, or a stop was asked for
    const operation_control& control;
    std::mutex mutex;
    pkey_ptr winner;
};

// OpenSSL calls this between the steps of its prime search; a zero return
// ends the search, and with it the generation.
int keep_generating(EVP_PKEY_CTX* ctx) {
    auto* race = static_cast<key_race*>(EVP_PKEY_CTX_get_app_data(ctx));
    if (stop_requested(race->control)) race->over = true;
    return race->over ? 0 : 1;
}

pkey_ctx_ptr keygen_context(key_race& race) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const bignum_ptr exponent(BN_new());
    if (!ctx || !exponent || BN_set_word(exponent.get(), rsa_public_exponent) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_key_bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        throw_openssl_unattributed("cannot prepare RSA key generation");
    }
    EVP_PKEY_CTX_set_app_data(ctx.get(), &race);
    EVP_PKEY_CTX_set_cb(ctx.get(), keep_generating);
    return ctx;
}

// One runner of the race; true when it won.
bool run_in_race(key_race& race, EVP_PKEY_CTX& ctx) {
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(&ctx, &made) <= 0) return false;
    pkey_ptr key(made);  // a loser's key is freed, and wiped by the core's allocator
    const std::lock_guard lock(race.mutex);
    if (race.winner) return false;
    race.winner = std::move(key);
    race.over = true;
    return true;
}

// No more runners than this: measured, more than 8 gain nothing.
constexpr unsigned max_racers = 8;

pkey_ptr generate_rsa_key(const operation_control& control) {
    key_race race(control);
    const pkey_ctx_ptr own = keygen_context(race);
    const unsigned racers = std::clamp(std::thread::hardware_concurrency(), 1u, max_racers);
    bool won = false;
    {
        std::vector<std::jthread> others;
        // The other runners are a gain, not a need: without a thread or the
        // memory for one the race is only smaller.
        try {
            others.reserve(racers - 1);
            for (unsigned i = 1; i < racers; ++i) {
                others.emplace_back([&race] {
                    try {
                        const pkey_ctx_ptr ctx = keygen_context(race);
                        run_in_race(race, *ctx);
                    } catch (...) {
                    }
                    ERR_clear_error();  // this thread's reasons for losing concern nobody
                });
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        won = run_in_race(race, *own);
        if (!race.over) race.over = true;  // this runner failed: stop the rest
    }
    if (race.winner) {
        if (!won) ERR_clear_error();  // stopped because another won
        return std::move(race.winner);
    }
    check_stop(control);
    throw_openssl_unattributed("cannot generate an RSA key pair");
}

// PEM text in memory; the secure-memory BIO wipes the private key when freed.
bio_ptr pem_text(EVP_PKEY& key, bool private_part) {
    bio_ptr bio(BIO_new(private_part ? BIO_s_secmem() : BIO_s_mem()));
    if (!bio) throw_openssl_unattributed("cannot allocate memory for a key file");
    const int ok = private_part
                       ? PEM_write_bio_PrivateKey_traditional(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PUBKEY(bio.get(), &key);
    if (ok != 1)
        throw_openssl_unattributed(private_part ? "cannot encode the private key" : "cannot encode the public key");
    return bio;
}

std::span<const unsigned char> bio_bytes(BIO& bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(&bio, &data);
    return {reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(size)};
}

// OpenSSL asks the terminal for a pass phrase when given no callback; this one
// refuses instead, and notes that a pass phrase was wanted.
int refuse_pass_phrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

bool contains(const secure_bytes& text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end()) != text.end();
}

enum class key_part { private_key, public_key };

[[noreturn]] void throw_unreadable_key(const std::string& path, const secure_bytes& pem, key_part wanted) {
    const bool wants_private = wanted == key_part::private_key;
    const char* what = wants_private ? "private key" : "public key";
    const std::string head = "Cannot load " + std::string(what) + " from " + quoted(path);
    if (pem.empty())
        throw failure(failure_kind::bad_key, "Cannot load " + std::string(what) + " from", file_subject("", path),
                      "the file is empty");
    // Choosing the other file of the pair is the usual slip; say so.
    std::string hint;
    if (wants_private && contains(pem, "-----BEGIN PUBLIC KEY-----")) {
        hint = "; it holds a public key, so choose the private key file instead";
    } else if (!wants_private && contains(pem, "PRIVATE KEY-----")) {
        hint = "; it holds a private key, so choose the public key file instead";
    }
    throw_openssl(failure_kind::bad_key, head + ": it does not hold a PEM " + what + hint, {path});
}

std::string in_current_directory(const char* name) { return joined_path(current_directory(), name); }

// Both files are complete on disk before either old one is replaced, and
// the old private key is kept until the new public key is in place: a full
// disk, a missing right or a kill never leaves a mismatched pair with the
// old private key gone.
void write_pair(EVP_PKEY& key, output_file& private_file, output_file& public_file, const pair_identity& replaced,
                const operation_control& control) {
    const openssl_error_scope errors;
    const bio_ptr private_pem = pem_text(key, true);
    const bio_ptr public_pem = pem_text(key, false);
    private_file.write(bio_bytes(*private_pem));
    public_file.write(bio_bytes(*public_pem));
    commit_pair(private_file, public_file, replaced, control);
}

// A working directory removed after the program entered it still serves as
// one, but takes no new file. Both signs are asked for: getcwd() alone also
// fails so for other reasons, and a link count of 0 is not kept by every
// file system.
bool working_directory_removed() {
    char* path = ::getcwd(nullptr, 0);
    const bool gone = path == nullptr && errno == ENOENT;
    std::free(path);
    struct stat st {};
    return gone && ::stat(".", &st) == 0 && st.st_nlink == 0;
}

[[noreturn]] void throw_removed_working_directory() {
    // The kernel still knows the name it had, and marks it as gone.
    std::string name(4096, '\0');
    const ssize_t size = ::readlink("/proc/self/cwd", name.data(), name.size());
    name.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    const std::string where = name.empty() || name[0] != '/' ? "" : " in " + quoted(name);
    throw failure::worded(
        failure_kind::bad_input,
        "Cannot generate a key pair" + where + ": the folder the program was started in no longer exists",
        where.empty() ? std::vector<std::string>{} : std::vector<std::string>{name});
}

output_file key_file_output(const char* name, const char* role, output_access access) {
    return output_file(name, file_subject(role, in_current_directory(name)), access);
}

}  // namespace

const char* existing_key_file() {
    for (const char* name : {private_key_file_name, public_key_file_name}) {
        struct stat st {};
        if (::lstat(name, &st) == 0) return name;
    }
    return nullptr;
}

void generate_key_pair(const operation_control& control) {
    naming_failures("Cannot generate a key pair in", {}, [&] {
        const openssl_error_scope errors;
        if (working_directory_removed()) throw_removed_working_directory();
        const pair_identity replaced = current_pair();
        // The files first: a folder that cannot take them fails now, not
        // after the seconds the key takes.
        output_file private_file =
            key_file_output(private_key_file_name, "private key file", output_access::owner_only);
        output_file public_file = key_file_output(public_key_file_name, "public key file", output_access::usual);
        const pkey_ptr key = generate_rsa_key(control);
        check_stop(control);
        write_pair(*key, private_file, public_file, replaced, control);
    });
}

void write_key_files(EVP_PKEY& key) {
    naming_failures("Cannot generate a key pair in", {}, [&] {
        const pair_identity replaced = current_pair();
        output_file private_file =
            key_file_output(private_key_file_name, "private key file", output_access::owner_only);
        output_file public_file = key_file_output(public_key_file_name, "public key file", output_access::usual);
        write_pair(key, private_file, public_file, replaced, {});
    });
}

namespace {

// The one way a key file is read: its PEM text (from a regular file, or
// also a pipe where `pipes_too`), then the key of `part` in it. A private
// key protected by a pass phrase is refused; no one is asked for one.
pkey_ptr load_key_text(const std::string& file_name, int fd, key_part part, bool pipes_too,
                       const operation_control& control) {
    const openssl_error_scope errors;
    const bool private_part = part == key_part::private_key;
    const char* role = private_part ? "private key file" : "public key file";
    const secure_bytes pem = pipes_too ? read_small_input(file_name, fd, role, max_key_file_size, control)
                                       : read_small_file(file_name, role, max_key_file_size);
    const std::string action = private_part ? "Cannot load private key from" : "Cannot load public key from";
    const bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl(failure_kind::library, action + " " + quoted(file_name), {file_name});
    bool asked_for_pass_phrase = false;
    pkey_ptr key(private_part ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase)
                              : PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase));
    if (!key && private_part && asked_for_pass_phrase) {
        throw failure(failure_kind::bad_key, action, file_subject("", file_name),
                      "the key is protected by a pass phrase; only unencrypted keys can be used");
    }
    if (!key) throw_unreadable_key(file_name, pem, part);
    return key;
}

}  // namespace

pkey_ptr load_private_key(const std::string& file_name) {
    return load_key_text(file_name, -1, key_part::private_key, false, {});
}

pkey_ptr load_public_key(const std::string& public_key_file) {
    return load_key_text(public_key_file, -1, key_part::public_key, false, {});
}

pkey_ptr load_private_key_from(const std::string& file_name, int fd, const operation_control& control) {
    return load_key_text(file_name, fd, key_part::private_key, true, control);
}

pkey_ptr load_public_key_from(const std::string& public_key_file, int fd, const operation_control& control) {
    return load_key_text(public_key_file, fd, key_part::public_key, true, control);
}

}  // namespace filecrypt
