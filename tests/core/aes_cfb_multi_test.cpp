// Several CFB streams encrypted together, each held byte for byte against
// OpenSSL's own AES-256-CFB128 of the same key, IV and content.
#include "aes_cfb_multi.hpp"

#include <sys/resource.h>

#include <memory>
#include <random>

#include "openssl_cfb.hpp"

namespace {

using namespace test;
using filecrypt::aes256_cfb128_encryption;
using filecrypt::cfb_piece;
using filecrypt::encrypt_together;

// One stream of a test: its key, IV, plaintext and the cipher state.
struct stream {
    bytes key, iv, plaintext, ciphertext;
    std::unique_ptr<aes256_cfb128_encryption> cipher;
    stream(std::size_t length, unsigned seed)
        : key(pattern_bytes(32, seed)),
          iv(pattern_bytes(16, seed + 1000)),
          plaintext(pattern_bytes(length, seed + 2000)),
          ciphertext(plaintext),
          cipher(std::make_unique<aes256_cfb128_encryption>(std::span<const unsigned char, 32>(key.data(), 32),
                                                            std::span<const unsigned char, 16>(iv.data(), 16))) {}
};

std::vector<stream> streams_of(const std::vector<std::size_t>& lengths, unsigned seed) {
    std::vector<stream> streams;
    for (std::size_t i = 0; i < lengths.size(); ++i) streams.emplace_back(lengths[i], seed + 7 * unsigned(i));
    return streams;
}

void expect_openssl_ciphertexts(const std::vector<stream>& streams, const std::string& what) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const stream& s = streams[i];
        EXPECT_EQ(s.ciphertext, openssl_cfb(cfb_way::encrypt, s.key, s.iv, s.plaintext))
            << what << ": stream " << i << " of " << streams.size() << ", " << s.plaintext.size() << " bytes";
    }
}

using filecrypt::interleaving;

// Each case on each loop: the 512-bit one where the processor has it
// (else both runs take the 128-bit one), and the 128-bit one.
class MultiStreamCfb : public ::testing::TestWithParam<interleaving> {
  protected:
    void SetUp() override {
        if (!filecrypt::aes_cfb_hardware_available()) GTEST_SKIP() << "this processor has no AES instructions";
        if (GetParam() == interleaving::widest && !filecrypt::wide_aes_available()) {
            GTEST_SKIP() << "this processor has no VAES on 512-bit registers";
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Loops, MultiStreamCfb, ::testing::Values(interleaving::widest, interleaving::narrow),
                         [](const ::testing::TestParamInfo<interleaving>& param) {
                             return param.param == interleaving::widest ? "Widest" : "Narrow";
                         });

// Whole contents in one call: lengths of 0, 1, 15, 16, 17 and others,
// equal and uneven across the streams (a stream that runs out leaves the
// others interleaved in fewer chains), one stream alone, exactly the most
// chains one loop takes, and more, which go in groups.
TEST_P(MultiStreamCfb, OneCallEqualsOpensslForEveryMixOfLengths) {
    const std::vector<std::vector<std::size_t>> cases = {
        {0},
        {1},
        {17},
        {0, 0, 0},
        {15, 16, 17},
        {0, 1, 15, 16, 17, 31, 32, 33},
        {4096, 4096, 4096, 4096},
        {1, 4096, 17, 100000, 0, 33, 4095, 64},
        {5000, 3, 16 * 300 + 5, 1, 2048, 777, 16, 65536, 9, 12345, 0, 31},
        {100000, 100001, 99999, 100016, 99984, 100015, 100017, 16, 100000},
    };
    unsigned seed = 1;
    for (const auto& lengths : cases) {
        std::vector<stream> streams = streams_of(lengths, seed += 100);
        std::vector<cfb_piece> pieces;
        for (stream& s : streams) pieces.push_back({s.cipher.get(), s.ciphertext});
        encrypt_together(pieces, GetParam());
        expect_openssl_ciphertexts(streams, ::testing::PrintToString(lengths));
    }
}

// Streams fed in pieces over many calls, each stream cut its own way (so
// that one starts a call in the middle of a block while another starts on
// one), some calls leaving some streams out, and some pieces given to the
// single-stream encrypt() in between: every stream's place carries over.
TEST_P(MultiStreamCfb, PiecesOverManyCallsKeepEachStreamsPlace) {
    std::mt19937_64 random(20261221);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::size_t> lengths(1 + random() % 11);
        for (auto& length : lengths) length = random() % 6000;
        std::vector<stream> streams = streams_of(lengths, static_cast<unsigned>(random()));
        std::vector<std::size_t> done(streams.size(), 0);
        for (bool left = true; left;) {
            left = false;
            std::vector<cfb_piece> pieces;
            for (std::size_t i = 0; i < streams.size(); ++i) {
                const std::size_t rest = lengths[i] - done[i];
                if (rest == 0) continue;
                left = true;
                const auto way = random() % 5;
                if (way == 0) continue;  // left out of this call
                const std::size_t piece =
                    std::min<std::size_t>(rest, random() % 3 == 0 ? random() % 17 : random() % 900);
                const std::span<unsigned char> data = std::span(streams[i].ciphertext).subspan(done[i], piece);
                done[i] += piece;
                if (way == 1) {
                    streams[i].cipher->encrypt(data);
                } else {
                    pieces.push_back({streams[i].cipher.get(), data});
                }
            }
            encrypt_together(pieces, GetParam());
        }
        expect_openssl_ciphertexts(streams, "round " + std::to_string(round));
    }
}

// A stream given twice in one call would be encrypted in an order of
// the loop's making: the program ends instead.
TEST_P(MultiStreamCfb, OneStreamGivenTwiceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<stream> streams = streams_of({64}, 5);
    bytes other(64);
    const std::vector<cfb_piece> pieces = {{streams[0].cipher.get(), streams[0].ciphertext},
                                           {streams[0].cipher.get(), other}};
    const auto no_core_dump = [] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    };
    EXPECT_DEATH((no_core_dump(), encrypt_together(pieces, GetParam())), "internal error: .*twice");
}

}  // namespace
