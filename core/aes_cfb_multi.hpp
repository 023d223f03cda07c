// Several AES-256 CFB128 encryptions advanced together on one core.
//
// One stream's chain waits for each AES to finish before the next can
// start, so a core running one chain is mostly idle: its AES unit takes a
// new round every cycle or two, but each round's result arrives several
// cycles later. Independent streams (each file has its own key and IV)
// fill those gaps: up to eight chains run interleaved in one loop, one
// round of each in turn, for several times one chain's throughput; with
// VAES, four chains share each 512-bit register.
#pragma once

#include <cstddef>
#include <span>

#include "aes_cfb.hpp"

namespace filecrypt {

// The most chains one loop interleaves; more pieces are taken in groups.
inline constexpr std::size_t max_interleaved_chains = 8;

// The next piece of one stream.
struct cfb_piece {
    aes256_cfb128_encryption* stream;
    std::span<unsigned char> data;
};

// The loop that interleaves two chains or more.
enum class interleaving : unsigned char {
    // Four chains to a 512-bit register where wide_aes_available(), else narrow.
    widest,
    // One chain to a 128-bit register: any processor with the AES instructions.
    narrow,
};

// True where the processor has VAES on 512-bit registers (AVX-512).
bool wide_aes_available();

// Encrypts each piece in place as its stream's encrypt() would, with the
// whole blocks of different streams interleaved. Pieces may differ in
// length (any length, 0 included) and each stream's position within its
// block; no stream may appear twice. Only where
// aes_cfb_hardware_available().
void encrypt_together(std::span<const cfb_piece> pieces, interleaving loop = interleaving::widest);

}  // namespace filecrypt
