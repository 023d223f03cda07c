// What the encrypted format does not protect, as docs/security.md tells
// users: a changed bit of the content decrypts without complaint to the same
// bit changed and the following 16-byte block garbled, and a file cut short
// or grown decrypts to a plaintext cut short or grown. Should either stop
// holding (an integrity tag, another cipher mode), the document says the
// wrong thing and these tests fail.
#include "cli_util.hpp"

namespace {

using namespace cli_test;

constexpr std::size_t header_size = 528;  // wrapped key and IV
constexpr std::size_t block = 16;

class FormatLimits : public scratch {
  protected:
    // `plain` encrypted by the program for reference key a, into "sealed.enc".
    bytes sealed(const bytes& plain) {
        write_file("plain.bin", plain);
        const result r = run_cli(dir, {"encrypt", "-f", "-k", key("a_public.pem"), "-o", "sealed.enc", "plain.bin"});
        EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
        return read_file("sealed.enc");
    }

    // What the program decrypts `encrypted` to; its exit status must be 0.
    bytes opened(const bytes& encrypted) {
        write_file("changed.enc", encrypted);
        const result r =
            run_cli(dir, {"decrypt", "-f", "-k", key("a_private.pem"), "-o", "changed.dec", "changed.enc"});
        EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(r.err, "");
        return fs::exists("changed.dec") ? read_file("changed.dec") : bytes{};
    }
};

// Bit `bit` of content byte `at` flipped: that bit changes, the whole next
// block (as much of it as the file has) changes beyond recognition, and
// every other byte is the plaintext's.
TEST_F(FormatLimits, AFlippedBitChangesThatBitAndGarblesTheNextBlockUnnoticed) {
    struct flip {
        std::size_t size, at;
        int bit;
    };
    for (const flip f : {flip{100, 0, 0},     // the first block; the second is garbled
                         flip{100, 37, 5},    // inside the third block
                         flip{100, 95, 7},    // the last full block; the next has only 4 bytes
                         flip{100, 99, 3},    // the last, partial block: nothing follows to garble
                         flip{96, 90, 1}}) {  // the last block, a full one
        SCOPED_TRACE("a " + std::to_string(f.size) + "-byte plaintext, bit " + std::to_string(f.bit) + " of byte " +
                     std::to_string(f.at));
        const bytes plain = pattern_bytes(f.size, static_cast<unsigned>(f.at) + 1);
        bytes encrypted = sealed(plain);
        ASSERT_EQ(encrypted.size(), header_size + f.size);
        encrypted[header_size + f.at] ^= static_cast<unsigned char>(1u << f.bit);

        const bytes out = opened(encrypted);
        ASSERT_EQ(out.size(), plain.size());
        // An independent decryption of the changed file predicts every byte.
        EXPECT_EQ(out, openssl_decrypted("changed.enc"));

        const std::size_t next = (f.at / block + 1) * block, next_end = std::min(next + block, f.size);
        for (std::size_t i = 0; i < f.size; ++i) {
            if (i == f.at) {
                EXPECT_EQ(out[i] ^ plain[i], 1 << f.bit) << "byte " << i;
            } else if (i < next || i >= next_end) {
                EXPECT_EQ(out[i], plain[i]) << "byte " << i;
            }
        }
        if (next < next_end) {
            // Garbled: unrelated to the plaintext, so a byte stays alike only
            // by chance, 1 in 256; 4 of 16 alike happens about once in two
            // million runs.
            std::size_t alike = 0;
            for (std::size_t i = next; i < next_end; ++i) alike += out[i] == plain[i] ? 1 : 0;
            EXPECT_LT(alike, 4u) << "of the " << next_end - next << " bytes after the changed block";
        }
    }
}

// A file cut after its first 528 bytes decrypts, without complaint, to the
// plaintext's first bytes; bytes added at the end decrypt to bytes added.
TEST_F(FormatLimits, ACutFileDecryptsToACutPlaintextAndAGrownOneToAGrownOne) {
    const bytes plain = pattern_bytes(100, 7);
    const bytes encrypted = sealed(plain);
    for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                   std::size_t{64}, std::size_t{99}}) {
        SCOPED_TRACE(std::to_string(kept) + " bytes of content kept");
        const bytes out = opened(bytes(encrypted.begin(), encrypted.begin() + static_cast<long>(header_size + kept)));
        EXPECT_EQ(out, bytes(plain.begin(), plain.begin() + static_cast<long>(kept)));
    }

    bytes grown = encrypted;
    grown.insert(grown.end(), {'m', 'o', 'r', 'e'});
    const bytes out = opened(grown);
    ASSERT_EQ(out.size(), plain.size() + 4);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(plain.size())), plain);
}

}  // namespace
