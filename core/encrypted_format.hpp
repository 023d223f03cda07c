// The encrypted file: the content key wrapped with RSA-OAEP, the IV, and the
// content in AES-CFB128, back to back, with no header of any kind.
//
//   offset 0    512 bytes  encrypted_symmetric_key  RSAES-OAEP, SHA-256, MGF1-SHA-256, empty label
//   offset 512   16 bytes  iv
//   offset 528   n bytes   encrypted_data           AES-256-CFB128 of the n-byte plaintext
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support.hpp"

namespace filecrypt {

inline constexpr std::size_t wrapped_key_size = 512;  // the modulus of a 4096-bit key
inline constexpr std::size_t iv_size = 16;
inline constexpr std::size_t header_size = wrapped_key_size + iv_size;
inline constexpr std::size_t symmetric_key_size = 32;
inline constexpr std::size_t aes_block_size = 16;

// Bytes from the operating system's secure random source, via OpenSSL.
secure_bytes random_bytes(std::size_t count);

// RSA-OAEP key wrapping. `key_file` names the key in failures.
std::vector<unsigned char> wrap_key(EVP_PKEY& public_key, std::span<const unsigned char> symmetric_key,
                                    const std::string& key_file);

// Why a key does not open a file, in the same words whatever did not hold.
inline constexpr const char* refused_unwrap =
    "the file was encrypted for another key, or it is damaged or not an encrypted file";

// The inverse of wrap_key. Another key's file and a damaged field fail alike
// (bad_input, refused_unwrap): OAEP cannot tell them apart, and neither can we.
secure_bytes unwrap_key(EVP_PKEY& private_key, std::span<const unsigned char> wrapped,
                        const std::string& encrypted_file, const std::string& key_file);

// The same for a caller that tries several keys: nullopt where the key does
// not open `wrapped`, after the same work whatever did not hold. A key that
// could open no file (not RSA, another size) still fails here, bad_key.
std::optional<secure_bytes> try_unwrap_key(EVP_PKEY& private_key, std::span<const unsigned char> wrapped,
                                           const std::string& encrypted_file, const std::string& key_file);

class aes256_cfb128_encryption;

// Which code runs the content encryption: the AES-instruction loop where
// the processor has it, else OpenSSL's; or OpenSSL's in any case (the
// reference the tests and benchmarks hold the other against).
enum class cipher_engine { best, evp };

// What cipher_engine::best stands for from now on in this process: for
// tests and benchmarks that run whole file operations on OpenSSL's code.
void set_best_cipher_engine(cipher_engine engine);

// Content encryption, a stream fed in any pieces; encrypts in place.
class content_encryption {
  public:
    content_encryption(std::span<const unsigned char> symmetric_key, std::span<const unsigned char> iv,
                       cipher_engine engine = cipher_engine::best);
    ~content_encryption();
    content_encryption(content_encryption&&) noexcept;
    content_encryption& operator=(content_encryption&&) = delete;

    void encrypt(std::span<unsigned char> data);
    bool uses_aes_instructions() const { return hardware_ != nullptr; }
    // The AES-instruction stream, for encrypt_together; null on OpenSSL's code.
    aes256_cfb128_encryption* chain() const { return hardware_.get(); }

  private:
    std::unique_ptr<aes256_cfb128_encryption> hardware_;
    cipher_ctx_ptr evp_;
};

// Takes a 32-byte key and a 16-byte IV.
content_encryption begin_content_encryption(std::span<const unsigned char> symmetric_key,
                                            std::span<const unsigned char> iv,
                                            cipher_engine engine = cipher_engine::best);
void encrypt_content(content_encryption& cipher, std::span<unsigned char> data);

// Content decryption. CFB decryption needs only the forward cipher, and each
// block's keystream is AES(previous ciphertext block), known up front; so a
// piece decrypts as one ECB pass over the ciphertext shifted by a block,
// which the AES instructions pipeline, and an XOR.
struct content_decryption {
    cipher_ctx_ptr ecb;
    unsigned char previous[aes_block_size];  // the IV, then the last ciphertext block
    bool ended = false;                      // a partial block was seen: nothing may follow
    secure_bytes keystream;                  // at most one cache-sized slice of it
};

// The key length chooses AES-128, -192 or -256; the IV must be 16 bytes.
// `encrypted_file` names the file in failures.
content_decryption begin_content_decryption(std::span<const unsigned char> symmetric_key,
                                            std::span<const unsigned char> iv, const std::string& encrypted_file);

// Decrypts `in` into `out` (same size): in place when they are the same
// span; spans that overlap otherwise are refused. Every piece but the last
// must be a whole number of blocks.
void decrypt_content(content_decryption& state, std::span<const unsigned char> in, std::span<unsigned char> out);

}  // namespace filecrypt
