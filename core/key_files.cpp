#include "key_files.hpp"

#include <openssl/decoder.h>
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
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "key_pair_install.hpp"
#include "key_race.hpp"
#include "operation_control.hpp"
#include "output_file.hpp"

namespace filecrypt {

namespace {

// Key files are a few KiB; anything far larger was chosen by mistake.
constexpr std::size_t max_key_file_size = std::size_t{1024} * 1024;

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

key_fingerprint fingerprint_of(EVP_PKEY& key) {
    const int size = i2d_PUBKEY(&key, nullptr);
    if (size <= 0) throw_openssl_unattributed("cannot encode the public key");
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* at = der.data();
    if (i2d_PUBKEY(&key, &at) != size) throw_openssl_unattributed("cannot encode the public key");
    key_fingerprint fingerprint{};
    if (EVP_Digest(der.data(), der.size(), fingerprint.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        throw_openssl_unattributed("cannot compute the key's fingerprint");
    }
    return fingerprint;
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

key_fingerprint generate_key_pair(const operation_control& control) {
    key_fingerprint made{};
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
        made = fingerprint_of(*key);
        write_pair(*key, private_file, public_file, replaced, control);
    });
    return made;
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

using decoder_ctx_ptr = std::unique_ptr<OSSL_DECODER_CTX, openssl_deleter<OSSL_DECODER_CTX_free>>;

// Decoders of RSA keys of one part, with the place they decode a key into.
struct key_decoder {
    EVP_PKEY* key = nullptr;
    decoder_ctx_ptr ctx;
};

std::unique_ptr<key_decoder> new_key_decoder(key_part part) {
    auto made = std::make_unique<key_decoder>();
    const int selection = part == key_part::private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    made->ctx.reset(OSSL_DECODER_CTX_new_for_pkey(&made->key, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    return made;
}

// Those that prepare_key_decoder() set up, for the first read of each part
// to take: building them is the greater part of reading a key, and the
// set-up builds them anyway. Taken whole, so no two reads share one.
std::atomic<key_decoder*> prepared_decoders[2];

std::atomic<key_decoder*>& prepared_decoder(key_part part) {
    return prepared_decoders[part == key_part::private_key ? 1 : 0];
}

// The key of `part` in `pem` when it is an RSA key without a pass phrase,
// else null, with OpenSSL's queue as it was. Only RSA keys are used, and
// setting up the decoders for every kind of key, as PEM_read_bio_PUBKEY()
// and PEM_read_bio_PrivateKey() do, costs a small run more than anything
// else in reading its key; these are the same decoders, fewer. What they
// leave is read the usual way, which also words its refusal.
pkey_ptr rsa_key_in(const secure_bytes& pem, key_part part) {
    std::unique_ptr<key_decoder> decoder(prepared_decoder(part).exchange(nullptr));
    if (!decoder) decoder = new_key_decoder(part);
    // Its result tells only whether the queue was empty.
    (void)ERR_set_mark();
    bool asked_for_pass_phrase = false;
    const unsigned char* data = pem.data();
    std::size_t size = pem.size();
    if (!decoder->ctx ||
        OSSL_DECODER_CTX_set_pem_password_cb(decoder->ctx.get(), refuse_pass_phrase, &asked_for_pass_phrase) != 1 ||
        OSSL_DECODER_from_data(decoder->ctx.get(), &data, &size) != 1) {
        EVP_PKEY_free(decoder->key);
        decoder->key = nullptr;
    }
    (void)ERR_pop_to_mark();
    return pkey_ptr(std::exchange(decoder->key, nullptr));
}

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
    if (pkey_ptr key = rsa_key_in(pem, part)) return key;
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

// Either half of a pair from one key file: a private key where the file
// holds one, else a public key.
pkey_ptr load_either_key(const std::string& file_name, int fd, const operation_control& control) {
    const openssl_error_scope errors;
    const secure_bytes pem = read_small_input(file_name, fd, "key file", max_key_file_size, control);
    const std::string action = "Cannot read a key from";
    if (pem.empty()) throw failure(failure_kind::bad_key, action, file_subject("", file_name), "the file is empty");
    bool asked_for_pass_phrase = false;
    const auto read = [&](key_part part) {
        const bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!bio) throw_openssl(failure_kind::library, action + " " + quoted(file_name), {file_name});
        return pkey_ptr(part == key_part::private_key
                            ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase));
    };
    pkey_ptr key = read(key_part::private_key);
    if (!key && asked_for_pass_phrase) {
        throw failure(failure_kind::bad_key, action, file_subject("", file_name),
                      "the key is protected by a pass phrase; only unencrypted keys can be used");
    }
    if (key) return key;
    if (openssl_out_of_memory()) throw std::bad_alloc();
    ERR_clear_error();  // no private key is no failure yet: the public one may be there
    key = read(key_part::public_key);
    if (!key) {
        throw_openssl(failure_kind::bad_key,
                      action + " " + quoted(file_name) + ": it holds no PEM public key and no PEM private key",
                      {file_name});
    }
    return key;
}

}  // namespace

bool prepare_key_decoder(bool private_part) noexcept {
    try {
        std::unique_ptr<key_decoder> made =
            new_key_decoder(private_part ? key_part::private_key : key_part::public_key);
        if (!made->ctx || OSSL_DECODER_CTX_get_num_decoders(made->ctx.get()) <= 0) return false;
        delete prepared_decoder(private_part ? key_part::private_key : key_part::public_key).exchange(made.release());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

key_fingerprint fingerprint_of_key_file(const endpoint& key_file, const operation_control& control) {
    key_fingerprint fingerprint{};
    naming_failures("Cannot read a key from", key_file.name, [&] {
        const openssl_error_scope errors;
        const pkey_ptr key = load_either_key(key_file.name, key_file.fd, control);
        fingerprint = fingerprint_of(*key);
    });
    return fingerprint;
}

std::string fingerprint_text(const key_fingerprint& fingerprint, bool hex) {
    constexpr char hex_digits[] = "0123456789abcdef";
    constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    if (hex) {
        for (const unsigned char byte : fingerprint) {
            text += hex_digits[byte >> 4];
            text += hex_digits[byte & 0xf];
        }
        return text;
    }
    text = "SHA256:";
    // Six bits at a time; the last group of 32 bytes holds two, which make
    // three digits where padding would make the fourth.
    for (std::size_t at = 0; at < fingerprint.size(); at += 3) {
        const std::size_t left = std::min<std::size_t>(3, fingerprint.size() - at);
        unsigned long group = 0;
        for (std::size_t i = 0; i < 3; ++i) group = group << 8 | (i < left ? fingerprint[at + i] : 0);
        for (std::size_t i = 0; i <= left; ++i) text += base64_digits[(group >> (18 - 6 * i)) & 0x3f];
    }
    return text;
}

void write_public_key_file(const endpoint& private_key_file, const endpoint& output, existing_output existing,
                           const operation_control& control) {
    naming_failures("Cannot write the public key of", private_key_file.name, [&] {
        const openssl_error_scope errors;
        const pkey_ptr key = load_private_key_from(private_key_file.name, private_key_file.fd, control);
        const bio_ptr pem = pem_text(*key, false);
        if (output.fd >= 0) {
            write_fully(output.fd, bio_bytes(*pem), output.name);
            return;
        }
        output_file file(output.name, file_subject("public key file", output.name), output_access::usual, existing);
        file.write(bio_bytes(*pem));
        file.commit(control);
    });
}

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
