// Outputs and keys that are not plain files: devices, FIFOs, pipes and the
// names of open descriptors (/dev/stdout, /dev/fd/N) are written through
// or read to their end, never replaced; an output that is also an input
// or the key is refused before any work.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli_util.hpp"

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// Each suite starts from the folder Streams::SetUp fills, runs one shell script in it, then
// compares the exit status, the messages and the files left behind. The scripts come from
// parameter tables, except for WithoutProc, which has its script inline. They reach the program
// and the keys through $CLI and $KEYS and rely on bash, for example for process substitution and
// PIPESTATUS. Content is judged by comparing it with the pattern bytes, encrypted output going
// through openssl_decrypted first. The 300000 bytes exceed the 65536 a Linux pipe holds by
// default, so a transfer through a pipe or FIFO completes only while the other end is reading.
constexpr std::size_t content_size = 300000;

// A folder with f, its encryption f.enc, a socket "sock", and where it can
// be made, "null": a device node of its own like /dev/null, which a faulty
// run may replace without harm to the system's.
class Streams : public scratch {
  protected:
    void SetUp() override {
        // The base set-up has to come first: the bare names below, such as "f" and "null", must
        // land in dir, where the scripts look for them.
        scratch::SetUp();
        // The tests call pattern_bytes(content_size, 3) again for the expected content, so the
        // size and the 3 must stay the same here and there.
        write_file("f", pattern_bytes(content_size, 3));
        ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), "f"}).end.exited(0));
        // Making a device node takes a privilege an ordinary user lacks. Failure is therefore
        // recorded, not asserted, and just the cases with needs_device set are skipped.
        has_device_ = ::mknod("null", S_IFCHR | 0666, ::makedev(1, 3)) == 0;
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path of dir plus "/sock" must fit in sun_path, 108 bytes on Linux with the
        // terminating zero, for the socket to appear under the name the scripts use.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock").c_str());
        // bind is what creates the entry "sock" in the folder. Nothing listens on it: the cases
        // need a name whose kind is a socket, not a connection.
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        socket_ = s;
    }
    void TearDown() override {
        ::close(socket_);
        scratch::TearDown();
    }
    bool has_device_ = false;

  private:
    // Stays -1 when SetUp stops at an assertion before the socket is bound; TearDown then calls
    // close(-1), which merely fails with EBADF.
    int socket_ = -1;
};

// What stands at a name, not following a link: "c" device, "p" FIFO, "l"
// link, "-" file, "" nothing.
std::string kind_at(const fs::path& path) {
    struct stat st {};
    // Any failure of lstat gives "", not only a missing name, so a kind expected in a table also
    // proves that the name exists.
    if (::lstat(path.c_str(), &st) != 0) return "";
    // Whatever is not a device, FIFO or link falls through to "-". That includes a socket, which
    // is why the "socket" case expects "-" for sock.
    return S_ISCHR(st.st_mode) ? "c" : S_ISFIFO(st.st_mode) ? "p" : S_ISLNK(st.st_mode) ? "l" : "-";
}

struct output_case {
    // Becomes part of the GoogleTest name through the lambda at the end of the suite, so it must
    // be unique within its table and hold only letters, digits and underscores. The same goes for
    // the name in the other case types.
    const char* name;
    const char* script;
    int status;
    const char* out;       // the whole of standard output
    const char* err;       // the whole of standard error
    // Must be "" and not null when there is nothing to compare, since the test reads its first
    // character; the encrypted flag then has no effect.
    const char* received;  // the file the data went to through the stream, "" for none
    bool encrypted;        // it holds f encrypted, else f itself
    std::vector<std::pair<std::string, std::string>> kinds_after;  // name, kind_at
    // Last and with a default, so that cases which work without the device node can leave it out
    // of their braces.
    bool needs_device = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class StreamOutput : public Streams, public ::testing::WithParamInterface<output_case> {};

TEST_P(StreamOutput, IsWrittenThroughAndNeverReplaced) {
    const output_case& c = GetParam();
    if (c.needs_device && !has_device_) GTEST_SKIP() << "making a device node needs root";
    const result r = run_shell(dir, c.script, {}, 30s);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (*c.received != '\0') {
        // Both branches must yield the bytes of f. A script has to wait for its background reader
        // before it exits, or this would see a file still being filled.
        EXPECT_EQ(c.encrypted ? openssl_decrypted(c.received) : read_file(c.received), pattern_bytes(content_size, 3));
    }
    for (const auto& [name, kind] : c.kinds_after) EXPECT_EQ(kind_at(name), kind) << name;
    // Checked after every case, even those that never name it: a run as root that replaced its
    // output could turn the system's device into a plain file.
    EXPECT_EQ(kind_at("/dev/null"), "c");
    // Holds for refused and failed runs too: no temporary file may stay behind, whatever the
    // status.
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// Scripts with a background reader save $? before wait, because wait sets it anew, and wait so
// that "got" is complete. The half-second sleep makes the program meet a FIFO nobody has opened
// yet. Status 2 goes with a refused output, 1 with a write that fails, as on /dev/full, where each
// write gets ENOSPC. Descriptor 1 is accepted by name since it is standard output, while
// descriptor 3 is refused and "got", created by the shell, stays a plain file. Data sent to
// standard output leaves no room for an "Encrypted" line, so out is "" there.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamOutput,
    ::testing::Values(
        output_case{"dev_null_needs_no_force",
                    "\"$CLI\" decrypt -k \"$KEYS/a_private.pem\" -o /dev/null f.enc",
                    0,
                    "Decrypted f.enc → /dev/null\n",
                    "",
                    "",
                    false,
                    {}},
        output_case{"device_with_force",
                    "\"$CLI\" decrypt -f -k \"$KEYS/a_private.pem\" -o null f.enc",
                    0,
                    "Decrypted f.enc → null\n",
                    "",
                    "",
                    false,
                    {{"null", "c"}},
                    true},
        output_case{"link_to_a_device_at_the_derived_name",
                    "cp f g && ln -s null g.enc && \"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" g",
                    0,
                    "Encrypted g → g.enc\n",
                    "",
                    "",
                    false,
                    {{"g.enc", "l"}, {"null", "c"}},
                    true},
        output_case{"fifo_with_a_reader",
                    "mkfifo out && { cat out > got & } && \"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" -o out f; "
                    "status=$?; wait; exit $status",
                    0,
                    "Encrypted f → out\n",
                    "",
                    "got",
                    true,
                    {{"out", "p"}}},
        output_case{
            "fifo_whose_reader_comes_later",
            "mkfifo out || exit 1; { sleep 0.5; cat out > got; } & \"$CLI\" decrypt -k \"$KEYS/a_private.pem\" -o out "
            "f.enc; status=$?; wait; exit $status",
            0,
            "Decrypted f.enc → out\n",
            "",
            "got",
            false,
            {{"out", "p"}}},
        output_case{"standard_output_by_name_to_a_pipe",
                    "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" -o /dev/stdout f | cat > got",
                    0,
                    "",
                    "",
                    "got",
                    true,
                    {}},
        output_case{"standard_output_by_descriptor_to_a_file",
                    "\"$CLI\" decrypt -k \"$KEYS/a_private.pem\" -o /dev/fd/1 f.enc > got",
                    0,
                    "",
                    "",
                    "got",
                    false,
                    {}},
        // --force, where a faulty run would replace the link: one of the
        // test's own, not the system's /dev/stdout.
        output_case{"link_to_standard_output_with_force",
                    "ln -s /proc/self/fd/1 link && \"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" -o link f > got",
                    0,
                    "",
                    "",
                    "got",
                    true,
                    {{"link", "l"}}},
        output_case{"another_descriptors_file",
                    "\"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" -o /dev/fd/3 f 3> got",
                    2,
                    "",
                    "rsa-file-crypt-cli: \"/dev/fd/3\" names an open descriptor's file, which is not replaced; name "
                    "the file itself, or use -o - and redirect standard output\n"
                    "Try 'rsa-file-crypt-cli --help' for more information.\n",
                    "",
                    false,
                    {{"got", "-"}}},
        output_case{"a_device_that_fails_the_write",
                    "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" -o /dev/full f",
                    1,
                    "",
                    "rsa-file-crypt-cli: Cannot write to \"/dev/full\": No space left on device\n",
                    "",
                    false,
                    {}},
        output_case{"socket",
                    "\"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" -o sock f",
                    2,
                    "",
                    "rsa-file-crypt-cli: cannot write to \"sock\": it is a socket, which cannot be opened as a file; "
                    "name another output\n"
                    "Try 'rsa-file-crypt-cli --help' for more information.\n",
                    "",
                    false,
                    {{"sock", "-"}}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Without /proc, as in some containers: the key still comes from standard
// input, and a link into /proc is still not a file to replace.
TEST_F(Streams, WithoutProc) {
#ifdef FILECRYPT_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtimes need /proc (LeakSanitizer stops the program without it)";
#endif
    // A harmless trial of unshare, so that a user without the privilege gets a skip and not a
    // failure of the real script.
    if (run("unshare -m true 2> /dev/null") != 0) GTEST_SKIP() << "needs a mount namespace of its own (root)";
    ASSERT_EQ(::symlink("/proc/self/fd/1", "link"), 0);
    // The copy from SetUp would otherwise pass the check on f.enc below even if this run had made
    // nothing.
    fs::remove("f.enc");
    // umount -l detaches /proc even while it is in use, and only inside the new mount namespace.
    // Exit status 77 sets a failed unmount apart from a failed first encryption, which gives 1.
    // The second run is meant to fail, so its status is echoed and the script itself still ends
    // with 0. The single quotes leave $KEYS and $CLI to the inner sh, which needs them in its
    // environment.
    const result r = run_shell(dir,
                               "unshare -m sh -c 'umount -l /proc || exit 77; "
                               "cat \"$KEYS/a_public.pem\" | \"$CLI\" encrypt -q -k - f || exit 1; "
                               "\"$CLI\" encrypt -f -k \"$KEYS/a_public.pem\" -o link f; echo \"status $?\"'",
                               {}, 30s);
    if (r.end.exited(77)) GTEST_SKIP() << "cannot unmount /proc in a mount namespace";
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(openssl_decrypted("f.enc"), pattern_bytes(content_size, 3));
    EXPECT_EQ(r.out, "status 2\n");
    EXPECT_EQ(r.err,
              "rsa-file-crypt-cli: cannot write to \"link\": No such file or directory; use -o - for standard output\n"
              "Try 'rsa-file-crypt-cli --help' for more information.\n");
    // The link dangles once /proc is gone, and -f was given, so a run that took it for a missing
    // or replaceable file would leave "-" here.
    EXPECT_EQ(kind_at("link"), "l");
}

// Any status other than 0 also means that no output file may exist afterwards; the test draws that
// from status, so there is no field for it.
struct key_case {
    const char* name;
    const char* script;
    int status;
    const char* err;  // the whole of standard error
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class KeyFromAStream : public Streams, public ::testing::WithParamInterface<key_case> {};

// A key from a pipe or FIFO is read to its end: the run then does its work
// as with a key file (f.enc, or f.dec, made again and correct).
TEST_P(KeyFromAStream, IsReadToItsEnd) {
    const key_case& c = GetParam();
    // With f.enc gone and "sealed" made under a name of its own, the files present after the
    // script tell which command ran: f.enc for encrypt, sealed.dec for decrypt.
    fs::remove("f.enc");
    ASSERT_TRUE(run_cli(dir, {"encrypt", "-q", "-k", key("a_public.pem"), "-o", "sealed", "f"}).end.exited(0));
    const result r = run_shell(dir, c.script, {}, 30s);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
        EXPECT_FALSE(fs::exists("f.enc"));
        EXPECT_FALSE(fs::exists("sealed.dec"));
        return;
    }
    if (fs::exists("f.enc")) {
        EXPECT_EQ(openssl_decrypted("f.enc"), pattern_bytes(content_size, 3));
    }
    if (fs::exists("sealed.dec")) {
        EXPECT_EQ(read_file("sealed.dec"), pattern_bytes(content_size, 3));
    }
    // Each comparison above is skipped when its file is missing, so without this line a run that
    // made neither file would pass.
    EXPECT_TRUE(fs::exists("f.enc") || fs::exists("sealed.dec")) << "nothing was made";
}

// In the pipelines the program comes last, so the status is its own. "from_a_pipe_in_pieces" sends
// bytes 1 to 300, pauses, then sends the rest from byte 301: a reader that took one short read for
// the whole key would fail. "too_large" feeds 2000000 bytes against a limit of 1048576. "a_device"
// uses /dev/zero, which has no end, so it must be turned down by its kind and not read to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFromAStream,
    ::testing::Values(
        key_case{"standard_input_a_pipe", "cat \"$KEYS/a_public.pem\" | \"$CLI\" encrypt -q -k - f", 0, ""},
        key_case{"standard_input_a_file", "\"$CLI\" decrypt -q -k - sealed < \"$KEYS/a_private.pem\"", 0, ""},
        key_case{"process_substitution", "\"$CLI\" decrypt -q -k <(cat \"$KEYS/a_private.pem\") sealed", 0, ""},
        key_case{
            "fifo_whose_writer_comes_later",
            "mkfifo key || exit 1; { sleep 0.5; cat \"$KEYS/a_public.pem\" > key; } & \"$CLI\" encrypt -q -k key f; "
            "status=$?; wait; exit $status",
            0, ""},
        key_case{"from_a_pipe_in_pieces",
                 "{ head -c 300 \"$KEYS/a_private.pem\"; sleep 0.3; tail -c +301 \"$KEYS/a_private.pem\"; } | "
                 "\"$CLI\" decrypt -q -k /dev/stdin sealed",
                 0, ""},
        key_case{"too_large", "head -c 2000000 /dev/zero | \"$CLI\" encrypt -q -k - f", 1,
                 "rsa-file-crypt-cli: Cannot use public key file \"standard input\": it is larger than 1.0 MiB, too "
                 "large for a key file; no file was encrypted\n"},
        key_case{"empty_pipe", "true | \"$CLI\" encrypt -q -k - f", 1,
                 "rsa-file-crypt-cli: Cannot load public key from \"standard input\": the file is empty; no file was "
                 "encrypted\n"},
        key_case{"a_device", "\"$CLI\" encrypt -q -k - f < /dev/zero", 1,
                 "rsa-file-crypt-cli: Cannot read public key file \"standard input\": it is a character device, not a "
                 "regular file or a pipe; no file was encrypted\n"},
        key_case{"closed_standard_input", "\"$CLI\" encrypt -q -k - f <&-", 2,
                 "rsa-file-crypt-cli: standard input is closed; name the key file\n"
                 "Try 'rsa-file-crypt-cli --help' for more information.\n"},
        key_case{"standard_input_by_name_while_the_data_comes_from_it",
                 "\"$CLI\" encrypt -q -k /dev/stdin < \"$KEYS/a_public.pem\"", 2,
                 "rsa-file-crypt-cli: the key cannot come from standard input (\"/dev/stdin\") while the data does; "
                 "name the key file\n"
                 "Try 'rsa-file-crypt-cli --help' for more information.\n"},
        key_case{"socket", "\"$CLI\" encrypt -q -k sock f", 1,
                 "rsa-file-crypt-cli: Cannot open public key file \"sock\": it is a socket, not a regular file; no "
                 "file was encrypted\n"},
        key_case{"socket_as_the_input", "\"$CLI\" encrypt -q -k \"$KEYS/a_public.pem\" sock", 1,
                 "rsa-file-crypt-cli: Cannot open file to encrypt \"sock\": it is a socket, not a regular file\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct own_output_case {
    const char* name;
    const char* script;
    int status;
    const char* says;  // the first line of standard error, or of standard output when the run succeeds
};

void PrintTo(const own_output_case& c, std::ostream* os) { *os << c.name; }

class OutputThatIsAnInput : public Streams, public ::testing::WithParamInterface<own_output_case> {};

// A run that read its own output would grow it until the disk is full; a
// file-size limit keeps a faulty run from filling this one.
TEST_P(OutputThatIsAnInput, IsRefusedBeforeAnyWork) {
    const own_output_case& c = GetParam();
    // One case appends to the key file, so it gets a copy in the folder and the shared key is
    // never at risk. The copy comes before the listing is taken, which therefore includes it.
    fs::copy_file(key("a_public.pem"), "k.pem");
    const auto before = entries(dir);
    const bytes f = read_file("f"), sealed = read_file("f.enc"), k = read_file("k.pem");
    // bash counts this limit in units of 1024 bytes: 4096 makes 4 MiB, far above the 300000 bytes
    // of f, yet low enough to stop a file that feeds itself.
    const result r = run_shell(dir, std::string("ulimit -f 4096; ") + c.script, {}, 30s);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end << r.err;
    const std::string& said = c.status == 0 ? r.out : r.err;
    // Keeps the first line with its line feed. If there is none, find gives npos, npos + 1 wraps
    // to 0 and the result is "", which matches no case.
    EXPECT_EQ(said.substr(0, said.find('\n') + 1), c.says);
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(read_file("f"), f);
    EXPECT_EQ(read_file("f.enc"), sealed);
    EXPECT_EQ(read_file("k.pem"), k);
}

// The scripts append with >> because > would have the shell empty the file before the program
// starts, leaving nothing to protect. The last case guards the other side of the rule: /dev/null
// for both input and output is one file by identity, yet must be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputThatIsAnInput,
    ::testing::Values(
        own_output_case{"standard_output_appended_to_the_input", "\"$CLI\" encrypt -k k.pem -o - f >> f", 2,
                        "rsa-file-crypt-cli: standard output is the input \"f\" (the same file), which would be read "
                        "while it is written; send standard output elsewhere\n"},
        own_output_case{"standard_input_and_output_one_file", "\"$CLI\" encrypt -k k.pem < f >> f", 2,
                        "rsa-file-crypt-cli: standard output is standard input (the same file), which would be read "
                        "while it is written; send standard output elsewhere\n"},
        own_output_case{"decrypting_into_the_encrypted_file",
                        "\"$CLI\" decrypt -k \"$KEYS/a_private.pem\" < f.enc >> f.enc", 2,
                        "rsa-file-crypt-cli: standard output is standard input (the same file), which would be read "
                        "while it is written; send standard output elsewhere\n"},
        own_output_case{"standard_output_by_name", "\"$CLI\" encrypt -k k.pem -o /dev/stdout f >> f", 2,
                        "rsa-file-crypt-cli: standard output is the input \"f\" (the same file), which would be read "
                        "while it is written; send standard output elsewhere\n"},
        own_output_case{"the_key_file", "\"$CLI\" encrypt -k k.pem < f >> k.pem", 2,
                        "rsa-file-crypt-cli: standard output is the key file \"k.pem\" (the same file), which would "
                        "be read while it is written; send standard output elsewhere\n"},
        own_output_case{"into_its_own_input_pipe", "cat f | \"$CLI\" encrypt -k k.pem -o /dev/stdin", 2,
                        "rsa-file-crypt-cli: the output \"/dev/stdin\" is standard input (the same file), which would "
                        "be read while it is written; name another output\n"},
        // Not the same file: a device is read and written apart.
        own_output_case{"a_device_in_and_out", "\"$CLI\" encrypt -k k.pem -o /dev/null < /dev/null", 0,
                        "Encrypted standard input → /dev/null\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Has no status field: every case must end with 2, which the test checks itself.
struct shared_stream_case {
    const char* name;
    const char* script;
    const char* says;  // the first line of standard error
};

void PrintTo(const shared_stream_case& c, std::ostream* os) { *os << c.name; }

class OneStreamForTwo : public Streams, public ::testing::WithParamInterface<shared_stream_case> {};

// Two files whose outputs reach one pipe through links would mix their
// data there; that is refused before any work.
TEST_P(OneStreamForTwo, IsRefused) {
    const shared_stream_case& c = GetParam();
    fs::copy_file("f", "g");
    fs::copy_file("f", "h");
    ASSERT_EQ(::mkfifo("p", 0600), 0);
    const result r = run_shell(dir, c.script, {}, 30s);
    EXPECT_TRUE(r.end.exited(2)) << r.end << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.says);
    // Every script makes g.enc as a link, so this one check serves them all: the refused run must
    // not have put a file in its place.
    EXPECT_EQ(kind_at("g.enc"), "l");
}

// The first case exits with PIPESTATUS[0], since the pipeline's own status would normally be that
// of cat. In the second nobody reads p, so a program that opened it for writing before refusing
// would block. In the third the shell itself opens p for standard output and would hang without
// the background cat.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneStreamForTwo,
    ::testing::Values(
        shared_stream_case{"two_files_to_standard_output",
                           "ln -s /dev/stdout g.enc && \"$CLI\" encrypt -k \"$KEYS/a_public.pem\" g - < f | cat > "
                           "/dev/null; exit ${PIPESTATUS[0]}",
                           "rsa-file-crypt-cli: \"g\" and standard input would both be written to standard output\n"},
        shared_stream_case{"two_links_to_one_fifo",
                           "ln -s p g.enc && ln -s p h.enc && \"$CLI\" encrypt -k \"$KEYS/a_public.pem\" g h",
                           "rsa-file-crypt-cli: the output \"g.enc\" and the output \"h.enc\" are the same pipe; both "
                           "would be written to it at once\n"},
        shared_stream_case{"standard_output_and_a_link_to_it",
                           "ln -s p g.enc && { cat p > /dev/null & } && \"$CLI\" encrypt -k \"$KEYS/a_public.pem\" g "
                           "- < f > p; status=$?; wait; exit $status",
                           "rsa-file-crypt-cli: standard output and the output \"g.enc\" are the same pipe; both "
                           "would be written to it at once\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
