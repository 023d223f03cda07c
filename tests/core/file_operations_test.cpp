#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filecrypt/operations.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "encrypted_format.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"
#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::decrypt_file;
using filecrypt::encrypt_file;
using filecrypt::stream_buffer_size;

std::string captured(const std::function<void()>& operation) { return printed_by(operation); }

bytes slice(const bytes& b, std::size_t from, std::size_t length) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + length)));
}

// The modulus of `public_key_file` with a 65-bit public exponent, in
// `to`: a 4096-bit RSA public key that reads as any other, but for moduli
// over 3072 bits OpenSSL encrypts only with exponents of 64 bits at most,
// so the key wrapping itself fails.
void write_key_with_large_exponent(const fs::path& public_key_file, const fs::path& to) {
    const filecrypt::pkey_ptr original = filecrypt::load_public_key(public_key_file);
    BIGNUM* modulus = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(original.get(), OSSL_PKEY_PARAM_RSA_N, &modulus), 1);
    const filecrypt::bignum_ptr n(modulus), e(BN_new());
    ASSERT_TRUE(e && BN_set_bit(e.get(), 64) == 1 && BN_set_bit(e.get(), 0) == 1);
    const std::unique_ptr<OSSL_PARAM_BLD, filecrypt::openssl_deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
    ASSERT_TRUE(build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1);
    const std::unique_ptr<OSSL_PARAM, filecrypt::openssl_deleter<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(build.get()));
    const filecrypt::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
    const filecrypt::pkey_ptr key(made);
    const filecrypt::bio_ptr out(BIO_new_file(to.c_str(), "w"));
    ASSERT_TRUE(out && PEM_write_bio_PUBKEY(out.get(), key.get()) == 1);
}

std::string hex(const bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) (s += digits[c >> 4]) += digits[c & 15];
    return s;
}

TEST(FileNames, EncryptedAndDecryptedNames) {
    const std::pair<const char*, const char*> encrypted[] = {
        {"notes.txt", "notes.txt.enc"}, {"notes.enc", "notes.enc.enc"}, {"/home/u/a b.txt", "/home/u/a b.txt.enc"}};
    for (const auto& [in, out] : encrypted) EXPECT_EQ(filecrypt::encrypted_file_name(in), out);

    const std::pair<const char*, const char*> decrypted[] = {
        {"notes.txt.enc", "notes.txt.dec"},
        {"notes.enc.enc", "notes.dec.dec"},
        {"x.encoded.enc", "x.decoded.dec"},
        {"/data/x.enc.d/f.enc", "/data/x.enc.d/f.dec"},
        {"a..enc", "a..dec"},
        {".enc", ".dec"},
        // No ".enc" in the file's own name: never the encrypted file itself.
        {"plain", "plain.dec"},
        {"dir.enc/plain", "dir.enc/plain.dec"},
        {"notes.ENC", "notes.ENC.dec"},
        {"/x.enc", "/x.dec"},
    };
    for (const auto& [in, out] : decrypted) EXPECT_EQ(filecrypt::decrypted_file_name(in), out) << in;
}

// Each size through the usual stages, and with every stage on the
// caller's thread (as when many files run at once).
class RoundTrip : public scratch, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(RoundTrip, EncryptThenDecryptGivesTheSameBytes) {
    const auto [n, one_thread] = GetParam();
    const bytes plaintext = pattern_bytes(n, static_cast<unsigned>(n));
    write_file("notes.txt", plaintext);
    fs::copy_file(key("a_public.pem"), "publicKey.txt");
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    filecrypt::job_options options;
    options.one_thread = one_thread;

    EXPECT_EQ(captured([&] { encrypt_file("notes.txt", "publicKey.txt", {}, options); }),
              "File notes.txt encrypted successfully!\n");
    EXPECT_EQ(fs::file_size("notes.txt.enc"), 528 + n);
    EXPECT_EQ(captured([&] { decrypt_file("notes.txt.enc", "privateKey.txt", {}, options); }),
              "File notes.txt.enc decrypted successfully!\n");
    EXPECT_EQ(read_file("notes.txt.dec"), plaintext);
    EXPECT_EQ(read_file("notes.txt"), plaintext);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.dec", "notes.txt.enc", "privateKey.txt",
                                                      "publicKey.txt"}));
}

// The edges of a block and of the stream buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 15, 16, 17, stream_buffer_size - 1,
                                                              stream_buffer_size, stream_buffer_size + 1,
                                                              3 * stream_buffer_size + 5),
                                            ::testing::Bool()),
                         [](const auto& instance) {
                             return std::to_string(std::get<0>(instance.param)) +
                                    (std::get<1>(instance.param) ? "_one_thread" : "");
                         });

using FileOperations = scratch;

// Descriptors in and out: a pipe (size unknown, read until it ends) and a
// regular file opened elsewhere and already read into (only the rest
// counts), each way, give the same bytes as the file forms.
TEST_F(FileOperations, StreamsThroughDescriptors) {
    const auto encryption_key = filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem"));
    const auto decryption_key = filecrypt::load_key(filecrypt::direction::decrypt, key("a_private.pem"));
    for (const std::size_t size : {std::size_t{0}, std::size_t{70000}, 2 * stream_buffer_size + 3}) {
        SCOPED_TRACE(size);
        const bytes plaintext = pattern_bytes(size, 3);
        // Plaintext from a pipe into a file.
        int to_core[2];
        ASSERT_EQ(::pipe(to_core), 0);
        std::thread feeder([&] {
            for (std::size_t at = 0; at < plaintext.size();) {
                const ssize_t n =
                    ::write(to_core[1], plaintext.data() + at, std::min<std::size_t>(plaintext.size() - at, 5000));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(to_core[1]);
        });
        filecrypt::run_job({filecrypt::direction::encrypt, {"standard input", to_core[0]}, {"piped.enc"}},
                           encryption_key);
        feeder.join();
        ::close(to_core[0]);
        EXPECT_EQ(fs::file_size("piped.enc"), 528 + size);

        // The file, from a descriptor past a prefix of someone else's, into a pipe.
        write_file("prefixed", std::string("skip"));
        {
            std::ofstream append("prefixed", std::ios::binary | std::ios::app);
            const bytes encrypted = read_file("piped.enc");
            append.write(reinterpret_cast<const char*>(encrypted.data()),
                         static_cast<std::streamsize>(encrypted.size()));
        }
        const int in = ::open("prefixed", O_RDONLY);
        ASSERT_GE(in, 0);
        ASSERT_EQ(::lseek(in, 4, SEEK_SET), 4);
        int from_core[2];
        ASSERT_EQ(::pipe(from_core), 0);
        bytes received;
        std::thread reader([&] {
            unsigned char chunk[65536];
            for (ssize_t n; (n = ::read(from_core[0], chunk, sizeof chunk)) > 0;)
                received.insert(received.end(), chunk, chunk + n);
        });
        filecrypt::run_job({filecrypt::direction::decrypt, {"standard input", in}, {"standard output", from_core[1]}},
                           decryption_key);
        ::close(from_core[1]);
        reader.join();
        ::close(from_core[0]);
        ::close(in);
        EXPECT_EQ(received, plaintext);
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"piped.enc", "prefixed"}));
}

// Files made as they are read (/proc, /sys) report a size that is not their
// length: 0, or a page for a few bytes. They are read to their end, by name
// or as a descriptor, on either path, and round-trip to exactly what they hold.
TEST_F(FileOperations, PseudoFilesAreReadToTheirEnd) {
    const auto encryption_key = filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem"));
    const auto decryption_key = filecrypt::load_key(filecrypt::direction::decrypt, key("a_private.pem"));
    int tried = 0;
    for (const char* path : {"/proc/version", "/proc/self/auxv", "/sys/devices/system/cpu/online"}) {
        if (!fs::exists(path)) {
            std::cout << "skipped " << path << ": not on this system\n";
            continue;
        }
        ++tried;
        const bytes content = read_file(path);
        ASSERT_FALSE(content.empty()) << path;
        for (const bool one_thread : {false, true}) {
            SCOPED_TRACE(std::string(path) + (one_thread ? " on one thread" : ""));
            filecrypt::operation_control control;
            filecrypt::job_options options;
            options.one_thread = one_thread;
            filecrypt::run_job({filecrypt::direction::encrypt, {path}, {"p.enc"}}, encryption_key, control, options);
            EXPECT_EQ(fs::file_size("p.enc"), 528 + content.size());
            filecrypt::run_job({filecrypt::direction::decrypt, {"p.enc"}, {"p.dec"}}, decryption_key, control, options);
            EXPECT_EQ(read_file("p.dec"), content);

            const int in = ::open(path, O_RDONLY);
            ASSERT_GE(in, 0);
            filecrypt::run_job({filecrypt::direction::encrypt, {"standard input", in}, {"p.enc"}}, encryption_key,
                               control, options);
            ::close(in);
            filecrypt::run_job({filecrypt::direction::decrypt, {"p.enc"}, {"p.dec"}}, decryption_key, control, options);
            EXPECT_EQ(read_file("p.dec"), content);
        }
    }
    if (tried == 0) GTEST_SKIP() << "no /proc or /sys here";
}

// Whatever escapes an operation is named with the operation and its file,
// and what is not one of the core's own failures (here thrown by a caller's
// progress report) says so, not its text, which names code: no console line,
// the old output kept. On both paths, each way.
TEST_F(FileOperations, ForeignExceptionsAreNamedWithoutTheirText) {
    const std::function<void()> throws[] = {
        [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"); },
        [] { throw 42; }};
    for (const std::size_t size : {std::size_t{1000}, 3 * stream_buffer_size}) {
        write_file("f", pattern_bytes(size));
        captured([] { encrypt_file("f", key("a_public.pem")); });
        const bytes encrypted = read_file("f.enc");
        for (const bool decrypting : {false, true}) {
            for (const auto& thrower : throws) {
                SCOPED_TRACE(std::to_string(size) + (decrypting ? " decrypting" : " encrypting"));
                const std::string input = decrypting ? "f.enc" : "f", output = decrypting ? "f.dec" : "f.enc";
                if (decrypting) write_file("f.enc", encrypted);
                write_file(output, std::string("the old output"));
                const bytes old_output = read_file(output);
                const auto names_before = entries(dir);
                filecrypt::operation_control control;
                control.progress = [&](std::uint64_t, std::uint64_t) { thrower(); };
                std::string message;
                const std::string printed = captured([&] {
                    try {
                        if (decrypting) {
                            decrypt_file(input, key("a_private.pem"), control);
                        } else {
                            encrypt_file(input, key("a_public.pem"), control);
                        }
                        ADD_FAILURE() << "the operation succeeded";
                    } catch (const filecrypt::failure& e) {
                        message = e.what();
                    }
                });
                EXPECT_EQ(message, std::string(decrypting ? "Cannot decrypt" : "Cannot encrypt") + " \"" + input +
                                       "\": an internal error in the program");
                EXPECT_EQ(printed, "");
                EXPECT_EQ(read_file(output), old_output);
                EXPECT_EQ(entries(dir), names_before);
            }
        }
        fs::remove("f.enc");
        fs::remove("f.dec");
    }
}

// A reader that goes away mid-stream: the failure says where the bytes were going.
TEST_F(FileOperations, StreamToAClosedPipeFails) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    write_file("f", pattern_bytes(3 * stream_buffer_size));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    try {
        filecrypt::run_job({filecrypt::direction::encrypt, {"f"}, {"standard output", out[1]}},
                           filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem")));
        ADD_FAILURE() << "writing into a closed pipe succeeded";
    } catch (const filecrypt::failure& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot write to standard output: Broken pipe"), std::string::npos)
            << e.what();
    }
    ::close(out[1]);
    ::sigaction(SIGPIPE, &before, nullptr);
}

// Files through OpenSSL's CFB code, the path on processors without AES
// instructions, in the pieces the pipeline cuts (the first one shorter by
// the header): what it writes decrypts to the original.
TEST_F(FileOperations, OpensslCipherCodeEncryptsWholeFiles) {
    filecrypt::set_best_cipher_engine(filecrypt::cipher_engine::evp);
    for (const std::size_t size : {std::size_t{5000}, 3 * stream_buffer_size + 4097}) {
        const bytes plaintext = pattern_bytes(size, 7);
        write_file("f", plaintext);
        captured([] { encrypt_file("f", key("a_public.pem")); });
        captured([] { decrypt_file("f.enc", key("a_private.pem")); });
        EXPECT_EQ(read_file("f.dec"), plaintext) << size;
    }
    filecrypt::set_best_cipher_engine(filecrypt::cipher_engine::best);
}

TEST_F(FileOperations, AbsolutePathsAppearInTheConsoleLines) {
    const std::string input = (dir / "a.txt").string();
    write_file(input, std::string("abc"));
    EXPECT_EQ(captured([&] { encrypt_file(input, key("a_public.pem")); }),
              "File " + input + " encrypted successfully!\n");
    EXPECT_EQ(captured([&] { decrypt_file(input + ".enc", key("a_private.pem")); }),
              "File " + input + ".enc decrypted successfully!\n");
    EXPECT_EQ(read_file(dir / "a.txt.dec"), read_file(input));
}

TEST_F(FileOperations, EachEncryptionDrawsNewKeyAndIvAndReplacesTheOldFile) {
    write_file("f", pattern_bytes(100));
    captured([] { encrypt_file("f", key("a_public.pem")); });
    const bytes first = read_file("f.enc");
    captured([] { encrypt_file("f", key("a_public.pem")); });
    const bytes second = read_file("f.enc");
    EXPECT_NE(slice(first, 0, 512), slice(second, 0, 512));
    EXPECT_NE(slice(first, 512, 16), slice(second, 512, 16));
    EXPECT_NE(slice(first, 528, 100), slice(second, 528, 100));
    captured([] { decrypt_file("f.enc", key("a_private.pem")); });
    EXPECT_EQ(read_file("f.dec"), pattern_bytes(100));
}

TEST_F(FileOperations, OpensslCommandLineDecryptsWhatWeWrite) {
    const bytes plaintext = pattern_bytes(70000);
    write_file("data.bin", plaintext);
    captured([] { encrypt_file("data.bin", key("a_public.pem")); });
    const bytes encrypted = read_file("data.bin.enc");
    write_file("wrapped", slice(encrypted, 0, 512));
    write_file("content", slice(encrypted, 528, encrypted.size()));
    ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey '" + key("a_private.pem").string() +
                  "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                  " -in wrapped -out symmetric 2>&1"),
              0);
    const bytes symmetric = read_file("symmetric");
    ASSERT_EQ(symmetric.size(), 32u);
    ASSERT_EQ(run("openssl enc -d -aes-256-cfb -K " + hex(symmetric) + " -iv " + hex(slice(encrypted, 512, 16)) +
                  " -in content -out plain 2>&1"),
              0);
    EXPECT_EQ(read_file("plain"), plaintext);
}

TEST_F(FileOperations, DecryptsFilesAssembledByTheOpensslCommandLine) {
    const bytes plaintext = pattern_bytes(5000, 3);
    write_file("plain", plaintext);
    const std::pair<std::size_t, const char*> ciphers[] = {
        {16, "aes-128-cfb"}, {24, "aes-192-cfb"}, {32, "aes-256-cfb"}};
    for (const auto& [key_size, cipher] : ciphers) {
        const bytes symmetric = pattern_bytes(key_size, 9);
        const bytes iv = pattern_bytes(16, 10);
        write_file("symmetric", symmetric);
        ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey '" + key("a_public.pem").string() +
                      "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                      " -in symmetric -out wrapped 2>&1"),
                  0);
        ASSERT_EQ(run(std::string("openssl enc -") + cipher + " -K " + hex(symmetric) + " -iv " + hex(iv) +
                      " -in plain -out content 2>&1"),
                  0);
        bytes assembled = read_file("wrapped");
        assembled.insert(assembled.end(), iv.begin(), iv.end());
        const bytes content = read_file("content");
        assembled.insert(assembled.end(), content.begin(), content.end());
        write_file("their.enc", assembled);
        captured([] { decrypt_file("their.enc", key("a_private.pem")); });
        EXPECT_EQ(read_file("their.dec"), plaintext) << cipher;
    }
}

TEST_F(FileOperations, NameWithoutEncIsDecryptedBesideItNeverOverIt) {
    write_file("f", pattern_bytes(300));
    captured([] { encrypt_file("f", key("a_public.pem")); });
    fs::rename("f.enc", "mail-attachment");
    const bytes encrypted = read_file("mail-attachment");
    captured([] { decrypt_file("mail-attachment", key("a_private.pem")); });
    EXPECT_EQ(read_file("mail-attachment"), encrypted);
    EXPECT_EQ(read_file("mail-attachment.dec"), pattern_bytes(300));
}

// A new output gets 0666 less the umask. One that replaces a file of the same
// owner keeps its permission bits, never a set-ID or sticky bit; a file that
// someone else planted at the name (say, a world-readable empty secret.dec in
// a shared directory) lends nothing.
TEST_F(FileOperations, OutputModes) {
    struct mode_case {
        const char* name;
        bool old_file;
        mode_t old_mode;
        bool other_owner;
        mode_t expected;
    };
    const mode_case cases[] = {
        {"new file", false, 0, false, 0640},
        {"replaces own 0600", true, 0600, false, 0600},
        {"replaces own 0000", true, 0000, false, 0000},
        {"replaces own 0644", true, 0644, false, 0644},
        {"drops set-ID and sticky bits", true, 06755 | S_ISVTX, false, 0755},
        {"another user's 0666", true, 0666, true, 0640},
        // A second name for a file of ours, planted in a shared folder.
        {"a hard link to own 0666", true, 0666, false, 0640},
    };
    const mode_t old_umask = ::umask(027);
    write_file("f", pattern_bytes(10));
    captured([] { encrypt_file("f", key("a_public.pem")); });
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("f.dec");
        fs::remove("elsewhere");
        if (c.old_file) {
            write_file("f.dec", std::string());
            if (std::string(c.name).find("hard link") != std::string::npos) fs::create_hard_link("f.dec", "elsewhere");
            if (c.other_owner && ::chown("f.dec", 12345, 12345) != 0) {
                std::cout << "skipped \"" << c.name << "\": only root can give a file to another user\n";
                continue;
            }
            ASSERT_EQ(::chmod("f.dec", c.old_mode), 0);
        }
        captured([] { decrypt_file("f.enc", key("a_private.pem")); });
        EXPECT_EQ(file_mode("f.dec"), c.expected);
        ::chmod("f.dec", 0600);  // readable again also for a user without root
        EXPECT_EQ(read_file("f.dec"), pattern_bytes(10));
    }
    ::umask(old_umask);
}

// The temporary's name does not grow with the target's: a name as long as
// the file system allows works, and one byte more fails before any work.
TEST_F(FileOperations, LongNames) {
    const long name_max = ::pathconf(".", _PC_NAME_MAX);
    ASSERT_GT(name_max, 8);
    const std::string longest(static_cast<std::size_t>(name_max) - 4, 'n');  // ".enc" fills it
    write_file(longest, pattern_bytes(100));
    EXPECT_EQ(captured([&] { encrypt_file(longest, key("a_public.pem")); }),
              "File " + longest + " encrypted successfully!\n");
    captured([&] { decrypt_file(longest + ".enc", key("a_private.pem")); });
    EXPECT_EQ(read_file(longest + ".dec"), pattern_bytes(100));

    const std::string too_long = longest + "x";
    write_file(too_long, pattern_bytes(100));
    const auto before = entries(dir);
    try {
        captured([&] { encrypt_file(too_long, key("a_public.pem")); });
        ADD_FAILURE() << "a name longer than the file system allows was accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entries(dir), before);
}

// Both fields that carry the content key must change with each encryption:
// OAEP's own randomness alone would make the first field differ even if the
// symmetric key were reused.
TEST_F(FileOperations, EachEncryptionDrawsAFreshSymmetricKey) {
    write_file("f", pattern_bytes(100));
    std::vector<bytes> keys;
    for (int i = 0; i < 2; ++i) {
        captured([] { encrypt_file("f", key("a_public.pem")); });
        write_file("wrapped", slice(read_file("f.enc"), 0, 512));
        ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey '" + key("a_private.pem").string() +
                      "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                      " -in wrapped -out symmetric 2>&1"),
                  0);
        keys.push_back(read_file("symmetric"));
        ASSERT_EQ(keys.back().size(), 32u);
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(FileOperations, SymlinkAtTheOutputNameIsReplacedNotWrittenThrough) {
    write_file("target", std::string("precious"));
    write_file("f", pattern_bytes(10));
    fs::create_symlink("target", "f.enc");
    captured([] { encrypt_file("f", key("a_public.pem")); });
    EXPECT_FALSE(fs::is_symlink("f.enc"));
    EXPECT_EQ(read_file("target"), bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    fs::create_symlink("target", "f.dec");
    captured([] { decrypt_file("f.enc", key("a_private.pem")); });
    EXPECT_FALSE(fs::is_symlink("f.dec"));
    EXPECT_EQ(read_file("f.dec"), pattern_bytes(10));
    EXPECT_EQ(read_file("target"), bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

// Bad inputs to each operation: the reason, no console line, and the directory
// exactly as before, an output file of the same name included.
// A prepared job works on the file it opened, whatever takes its name
// before it runs, and writes what a job run at once writes; the choice
// about an existing output may still change after the preparation.
TEST_F(FileOperations, PreparedJobsRunOnTheFileTheyOpened) {
    using filecrypt::direction;
    const bytes original = pattern_bytes(70000, 3);
    write_file("notes.txt", original);
    const filecrypt::loaded_key public_key = filecrypt::load_key(direction::encrypt, key("a_public.pem"));
    const filecrypt::loaded_key private_key = filecrypt::load_key(direction::decrypt, key("a_private.pem"));

    filecrypt::prepared_job encryption = filecrypt::prepare_job(
        {direction::encrypt, {"notes.txt"}, {"notes.txt.enc"}, filecrypt::existing_output::keep}, public_key);
    write_file("other", pattern_bytes(10, 9));
    fs::rename("other", "notes.txt");
    filecrypt::run_job(std::move(encryption));
    EXPECT_EQ(fs::file_size("notes.txt.enc"), 528 + original.size());

    filecrypt::prepared_job decryption =
        filecrypt::prepare_job({direction::decrypt, {"notes.txt.enc"}, {"notes.txt.dec"}}, private_key);
    fs::remove("notes.txt.enc");
    filecrypt::run_job(std::move(decryption));
    EXPECT_EQ(read_file("notes.txt.dec"), original);

    // Asked to keep what stands at the output's name, after all.
    filecrypt::prepared_job again = filecrypt::prepare_job(
        {direction::encrypt, {"notes.txt.dec"}, {"notes.txt"}, filecrypt::existing_output::replace}, public_key);
    again.set_existing(filecrypt::existing_output::keep);
    EXPECT_THROW(filecrypt::run_job(std::move(again)), filecrypt::output_exists);
    EXPECT_EQ(read_file("notes.txt"), pattern_bytes(10, 9));
}

struct refusal {
    const char* name;
    bool decrypt;
    std::string input;     // in the scratch directory, made by prepare()
    std::string key_file;  // a reference key name, or a file in the scratch directory
    const char* expected_reason;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class Refusals : public scratch, public ::testing::WithParamInterface<refusal> {
  protected:
    // A real encrypted file for key a, truncated and damaged copies, and a
    // never-encrypted file; each with an old output at its output name.
    void prepare() {
        write_file("plain.txt", pattern_bytes(1000));
        captured([] { encrypt_file("plain.txt", key("a_public.pem")); });
        const bytes good = read_file("plain.txt.enc");
        write_file("good.enc", good);
        write_file("empty.enc", bytes());
        write_file("short100.enc", slice(good, 0, 100));
        write_file("short511.enc", slice(good, 0, 511));
        write_file("in_iv.enc", slice(good, 0, 520));
        bytes bad = good;
        bad[17] ^= 0x80;
        write_file("damaged.enc", bad);
        write_file("never.enc", pattern_bytes(4000, 5));
        fs::create_directory("folder.enc");
        ASSERT_EQ(::mkfifo("fifo", 0600), 0);
        ASSERT_EQ(::mkfifo("fifo.enc", 0600), 0);
        fs::create_directory("folder");
        write_key_with_large_exponent(key("a_public.pem"), "large_exponent.pem");
        for (const char* name : {"plain.txt.enc", "good.dec", "empty.dec", "short100.dec", "short511.dec", "in_iv.dec",
                                 "damaged.dec", "never.dec", "missing.dec", "folder.dec"}) {
            write_file(name, std::string("old output"));
        }
    }
};

TEST_P(Refusals, RefuseWithAReasonAndWriteNothing) {
    const refusal r = GetParam();
    prepare();
    const std::string key_path = fs::exists(fs::symlink_status(r.key_file)) ? r.key_file : key(r.key_file).string();
    std::vector<std::pair<std::string, bytes>> before;
    for (const auto& name : entries(".")) {
        if (fs::is_regular_file(name)) before.emplace_back(name, read_file(name));
    }
    const auto names_before = entries(".");

    ::testing::internal::CaptureStdout();
    std::string message;
    try {
        if (r.decrypt) {
            decrypt_file(r.input, key_path);
        } else {
            encrypt_file(r.input, key_path);
        }
        ADD_FAILURE() << "the operation succeeded";
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(message.find(r.expected_reason), std::string::npos) << message;
    EXPECT_EQ(entries("."), names_before);
    for (const auto& [name, content] : before) EXPECT_EQ(read_file(name), content) << name;

    // A front end that prepares before it asks about the output hears of
    // the same fault, in the same words, before any question.
    const filecrypt::direction way = r.decrypt ? filecrypt::direction::decrypt : filecrypt::direction::encrypt;
    std::string prepared_message;
    try {
        const filecrypt::loaded_key loaded = filecrypt::load_key(way, key_path);
        (void)filecrypt::prepare_job({way, {r.input}, {filecrypt::output_file_name(way, r.input)}}, loaded);
        ADD_FAILURE() << "the preparation succeeded";
    } catch (const std::exception& e) {
        prepared_message = e.what();
    }
    EXPECT_EQ(prepared_message, message);
    EXPECT_EQ(entries("."), names_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        refusal{"decrypt_with_another_pairs_key", true, "good.enc", "b_private.pem",
                "encrypted for another key, or it is damaged"},
        refusal{"decrypt_damaged_first_field", true, "damaged.enc", "a_private.pem",
                "encrypted for another key, or it is damaged"},
        refusal{"decrypt_never_encrypted_file", true, "never.enc", "a_private.pem",
                "encrypted for another key, or it is damaged"},
        refusal{"decrypt_empty_file", true, "empty.enc", "a_private.pem", "too short to be an encrypted file (0 bytes"},
        refusal{"decrypt_100_bytes", true, "short100.enc", "a_private.pem",
                "too short to be an encrypted file (100 bytes"},
        refusal{"decrypt_511_bytes", true, "short511.enc", "a_private.pem",
                "too short to be an encrypted file (511 bytes"},
        refusal{"decrypt_file_ending_in_iv", true, "in_iv.enc", "a_private.pem", "ends within its IV (520 bytes"},
        refusal{"decrypt_with_public_key_file", true, "good.enc", "a_public.pem", "does not hold a PEM private key"},
        refusal{"decrypt_with_ec_key", true, "good.enc", "ec_private.pem", "it holds a key of type EC, not an RSA key"},
        // RSA's own numbers, but a key for signatures alone.
        refusal{"decrypt_with_rsa_pss_key", true, "good.enc", "pss_private.pem",
                "it holds a key of type RSA-PSS, not an RSA key"},
        refusal{"decrypt_with_2048_bit_key", true, "good.enc", "rsa2048_private.pem", "2048 bits"},
        refusal{"decrypt_with_pass_phrase_key", true, "good.enc", "encrypted_pkcs8.pem", "pass phrase"},
        refusal{"decrypt_missing_file", true, "missing.enc", "a_private.pem", "No such file or directory"},
        refusal{"decrypt_directory", true, "folder.enc", "a_private.pem", "is a directory"},
        refusal{"decrypt_with_directory_as_key", true, "good.enc", "folder", "is a directory"},
        refusal{"encrypt_for_private_key_file", false, "plain.txt", "a_private.pem", "does not hold a PEM public key"},
        refusal{"encrypt_for_ec_key", false, "plain.txt", "ec_public.pem", "it holds a key of type EC, not an RSA key"},
        refusal{"encrypt_for_rsa_pss_key", false, "plain.txt", "pss_public.pem",
                "it holds a key of type RSA-PSS, not an RSA key"},
        // Any other size would give a file that cannot be decrypted.
        refusal{"encrypt_for_2048_bit_key", false, "plain.txt", "rsa2048_public.pem",
                "it is a 2048-bit RSA key, and files are encrypted for 4096-bit keys"},
        refusal{"encrypt_for_512_bit_key", false, "plain.txt", "rsa512_public.pem", "it is a 512-bit RSA key"},
        // The wrapping itself fails: what would follow is a file no key can decrypt.
        refusal{"encrypt_for_key_that_cannot_wrap", false, "plain.txt", "large_exponent.pem",
                "Cannot encrypt for the key in \"large_exponent.pem\" (OpenSSL: bad e value)"},
        // Not regular files: a FIFO would block for good, a device never ends or is empty.
        refusal{"encrypt_fifo", false, "fifo", "a_public.pem", "it is a FIFO, not a regular file"},
        refusal{"encrypt_dev_zero", false, "/dev/zero", "a_public.pem", "a character device, not a regular file"},
        refusal{"encrypt_dev_null", false, "/dev/null", "a_public.pem", "a character device, not a regular file"},
        refusal{"encrypt_with_fifo_as_key", false, "plain.txt", "fifo", "it is a FIFO, not a regular file"},
        refusal{"decrypt_fifo", true, "fifo.enc", "a_private.pem", "it is a FIFO, not a regular file"},
        refusal{"decrypt_with_fifo_as_key", true, "good.enc", "fifo", "it is a FIFO, not a regular file"},
        refusal{"decrypt_with_dev_null_as_key", true, "good.enc", "/dev/null",
                "a character device, not a regular file"},
        refusal{"encrypt_missing_file", false, "missing", "a_public.pem", "No such file or directory"},
        refusal{"encrypt_directory", false, "folder", "a_public.pem", "is a directory"},
        refusal{"encrypt_with_missing_key", false, "plain.txt", "missing.pem", "No such file or directory"},
        // Both at fault: the key file is dealt with first.
        refusal{"encrypt_bad_key_and_missing_file", false, "missing", "a_private.pem",
                "does not hold a PEM public key"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
