// The program on a terminal (a pseudo-terminal): no encrypted or decrypted
// bytes written to one or read from one, and a progress line that is drawn
// in place and erased before any other line.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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
        refusal_case{"encrypted_to_terminal_by_name",
                     {"-o", "/dev/stdout", "f"},
                     false,
                     {false, true, true},
                     "refusing to write encrypted data to a terminal; redirect standard output"},
        refusal_case{"encrypted_from_terminal",
                     {"-o", "out"},
                     true,
                     {true, false, true},
                     "refusing to read encrypted data from a terminal; redirect standard input"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A terminal named as the output is one too, however it is named; a key
// is not read from one either.
TEST_F(TerminalRefusal, ByNameAndForTheKey) {
    write_file("f", pattern_bytes(1000));
    terminal_run r = run_on_terminal(dir, {"encrypt", "-k", key("a_public.pem").string(), "-o", "/dev/tty", "f"},
                                     {{"TERM", "dumb"}}, {false, false, true});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.screen,
              "rsa-file-crypt-cli: refusing to write encrypted data to a terminal (\"/dev/tty\"); name a file, or "
              "redirect standard output (> FILE, or | COMMAND)\r\n");
    r = run_on_terminal(dir, {"encrypt", "-k", "-", "f"}, {{"TERM", "dumb"}}, {true, false, true});
    EXPECT_TRUE(r.end.exited(2)) << r.end;
    EXPECT_EQ(r.screen.substr(0, r.screen.find('\n') + 1),
              "rsa-file-crypt-cli: refusing to read the key from a terminal; redirect standard input (--key - < "
              "KEY_FILE), or name the key file\r\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f"});
}

struct progress_case {
    const char* name;
    const char* term;
    std::vector<std::string> args;  // after the key
    on_terminal which;
    const char* results;  // the lines shown on the terminal
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

class ProgressLine : public scratch, public ::testing::WithParamInterface<progress_case> {};

// Standard input is a pipe fed for well over a second, so the work lasts
// whatever the speed of the build; its size is unknown, so the progress
// line shows bytes and the rate. Then, one at a time, a small file.
TEST_P(ProgressLine, IsDrawnInPlaceAndNeverRunsIntoALine) {
    const progress_case& c = GetParam();
    write_file("small", pattern_bytes(1000));
    std::vector<std::string> args{"encrypt", "-k", key("a_public.pem").string(), "-j", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    const bytes piece = pattern_bytes(64 * 1024, 9);
    std::jthread feeder([&] {
        for (int i = 0; i < 32; ++i) {
            if (::write(feed[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(feed[1]);
    });
    streams s;
    s.in = feed[0];
    const int data = ::open("data.enc", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    s.out = data;
    const terminal_run r = run_on_terminal(dir, args, {{"TERM", c.term}}, c.which, s);
    feeder.join();
    ::close(feed[0]);
    ::close(data);
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.screen;
    const fs::path encrypted = c.which.out ? "out" : "data.enc";
    EXPECT_EQ(fs::file_size(encrypted), 32 * piece.size() + 528);
    if (std::string(c.term) == "dumb" || std::string(c.results).empty()) {
        EXPECT_EQ(r.screen, c.results) << "no escape sequence, no progress";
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
    for (const std::string& p : pieces) {
        if (p.find('\n') == std::string::npos) {
            if (p.empty()) continue;
            ++drawn;
            EXPECT_NE(p.find("iB, "), std::string::npos) << p;
            EXPECT_EQ(p.find('('), std::string::npos) << "a share of a total that is not known: " << p;
            EXPECT_EQ(p.substr(p.size() - 2), "/s") << p;
            continue;
        }
        // A line begins right after an erasure, and ends its piece.
        EXPECT_EQ(p.find('\n'), p.size() - 1) << p;
        lines += p;
    }
    EXPECT_GT(drawn, 1) << r.screen;
    EXPECT_EQ(lines, c.results) << r.screen;
    EXPECT_EQ(pieces.back().find('\n'), pieces.back().size() - 1) << "the progress line is erased at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ProgressLine,
    ::testing::Values(
        // Standard output and error on one terminal, as in an interactive shell.
        progress_case{
            "one_terminal", "xterm", {"-o", "out"}, {false, true, true}, "Encrypted standard input → out\r\n"},
        // Data on standard output: the lines of the other files go with the messages.
        progress_case{"data_on_standard_output",
                      "xterm",
                      {"-", "small"},
                      {false, false, true},
                      "Encrypted small → small.enc\r\n2 of 2 files done\r\n"},
        progress_case{
            "dumb_terminal", "dumb", {"-o", "out"}, {false, true, true}, "Encrypted standard input → out\r\n"},
        progress_case{"quiet", "xterm", {"-q", "-o", "out"}, {false, true, true}, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct name_case {
    const char* name;
    std::string file;   // a file name with characters a terminal obeys
    std::string shown;  // how a terminal shows it
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class NamesOnATerminal : public scratch, public ::testing::WithParamInterface<name_case> {};

// A name can hold what a terminal takes as commands: "\r\033[2K" erases the
// line, and the rest of the name then poses as a line of its own. On a
// terminal the lines show such characters escaped; to a file they are the
// bytes of the name.
TEST_P(NamesOnATerminal, AreShownEscapedThereAndExactElsewhere) {
    const name_case& c = GetParam();
    write_file(c.file, pattern_bytes(100));
    const std::vector<std::string> args{"encrypt",          "-j", "1", "-k", key("a_public.pem").string(), c.file,
                                        c.file + "-missing"};
    const std::string missing = "\": No such file or directory\n";

    const terminal_run on_terminal = run_on_terminal(dir, args, {{"TERM", "dumb"}}, {false, true, true});
    EXPECT_TRUE(on_terminal.end.exited(1)) << on_terminal.end;
    EXPECT_EQ(on_terminal.screen, "Encrypted " + c.shown + " → " + c.shown + ".enc\r\n" +
                                      "rsa-file-crypt-cli: Cannot open file to encrypt \"" + c.shown +
                                      "-missing\": No such file or directory\r\n1 of 2 files done, 1 failed\r\n");

    fs::remove(c.file + ".enc");
    const result to_files = run_cli(dir, args);
    EXPECT_TRUE(to_files.end.exited(1)) << to_files.end;
    EXPECT_EQ(to_files.out, "Encrypted " + c.file + " → " + c.file + ".enc\n1 of 2 files done, 1 failed\n");
    EXPECT_EQ(to_files.err, "rsa-file-crypt-cli: Cannot open file to encrypt \"" + c.file + "-missing" + missing);

    // A usage error, said before the work has a console.
    const terminal_run refused =
        run_on_terminal(dir, {"encrypt", "-k", "k", c.file, "./" + c.file}, {{"TERM", "dumb"}}, {false, true, true});
    EXPECT_TRUE(refused.end.exited(2)) << refused.end;
    EXPECT_EQ(refused.screen.substr(0, refused.screen.find('\n') + 1),
              "rsa-file-crypt-cli: \"" + c.shown + "\" and \"./" + c.shown + "\" would both be written to \"./" +
                  c.shown + ".enc\"\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesOnATerminal,
    ::testing::Values(name_case{"line_rewritten", "x\r\033[2KFile report.pdf", "x\\r\\033[2KFile report.pdf"},
                      name_case{"line_feed_tab_and_delete", "two\nlines\tand\x7f", "two\\nlines\\tand\\177"},
                      name_case{"backslash", "back\\slash", "back\\\\slash"},
                      // A C1 control (CSI, U+009B) and a byte that is no UTF-8: some terminals obey both.
                      name_case{"c1_control_and_no_utf8",
                                "\xc2\x9b"
                                "31m\xff",
                                "\\302\\23331m\\377"},
                      name_case{"plain_utf8_stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
                                "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
