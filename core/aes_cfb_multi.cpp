#include "aes_cfb_multi.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define FILECRYPT_AESNI __attribute__((target("aes,sse2")))
#endif

#include "support.hpp"

namespace filecrypt {

namespace {

// What the interleaved loop needs of one stream.
struct lane {
    const unsigned char (*round_keys)[16];
    unsigned char* feedback;
    unsigned char* data;
    std::size_t blocks;  // whole blocks left
};

#if defined(__x86_64__)

// `blocks` whole blocks of each of `count` lanes, their chains interleaved
// round by round. Each chain is the single-stream loop's: it carries c ^ k0,
// so a block costs 13 AESENC and one AESENCLAST on it, the plaintext and
// the next block's first round key folded into the last round key. The
// rounds are unrolled so that every chain stays in a register.
template <std::size_t count>
FILECRYPT_AESNI void encrypt_interleaved(lane* lanes, std::size_t blocks) {
    __m128i first[count], last[count], chain[count];
    // One stream's schedule fits the registers: the compiler keeps it there.
    // More are read from memory as they are used.
    __m128i one_schedule[count == 1 ? 15 : 1];
    const __m128i* held[count];
    for (std::size_t s = 0; s < count; ++s) {
        const auto* keys = reinterpret_cast<const __m128i*>(lanes[s].round_keys);
        held[s] = keys;
        if constexpr (count == 1) {
            for (int round = 0; round < 15; ++round) one_schedule[round] = _mm_load_si128(keys + round);
            held[s] = one_schedule;
        }
        first[s] = _mm_load_si128(keys);
        last[s] = _mm_xor_si128(_mm_load_si128(keys + 14), first[s]);
        chain[s] = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[s].feedback)), first[s]);
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        __m128i final_key[count];
        for (std::size_t s = 0; s < count; ++s) {
            final_key[s] = _mm_xor_si128(last[s], _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[s].data) + i));
        }
#pragma GCC unroll 13
        for (int round = 1; round < 14; ++round) {
            for (std::size_t s = 0; s < count; ++s) {
                chain[s] = _mm_aesenc_si128(chain[s], held[s][round]);
            }
        }
        for (std::size_t s = 0; s < count; ++s) {
            chain[s] = _mm_aesenclast_si128(chain[s], final_key[s]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[s].data) + i, _mm_xor_si128(chain[s], first[s]));
        }
    }
    for (std::size_t s = 0; s < count; ++s) {
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[s].feedback), _mm_xor_si128(chain[s], first[s]));
        lanes[s].data += 16 * blocks;
        lanes[s].blocks -= blocks;
    }
    // The chains and the round keys held in registers were key material.
    OPENSSL_cleanse(first, sizeof first);
    OPENSSL_cleanse(last, sizeof last);
    OPENSSL_cleanse(chain, sizeof chain);
    OPENSSL_cleanse(one_schedule, sizeof one_schedule);
}

#define FILECRYPT_VAES512 __attribute__((target("aes,vaes,avx512f")))

// parts[s], one stream's block, into the 128-bit lane s % 4 of register s / 4.
template <std::size_t... s>
FILECRYPT_VAES512 inline void gather(__m512i* registers, const __m128i* parts, std::index_sequence<s...>) {
    ((registers[s / 4] =
          s % 4 == 0 ? _mm512_zextsi128_si512(parts[s]) : _mm512_inserti32x4(registers[s / 4], parts[s], s % 4)),
     ...);
}

// The other way.
template <std::size_t... s>
FILECRYPT_VAES512 inline void scatter(__m128i* parts, const __m512i* registers, std::index_sequence<s...>) {
    ((parts[s] = _mm512_maskz_extracti32x4_epi32(0xf, registers[s / 4], s % 4)), ...);
}

// The chains of the loop above, four to a 512-bit register: one VAESENC
// takes a round of four streams' blocks where AESENC takes a round of one,
// so the same chains need a quarter of the instructions and go as fast as
// the rounds' latency allows. Each stream's round keys sit in its lane of
// fifteen keys side by side; a lane past `count` in the last register has
// zero keys and zero blocks, and is neither loaded nor stored.
template <std::size_t count>
FILECRYPT_VAES512 void encrypt_interleaved_wide(lane* lanes, std::size_t blocks) {
    constexpr std::size_t registers = (count + 3) / 4;
    constexpr auto each = std::make_index_sequence<count>{};
    alignas(64) unsigned char keys[registers][15][64] = {};
    for (std::size_t s = 0; s < count; ++s) {
        for (int round = 0; round < 15; ++round) {
            std::memcpy(&keys[s / 4][round][16 * (s % 4)], lanes[s].round_keys[round], 16);
        }
    }
    __m512i first[registers], last[registers], chain[registers];
    __m128i parts[count];
    for (std::size_t s = 0; s < count; ++s) {
        parts[s] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[s].feedback));
    }
    gather(chain, parts, each);
    for (std::size_t g = 0; g < registers; ++g) {
        first[g] = _mm512_load_si512(keys[g][0]);
        last[g] = _mm512_xor_si512(_mm512_load_si512(keys[g][14]), first[g]);
        chain[g] = _mm512_xor_si512(chain[g], first[g]);
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        __m512i final_key[registers];
        for (std::size_t s = 0; s < count; ++s) {
            parts[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[s].data) + i);
        }
        gather(final_key, parts, each);
        for (std::size_t g = 0; g < registers; ++g) final_key[g] = _mm512_xor_si512(final_key[g], last[g]);
#pragma GCC unroll 13
        for (int round = 1; round < 14; ++round) {
            for (std::size_t g = 0; g < registers; ++g) {
                chain[g] = _mm512_aesenc_epi128(chain[g], _mm512_load_si512(keys[g][round]));
            }
        }
        __m512i ciphertext[registers];
        for (std::size_t g = 0; g < registers; ++g) {
            chain[g] = _mm512_aesenclast_epi128(chain[g], final_key[g]);
            ciphertext[g] = _mm512_xor_si512(chain[g], first[g]);
        }
        scatter(parts, ciphertext, each);
        for (std::size_t s = 0; s < count; ++s) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[s].data) + i, parts[s]);
        }
    }
    for (std::size_t g = 0; g < registers; ++g) chain[g] = _mm512_xor_si512(chain[g], first[g]);
    scatter(parts, chain, each);
    for (std::size_t s = 0; s < count; ++s) {
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[s].feedback), parts[s]);
        lanes[s].data += 16 * blocks;
        lanes[s].blocks -= blocks;
    }
    // The round keys, the chains and the last blocks were key material.
    OPENSSL_cleanse(keys, sizeof keys);
    OPENSSL_cleanse(first, sizeof first);
    OPENSSL_cleanse(last, sizeof last);
    OPENSSL_cleanse(chain, sizeof chain);
    OPENSSL_cleanse(parts, sizeof parts);
}

using interleaved_loop = void (*)(lane*, std::size_t);

template <std::size_t... counts>
constexpr auto make_loops(std::index_sequence<counts...>) {
    return std::array<interleaved_loop, sizeof...(counts)>{&encrypt_interleaved<counts + 1>...};
}

// One chain alone keeps the 128-bit loop, its schedule in registers.
template <std::size_t... counts>
constexpr auto make_wide_loops(std::index_sequence<counts...>) {
    return std::array<interleaved_loop, sizeof...(counts) + 1>{&encrypt_interleaved<1>,
                                                               &encrypt_interleaved_wide<counts + 2>...};
}

// The loop for each number of lanes, 1 to max_interleaved_chains.
constexpr auto narrow_loops = make_loops(std::make_index_sequence<max_interleaved_chains>{});
constexpr auto wide_loops = make_wide_loops(std::make_index_sequence<max_interleaved_chains - 1>{});

// Whole blocks of every lane: all lanes together for as many blocks as the
// shortest has, then the others together, until none has any.
void encrypt_lanes(std::span<lane> lanes, interleaving loop) {
    const auto& loops = loop == interleaving::widest && wide_aes_available() ? wide_loops : narrow_loops;
    auto end = std::remove_if(lanes.begin(), lanes.end(), [](const lane& l) { return l.blocks == 0; });
    while (end != lanes.begin()) {
        const std::size_t count = static_cast<std::size_t>(end - lanes.begin());
        const std::size_t blocks = std::min_element(lanes.begin(), end, [](const lane& a, const lane& b) {
                                       return a.blocks < b.blocks;
                                   })->blocks;
        loops[count - 1](lanes.data(), blocks);
        end = std::remove_if(lanes.begin(), end, [](const lane& l) { return l.blocks == 0; });
    }
}

#else

void encrypt_lanes(std::span<lane>, interleaving) {}

#endif

}  // namespace

bool wide_aes_available() {
#if defined(__x86_64__)
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
        // The system must keep the 512-bit registers and the mask registers
        // across switches (XCR0's SSE, AVX, opmask and both ZMM bits).
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        if ((low & 0xe6U) != 0xe6U) return false;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & bit_AVX512F) != 0 && (c & bit_VAES) != 0;
    }();
    return available;
#else
    return false;
#endif
}

void encrypt_together(std::span<const cfb_piece> pieces, interleaving loop) {
    check_invariant(aes_cfb_hardware_available(), "AES-CFB with AES instructions on a processor without them");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (std::size_t j = i + 1; j < pieces.size(); ++j) {
            check_invariant(pieces[i].stream != pieces[j].stream, "one CFB stream given twice to encrypt together");
        }
    }
    while (!pieces.empty()) {
        const std::span<const cfb_piece> group = pieces.first(std::min(pieces.size(), max_interleaved_chains));
        pieces = pieces.subspan(group.size());
        std::array<lane, max_interleaved_chains> lanes{};
        std::array<std::span<unsigned char>, max_interleaved_chains> tails{};
        for (std::size_t s = 0; s < group.size(); ++s) {
            aes256_cfb128_encryption& stream = *group[s].stream;
            const std::span<unsigned char> rest = stream.finish_block(group[s].data);
            const std::size_t blocks = rest.size() / 16;
            lanes[s] = {stream.round_keys_, stream.feedback_, rest.data(), blocks};
            tails[s] = rest.subspan(blocks * 16);
        }
        encrypt_lanes(std::span(lanes).first(group.size()), loop);
        for (std::size_t s = 0; s < group.size(); ++s) group[s].stream->begin_block(tails[s]);
    }
}

}  // namespace filecrypt
