// More files to encrypt than workers: each worker encrypts several files'
// content in one loop. Every output still decrypts, by OpenSSL alone, to
// its own input, and one file's failure, or a stop, touches no other file
// of its group.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

constexpr std::size_t header = 512 + 16;
constexpr std::size_t piece = std::size_t{256} << 10;  // the group's piece
constexpr std::size_t first_piece = piece - header;    // the content the first piece holds beside the header

// Sizes that put the group's pieces out of step: empty, within a block, on
// and past a block, a first piece full and one byte past it, two pieces
// full, pieces and a bit, and many pieces against one. Files are encrypted
// together only where they hold a megabyte each on average, as these do.
const std::vector<std::size_t> sizes = {0,
                                        1,
                                        15,
                                        16,
                                        17,
                                        first_piece,
                                        first_piece + 1,
                                        first_piece + piece,
                                        (std::size_t{1} << 20) + 1,
                                        (std::size_t{3} << 20) + 5,
                                        100,
                                        4095,
                                        (std::size_t{5} << 20) + 7,
                                        2,
                                        (std::size_t{8} << 20) + 3};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The sizes, `copies` times over.
std::vector<std::string> make_inputs(const fs::path& dir, std::size_t copies = 1) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizes.size() * copies; ++i) {
        names.push_back(std::string("f").append(std::to_string(i)));
        write_file(dir / names.back(), pattern_bytes(sizes[i % sizes.size()], static_cast<unsigned>(i + 1)));
    }
    return names;
}

std::vector<std::string> encrypt_args(const std::vector<std::string>& names, const std::string& jobs) {
    std::vector<std::string> args{"encrypt", "-q", "-j", jobs, "--key", key("a_public.pem").string()};
    args.insert(args.end(), names.begin(), names.end());
    return args;
}

// Each of the inputs `names`, but `except`, encrypted whole: of its own
// size, and OpenSSL's CFB gives back its own content.
void expect_encrypted(const fs::path& dir, const std::vector<std::string>& names, std::size_t except = SIZE_MAX) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == except) continue;
        const std::size_t size = sizes[i % sizes.size()];
        const fs::path out = dir / (names[i] + ".enc");
        ASSERT_TRUE(fs::exists(out)) << out;
        EXPECT_EQ(fs::file_size(out), header + size) << names[i];
        EXPECT_EQ(openssl_decrypted(out), pattern_bytes(size, static_cast<unsigned>(i + 1))) << names[i];
    }
}

struct together_case {
    const char* jobs;
    std::size_t copies;  // of the sizes
};

class Together : public scratch, public ::testing::WithParamInterface<together_case> {};

// 15 files on 3 and 4 workers: groups of 5 and 4. 30 files on 2 workers:
// groups of 8, the most, whose places are taken again by the next files as
// theirs end. A chain that took another file's block, lost its place
// between pieces or files, or a piece written to another file's output
// shows in what OpenSSL reads back.
TEST_P(Together, EachOutputIsAsIfEncryptedAlone) {
    const std::vector<std::string> names = make_inputs(dir, GetParam().copies);
    const result r = run_cli(dir, encrypt_args(names, GetParam().jobs));
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.err, "");
    expect_encrypted(dir, names);
    // And our own decryption agrees.
    for (std::size_t i = 0; i < names.size(); i += 5) {
        const result d = run_cli(dir, {"decrypt", "-q", "--key", key("a_private.pem").string(), "-o",
                                       names[i] + ".back", names[i] + ".enc"});
        ASSERT_TRUE(d.end.exited(0)) << d.end << d.err;
        EXPECT_EQ(read_file(dir / (names[i] + ".back")),
                  pattern_bytes(sizes[i % sizes.size()], static_cast<unsigned>(i + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, Together,
                         ::testing::Values(together_case{"2", 2}, together_case{"3", 1}, together_case{"4", 1}),
                         [](const auto& instance) {
                             return std::string("j") + instance.param.jobs + "_" +
                                    std::to_string(sizes.size() * instance.param.copies) + "_files";
                         });

// In groups of 8 (16 files on 2 workers): one file cut short while
// it is read, after its first pieces were written, and one whose output
// does not fit its disk. Each fails alone, with its own message naming it
// and its own JSON line, leaves nothing behind, and the rest are committed
// and correct, each with one JSON line.
TEST_F(Together, OneFileFailingLeavesTheOthersCorrect) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    const fs::path small = dir / "small";
    if (!mount_tmpfs(small, 2048)) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::vector<std::string> names = make_inputs(dir);
    write_file(small / "full", pattern_bytes(std::size_t{1536} << 10, 99));
    names.insert(names.begin() + 3, "small/full");
    const std::size_t cut = 12;  // 5 MiB and 7, cut to 2,000,000 bytes at its fifth piece
    std::vector<std::string> args = encrypt_args(names, "2");
    args.insert(args.begin() + 1, "--json");
    const result r = run_cli(dir, args,
                             {{"LD_PRELOAD", fault_preload},
                              {"FILECRYPT_FAULT_RESIZE_AT_READ", "f12:" + std::to_string(4 * piece) + ":2000000"}});
    const auto left = entries(small);
    unmount(small);
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    const std::vector<std::string> said = lines_of(r.err);
    ASSERT_EQ(said.size(), 2u) << r.err;
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& l) {
                                return l.find("\"f12\"") != std::string::npos &&
                                       l.find("cut short while it was read") != std::string::npos;
                            }),
              1)
        << r.err;
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& l) {
                                return l.find("\"small/full.enc\"") != std::string::npos &&
                                       l.find("No space left on device") != std::string::npos;
                            }),
              1)
        << r.err;
    EXPECT_EQ(left, std::vector<std::string>{"full"});
    EXPECT_FALSE(fs::exists(dir / "f12.enc"));
    const std::vector<std::string> records = lines_of(r.out);
    EXPECT_EQ(records.size(), names.size()) << r.out;
    for (const std::string& name : names) {
        const bool fails = name == "f12" || name == "small/full";
        const std::string record = "{\"input\":\"" + name + "\",\"output\":\"" + name + ".enc\",\"key\":\"" +
                                   key("a_public.pem").string() + "\",\"status\":\"" + (fails ? "failed" : "done") +
                                   "\"";
        EXPECT_EQ(
            std::count_if(records.begin(), records.end(), [&](const std::string& l) { return l.starts_with(record); }),
            1)
            << record << "\n"
            << r.out;
    }
    names.erase(names.begin() + 3);
    expect_encrypted(dir, names, cut);
}

// A stop while the groups are under way: what was committed is whole and
// correct, and nothing else is named or left, not even a temporary. Each
// worker is one thread meanwhile, where a file alone at -j 2 takes three.
TEST_F(Together, StopLeavesOnlyWholeOutputs) {
    std::vector<std::string> names;
    const std::uintmax_t size = std::uintmax_t{128} << 20;
    for (int i = 0; i < 12; ++i) {
        names.push_back("big" + std::to_string(i));
        std::ofstream(dir / names.back()).close();
        fs::resize_file(dir / names.back(), size);
    }
    std::vector<std::string> argv{cli, "encrypt", "-q", "-j", "2", "--key", key("a_public.pem").string()};
    argv.insert(argv.end(), names.begin(), names.end());
    process p(argv, dir);
    ASSERT_TRUE(eventually([&] { return p.cpu_ticks() >= ::sysconf(_SC_CLK_TCK) / 5 || p.threads() == 0; }));
    const int threads = p.threads();
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    const ending end = p.wait();
    EXPECT_EQ(end.signal, SIGINT) << end;
    // The main thread, the one that takes the signals, and the two workers
    // (and a sanitizer's own): fewer than with files alone, whose 2 workers
    // take 3 threads each.
    EXPECT_LT(threads, 2 * 3 + 2);
    std::vector<std::string> whole;
    for (const std::string& e : entries(dir)) {
        if (std::find(names.begin(), names.end(), e) != names.end()) continue;
        ASSERT_TRUE(e.starts_with("big") && e.ends_with(".enc")) << "left behind: " << e;
        EXPECT_EQ(fs::file_size(dir / e), header + size) << e;
        whole.push_back(e);
    }
    EXPECT_LT(whole.size(), names.size()) << "the stop came after the work";
    for (const std::string& e : whole) {
        const bytes plain = openssl_decrypted(dir / e);
        EXPECT_TRUE(plain.size() == size && std::all_of(plain.begin(), plain.end(), [](auto b) { return b == 0; }))
            << e;
    }
}

}  // namespace
