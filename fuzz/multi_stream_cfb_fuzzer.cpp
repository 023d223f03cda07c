// Several CFB streams encrypted together, differentially, on the loop the
// input chooses (the widest the processor has, or the 128-bit one): up to a
// dozen streams, each with its own random key, IV, content and way of being cut
// into pieces, fed by calls that each take the next piece of some of them
// (or give it to the single-stream loop instead), each stream held against
// OpenSSL's own CFB128 at the end. Any difference is a crash.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "aes_cfb_multi.hpp"

namespace {

using bytes = std::vector<unsigned char>;

bytes evp_cfb_encrypt(const bytes& key, const bytes& iv, const bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size());
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(n) != in.size()) {
        __builtin_trap();
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

struct stream {
    bytes key, iv, plaintext, ciphertext;
    std::unique_ptr<filecrypt::aes256_cfb128_encryption> cipher;
    std::size_t done = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!filecrypt::aes_cfb_hardware_available()) return 0;
    FuzzedDataProvider input(data, size);
    const auto loop = input.ConsumeBool() ? filecrypt::interleaving::narrow : filecrypt::interleaving::widest;
    std::vector<stream> streams(input.ConsumeIntegralInRange<std::size_t>(1, 12));
    for (stream& s : streams) {
        s.key = input.ConsumeBytes<unsigned char>(32);
        s.iv = input.ConsumeBytes<unsigned char>(16);
        s.key.resize(32);
        s.iv.resize(16);
        s.plaintext.resize(input.ConsumeIntegralInRange<std::size_t>(0, 3000));
        // The content itself matters little to the chains; its length and
        // cuts are what the input chooses.
        for (std::size_t i = 0; i < s.plaintext.size(); ++i) s.plaintext[i] = static_cast<unsigned char>(i * 131 + 7);
        s.ciphertext = s.plaintext;
        s.cipher = std::make_unique<filecrypt::aes256_cfb128_encryption>(
            std::span<const unsigned char, 32>(s.key.data(), 32), std::span<const unsigned char, 16>(s.iv.data(), 16));
    }
    for (bool left = true; left;) {
        left = false;
        std::vector<filecrypt::cfb_piece> pieces;
        for (stream& s : streams) {
            const std::size_t rest = s.plaintext.size() - s.done;
            if (rest == 0) continue;
            left = true;
            const int way = input.ConsumeIntegralInRange<int>(0, 3);  // 0: not this call, 1: alone, else together
            if (way == 0 && input.remaining_bytes() > 0) continue;
            std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(0, 700);
            if (piece == 0 || input.remaining_bytes() == 0) piece = rest;
            piece = std::min(piece, rest);
            const std::span<unsigned char> next = std::span(s.ciphertext).subspan(s.done, piece);
            s.done += piece;
            if (way == 1) {
                s.cipher->encrypt(next);
            } else {
                pieces.push_back({s.cipher.get(), next});
            }
        }
        filecrypt::encrypt_together(pieces, loop);
    }
    for (const stream& s : streams) {
        if (s.ciphertext != evp_cfb_encrypt(s.key, s.iv, s.plaintext)) __builtin_trap();
    }
    return 0;
}
