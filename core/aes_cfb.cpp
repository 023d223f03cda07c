/*
 * Encrypts data in place with AES-256 in CFB mode, using the processor's AES instructions on
 * x86-64. The constructor expands the key into round keys and takes the IV as the first feedback
 * block. Each encrypt() call then uses up keystream left from the call before, runs whole blocks,
 * and starts a new block for the tail, so a stream may be cut into pieces of any length. Calls
 * must follow the order of the stream, since feedback_ and used_ carry over. On other processors
 * the class is a stub whose constructor reports a broken invariant.
 */
#include "aes_cfb.hpp"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Allows AES instructions in the marked functions alone, so the rest of the file still runs on a
// processor without them.
#define FILECRYPT_AESNI __attribute__((target("aes,sse2")))
#endif

#include "support.hpp"

namespace filecrypt {

#if defined(__x86_64__)

namespace {

// The AES-256 key expansion of FIPS 197, two round keys per step, with
// AESKEYGENASSIST doing SubWord, RotWord and the round constant.
FILECRYPT_AESNI inline __m128i spread(__m128i key) {
    // Three shifted XORs leave each word XORed with all words before it: (a, b, c, d) becomes (a,
    // a^b, a^b^c, a^b^c^d).
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, _mm_slli_si128(key, 4));
}

template <int round_constant>
FILECRYPT_AESNI inline void expand_pair(__m128i& even, __m128i& odd) {
    even = _mm_xor_si128(spread(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, round_constant), 0xff));
    // Uses the even key just updated. 0xaa picks the word that is substituted but not rotated, and
    // free of the round constant; 0xff above picks the rotated one.
    odd = _mm_xor_si128(spread(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

FILECRYPT_AESNI void expand_key(const unsigned char* key, unsigned char (*out)[16]) {
    __m128i k[15];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    __m128i even = k[0], odd = k[1];
    expand_pair<0x01>(even, odd), k[2] = even, k[3] = odd;
    expand_pair<0x02>(even, odd), k[4] = even, k[5] = odd;
    expand_pair<0x04>(even, odd), k[6] = even, k[7] = odd;
    expand_pair<0x08>(even, odd), k[8] = even, k[9] = odd;
    expand_pair<0x10>(even, odd), k[10] = even, k[11] = odd;
    expand_pair<0x20>(even, odd), k[12] = even, k[13] = odd;
    // Fifteen round keys are needed, so the seventh step makes only the even half.
    even = _mm_xor_si128(spread(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, 0x40), 0xff));
    k[14] = even;
    for (int i = 0; i < 15; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out[i]), k[i]);
    OPENSSL_cleanse(k, sizeof k);
    even = odd = _mm_setzero_si128();
}

// Whole blocks. The chain carries c ^ k0 (ciphertext with the first round
// key already applied), so each block costs 13 AESENC and one AESENCLAST on
// the chain: AESENCLAST(x, k14 ^ p ^ k0) = AES(c_prev) ^ p ^ k0 = c ^ k0.
FILECRYPT_AESNI void encrypt_blocks(const unsigned char (*rk)[16], unsigned char* feedback, unsigned char* data,
                                    std::size_t blocks) {
    const auto key = [rk](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(rk[i])); };
    const __m128i k0 = key(0), k1 = key(1), k2 = key(2), k3 = key(3), k4 = key(4), k5 = key(5), k6 = key(6),
                  k7 = key(7), k8 = key(8), k9 = key(9), k10 = key(10), k11 = key(11), k12 = key(12), k13 = key(13);
    const __m128i last = _mm_xor_si128(key(14), k0);
    __m128i chain = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(feedback)), k0);
    for (std::size_t i = 0; i < blocks; ++i) {
        auto* block = reinterpret_cast<__m128i*>(data + 16 * i);
        const __m128i final_key = _mm_xor_si128(last, _mm_loadu_si128(block));
        __m128i x = _mm_aesenc_si128(chain, k1);
        x = _mm_aesenc_si128(x, k2);
        x = _mm_aesenc_si128(x, k3);
        x = _mm_aesenc_si128(x, k4);
        x = _mm_aesenc_si128(x, k5);
        x = _mm_aesenc_si128(x, k6);
        x = _mm_aesenc_si128(x, k7);
        x = _mm_aesenc_si128(x, k8);
        x = _mm_aesenc_si128(x, k9);
        x = _mm_aesenc_si128(x, k10);
        x = _mm_aesenc_si128(x, k11);
        x = _mm_aesenc_si128(x, k12);
        x = _mm_aesenc_si128(x, k13);
        chain = _mm_aesenclast_si128(x, final_key);
        _mm_storeu_si128(block, _mm_xor_si128(chain, k0));
    }
    // Stored without k0, as plain ciphertext: the next call and keystream_block() both apply k0
    // themselves.
    _mm_store_si128(reinterpret_cast<__m128i*>(feedback), _mm_xor_si128(chain, k0));
}

// One block of keystream, AES(feedback), for a piece that ends inside it.
FILECRYPT_AESNI void keystream_block(const unsigned char (*rk)[16], unsigned char* feedback) {
    __m128i x = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(feedback)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(rk[0])));
    for (int i = 1; i < 14; ++i) x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(rk[i])));
    x = _mm_aesenclast_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(rk[14])));
    _mm_store_si128(reinterpret_cast<__m128i*>(feedback), x);
}

}  // namespace

bool aes_cfb_hardware_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") != 0;
    }();
    return available;
}

aes256_cfb128_encryption::aes256_cfb128_encryption(std::span<const unsigned char, 32> key,
                                                   std::span<const unsigned char, 16> iv) {
    // Must come before expand_key(), whose instructions would fault on a processor without them.
    check_invariant(aes_cfb_hardware_available(), "AES-CFB with AES instructions on a processor without them");
    expand_key(key.data(), round_keys_);
    std::memcpy(feedback_, iv.data(), sizeof feedback_);
}

// While used_ is not 0, feedback_ holds ciphertext before that index and unused keystream from it
// on. When used_ wraps to 0, the block is all ciphertext, ready to be the next input.
std::span<unsigned char> aes256_cfb128_encryption::finish_block(std::span<unsigned char> data) {
    while (used_ != 0 && !data.empty()) {
        feedback_[used_] ^= data.front();
        data.front() = feedback_[used_];
        data = data.subspan(1);
        used_ = (used_ + 1) % 16;
    }
    return data;
}

void aes256_cfb128_encryption::begin_block(std::span<unsigned char> data) {
    // Without this return, an empty tail would turn feedback_ into keystream with used_ still 0,
    // and the next call would take it for ciphertext.
    if (data.empty()) return;
    keystream_block(round_keys_, feedback_);
    for (unsigned char& byte : data) {
        // Needs used_ at 0 on entry and fewer than 16 bytes, so the index never has to wrap.
        feedback_[used_] ^= byte;
        byte = feedback_[used_++];
    }
}

// With used_ at 10, 40 bytes split into 6 to finish the block, two whole blocks, and 2 that leave
// used_ at 2.
void aes256_cfb128_encryption::encrypt(std::span<unsigned char> data) {
    data = finish_block(data);
    const std::size_t blocks = data.size() / 16;
    if (blocks > 0) encrypt_blocks(round_keys_, feedback_, data.data(), blocks);
    begin_block(data.subspan(blocks * 16));
}

#else

bool aes_cfb_hardware_available() { return false; }

aes256_cfb128_encryption::aes256_cfb128_encryption(std::span<const unsigned char, 32>,
                                                   std::span<const unsigned char, 16>) {
    invariant_broken("AES-CFB with AES instructions on a processor without them");
}

void aes256_cfb128_encryption::encrypt(std::span<unsigned char>) {}

std::span<unsigned char> aes256_cfb128_encryption::finish_block(std::span<unsigned char> data) { return data; }

void aes256_cfb128_encryption::begin_block(std::span<unsigned char>) {}

#endif

aes256_cfb128_encryption::~aes256_cfb128_encryption() {
    OPENSSL_cleanse(round_keys_, sizeof round_keys_);
    // After a piece that ended inside a block, this still holds unused keystream.
    OPENSSL_cleanse(feedback_, sizeof feedback_);
}

}  // namespace filecrypt
