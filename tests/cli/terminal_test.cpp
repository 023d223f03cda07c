// The program on a terminal (a pseudo-terminal): no encrypted or decrypted
// bytes written to one or read from one, and a progress line that is drawn
// in place and erased before any other line.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

struct refusal_case {
    const char* name;
    std::vector<std::string> args;  // after the key
    bool decrypt;
    on_terminal which;
    const char* says;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class TerminalRefusal : public scratch, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(TerminalRefusal, IsAUsageErrorThatSaysHowToRedirect) {
    const refusal_case& c = GetParam();
    write_file("f", pattern_bytes(1000));
    ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), "f"}).end.exited(0));
    std::vector<std::string> args{c.decrypt ? "decrypt" : "encrypt", "-k",
                                  key(c.decrypt ? "a_private.pem" : "a_public.pem").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int input = ::open("f.enc", O_RDONLY | O_CLOEXEC);
    streams s;
    s.in = input;
    const auto before = entries(dir);
    const terminal_run r = run_on_terminal(dir, args, {{"TERM", "xterm"}}, c.which, s);
    ::close(input);
    EXPECT_TRUE(r.end.exited(2)) << r.end;
    EXPECT_NE(r.screen.find(c.says), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("\033"), std::string::npos) << "no progress for a usage error";
    EXPECT_EQ(entries(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalRefusal,
    ::testing::Values(
        refusal_case{"encrypted_to_terminal",
                     {},
                     false,
                     {false, true, true},
                     "refusing to write encrypted data to a terminal; redirect standard output (> FILE, or | "
                     "COMMAND), or name the output with -o FILE"},
        refusal_case{"decrypted_to_terminal",
                     {"-o", "-", "f.enc"},
                     true,
                     {false, true, true},
                     "refusing to write decrypted data to a terminal"},
        refusal_case{"encrypted_from_terminal",
                     {"-o", "out"},
                     true,
                     {true, false, true},
                     "refusing to read encrypted data from a terminal; redirect standard input"}),
    [](const auto& info) { return std::string(info.param.name); });

struct progress_case {
    const char* name;
    const char* term;
    bool quiet;
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

class ProgressLine : public shm_scratch, public ::testing::WithParamInterface<progress_case> {};

// Standard output and error on one terminal, as in an interactive shell:
// a file whose work lasts (a large file with holes reads fast and encrypts
// for a few seconds), then a small one, one at a time.
TEST_P(ProgressLine, IsDrawnInPlaceAndNeverRunsIntoALine) {
    const progress_case& c = GetParam();
    { std::ofstream(dir / "big").close(); }
    fs::resize_file(dir / "big", std::uintmax_t{2} << 30);
    write_file("small", pattern_bytes(1000));
    std::vector<std::string> args{"encrypt", "-k", key("a_public.pem"), "-j", "1", "big", "small"};
    if (c.quiet) args.push_back("-q");
    const terminal_run r = run_on_terminal(dir, args, {{"TERM", c.term}}, {false, true, true});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.screen;
    const std::string results =
        "File big encrypted successfully!\r\nFile small encrypted successfully!\r\n2 of 2 files done\r\n";
    if (c.quiet) {
        EXPECT_EQ(r.screen, "");
        return;
    }
    if (std::string(c.term) == "dumb") {
        EXPECT_EQ(r.screen, results);
        return;
    }
    // Every piece between two erasures is a progress line, drawn where the
    // last one was (no line feed), or a line of its own.
    const std::string erase = "\r\033[K";
    std::vector<std::string> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t next = r.screen.find(erase, at);
        pieces.push_back(r.screen.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + erase.size();
    }
    std::string lines;
    int drawn = 0;
    for (const std::string& piece : pieces) {
        if (piece.find('\n') == std::string::npos) {
            if (piece.empty()) continue;
            ++drawn;
            EXPECT_NE(piece.find(" of 2 files done, "), std::string::npos) << piece;
            EXPECT_NE(piece.find(" of 2.0 GiB ("), std::string::npos) << piece;
            EXPECT_EQ(piece.substr(piece.size() - 2), "/s") << piece;
            continue;
        }
        // A line begins right after an erasure, and ends its piece.
        EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
        lines += piece;
    }
    EXPECT_GT(drawn, 1) << r.screen;
    EXPECT_EQ(lines, results) << r.screen;
    EXPECT_EQ(r.screen.substr(r.screen.size() - pieces.back().size()), "2 of 2 files done\r\n")
        << "the progress line is erased at the end";
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProgressLine,
                         ::testing::Values(progress_case{"xterm", "xterm", false},
                                           progress_case{"dumb_terminal", "dumb", false},
                                           progress_case{"quiet", "xterm", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
