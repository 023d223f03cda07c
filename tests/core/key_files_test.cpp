#include "key_files.hpp"

#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filecrypt/operations.hpp>
#include <sstream>
#include <thread>

#include "openssl_handles.hpp"
#include "pipeline.hpp"
#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::generate_keys;
using filecrypt::load_private_key;
using filecrypt::load_public_key;

// The exact layout of a PEM file: begin line, base64 in 64-character lines
// (the last may be shorter), end line, each ended by a lone line feed.
void expect_pem_layout(const std::string& text, const std::string& label) {
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i + 2 < lines.size()) {
            EXPECT_EQ(line.size(), 64u) << "line " << i;
        } else {
            EXPECT_GE(line.size(), 1u);
            EXPECT_LE(line.size(), 64u);
        }
        EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << "line " << i;
    }
}

std::string text_of(const fs::path& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

std::string generate_and_capture() {
    return printed_by([] { generate_keys(); });
}

using KeyFiles = scratch;

TEST_F(KeyFiles, GeneratedPairIsRsa4096AndReadsBackHereAndInOpenssl) {
    // A wide private-key file left from before must not keep its access rights.
    write_file("privateKey.txt", std::string("old"));
    ::chmod("privateKey.txt", 0644);
    const mode_t old_umask = ::umask(022);
    const std::string printed = generate_and_capture();
    ::umask(old_umask);

    EXPECT_EQ(printed, "Keys generated successfully!\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
    EXPECT_EQ(file_mode("privateKey.txt"), 0600u);
    EXPECT_EQ(file_mode("publicKey.txt"), 0644u);
    expect_pem_layout(text_of("privateKey.txt"), "RSA PRIVATE KEY");
    expect_pem_layout(text_of("publicKey.txt"), "PUBLIC KEY");

    const auto private_key = load_private_key("privateKey.txt");
    const auto public_key = load_public_key("publicKey.txt");
    EXPECT_EQ(EVP_PKEY_eq(private_key.get(), public_key.get()), 1) << "the two files are not one pair";
    EXPECT_EQ(EVP_PKEY_get_bits(public_key.get()), 4096);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(public_key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    std::string out;
    EXPECT_EQ(run("openssl rsa -in privateKey.txt -check -noout 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    std::string public_text;
    EXPECT_EQ(run("openssl pkey -pubin -in publicKey.txt -noout -text 2>&1", &public_text), 0) << public_text;
    EXPECT_NE(public_text.find("4096 bit"), std::string::npos) << public_text;
    EXPECT_NE(public_text.find("Exponent: 65537"), std::string::npos) << public_text;
    std::string private_modulus, public_modulus;
    run("openssl rsa -in privateKey.txt -noout -modulus", &private_modulus);
    run("openssl rsa -pubin -in publicKey.txt -noout -modulus", &public_modulus);
    EXPECT_EQ(private_modulus, public_modulus);
    EXPECT_FALSE(private_modulus.empty());
}

// What `openssl rsa -check` leaves open but OpenSSL's own generation of a
// 4096-bit key keeps, and so the key made from two raced primes must keep:
// primes of exactly half the size and high in it, far apart, and d the inverse of e modulo
// lcm(p - 1, q - 1) (not the larger one modulo (p - 1)(q - 1)), above
// 2^2048. Three keys, so that one lucky draw cannot hide a rule broken.
TEST_F(KeyFiles, GeneratedKeyKeepsTheRulesOfOpensslsOwnGeneration) {
    using bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
    const auto part = [](EVP_PKEY* key, const char* name) {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
        return bn(value, BN_clear_free);
    };
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int round = 0; round < 3; ++round) {
        generate_and_capture();
        const auto key = load_private_key("privateKey.txt");
        const bn p = part(key.get(), "rsa-factor1"), q = part(key.get(), "rsa-factor2"), d = part(key.get(), "d");
        const bn e = part(key.get(), "e"), n = part(key.get(), "n");
        ASSERT_TRUE(p && q && d && e && n);
        EXPECT_EQ(BN_num_bits(p.get()), 2048);
        EXPECT_EQ(BN_num_bits(q.get()), 2048);
        // At least 1.5 * 2^2047, above the lowest prime FIPS 186-4 allows, sqrt(2) * 2^2047.
        EXPECT_TRUE(BN_is_bit_set(p.get(), 2046) && BN_is_bit_set(q.get(), 2046)) << "a prime lies too low";
        const bn distance(BN_new(), BN_clear_free), p1(BN_new(), BN_clear_free), q1(BN_new(), BN_clear_free);
        const bn common(BN_new(), BN_clear_free), lcm(BN_new(), BN_clear_free), check(BN_new(), BN_clear_free);
        ASSERT_TRUE(BN_sub(distance.get(), p.get(), q.get()));
        EXPECT_GT(BN_num_bits(distance.get()), 1948) << "the primes lie too close";
        ASSERT_TRUE(BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), q.get(), BN_value_one()));
        ASSERT_TRUE(BN_gcd(common.get(), p1.get(), q1.get(), ctx.get()) &&
                    BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) &&
                    BN_div(lcm.get(), nullptr, lcm.get(), common.get(), ctx.get()));
        EXPECT_LT(BN_cmp(d.get(), lcm.get()), 0) << "d is not reduced modulo lcm(p - 1, q - 1)";
        EXPECT_GT(BN_num_bits(d.get()), 2048);
        ASSERT_TRUE(BN_mod_mul(check.get(), d.get(), e.get(), lcm.get(), ctx.get()));
        EXPECT_TRUE(BN_is_one(check.get())) << "d is not the inverse of e";
        ASSERT_TRUE(BN_mul(check.get(), p.get(), q.get(), ctx.get()));
        EXPECT_EQ(BN_cmp(check.get(), n.get()), 0);
        // The whole check, the primes' tests among it, in this library too.
        const filecrypt::pkey_ctx_ptr checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_pairwise_check(checker.get()), 1);
    }
}

TEST_F(KeyFiles, SecondRunReplacesBothFilesWithAnotherPair) {
    generate_and_capture();
    const bytes first_private = read_file("privateKey.txt");
    const bytes first_public = read_file("publicKey.txt");
    generate_and_capture();
    EXPECT_NE(read_file("privateKey.txt"), first_private);
    EXPECT_NE(read_file("publicKey.txt"), first_public);
    EXPECT_EQ(EVP_PKEY_eq(load_private_key("privateKey.txt").get(), load_public_key("publicKey.txt").get()), 1);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
}

TEST_F(KeyFiles, SymlinkAtPrivateKeyNameIsReplacedNotWrittenThrough) {
    write_file("target", std::string("precious"));
    fs::create_symlink("target", "privateKey.txt");
    generate_and_capture();
    EXPECT_EQ(text_of("target"), "precious");
    EXPECT_FALSE(fs::is_symlink("privateKey.txt"));
    EXPECT_EQ(file_mode("privateKey.txt"), 0600u);
    EXPECT_NO_THROW(load_private_key("privateKey.txt"));
}

// A stop ends the generation, and the old pair stays. It is asked for
// before the call, so the test does not depend on how long a search takes.
TEST_F(KeyFiles, GenerationStopsWhenAskedAndTouchesNothing) {
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    fs::copy_file(key("a_public.pem"), "publicKey.txt");
    std::stop_source stop;
    filecrypt::operation_control control;
    control.stop = stop.get_token();
    stop.request_stop();
    EXPECT_THROW(printed_by([&] { generate_keys(control); }), filecrypt::operation_cancelled);
    EXPECT_EQ(read_file("privateKey.txt"), read_file(key("a_private.pem")));
    EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
}

// A stop during the prime search ends it within moments, however many
// racers search: each looks at the stop between candidates, milliseconds of
// work apart, instead of finishing its search. The bound, a second, is far
// above that: a Miller-Rabin round on a 2048-bit candidate takes a few
// milliseconds of processor time, and a whole stop took 20 to 70 ms when
// measured, and at most 150 ms with eight racers and four busy loops sharing
// two cores. It is far below what a stop honoured only at the end of each
// racer's search costs: the call then waits for the slowest racer, seconds
// (1.6 to 5 s measured for one 4096-bit search on one core; 5 to 12 s for
// the stops here). Three stops must each be that quick, so that a lucky
// short search cannot pass for a prompt stop; a search that ends before its
// stop proves nothing and is tried again.
TEST_F(KeyFiles, StopDuringThePrimeSearchEndsItPromptly) {
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    constexpr auto bound = 1000ms;
    int stopped = 0;
    for (int attempt = 0; attempt < 20 && stopped < 3; ++attempt) {
        std::stop_source stop;
        filecrypt::operation_control control;
        control.stop = stop.get_token();
        bool cancelled = false;
        clock::time_point returned;
        std::thread generation([&] {
            try {
                filecrypt::generate_key_pair(control);
            } catch (const filecrypt::operation_cancelled&) {
                cancelled = true;
            }
            returned = clock::now();
        });
        std::this_thread::sleep_for(100ms);  // the search is well under way
        const clock::time_point asked = clock::now();
        stop.request_stop();
        generation.join();
        if (!cancelled) continue;
        ++stopped;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - asked);
        EXPECT_LT(took, bound) << "a stop during the search took " << took.count() << " ms";
    }
    EXPECT_EQ(stopped, 3) << "the searches kept ending before their stops";
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// Each way the working directory can refuse the new pair. The old pair must
// stay byte for byte, nothing may be printed, and no temporary may be left.
struct generation_fault {
    const char* name;
    const char* expected_reason;
};

void PrintTo(const generation_fault& fault, std::ostream* os) { *os << fault.name; }

class GenerationFaults : public scratch, public ::testing::WithParamInterface<generation_fault> {};

TEST_P(GenerationFaults, LeaveTheOldPairWhole) {
    const generation_fault fault = GetParam();
    const std::string kind = fault.name;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    const bool needs_mount = kind == "read_only_directory" || kind == "full_disk";
    if (needs_mount) {
        // A tmpfs of 8 KiB holds the old pair (two pages) and nothing more.
        if (!mount_tmpfs(work, 8)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    }
    fs::current_path(work);
    if (kind == "directory_at_private_key") {
        fs::create_directory("privateKey.txt");
        fs::copy_file(key("a_public.pem"), "publicKey.txt");
    } else if (kind == "directory_at_public_key") {
        fs::copy_file(key("a_private.pem"), "privateKey.txt");
        fs::create_directory("publicKey.txt");
    } else if (kind == "fifo_at_private_key") {
        ASSERT_EQ(::mkfifo("privateKey.txt", 0600), 0);
        fs::copy_file(key("a_public.pem"), "publicKey.txt");
    } else if (kind == "device_link_at_public_key") {
        fs::copy_file(key("a_private.pem"), "privateKey.txt");
        fs::create_symlink("/dev/null", "publicKey.txt");
    } else {
        fs::copy_file(key("a_private.pem"), "privateKey.txt");
        fs::copy_file(key("a_public.pem"), "publicKey.txt");
    }
    std::vector<std::pair<std::string, bytes>> before;
    for (const auto& name : entries(".")) {
        if (fs::is_regular_file(name)) before.emplace_back(name, read_file(name));
    }
    const auto names_before = entries(".");
    if (kind == "read_only_directory") {
        ASSERT_TRUE(remount_read_only(work));
    }
    if (kind == "deleted_directory") fs::remove_all(work);

    // A folder that cannot take the files at all must fail before the key
    // is made: with a stop already asked for, the failure is still the
    // folder's, not the cancelled generation's.
    const bool fails_at_once = kind != "full_disk";
    std::stop_source stop;
    filecrypt::operation_control control;
    control.stop = stop.get_token();
    if (fails_at_once) stop.request_stop();
    ::testing::internal::CaptureStdout();
    std::string message;
    try {
        generate_keys(control);
        ADD_FAILURE() << "generate_keys succeeded";
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(message.find(fault.expected_reason), std::string::npos) << message;
    if (kind == "deleted_directory") {
        // No key file can be named in a folder that is gone; the folder is, by the name it had.
        EXPECT_NE(message.find("\"" + work.string() + "\""), std::string::npos)
            << "the message names no folder: " << message;
    } else {
        EXPECT_NE(message.find("Key.txt"), std::string::npos) << "the message names no key file: " << message;
        EXPECT_NE(message.find(work.string() + "/"), std::string::npos) << "the message names no folder: " << message;
    }

    if (kind != "deleted_directory") {
        EXPECT_EQ(entries("."), names_before);
        for (const auto& [name, content] : before) EXPECT_EQ(read_file(name), content) << name;
    }
    fs::current_path(dir);
    if (needs_mount) unmount(work);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationFaults,
    ::testing::Values(generation_fault{"directory_at_private_key", "directory"},
                      generation_fault{"directory_at_public_key", "directory"},
                      generation_fault{"fifo_at_private_key", "it is a FIFO, not a regular file"},
                      generation_fault{"device_link_at_public_key", "a symbolic link to a character device"},
                      generation_fault{"read_only_directory", "Read-only file system"},
                      generation_fault{"full_disk", "No space left on device"},
                      generation_fault{"deleted_directory", "the folder the program was started in no longer exists"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The core's operations report only their own errors and leave entries that
// the caller had in OpenSSL's queue as they were.
TEST_F(KeyFiles, CallersOpensslErrorsSurviveAndStayOutOfMessages) {
    write_file("not_pem", std::string("not a key\n"));
    ERR_raise_data(ERR_LIB_USER, 42, "the caller's own error");
    std::string message;
    try {
        load_private_key("not_pem");
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("does not hold a PEM private key"), std::string::npos) << message;
    EXPECT_EQ(message.find("the caller's own error"), std::string::npos) << message;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    EXPECT_EQ(ERR_GET_LIB(code), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(code), 42);
    EXPECT_STREQ(data, "the caller's own error");
    EXPECT_EQ(ERR_get_error(), 0u) << "the queue holds more than the caller put there";
}

// What each loader makes of each kind of file.
struct load_case {
    const char* name;
    bool private_loader;
    std::string file;             // a reference key, or one of the special files below
    const char* expected_reason;  // nullptr: the load succeeds
};

void PrintTo(const load_case& c, std::ostream* os) { *os << c.name; }

class Loaders : public scratch, public ::testing::WithParamInterface<load_case> {};

TEST_P(Loaders, AcceptOrRefuseWithAReason) {
    const load_case c = GetParam();
    write_file("empty", std::string());
    write_file("not_pem", std::string("just some text\nnot a key at all\n"));
    fs::create_directory("a_directory");
    const std::string path = fs::exists(c.file) ? c.file : key(c.file).string();

    std::string message;
    try {
        const auto loaded = c.private_loader ? load_private_key(path) : load_public_key(path);
        EXPECT_NE(loaded, nullptr);
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (c.expected_reason == nullptr) {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_NE(message.find(c.expected_reason), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << "the message names no file: " << message;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue was left with entries";
}

// A pass-phrase key must give the pass-phrase message: that shows the refusing
// callback was asked, not OpenSSL's terminal prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, Loaders,
    ::testing::Values(load_case{"private_pkcs1", true, "a_private.pem", nullptr},
                      load_case{"private_pkcs8", true, "a_private_pkcs8.pem", nullptr},
                      load_case{"public_spki", false, "a_public.pem", nullptr},
                      load_case{"public_pkcs1", false, "a_public_pkcs1.pem", nullptr},
                      load_case{"private_from_pkcs1_public_file", true, "a_public_pkcs1.pem",
                                "does not hold a PEM private key"},
                      load_case{"private_from_public_file", true, "a_public.pem",
                                "does not hold a PEM private key; it holds a public key"},
                      load_case{"public_from_private_file", false, "a_private.pem",
                                "does not hold a PEM public key; it holds a private key"},
                      load_case{"private_empty", true, "empty", "the file is empty"},
                      load_case{"public_empty", false, "empty", "the file is empty"},
                      load_case{"private_not_pem", true, "not_pem", "does not hold a PEM private key"},
                      load_case{"public_not_pem", false, "not_pem", "does not hold a PEM public key"},
                      load_case{"private_missing", true, "missing", "No such file or directory"},
                      load_case{"public_missing", false, "missing", "No such file or directory"},
                      load_case{"private_directory", true, "a_directory", "is a directory"},
                      load_case{"public_directory", false, "a_directory", "is a directory"},
                      load_case{"encrypted_pkcs8", true, "encrypted_pkcs8.pem", "pass phrase"},
                      load_case{"encrypted_traditional", true, "encrypted_traditional.pem", "pass phrase"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
