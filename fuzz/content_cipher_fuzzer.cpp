// The content cipher alone, differentially: random key, IV, data and piece
// boundaries through our encryption (the AES-instruction loop where the
// processor has it) and our ECB-route decryption, each held against
// OpenSSL's own CFB128. Any difference is a crash.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "encrypted_format.hpp"

namespace {

using bytes = std::vector<unsigned char>;

// The reference result, made in one update over the whole input. CFB128 works as a stream, so the
// output is exactly as long as the input and no final call is needed; a failed call or another
// length traps.
bytes evp_cfb(const bytes& key, const bytes& iv, const bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size());
    int n = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(n) != in.size()) {
        __builtin_trap();
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Piece lengths chosen by the input; `blocks`: every piece but the last a
// whole number of blocks, as decryption takes them.
std::vector<std::size_t> pieces(FuzzedDataProvider& input, std::size_t total, bool blocks) {
    std::vector<std::size_t> result;
    for (std::size_t done = 0; done < total;) {
        std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(0, 300);
        // Rounds down to whole blocks: 47 becomes 32, and anything below 16 becomes 0, which the
        // next line turns into the whole remainder.
        if (blocks) piece = piece / 16 * 16;
        // A zero piece would never advance the loop, and an exhausted input would only repeat one
        // value, so both take all that is left.
        if (piece == 0 || input.remaining_bytes() == 0) piece = total - done;
        // Only the last piece can be cut here, so with blocks set it alone may have a partial
        // block: 40 bytes may split into 32 and 8.
        piece = std::min(piece, total - done);
        result.push_back(piece);
        done += piece;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bytes key = input.ConsumeBytes<unsigned char>(32);
    const bytes iv = input.ConsumeBytes<unsigned char>(16);
    // ConsumeBytes returns fewer bytes when the input runs short.
    if (key.size() != 32 || iv.size() != 16) return 0;
    const bytes plaintext = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
    const std::vector<std::size_t> encrypt_pieces = pieces(input, plaintext.size(), false);
    const std::vector<std::size_t> decrypt_pieces = pieces(input, plaintext.size(), true);
    const bool in_place = input.ConsumeBool();

    const bytes expected = evp_cfb(key, iv, plaintext, true);
    bytes ciphertext = plaintext;
    filecrypt::content_encryption cipher = filecrypt::begin_content_encryption(key, iv);
    std::size_t at = 0;
    // The cipher state carries over from piece to piece, so any split must give the same bytes as
    // the single reference call. Empty data has no pieces and makes no call.
    for (std::size_t piece : encrypt_pieces) {
        filecrypt::encrypt_content(cipher, std::span(ciphertext).subspan(at, piece));
        at += piece;
    }
    if (ciphertext != expected) __builtin_trap();

    if (evp_cfb(key, iv, ciphertext, false) != plaintext) __builtin_trap();
    filecrypt::content_decryption decryption = filecrypt::begin_content_decryption(key, iv, "fuzz.enc");
    bytes decrypted(ciphertext.size());
    // In-place decryption overwrites its source, so it gets a copy.
    bytes work = ciphertext;
    at = 0;
    for (std::size_t piece : decrypt_pieces) {
        if (in_place) {
            filecrypt::decrypt_content(decryption, std::span(work).subspan(at, piece),
                                       std::span(work).subspan(at, piece));
        } else {
            filecrypt::decrypt_content(decryption, std::span(ciphertext).subspan(at, piece),
                                       std::span(decrypted).subspan(at, piece));
        }
        at += piece;
    }
    // Only the buffer of the chosen route holds the result.
    if ((in_place ? work : decrypted) != plaintext) __builtin_trap();
    return 0;
}
