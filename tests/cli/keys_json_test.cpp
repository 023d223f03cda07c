// Several private keys for decrypt, each tried in turn on each file, and
// --json: a line per file that a JSON parser reads, whatever the names.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "cli_util.hpp"

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the JSON lines in file argv[1] as a strict reader would (UTF-8,
// no raw control character, C1 control or line separator, no key twice, the fields in their order, each
// "_hex" the bytes of its field) and prints each object again, ASCII only,
// one a line. Each message must be a line of the standard error in argv[2].
constexpr const char* json_checker = R"(import json, sys
fields = ["input", "output", "key", "status", "error", "errno", "message"]
def unique(pairs):
    names = [k for k, _ in pairs]
    assert len(names) == len(set(names)), names
    return dict(pairs)
data = open(sys.argv[1], "rb").read()
errors = open(sys.argv[2], "rb").read().decode("utf-8", "replace").split("\n")
assert data == b"" or data.endswith(b"\n"), "the last line is not ended"
for raw in data.split(b"\n")[:-1]:
    text = raw.decode("utf-8")
    # Nothing a terminal or a JavaScript reader would take as a command or a line's end.
    assert not any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 or ord(c) in (0x2028, 0x2029) for c in text), text
    obj = json.loads(text, object_pairs_hook=unique)
    assert [k for k in obj if not k.endswith("_hex")] == fields, list(obj)
    for k, v in obj.items():
        if k.endswith("_hex"):
            assert bytes.fromhex(v).decode("utf-8", "replace") == obj[k[:-4]], k
        else:
            assert v is None or isinstance(v, str), k
    if obj["message"] is not None:
        assert "rsa-file-crypt-cli: " + obj["message"] in errors, obj["message"]
    print(json.dumps(obj))
)";

// A folder with the keys a and b (a.pub, a.pem, b.pem), x.enc for a and
// y.enc for b.
class Keys : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        fs::copy_file(key("a_public.pem"), "a.pub");
        fs::copy_file(key("b_public.pem"), "b.pub");
        fs::copy_file(key("a_private.pem"), "a.pem");
        fs::copy_file(key("b_private.pem"), "b.pem");
        write_file("x", pattern_bytes(70000, 1));
        write_file("y", pattern_bytes(50000, 2));
        ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", "a.pub", "x"}).end.exited(0));
        ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", "b.pub", "y"}).end.exited(0));
    }

    result cli_run(const std::vector<std::string>& args, const std::optional<fs::path>& input = std::nullopt) {
        return run_cli(dir, args, {}, input);
    }

    // The JSON lines of `r`, checked and printed again by the checker.
    std::vector<std::string> json_lines(const result& r) {
        write_file(".out", r.out);
        write_file(".err", r.err);
        write_file(".check.py", std::string(json_checker));
        std::string printed;
        EXPECT_EQ(run("python3 .check.py .out .err", &printed), 0) << r.out;
        fs::remove(".out");
        fs::remove(".err");
        fs::remove(".check.py");
        return lines_of(printed);
    }
};

// Each file opens with the first key that opens it, whatever the order of
// the keys; the line says which, and the content is the file's.
TEST_F(Keys, EachFileOpensWithTheKeyThatOpensIt) {
    const struct { std::vector<std::string> keys; } orders[] = {{{"a.pem", "b.pem"}}, {{"b.pem", "a.pem"}}};
    for (const auto& order : orders) {
        std::vector<std::string> args{"decrypt", "-f", "-j", "1"};
        for (const std::string& k : order.keys) args.insert(args.end(), {"-k", k});
        args.insert(args.end(), {"x.enc", "y.enc"});
        const result r = cli_run(args);
        EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "Decrypted x.enc → x.dec (key \"a.pem\")\n"
                  "Decrypted y.enc → y.dec (key \"b.pem\")\n"
                  "2 of 2 files done\n")
            << order.keys[0];
        EXPECT_EQ(read_file("x.dec"), pattern_bytes(70000, 1));
        EXPECT_EQ(read_file("y.dec"), pattern_bytes(50000, 2));
    }
}

// A pipe is read once: its header must serve every key tried, so the
// second key still opens what the first did not. One key may come from
// standard input among others.
TEST_F(Keys, APipeAndAKeyFromStandardInputServeSeveralKeys) {
    result r = run_shell(dir, "cat y.enc | \"$CLI\" decrypt -k a.pem -k b.pem -o piped");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file("piped"), pattern_bytes(50000, 2));
    EXPECT_EQ(r.out, "Decrypted standard input → piped (key \"b.pem\")\n");

    r = cli_run({"decrypt", "-k", "a.pem", "-k", "-", "y.enc"}, dir / "b.pem");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Decrypted y.enc → y.dec (key \"standard input\")\n");
    EXPECT_EQ(read_file("y.dec"), pattern_bytes(50000, 2));
}

// However many files and workers, each key file is read once.
TEST_F(Keys, ReadsEachKeyFileOnce) {
    std::vector<std::string> args{"decrypt", "-j", "4", "-k", "a.pem", "-k", "b.pem"};
    for (const char* name : {"f0.enc", "f1.enc", "f2.enc", "f3.enc", "f4.enc", "f5.enc"}) {
        fs::copy_file(name[1] % 2 == 0 ? "x.enc" : "y.enc", name);
        args.emplace_back(name);
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int a = ::inotify_add_watch(watch, "a.pem", IN_OPEN);
    const int b = ::inotify_add_watch(watch, "b.pem", IN_OPEN);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const result r = cli_run(args);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    int opens_a = 0, opens_b = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_OPEN) != 0) ++(event->wd == a ? opens_a : opens_b);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(opens_a, 1);
    EXPECT_EQ(opens_b, 1);
}

// A file that no key opens fails in one sentence, the same whatever did not
// hold inside each key's unwrap: another key's file, a number not below
// the modulus, a padding that does not decode, or one that decodes to a
// key of no AES length. Nothing is written.
TEST_F(Keys, AFileNoKeyOpensFailsInOneSentenceWhateverWentWrong) {
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out c.pem 2>/dev/null && "
                  "openssl pkey -in c.pem -pubout -out c.pub"),
              0);
    ASSERT_TRUE(cli_run({"encrypt", "-q", "-k", "c.pub", "-o", "for_c", "x"}).end.exited(0));
    write_file("key17", pattern_bytes(17, 9));
    ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey b.pub -pkeyopt rsa_padding_mode:oaep "
                  "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in key17 -out wrapped17"),
              0);
    const bytes tail = pattern_bytes(1000, 4);
    const auto with_tail = [&](bytes head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        const char* name;
        bytes content;
    } forms[] = {
        {"for_another_key", read_file("for_c")},
        {"not_below_the_modulus", with_tail(bytes(512, 0xff))},
        {"random_bytes", with_tail(pattern_bytes(512, 5))},
        {"a_17_byte_key_for_b", with_tail(read_file("wrapped17"))},
    };
    for (const auto& form : forms) {
        write_file("f.enc", form.content);
        const result r = cli_run({"decrypt", "-k", "a.pem", "-k", "b.pem", "f.enc"});
        EXPECT_TRUE(r.end.exited(1)) << form.name << r.end;
        EXPECT_EQ(r.out, "") << form.name;
        EXPECT_EQ(r.err,
                  "rsa-file-crypt-cli: Cannot decrypt \"f.enc\" with any of the keys in \"a.pem\" and \"b.pem\": the "
                  "file was encrypted for another key, or it is damaged or not an encrypted file\n")
            << form.name;
        EXPECT_FALSE(fs::exists("f.dec")) << form.name;
    }
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// Among several keys, one that could open no file is refused before any
// file is touched: it would only make every file fail.
TEST_F(Keys, AKeyThatCouldOpenNoFileIsRefusedBeforeAnyWork) {
    const struct {
        const char* key;
        const char* reason;
    } cases[] = {
        {"ec_private.pem", "it holds a key of type EC, not an RSA key"},
        {"rsa2048_private.pem", "it is a 2048-bit RSA key, and files are encrypted for 4096-bit keys"},
    };
    for (const auto& c : cases) {
        const std::string path = key(c.key).string();
        const result r = cli_run({"decrypt", "-k", "a.pem", "-k", path, "x.enc", "y.enc"});
        EXPECT_TRUE(r.end.exited(1)) << c.key << r.end;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot use private key file \"" + path + "\": " + c.reason +
                             "; no file was decrypted\n");
        EXPECT_FALSE(fs::exists("x.dec"));
    }
}

struct json_case {
    const char* name;
    const char* before;  // a shell command run first, "" for none
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // as the checker prints them
    const char* input = nullptr;     // standard input, a file of the folder
};

void PrintTo(const json_case& c, std::ostream* os) { *os << c.name; }

class JsonLines : public Keys, public ::testing::WithParamInterface<json_case> {};

// Standard output holds one JSON line per file and nothing else; its
// status and error kind are the outcome's, its message the one standard
// error shows.
TEST_P(JsonLines, OneLinePerFile) {
    const json_case& c = GetParam();
    if (*c.before != '\0') {
        ASSERT_EQ(run(c.before), 0);
    }
    const result r = cli_run(c.args, c.input != nullptr ? std::optional<fs::path>(dir / c.input) : std::nullopt);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end << r.err;
    EXPECT_EQ(json_lines(r), c.lines) << r.out;
}

constexpr const char* refused = "the file was encrypted for another key, or it is damaged or not an encrypted file";

std::string line(const std::string& input, const std::string& output, const std::string& key, const std::string& status,
                 const std::string& error = "null", const std::string& errno_name = "null",
                 const std::string& message = "null") {
    const auto value = [](const std::string& v) { return v == "null" ? v : "\"" + v + "\""; };
    return "{\"input\": " + value(input) + ", \"output\": " + value(output) + ", \"key\": " + value(key) +
           ", \"status\": " + value(status) + ", \"error\": " + value(error) + ", \"errno\": " + value(errno_name) +
           ", \"message\": " + value(message) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLines,
    ::testing::Values(
        json_case{
            "encrypt", "", {"encrypt", "--json", "-f", "-k", "a.pub", "x"}, 0, {line("x", "x.enc", "a.pub", "done")}},
        json_case{"quiet_keeps_the_lines",
                  "",
                  {"encrypt", "-q", "--json", "-k", "a.pub", "-o", "x2.enc", "x"},
                  0,
                  {line("x", "x2.enc", "a.pub", "done")}},
        json_case{"standard_input_is_a_dash",
                  "",
                  {"encrypt", "--json", "-k", "a.pub", "-o", "s.enc"},
                  0,
                  {line("-", "s.enc", "a.pub", "done")},
                  "x"},
        json_case{"several_keys_say_which_opened",
                  "",
                  {"decrypt", "--json", "-j", "1", "-k", "a.pem", "-k", "b.pem", "y.enc", "x.enc"},
                  0,
                  {line("y.enc", "y.dec", "b.pem", "done"), line("x.enc", "x.dec", "a.pem", "done")}},
        json_case{"a_key_from_standard_input_is_a_dash",
                  "",
                  {"decrypt", "--json", "-k", "a.pem", "-k", "-", "y.enc"},
                  0,
                  {line("y.enc", "y.dec", "-", "done")},
                  "b.pem"},
        json_case{
            "each_kind_of_failure",
            "touch x.dec && head -c 10 x.enc > short.enc && mkdir -p d && cp x.enc d/",
            {"decrypt", "--json", "-j", "1", "-k", "a.pem", "x.enc", "missing.enc", "short.enc", "y.enc", "d/x.enc"},
            1,
            {line("x.enc", "x.dec", "null", "failed", "output_exists", "null",
                  "x.dec exists; use --force to replace it"),
             line("missing.enc", "missing.dec", "null", "failed", "system", "ENOENT",
                  "Cannot open encrypted file \\\"missing.enc\\\": No such file or directory"),
             line("short.enc", "short.dec", "null", "failed", "bad_input", "null",
                  "Cannot decrypt \\\"short.enc\\\": it is too short to be an encrypted file (10 bytes; an "
                  "encrypted file has at least 528)"),
             line("y.enc", "y.dec", "null", "failed", "bad_input", "null",
                  std::string("Cannot decrypt \\\"y.enc\\\" with the key in \\\"a.pem\\\": ") + refused),
             line("d/x.enc", "d/x.dec", "a.pem", "done")}},
        json_case{"no_key_opens",
                  "",
                  {"decrypt", "--json", "-k", "b.pem", "-k", "b.pem", "x.enc"},
                  1,
                  {line("x.enc", "x.dec", "null", "failed", "bad_input", "null",
                        std::string("Cannot decrypt \\\"x.enc\\\" with any of the keys in \\\"b.pem\\\" and "
                                    "\\\"b.pem\\\": ") +
                            refused)}},
        json_case{"a_key_that_is_no_key_fails_every_file",
                  ": > bad.pem",
                  {"decrypt", "--json", "-j", "1", "-k", "a.pem", "-k", "bad.pem", "x.enc", "y.enc"},
                  1,
                  {line("x.enc", "x.dec", "null", "failed", "bad_key", "null",
                        "Cannot load private key from \\\"bad.pem\\\": the file is empty; no file was decrypted"),
                   line("y.enc", "y.dec", "null", "failed", "bad_key", "null",
                        "Cannot load private key from \\\"bad.pem\\\": the file is empty; no file was decrypted")}},
        json_case{"a_missing_key_file",
                  "",
                  {"encrypt", "--json", "-k", "none.pub", "x"},
                  1,
                  {line("x", "x.enc", "null", "failed", "system", "ENOENT",
                        "Cannot open public key file \\\"none.pub\\\": No such file or directory; no file was "
                        "encrypted")}},
        json_case{
            "data_on_standard_output_is_refused", "", {"decrypt", "--json", "-k", "a.pem", "-o", "-", "x.enc"}, 2, {}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Names are shown as their UTF-8; control characters, quotes, backslashes,
// C1 controls and the line separators as escapes; a byte that is no UTF-8
// as U+FFFD, with the name's bytes again, lossless, in "input_hex".
TEST_F(Keys, JsonShowsEveryNameSoAStrictReaderTakesIt) {
    const struct {
        const char* name;
        std::string file;
        const char* shown;  // as the checker prints the input again
        const char* hex;    // "" when there is no input_hex
    } names[] = {
        {"controls", "t\tn\nr\r\x01\x1b[2K\x7f", R"("t\tn\nr\r\u0001\u001b[2K\u007f")", ""},
        {"quote_and_backslash", "q\"b\\", R"("q\"b\\")", ""},
        {"utf8", "caf\xc3\xa9 \xe2\x82\xac", R"("caf\u00e9 \u20ac")", ""},
        {"c1_and_separators", "\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", R"("\u0085\u2028\u2029")", ""},
        {"not_utf8", "n\xff\xc3(\xed\xa0\x80", R"("n\ufffd\ufffd(\ufffd\ufffd\ufffd")", "6effc328eda080"},
    };
    for (const auto& n : names) {
        fs::copy_file("x", n.file);
        const result r = cli_run({"encrypt", "--json", "-k", "a.pub", "--", n.file});
        EXPECT_TRUE(r.end.exited(0)) << n.name << r.end << r.err;
        const std::vector<std::string> lines = json_lines(r);
        ASSERT_EQ(lines.size(), 1u) << n.name << r.out;
        const std::string output_shown = std::string(n.shown).insert(std::string(n.shown).size() - 1, ".enc");
        std::string expected = std::string("{\"input\": ") + n.shown;
        if (*n.hex != '\0') expected += std::string(", \"input_hex\": \"") + n.hex + "\"";
        expected += ", \"output\": " + output_shown;
        if (*n.hex != '\0') expected += std::string(", \"output_hex\": \"") + n.hex + "2e656e63\"";
        expected += ", \"key\": \"a.pub\", \"status\": \"done\", \"error\": null, \"errno\": null, \"message\": null}";
        EXPECT_EQ(lines[0], expected) << n.name;
        fs::remove(n.file);
        fs::remove(n.file + ".enc");
    }
}

// Stopped by a signal, every file that did not finish has its line: the
// one whose work was stopped, and the one never begun.
TEST_F(Keys, JsonTellsOfFilesAStopLeftUndone) {
    ASSERT_EQ(::mkfifo("x.enc.fifo", 0600), 0);
    fs::rename("x.enc.fifo", "z.enc");  // z's output is a FIFO nobody reads
    write_file("z", pattern_bytes(1000, 3));
    process p({cli, "encrypt", "--json", "-j", "1", "-k", "a.pub", "z", "y"}, dir);
    ASSERT_TRUE(eventually([&] { return p.threads() >= 2 || p.threads() == 0; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    const ending end = p.wait(30s);
    EXPECT_EQ(end.signal, SIGTERM) << end;
    result r{end, p.out(), p.err()};
    EXPECT_EQ(json_lines(r), (std::vector<std::string>{line("z", "z.enc", "a.pub", "stopped", "cancelled"),
                                                       line("y", "y.enc", "a.pub", "stopped", "cancelled")}));
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: terminated; unfinished outputs were discarded\n");

    // A stop while a key is awaited leaves every file undone.
    ASSERT_EQ(::mkfifo("key.fifo", 0600), 0);
    process waiting({cli, "decrypt", "--json", "-k", "a.pem", "-k", "key.fifo", "x.enc", "y.enc"}, dir);
    ASSERT_TRUE(eventually([&] { return waiting.threads() >= 2 || waiting.threads() == 0; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(waiting.pid(), SIGINT), 0);
    const ending stopped = waiting.wait(30s);
    EXPECT_EQ(stopped.signal, SIGINT) << stopped;
    EXPECT_EQ(json_lines({stopped, waiting.out(), waiting.err()}),
              (std::vector<std::string>{line("x.enc", "x.dec", "null", "stopped", "cancelled"),
                                        line("y.enc", "y.dec", "null", "stopped", "cancelled")}));
}

}  // namespace
