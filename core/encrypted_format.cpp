#include "encrypted_format.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "aes_cfb.hpp"

namespace filecrypt {

namespace {

// OAEP with SHA-256 holds at most k - 2*32 - 2 bytes, so a 32-byte key needs k >= 98.
constexpr int min_wrapping_modulus_bytes = static_cast<int>(symmetric_key_size) + 2 * 32 + 2;

// What a step's failures begin with, and the files that quotes.
struct failing_step {
    std::string text;
    std::vector<std::string> subjects;

    [[noreturn]] void fail(failure_kind kind, const std::string& reason) const {
        throw failure::worded(kind, text + ": " + reason, subjects);
    }
    [[noreturn]] void fail_in_openssl(const std::string& reason = {}, failure_kind kind = failure_kind::library) const {
        throw_openssl(kind, reason.empty() ? text : text + ": " + reason, subjects);
    }
};

pkey_ctx_ptr oaep_context(EVP_PKEY& key, bool encrypt, const failing_step& what) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
        what.fail_in_openssl();
    }
    return ctx;
}

// A thread's OAEP context for the public key it last wrapped for, kept
// across the files of a run: setting one up (the provider's key, the
// digests fetched) is work each small file would repeat. The context holds a
// reference to its key, so no other key can come to have that address
// while it is kept. Only public keys: a private key is not kept alive past
// its caller's use.
class wrapping_context {
  public:
    EVP_PKEY_CTX& context_for(EVP_PKEY& key, const failing_step& what) {
        if (key_ != &key || !ctx_) {
            forget();
            ctx_ = oaep_context(key, true, what);
            key_ = &key;
        }
        return *ctx_;
    }
    // After a failed operation the context is set up afresh.
    void forget() noexcept {
        ctx_.reset();
        key_ = nullptr;
    }

  private:
    const EVP_PKEY* key_ = nullptr;
    pkey_ctx_ptr ctx_;
};

// Each thread's wrapping_context, freed when the thread ends. Not a
// thread_local object: registering its destructor allocates, and glibc
// aborts the process when that allocation fails. Here a failed allocation
// only means a thread without a kept context, which sets one up per file.
wrapping_context* thread_wrapping_context() noexcept {
    static pthread_key_t slot;
    static const bool have_slot =
        ::pthread_key_create(&slot, [](void* kept) { delete static_cast<wrapping_context*>(kept); }) == 0;
    if (!have_slot) return nullptr;
    if (auto* kept = static_cast<wrapping_context*>(::pthread_getspecific(slot))) return kept;
    auto* made = new (std::nothrow) wrapping_context;
    if (made != nullptr && ::pthread_setspecific(slot, made) != 0) {
        delete made;
        return nullptr;
    }
    return made;
}

// "it holds a key of type DSA, not an RSA key"; no article to get wrong
// before the name. EVP_PKEY_is_a() also says no when it ran out of memory
// looking the name up; then that is what to report.
[[noreturn]] void throw_not_rsa(EVP_PKEY& key, const failing_step& what) {
    const char* name = EVP_PKEY_get0_type_name(&key);
    if (openssl_out_of_memory() || (name != nullptr && std::strcmp(name, "RSA") == 0)) throw std::bad_alloc();
    what.fail(failure_kind::bad_key,
              "it holds a key of type " + std::string(name != nullptr ? name : "unknown") + ", not an RSA key");
}

std::atomic<cipher_engine> best_engine{cipher_engine::best};

constexpr std::size_t decryption_slice = std::size_t{16} * 1024;

const EVP_CIPHER* ecb_for_key(std::size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

void ecb_encrypt(EVP_CIPHER_CTX& ecb, const unsigned char* in, unsigned char* out, std::size_t size) {
    // ECB has no state between calls, so one call per piece is exact.
    int written = 0;
    if (EVP_EncryptUpdate(&ecb, out, &written, in, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(written) != size) {
        throw_openssl_unattributed("cannot decrypt the content");
    }
}

// out = in ^ keystream; `out` may be `in`.
void xor_into(unsigned char* out, const unsigned char* in, const unsigned char* keystream, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i] ^ keystream[i];
}

}  // namespace

secure_bytes random_bytes(std::size_t count) {
    secure_bytes bytes(count);
    if (RAND_priv_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw_openssl_unattributed("cannot draw random bytes", failure_kind::random);
    return bytes;
}

std::vector<unsigned char> wrap_key(EVP_PKEY& public_key, std::span<const unsigned char> symmetric_key,
                                    const std::string& key_file) {
    const failing_step what{"Cannot encrypt for the key in " + quoted(key_file), {key_file}};
    if (EVP_PKEY_is_a(&public_key, "RSA") != 1) throw_not_rsa(public_key, what);
    if (EVP_PKEY_get_size(&public_key) < min_wrapping_modulus_bytes) {
        if (EVP_PKEY_get_bits(&public_key) <= 0) throw std::bad_alloc();  // every RSA key has bits; it could not say
        what.fail(failure_kind::bad_key, "the RSA key has only " + std::to_string(EVP_PKEY_get_bits(&public_key)) +
                                             " bits; at least " + std::to_string(min_wrapping_modulus_bytes * 8) +
                                             " are needed");
    }
    wrapping_context* kept = thread_wrapping_context();
    wrapping_context own;
    wrapping_context& wrapping = kept != nullptr ? *kept : own;
    EVP_PKEY_CTX& ctx = wrapping.context_for(public_key, what);
    std::size_t size = 0;
    if (EVP_PKEY_encrypt(&ctx, nullptr, &size, symmetric_key.data(), symmetric_key.size()) <= 0) {
        wrapping.forget();
        what.fail_in_openssl();
    }
    std::vector<unsigned char> wrapped(size);
    if (EVP_PKEY_encrypt(&ctx, wrapped.data(), &size, symmetric_key.data(), symmetric_key.size()) <= 0) {
        wrapping.forget();
        what.fail_in_openssl();
    }
    wrapped.resize(size);
    return wrapped;
}

std::optional<secure_bytes> try_unwrap_key(EVP_PKEY& private_key, std::span<const unsigned char> wrapped,
                                           const std::string& encrypted_file, const std::string& key_file) {
    const failing_step what{"Cannot decrypt " + quoted(encrypted_file) + " with the key in " + quoted(key_file),
                            {encrypted_file, key_file}};
    if (EVP_PKEY_is_a(&private_key, "RSA") != 1) throw_not_rsa(private_key, what);
    const auto modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(&private_key));
    if (wrapped.size() != modulus_bytes) {
        if (EVP_PKEY_get_bits(&private_key) <= 0) throw std::bad_alloc();  // every RSA key has bits; it could not say
        what.fail(failure_kind::bad_key, "the key has " + std::to_string(EVP_PKEY_get_bits(&private_key)) +
                                             " bits, but files are encrypted for " +
                                             std::to_string(wrapped_key_size * 8) + "-bit keys");
    }
    const pkey_ctx_ptr ctx = oaep_context(private_key, false, what);
    secure_bytes symmetric_key(modulus_bytes);
    std::size_t size = symmetric_key.size();
    // One answer, after the same steps, whatever did not hold: neither
    // OpenSSL's reason (a number not below the modulus, a padding that does
    // not decode) nor the length of a key that did decode is told, so the
    // refusal says nothing about the wrapped key. Only a failure of the
    // process itself, which no file can cause, is told apart.
    const bool decoded = EVP_PKEY_decrypt(ctx.get(), symmetric_key.data(), &size, wrapped.data(), wrapped.size()) > 0;
    if (!decoded && (openssl_out_of_memory() || openssl_random_failed())) {
        what.fail_in_openssl(refused_unwrap, failure_kind::bad_input);
    }
    ERR_clear_error();
    const bool opened = decoded && (size == 16 || size == 24 || size == 32);
    if (!opened) return std::nullopt;
    symmetric_key.resize(size);
    return symmetric_key;
}

secure_bytes unwrap_key(EVP_PKEY& private_key, std::span<const unsigned char> wrapped,
                        const std::string& encrypted_file, const std::string& key_file) {
    std::optional<secure_bytes> symmetric_key = try_unwrap_key(private_key, wrapped, encrypted_file, key_file);
    if (!symmetric_key) {
        throw failure::worded(
            failure_kind::bad_input,
            "Cannot decrypt " + quoted(encrypted_file) + " with the key in " + quoted(key_file) + ": " + refused_unwrap,
            {encrypted_file, key_file});
    }
    return std::move(*symmetric_key);
}

content_encryption::content_encryption(std::span<const unsigned char> symmetric_key, std::span<const unsigned char> iv,
                                       cipher_engine engine) {
    check_invariant(symmetric_key.size() == symmetric_key_size && iv.size() == iv_size,
                    "content encryption takes a 32-byte key and a 16-byte IV");
    if (engine == cipher_engine::best) engine = best_engine.load(std::memory_order_relaxed);
    if (engine == cipher_engine::best && aes_cfb_hardware_available()) {
        hardware_ =
            std::make_unique<aes256_cfb128_encryption>(symmetric_key.first<symmetric_key_size>(), iv.first<iv_size>());
        return;
    }
    evp_.reset(EVP_CIPHER_CTX_new());
    if (!evp_ || EVP_EncryptInit_ex(evp_.get(), EVP_aes_256_cfb128(), nullptr, symmetric_key.data(), iv.data()) != 1) {
        throw_openssl_unattributed("cannot set up the content cipher");
    }
}

void set_best_cipher_engine(cipher_engine engine) { best_engine.store(engine, std::memory_order_relaxed); }

content_encryption::~content_encryption() = default;
content_encryption::content_encryption(content_encryption&&) noexcept = default;

void content_encryption::encrypt(std::span<unsigned char> data) {
    if (hardware_) {
        hardware_->encrypt(data);
        return;
    }
    // EVP takes an int length; pieces are far smaller, but stay safe for any caller.
    while (!data.empty()) {
        const std::size_t piece = std::min<std::size_t>(data.size(), INT_MAX / 2);
        int written = 0;
        if (EVP_EncryptUpdate(evp_.get(), data.data(), &written, data.data(), static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece) {
            throw_openssl_unattributed("cannot encrypt the content");
        }
        data = data.subspan(piece);
    }
}

content_encryption begin_content_encryption(std::span<const unsigned char> symmetric_key,
                                            std::span<const unsigned char> iv, cipher_engine engine) {
    return content_encryption(symmetric_key, iv, engine);
}

void encrypt_content(content_encryption& cipher, std::span<unsigned char> data) { cipher.encrypt(data); }

content_decryption begin_content_decryption(std::span<const unsigned char> symmetric_key,
                                            std::span<const unsigned char> iv, const std::string& encrypted_file) {
    const failing_step what{"Cannot decrypt the content of " + quoted(encrypted_file), {encrypted_file}};
    const EVP_CIPHER* cipher = ecb_for_key(symmetric_key.size());
    if (cipher == nullptr) {
        what.fail(failure_kind::bad_input,
                  "its key has " + std::to_string(symmetric_key.size()) + " bytes; an AES key has 16, 24 or 32");
    }
    if (iv.size() != iv_size) {
        what.fail(failure_kind::bad_input, "its IV has " + std::to_string(iv.size()) + " bytes instead of 16");
    }
    content_decryption state{cipher_ctx_ptr(EVP_CIPHER_CTX_new()), {}, false, {}};
    if (!state.ecb || EVP_EncryptInit_ex(state.ecb.get(), cipher, nullptr, symmetric_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(state.ecb.get(), 0) != 1) {
        throw_openssl_unattributed("cannot set up the content cipher");
    }
    std::memcpy(state.previous, iv.data(), iv_size);
    return state;
}

void decrypt_content(content_decryption& state, std::span<const unsigned char> in, std::span<unsigned char> out) {
    check_invariant(out.size() == in.size(), "content decryption: the output's size differs from the input's");
    if (in.empty()) return;
    check_invariant(!state.ended, "content decryption: a piece that ends inside a block must be the last");
    check_invariant(
        in.data() == out.data() || out.data() >= in.data() + in.size() || in.data() >= out.data() + out.size(),
        "content decryption: the input and the output overlap");

    // The keystream of block 0 is AES(previous), of block i AES(in block i-1).
    // A slice of it is made in one ECB pass, small enough to stay in the
    // first-level cache for the XOR pass; the last ciphertext block of the
    // slice is kept before the XOR, which may overwrite it.
    // Sized for the pieces actually seen, so a small file costs no large buffer.
    const std::size_t wanted =
        std::min(decryption_slice, (in.size() + aes_block_size - 1) / aes_block_size * aes_block_size);
    if (state.keystream.size() < wanted) state.keystream.resize(wanted);
    unsigned char* keystream = state.keystream.data();
    const std::size_t whole = in.size() / aes_block_size * aes_block_size;
    for (std::size_t start = 0; start < whole; start += decryption_slice) {
        const std::size_t size = std::min(whole - start, decryption_slice);
        ecb_encrypt(*state.ecb, state.previous, keystream, aes_block_size);
        if (size > aes_block_size) {
            ecb_encrypt(*state.ecb, in.data() + start, keystream + aes_block_size, size - aes_block_size);
        }
        std::memcpy(state.previous, in.data() + start + size - aes_block_size, aes_block_size);
        xor_into(out.data() + start, in.data() + start, keystream, size);
    }
    if (const std::size_t rest = in.size() - whole; rest > 0) {
        ecb_encrypt(*state.ecb, state.previous, keystream, aes_block_size);
        xor_into(out.data() + whole, in.data() + whole, keystream, rest);
        state.ended = true;
    }
}

}  // namespace filecrypt
