// AES-256 CFB128 encryption with the processor's AES instructions.
//
// CFB encryption is serial: each block's keystream is AES of the ciphertext
// block before it, so the speed limit is the latency of one AES-256, 14
// dependent rounds. This loop spends exactly those 14 instructions per block
// and nothing else on that chain: the plaintext XOR and the next block's
// first round key are folded into the last round key, off the chain.
// OpenSSL's generic CFB code adds its own bookkeeping to every block.
#pragma once

#include <cstddef>
#include <span>

namespace filecrypt {

// True on an x86-64 processor with the AES instructions; elsewhere the
// content cipher uses OpenSSL's EVP interface.
bool aes_cfb_hardware_available();

struct cfb_piece;
enum class interleaving : unsigned char;
void encrypt_together(std::span<const cfb_piece> pieces, interleaving loop);

// A CFB128 stream under one key and IV, fed in pieces of any size. Only to
// be made where aes_cfb_hardware_available().
class aes256_cfb128_encryption {
  public:
    aes256_cfb128_encryption(std::span<const unsigned char, 32> key, std::span<const unsigned char, 16> iv);
    ~aes256_cfb128_encryption();  // wipes the key schedule and the feedback
    aes256_cfb128_encryption(const aes256_cfb128_encryption&) = delete;
    aes256_cfb128_encryption& operator=(const aes256_cfb128_encryption&) = delete;

    // Encrypts in place.
    void encrypt(std::span<unsigned char> data);

  private:
    friend void encrypt_together(std::span<const cfb_piece> pieces, interleaving loop);

    // Encrypts the start of `data` that ends a block an earlier piece
    // began; returns the rest, which starts on a block.
    std::span<unsigned char> finish_block(std::span<unsigned char> data);
    // Encrypts `data`, shorter than a block, as the start of the next one.
    void begin_block(std::span<unsigned char> data);

    alignas(16) unsigned char round_keys_[15][16];
    // With used_ == 0: the last ciphertext block (at first the IV), whose AES
    // is the next keystream. Otherwise the first used_ bytes are ciphertext of
    // a block begun in an earlier piece, and the rest its unused keystream.
    alignas(16) unsigned char feedback_[16];
    std::size_t used_ = 0;
};

}  // namespace filecrypt
