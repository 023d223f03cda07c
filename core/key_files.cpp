#include "key_files.hpp"

#include "file_io.hpp"
#include "pipeline.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace filecrypt {

namespace {

// Key files are a few KiB; anything far larger was chosen by mistake.
constexpr std::size_t max_key_file_size = std::size_t{1024} * 1024;

// OpenSSL calls this between the steps of its prime search; a zero return
// ends the search, and with it the generation.
int keep_generating(EVP_PKEY_CTX* ctx) {
    const auto* control = static_cast<const operation_control*>(EVP_PKEY_CTX_get_app_data(ctx));
    return control->stop.stop_requested() ? 0 : 1;
}

pkey_ptr generate_rsa_key(const operation_control* control) {
    const pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const bignum_ptr exponent(BN_new());
    if (!ctx || !exponent || BN_set_word(exponent.get(), rsa_public_exponent) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_key_bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        throw_openssl("Cannot prepare RSA key generation");
    }
    if (control != nullptr) {
        EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<operation_control*>(control));
        EVP_PKEY_CTX_set_cb(ctx.get(), keep_generating);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        check_stop(control);
        throw_openssl("Cannot generate an RSA key pair");
    }
    return pkey_ptr(key);
}

// PEM text in memory; the secure-memory BIO wipes the private key when freed.
bio_ptr pem_text(EVP_PKEY& key, bool private_part) {
    bio_ptr bio(BIO_new(private_part ? BIO_s_secmem() : BIO_s_mem()));
    if (!bio) throw_openssl("Cannot allocate memory for a key file");
    const int ok = private_part
                       ? PEM_write_bio_PrivateKey_traditional(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PUBKEY(bio.get(), &key);
    if (ok != 1) throw_openssl(private_part ? "Cannot encode the private key" : "Cannot encode the public key");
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
    if (pem.empty()) throw std::runtime_error(head + ": the file is empty");
    // Choosing the other file of the pair is the usual slip; say so.
    std::string hint;
    if (wants_private && contains(pem, "-----BEGIN PUBLIC KEY-----")) {
        hint = "; it holds a public key, so choose the private key file instead";
    } else if (!wants_private && contains(pem, "PRIVATE KEY-----")) {
        hint = "; it holds a private key, so choose the public key file instead";
    }
    throw_openssl(head + ": it does not hold a PEM " + what + hint);
}

}  // namespace

void generate_keys() { generate_keys(nullptr); }

void generate_keys(const operation_control* control) {
    try {
        const openssl_error_scope errors;
        const pkey_ptr key = generate_rsa_key(control);
        check_stop(control);
        write_key_files(*key);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory("Cannot generate a key pair");
    }
    print_line("Keys generated successfully!");
}

void write_key_files(EVP_PKEY& key) {
    const openssl_error_scope errors;
    const bio_ptr private_pem = pem_text(key, true);
    const bio_ptr public_pem = pem_text(key, false);

    // Both files are complete on disk before either old one is replaced, and
    // the old private key is kept until the new public key is in place: a
    // full disk, a missing right or a kill never leaves a mismatched pair
    // with the old private key gone.
    output_file private_file(private_key_file_name, "private key file", output_access::owner_only);
    private_file.write(bio_bytes(*private_pem));
    output_file public_file(public_key_file_name, "public key file", output_access::usual);
    public_file.write(bio_bytes(*public_pem));
    commit_pair(private_file, public_file);
}

pkey_ptr load_private_key(const std::string& file_name) {
    const openssl_error_scope errors;
    const secure_bytes pem = read_small_file(file_name, "private key file", max_key_file_size);
    const bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl("Cannot load private key from " + quoted(file_name));
    bool asked_for_pass_phrase = false;
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase));
    if (!key && asked_for_pass_phrase) {
        throw std::runtime_error("Cannot load private key from " + quoted(file_name) +
                                 ": the key is protected by a pass phrase; only unencrypted keys can be used");
    }
    if (!key) throw_unreadable_key(file_name, pem, key_part::private_key);
    return key;
}

pkey_ptr load_public_key(const std::string& public_key_file) {
    const openssl_error_scope errors;
    const secure_bytes pem = read_small_file(public_key_file, "public key file", max_key_file_size);
    const bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl("Cannot load public key from " + quoted(public_key_file));
    bool asked_for_pass_phrase = false;
    pkey_ptr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_phrase, &asked_for_pass_phrase));
    if (!key) throw_unreadable_key(public_key_file, pem, key_part::public_key);
    return key;
}

}  // namespace filecrypt
