/*
 * Checks the content cipher and the RSA wrapping of its key. The content tests begin a state from
 * a key and an IV, feed it data piece by piece and compare the result with published vectors or
 * OpenSSL's CFB, so the state has to carry its place between calls. One test changes which engine
 * `best` stands for, for the whole process, and puts it back. The wrapping tests load key files,
 * wrap a symmetric key and unwrap it with the matching or another private key. Unusable keys and
 * damaged fields must give a runtime_error with its reason, while misuse by calling code must end
 * the process.
 */
#include "encrypted_format.hpp"

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <random>

#include "aes_cfb.hpp"
#include "key_files.hpp"
#include "openssl_cfb.hpp"

namespace {

using namespace test;
using namespace filecrypt;

// Two digits make a byte: "6bc1" gives 0x6b and 0xc1, and an odd last digit is dropped. Writing
// the bound as i + 1 < size() keeps an empty string from wrapping below zero.
bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// NIST SP 800-38A, F.3.17 / F.3.18: CFB128-AES256.
const bytes nist_key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const bytes nist_iv = from_hex("000102030405060708090a0b0c0d0e0f");
// Four blocks of 16 bytes, so that pieces can end inside, on and past a block.
const bytes nist_plaintext = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const bytes nist_ciphertext = from_hex(
    "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471");

// `data` is a copy, encrypted in place and handed back, so the caller's plaintext stays as it was.
// `piece` must not be 0, or the loop would never advance.
bytes encrypt_in_pieces(const bytes& key, const bytes& iv, bytes data, std::size_t piece,
                        cipher_engine engine = cipher_engine::best) {
    auto cipher = begin_content_encryption(key, iv, engine);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        // The last piece is whatever remains: 64 bytes in pieces of 33 go as 33 and 31, and the
        // second starts one byte into the third block.
        encrypt_content(cipher, std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    return data;
}

// Out of place, or in place when `in_place`.
bytes decrypt_in_pieces(const bytes& key, const bytes& iv, const bytes& data, std::size_t piece,
                        bool in_place = false) {
    // Unlike encryption, decryption accepts a piece that ends inside a block only as the last one,
    // so `piece` must be a multiple of 16 unless it covers the whole of `data`.
    auto state = begin_content_decryption(key, iv, "test.enc");
    bytes out(data.size());
    bytes work = data;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        if (in_place) {
            // Input and output are exactly the same span, the one overlap that decryption allows.
            decrypt_content(state, std::span(work).subspan(at, n), std::span(work).subspan(at, n));
        } else {
            decrypt_content(state, std::span(data).subspan(at, n), std::span(out).subspan(at, n));
        }
    }
    return in_place ? work : out;
}

TEST(ContentCipher, NistKnownAnswersInAnyPieces) {
    // Both engines must give the published ciphertext; without `evp` here, a processor with AES
    // instructions would leave OpenSSL's route untested against it.
    for (cipher_engine engine : {cipher_engine::best, cipher_engine::evp}) {
        for (std::size_t piece : {64u, 1u, 15u, 16u, 17u, 33u}) {
            EXPECT_EQ(encrypt_in_pieces(nist_key, nist_iv, nist_plaintext, piece, engine), nist_ciphertext)
                << "piece " << piece << (engine == cipher_engine::evp ? " EVP" : "");
        }
    }
    // Multiples of 16 only, since a further piece may not follow one that ended inside a block.
    // With 48 the calls take 48 and then 16 bytes.
    for (std::size_t piece : {64u, 16u, 32u, 48u}) {
        EXPECT_EQ(decrypt_in_pieces(nist_key, nist_iv, nist_ciphertext, piece), nist_plaintext) << "piece " << piece;
    }
    // A partial last block: the first 40 bytes decrypt to the first 40 of the plaintext.
    const bytes head(nist_ciphertext.begin(), nist_ciphertext.begin() + 40);
    // The calls take 32 and then 8 bytes, so the partial block comes last, where it is allowed.
    EXPECT_EQ(decrypt_in_pieces(nist_key, nist_iv, head, 32),
              bytes(nist_plaintext.begin(), nist_plaintext.begin() + 40));
}

// The AES-instruction loop against OpenSSL's CFB over random keys, IVs,
// lengths and ways of cutting the stream into pieces.
TEST(ContentCipher, AesInstructionsEqualOpensslCfbEncryption) {
    if (!filecrypt::aes_cfb_hardware_available()) GTEST_SKIP() << "this processor has no AES instructions";
    // Makes sure that `best` really is the AES-instruction loop; otherwise the rounds below would
    // compare OpenSSL with itself.
    EXPECT_TRUE(begin_content_encryption(nist_key, nist_iv).uses_aes_instructions());
    // A fixed seed repeats the same rounds on each run, so the round number in a failure is enough
    // to find it again.
    std::mt19937_64 random(20261220);
    for (int round = 0; round < 200; ++round) {
        const bytes key = pattern_bytes(32, static_cast<unsigned>(random()));
        const bytes iv = pattern_bytes(16, static_cast<unsigned>(random()));
        const std::size_t length = random() % 5000;
        const bytes plaintext = pattern_bytes(length, static_cast<unsigned>(random()));
        auto ours = begin_content_encryption(key, iv, cipher_engine::best);
        auto evp = begin_content_encryption(key, iv, cipher_engine::evp);
        bytes a = plaintext, b = plaintext;
        for (std::size_t at = 0; at < length;) {
            // One cut in three is 0 to 16 bytes, to start and stop inside a block often; the
            // others are up to 699, to run through many blocks. An empty piece is possible and
            // must leave the stream's place unchanged.
            const std::size_t piece =
                std::min<std::size_t>(length - at, random() % 3 == 0 ? random() % 17 : random() % 700);
            // Both engines get the same cuts, so a difference comes from the engines and not from
            // the way the stream was divided.
            encrypt_content(ours, std::span(a).subspan(at, piece));
            encrypt_content(evp, std::span(b).subspan(at, piece));
            at += piece;
        }
        ASSERT_EQ(a, b) << "round " << round << ", length " << length;
    }
}

// The AES-instruction loop runs exactly where the processor has the
// instructions (as the kernel reports them), and OpenSSL's code everywhere
// else and wherever a caller asks for it.
TEST(ContentCipher, AesInstructionsAreUsedExactlyWhereTheProcessorHasThem) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    bool has_aes = false;
    for (std::string line; std::getline(cpuinfo, line);) {
        // The added space lets "aes" match as the last flag of the line, and the space before it
        // keeps "vaes" from matching.
        if (line.rfind("flags", 0) == 0) has_aes = (line + " ").find(" aes ") != std::string::npos;
    }
#if !defined(__x86_64__)
    has_aes = false;  // the loop is written for x86-64 alone
#endif
    EXPECT_EQ(filecrypt::aes_cfb_hardware_available(), has_aes);
    EXPECT_EQ(begin_content_encryption(nist_key, nist_iv).uses_aes_instructions(), has_aes);
    EXPECT_FALSE(begin_content_encryption(nist_key, nist_iv, cipher_engine::evp).uses_aes_instructions());
    // This setting outlives the test. The checks around it are EXPECT and not ASSERT, so a failed
    // one still reaches the line that restores `best` for the tests that follow.
    filecrypt::set_best_cipher_engine(cipher_engine::evp);
    EXPECT_FALSE(begin_content_encryption(nist_key, nist_iv).uses_aes_instructions());
    filecrypt::set_best_cipher_engine(cipher_engine::best);
}

// The expected bytes come from OpenSSL in one call. The piece sizes are multiples of 16, so only
// the last piece can end inside a block: 100003 bytes in pieces of 65536 leave 34467, which is
// 2154 blocks and 3 bytes.
TEST(ContentCipher, EcbRouteEqualsOpensslCfbDecryptionForEveryKeySizeLengthAndPiece) {
    const bytes iv = pattern_bytes(16, 7);
    for (std::size_t key_size : {16u, 24u, 32u}) {
        const bytes key = pattern_bytes(key_size, static_cast<unsigned>(key_size));
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 4095u, 4096u, 4097u, 100003u}) {
            const bytes ciphertext = pattern_bytes(length, static_cast<unsigned>(length));
            const bytes expected = openssl_cfb(cfb_way::decrypt, key, iv, ciphertext);
            for (std::size_t piece : {16u, 48u, 4096u, 65536u}) {
                for (bool in_place : {false, true}) {
                    ASSERT_EQ(decrypt_in_pieces(key, iv, ciphertext, piece, in_place), expected)
                        << "key " << key_size << " length " << length << " piece " << piece << " in place " << in_place;
                }
            }
        }
    }
}

// Here a bad length is an error to report, not misuse: it must arrive as an exception that names
// the file and the size found. Keys of 16, 24 and 32 bytes are accepted, so the sizes tried lie
// around and between those.
TEST(ContentCipher, DecryptionRefusesBadKeyAndIvLengths) {
    for (std::size_t key_size : {0u, 15u, 20u, 31u, 33u, 64u}) {
        try {
            begin_content_decryption(bytes(key_size, 1), nist_iv, "test.enc");
            ADD_FAILURE() << key_size;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("of \"test.enc\": its key has " + std::to_string(key_size) + " bytes"),
                      std::string::npos)
                << e.what();
        }
    }
    for (std::size_t iv_length : {0u, 8u, 15u, 17u}) {
        EXPECT_THROW(begin_content_decryption(nist_key, bytes(iv_length, 1), "test.enc"), std::runtime_error)
            << iv_length;
    }
}

// What the callers guarantee, broken: decryption works in place, but spans
// that overlap otherwise would be read after they were written; a piece
// after one that ended inside a block would be decrypted with the wrong
// keystream; a key or IV of the wrong size would be read past. Each gives
// wrong bytes without a word, so each ends the process instead, in every
// build, and never raises a failure whose text would reach a person.
TEST(ContentCipher, MisuseEndsTheProcess) {
    // In this style the child starts the test program anew and runs this test up to the death
    // statement, so the setup before each statement must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Called inside the death statement, so the limit applies to the dying child and not to the
    // test process.
    const auto no_core_dump = [] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    };
    bytes buffer = nist_ciphertext;
    // Sixteen spare bytes give the largest shift room: output at offset 16 ends at 80, the end of
    // the buffer.
    buffer.resize(buffer.size() + 16);
    const std::span<unsigned char> all(buffer);
    const std::size_t n = nist_ciphertext.size();
    // Even a shift of a whole block leaves 48 of the 64 bytes shared between input and output.
    for (std::size_t shift : {1u, 15u, 16u}) {
        auto state = begin_content_decryption(nist_key, nist_iv, "test.enc");
        EXPECT_DEATH((no_core_dump(), decrypt_content(state, all.first(n), all.subspan(shift, n))),
                     "internal error: .*overlap")
            << shift;
    }
    {
        auto state = begin_content_decryption(nist_key, nist_iv, "test.enc");
        // The output starts where the input ends, so the spans do not overlap and only their
        // sizes, 64 and 16, are at fault.
        EXPECT_DEATH((no_core_dump(), decrypt_content(state, all.first(n), all.subspan(n, 16))),
                     "internal error: .*size");
    }
    {
        auto state = begin_content_decryption(nist_key, nist_iv, "test.enc");
        bytes out(n);
        // Seventeen bytes end one byte into the second block. That call is allowed; the next one
        // on the same state is what must end the process.
        decrypt_content(state, all.first(17), std::span(out).first(17));
        EXPECT_DEATH((no_core_dump(), decrypt_content(state, all.subspan(17, 16), std::span(out).subspan(17, 16))),
                     "internal error: .*ends inside a block");
    }
    for (cipher_engine engine : {cipher_engine::best, cipher_engine::evp}) {
        // A key of 16 bytes is good for decryption but not for encryption, which takes 32 only.
        EXPECT_DEATH((no_core_dump(), begin_content_encryption(bytes(16, 1), nist_iv, engine)),
                     "internal error: .*32-byte key");
        EXPECT_DEATH((no_core_dump(), begin_content_encryption(nist_key, bytes(8, 1), engine)),
                     "internal error: .*16-byte IV");
    }
}

TEST(KeyWrapping, RoundTripsAndIsRandomised) {
    const auto public_key = load_public_key(key("a_public.pem"));
    const auto private_key = load_private_key(key("a_private.pem"));
    const secure_bytes symmetric_key = random_bytes(symmetric_key_size);
    const auto first = wrap_key(*public_key, symmetric_key, "a_public.pem");
    const auto second = wrap_key(*public_key, symmetric_key, "a_public.pem");
    EXPECT_EQ(first.size(), wrapped_key_size);
    // Wrapping the same key twice must give different fields, or equal keys could be recognised
    // from their wrapped form.
    EXPECT_NE(first, second);
    EXPECT_EQ(unwrap_key(*private_key, first, "f.enc", "a_private.pem"), symmetric_key);
    EXPECT_EQ(unwrap_key(*private_key, second, "f.enc", "a_private.pem"), symmetric_key);
}

// One thread wraps for one key and then another, as a run per key or a
// window whose key changes does; a key loaded again is another object at
// perhaps the same address. Each wrap is for the key it was given.
TEST(KeyWrapping, EachWrapIsForTheKeyGiven) {
    const auto a_private = load_private_key(key("a_private.pem"));
    const auto b_private = load_private_key(key("b_private.pem"));
    const secure_bytes symmetric_key = random_bytes(symmetric_key_size);
    for (const char* name : {"a", "b", "a", "b", "b", "a"}) {
        SCOPED_TRACE(name);
        const bool a = *name == 'a';
        const std::string public_file = std::string(name) + "_public.pem";
        // The loaded key is a temporary that is gone after this statement, so the next round's key
        // may take its address. Anything remembered by address alone would then wrap for the
        // previous key.
        const auto wrapped = wrap_key(*load_public_key(key(public_file)), symmetric_key, public_file);
        EXPECT_EQ(try_unwrap_key(a ? *a_private : *b_private, wrapped, "f.enc", "own.pem"), symmetric_key);
        // The other private key must yield no key at all, which try_unwrap_key reports as nullopt
        // where unwrap_key throws.
        EXPECT_EQ(try_unwrap_key(a ? *b_private : *a_private, wrapped, "f.enc", "other.pem"), std::nullopt);
    }
}

// One way to fail: `attempt` must throw a runtime_error whose text contains `expected_reason`.
// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct wrap_fault {
    const char* name;
    // Held as a function so that keys are loaded and used when the test runs, not while the cases
    // are being registered.
    std::function<void()> attempt;
    const char* expected_reason;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// wrap_fault; without it the case would be printed as raw bytes.
void PrintTo(const wrap_fault& f, std::ostream* os) { *os << f.name; }

class KeyWrappingFaults : public ::testing::TestWithParam<wrap_fault> {};

TEST_P(KeyWrappingFaults, FailWithAReason) {
    try {
        GetParam().attempt();
        // Reached only if the attempt returned normally. An exception of another type is not
        // caught here, and GoogleTest reports it as a failure.
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().expected_reason), std::string::npos) << e.what();
    }
}

bytes wrapped_for(const char* public_key_name) {
    return wrap_key(*load_public_key(key(public_key_name)), random_bytes(symmetric_key_size), public_key_name);
}

void unwrap_with(const char* private_key_name, const bytes& wrapped) {
    unwrap_key(*load_private_key(key(private_key_name)), wrapped, "f.enc", private_key_name);
}

// Flips a single bit inside the field and leaves its length alone, so the length cannot be what
// gives the damage away. The field must hold more than 200 bytes.
bytes damaged(bytes wrapped) {
    wrapped[200] ^= 0x01;
    return wrapped;
}

const secure_bytes some_key(symmetric_key_size, 0x42);

// A field for another key and a damaged one expect the same reason, as unwrapping cannot tell them
// apart. The other cases fail because of the key itself: its type or its size.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyWrappingFaults,
    ::testing::Values(
        wrap_fault{"another_pairs_key", [] { unwrap_with("b_private.pem", wrapped_for("a_public.pem")); },
                   "encrypted for another key, or it is damaged"},
        wrap_fault{"damaged_field", [] { unwrap_with("a_private.pem", damaged(wrapped_for("a_public.pem"))); },
                   "encrypted for another key, or it is damaged"},
        wrap_fault{"field_longer_than_a_2048_bit_key",
                   [] { unwrap_with("rsa2048_private.pem", wrapped_for("a_public.pem")); }, "2048 bits"},
        wrap_fault{"unwrap_with_ec_key", [] { unwrap_with("ec_private.pem", bytes(512, 1)); }, "not an RSA key"},
        wrap_fault{"wrap_for_ec_key", [] { wrap_key(*load_public_key(key("ec_public.pem")), some_key, "ec"); },
                   "not an RSA key"},
        wrap_fault{"wrap_for_512_bit_key",
                   [] { wrap_key(*load_public_key(key("rsa512_public.pem")), some_key, "small"); },
                   "Cannot encrypt for the key in \"small\": the RSA key has only 512 bits; at least 784 are needed"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
