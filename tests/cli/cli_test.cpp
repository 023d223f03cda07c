// The command-line program as a script runs it: its commands, exit codes,
// messages, parallel files, pipes, refusals, and no display needed.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli_util.hpp"
#include "options.hpp"

namespace {

using namespace cli_test;

// Every helper here works in dir, which is also the test process's own current directory, so a
// relative name in a command line and the same name given to write_file or read_file mean one
// file.
class Cli : public scratch {
  protected:
    // Without an input file the child reads /dev/null, so a command that falls back to standard
    // input finds it empty instead of waiting. An entry in env with an empty value takes that
    // variable away from the child.
    result cli_run(const std::vector<std::string>& args, const env_list& env = {},
                   const std::optional<fs::path>& input = std::nullopt) {
        return run_cli(dir, args, env, input);
    }
    // The script runs under bash, with the program's path in $CLI and the folder of test keys in
    // $KEYS.
    result shell(const std::string& script) { return run_shell(dir, script); }
};

// The final newline ends the last line rather than starting an empty one: "a\nb\n" gives two
// lines, and empty text gives none. A missing final newline therefore goes unnoticed here; tests
// that care compare the whole text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// For runs with several workers, whose result lines come in whatever order the files finish.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Goes through the states a folder can be in: empty, holding a whole pair, holding half a pair,
// and a pair replaced by force. After each refusal the files that were there are compared with
// their earlier contents.
TEST_F(Cli, GenerateKeysRefusesToReplaceAPairWithoutForce) {
    result r = cli_run({"generate-keys"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    // Where the pair went, and, on standard error, the new key's fingerprint.
    EXPECT_EQ(r.out, "Generated a key pair → " + fs::canonical(dir).string() + "\n");
    // The fingerprint command prints more after the fingerprint, so only the text before the first
    // space is compared with the message of generate-keys.
    const result fingerprint = cli_run({"fingerprint", "publicKey.txt"});
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: the new key's fingerprint is " +
                         fingerprint.out.substr(0, fingerprint.out.find(' ')) + "\n");
    EXPECT_EQ(file_mode("privateKey.txt"), 0600u);
    // Kept to show later that a refusal changed nothing and that --force did.
    const bytes first_private = read_file("privateKey.txt"), first_public = read_file("publicKey.txt");

    // The message names the folder, wherever the program was started from.
    r = run_cli(dir.parent_path(), {"-C", dir.string(), "generate-keys"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text. The folder is named in full although the program was started
    // in its parent.
    EXPECT_EQ(r.err.rfind("rsa-file-crypt-cli: \"" + dir.string() + "\" already holds a key pair (privateKey.txt)", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos);
    EXPECT_EQ(read_file("privateKey.txt"), first_private);

    fs::remove("privateKey.txt");  // half a pair is refused too
    r = cli_run({"generate-keys"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    // The message names the file that is in the way, which is now the public half, the private one
    // being gone.
    EXPECT_NE(r.err.find("already holds a key pair (publicKey.txt)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("publicKey.txt"), first_public);

    r = cli_run({"generate-keys", "--force", "-q"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "");  // quiet
    // Exit status 0 alone would not show a replacement; a public key that differs from the first
    // does.
    EXPECT_NE(read_file("publicKey.txt"), first_public);
}

// A folder that cannot take the pair fails before the key is made, and says which folder.
TEST_F(Cli, GenerateKeysInAFolderThatCannotTakeThePairNamesIt) {
    const fs::path locked = dir / "locked";
    // A read-only mount stops root as well, whom permission bits would let through, and this test
    // has to run as root to be able to mount at all.
    if (!mount_tmpfs(locked, 64, true)) GTEST_SKIP() << "mounting a read-only tmpfs needs root";
    const result r = cli_run({"-C", "locked", "generate-keys"});
    // Unmounted right after the run and before the checks, so that the mount is gone whatever they
    // find.
    unmount(locked);
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_NE(r.err.find(locked.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    // The failure is told once, with no second message from a later step.
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

// Several files in parallel, and one among them that fails: the others
// still succeed, its message names it, the status says a file failed, and
// a summary ends the run.
TEST_F(Cli, EncryptsAndDecryptsManyFilesAndReportsTheOneThatFails) {
    std::vector<std::string> names;
    for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5"}) names.emplace_back(name);
    // The lengths run from 100000 to 105000, a different one for each file, so contents that ended
    // up under another file's name would show.
    for (std::size_t i = 0; i < names.size(); ++i) write_file(names[i], pattern_bytes(100000 + 1000 * i, unsigned(i)));
    std::vector<std::string> args{"encrypt", "--key", key("a_public.pem"), "-j", "3"};
    args.insert(args.end(), names.begin(), names.end());
    // With six good files and this one there are seven inputs for three workers.
    args.push_back("missing");
    result r = cli_run(args);
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    std::vector<std::string> expected;
    for (const auto& n : names) expected.push_back("Encrypted " + n + " → " + n + ".enc");
    const std::vector<std::string> out = lines_of(r.out);
    // Six result lines and the summary. The failed file has no line here, as its message goes to
    // standard error. This is an ASSERT because out.back() below needs at least one line.
    ASSERT_EQ(out.size(), names.size() + 1) << r.out;
    EXPECT_EQ(out.back(), "6 of 7 files done, 1 failed");
    // The summary is cut off first, since only the lines before it may come in any order. The
    // expected lines need no sorting: f0 to f5 were added in ascending order.
    EXPECT_EQ(sorted_lines(r.out.substr(0, r.out.rfind("6 of 7"))), expected);
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot open file to encrypt \"missing\": No such file or directory\n");

    // The --jobs=4 form is used here and "-j 3" above, so both spellings are exercised.
    args = {"decrypt", "--jobs=4", "--key", key("a_private.pem")};
    for (const auto& n : names) args.push_back(n + ".enc");
    r = cli_run(args);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The output name swaps the ending rather than adding to it: f0.enc is decrypted to
        // f0.dec, which leaves the original f0 alone.
        EXPECT_EQ(read_file(names[i] + ".dec"), pattern_bytes(100000 + 1000 * i, unsigned(i)));
    }
}

// One worker takes the files in the order given: the lines come in that order.
TEST_F(Cli, OneJobKeepsTheOrderOfFiles) {
    std::vector<std::string> args{"encrypt", "-k", key("a_public.pem"), "-j", "1"};
    std::string expected;
    // Sizes that would finish in another order if they ran at once.
    const std::size_t sizes[] = {3000000, 10, 2000000, 0, 1500000, 50000};
    // The expected text is put together in the same loop as the arguments, so its order is that of
    // the command line. The file of 0 bytes gets a result line like the others.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string name = "file" + std::to_string(i);
        write_file(name, pattern_bytes(sizes[i], unsigned(i)));
        args.push_back(name);
        expected += "Encrypted " + name + " → " + name + ".enc\n";
    }
    const result r = cli_run(args);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    // A run over several files ends with the summary even when none failed; a run over a single
    // file prints only its result line.
    EXPECT_EQ(r.out, expected + "6 of 6 files done\n");
}

// The key file is read once per run, however many files and workers.
TEST_F(Cli, ReadsTheKeyFileOnce) {
    // A copy inside the scratch directory, so that nothing else opens the watched file while the
    // program runs.
    fs::copy_file(key("a_public.pem"), "recipient.pem");
    std::vector<std::string> args{"encrypt", "-k", "recipient.pem", "-j", "4"};
    for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}) {
        write_file(name, pattern_bytes(2000, unsigned(name[1])));
        args.push_back(name);
    }
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for more events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Set after the copy was made, so the opening that created the file is not among the events.
    // They queue up in the kernel during the run and are read afterwards.
    ASSERT_GE(::inotify_add_watch(watch, "recipient.pem", IN_OPEN), 0);
    const result r = cli_run(args);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    int opens = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment, which
    // a plain char array does not promise.
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_OPEN) != 0) ++opens;
            // Records vary in length: the fixed header is followed by len bytes of name. Stepping
            // by the header alone would land inside a name whenever there is one.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(opens, 1);
}

// One command line and what it must lead to. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* in_output;  // on stdout for status 0, on stderr otherwise
};

// GoogleTest finds this by argument-dependent lookup and then shows a failing case by its name;
// otherwise it would dump the struct's bytes.
void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

// Joins the scratch directory and helpers of Cli with the table of cases, so each case runs in a
// directory of its own.
class CliUsage : public Cli, public ::testing::WithParamInterface<usage_case> {};

// A usage error is one line of reason and a pointer to the help; nothing
// is written.
TEST_P(CliUsage, ExitStatusAndMessage) {
    const usage_case c = GetParam();
    const result r = cli_run(c.args);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.in_output), std::string::npos) << r.out << r.err;
    // Status 2 is for a command line that makes no sense, and its two lines are checked in full.
    // Status 1 is for one that was understood but could not be carried out, such as a key file
    // that is missing; there only the wanted text is looked for.
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        // An ASSERT, because the lines are indexed next.
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0].rfind("rsa-file-crypt-cli: ", 0), 0u);
        EXPECT_EQ(lines[1], "Try 'rsa-file-crypt-cli --help' for more information.");
    }
    // The directory started empty and must still be so, after the cases with status 0 as well.
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        usage_case{"help", {"--help"}, 0, "tar c dir | rsa-file-crypt-cli encrypt -k alice.pub > dir.tar.enc"},
        usage_case{"help_command", {"help"}, 0, "Exit status"},
        usage_case{"help_for_a_command", {"help", "decrypt"}, 0, "decrypt -k PRIVATE_KEY [-o OUTPUT]"},
        usage_case{"help_after_command", {"encrypt", "--help"}, 0, "encrypt -k PUBLIC_KEY [-o OUTPUT]"},
        usage_case{"version", {"--version"}, 0, "rsa-file-crypt-cli 1.1.0\n"},
        usage_case{"nothing", {}, 2, "no command given"},
        usage_case{"unknown_command", {"shred", "x"}, 2, "unknown command \"shred\""},
        usage_case{"help_for_unknown_command", {"help", "shred"}, 2, "unknown command \"shred\""},
        usage_case{"unknown_option", {"encrypt", "--fast", "x"}, 2, "unknown option --fast"},
        usage_case{
            "dash_file_names_the_option", {"encrypt", "--key", "K", "-dash"}, 2, "unknown option -d in \"-dash\""},
        usage_case{"key_without_value", {"encrypt", "x", "--key"}, 2, "option --key needs a value"},
        usage_case{"no_key", {"decrypt", "x.enc"}, 2, "decrypt needs --key PRIVATE_KEY"},
        usage_case{
            "jobs_zero", {"encrypt", "-j", "0", "--key", "k", "x"}, 2, "-j takes a number from 1 to 1024, not \"0\""},
        usage_case{"jobs_too_many", {"encrypt", "--jobs=1025", "--key", "k", "x"}, 2, "not \"1025\""},
        usage_case{"jobs_not_a_number", {"encrypt", "-j", "four", "--key", "k", "x"}, 2, "not \"four\""},
        usage_case{"generate_with_files", {"generate-keys", "x"}, 2, "generate-keys takes no files"},
        usage_case{"generate_with_key", {"generate-keys", "-k", "x"}, 2, "generate-keys takes no -k"},
        usage_case{"output_for_several",
                   {"encrypt", "-k", "k", "-o", "out", "a", "b"},
                   2,
                   "--output names the output of one input, and 2 were given"},
        usage_case{"key_and_data_on_stdin", {"decrypt", "-k", "-"}, 2, "the key cannot come from standard input"},
        usage_case{"json_with_data_on_standard_output",
                   {"decrypt", "--json", "-k", "k", "-k", "l", "-o", "-", "x.enc"},
                   2,
                   "--json writes its lines to standard output, which cannot also carry the decrypted data; name "
                   "the output with -o FILE"},
        usage_case{
            "stdin_twice", {"encrypt", "-k", "k", "-", "-"}, 2, "standard input (\"-\") is given more than once"},
        usage_case{"two_inputs_one_output",
                   {"decrypt", "--key", "k", "x", "x.enc"},
                   2,
                   "\"x\" and \"x.enc\" would both be written to \"x.dec\""},
        usage_case{"same_file_twice",
                   {"encrypt", "--key", "k", "a", "./a"},
                   2,
                   "\"a\" and \"./a\" would both be written to \"./a.enc\""},
        usage_case{"input_is_another_output",
                   {"encrypt", "--key", "k", "a", "a.enc"},
                   2,
                   "\"a.enc\" is an input and also the output of \"a\""},
        usage_case{"missing_key_file", {"encrypt", "--key", "nokey", "x"}, 1, "Cannot open public key file \"nokey\""},
        usage_case{"missing_directory",
                   {"-C", "nowhere", "generate-keys"},
                   1,
                   "cannot change to directory \"nowhere\": No such file or directory"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Over SSH or in a container there is no display; the program needs none.
TEST_F(Cli, RunsWithoutADisplay) {
    write_file("f", pattern_bytes(1000));
    // An empty value removes the variable from the child's environment instead of setting it to
    // nothing, so the program sees these as unset, as it would on a machine without a display.
    const env_list no_display{
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_RUNTIME_DIR", ""}};
    EXPECT_TRUE(cli_run({"--help"}, no_display).end.exited(0));
    const result r = cli_run({"encrypt", "--key", key("a_public.pem"), "f"}, no_display);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Encrypted f → f.enc\n");
}

// Pipes in both directions and across: what went through a pipe decrypts
// from a file and the reverse, and the openssl command line reads it too.
class CliPipes : public Cli, public ::testing::WithParamInterface<std::size_t> {};

// Three routes in one script: pipe to pipe, pipe to file and then decrypted by name, and file to
// pipe with "-" as the input. The last cat makes standard output a pipe too, not a file.
TEST_P(CliPipes, RoundTripThroughPipesAndFiles) {
    const bytes content = pattern_bytes(GetParam(), 7);
    write_file("f", content);
    // A pipeline's own status is that of its last command, so PIPESTATUS is printed to show that
    // the encrypting side succeeded as well. The && chain then lets any later failure reach the
    // script's exit status.
    result r = shell(
        "\"$CLI\" encrypt -k \"$KEYS/a_public.pem\" < f | \"$CLI\" decrypt -k \"$KEYS/a_private.pem\" > round; "
        "echo ${PIPESTATUS[*]}; "
        "cat f | \"$CLI\" encrypt -k \"$KEYS/a_public.pem\" > piped.enc && \"$CLI\" decrypt -q -k "
        "\"$KEYS/a_private.pem\" piped.enc && "
        "\"$CLI\" encrypt -q -k \"$KEYS/a_public.pem\" f && cat f.enc | \"$CLI\" decrypt -k \"$KEYS/a_private.pem\" - "
        "| cat > from_file");
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    // These are the only words on standard output: -q silences the commands that write to files,
    // and a command whose data goes to standard output prints no result line there.
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("round"), content);
    EXPECT_EQ(read_file("piped.dec"), content);
    EXPECT_EQ(read_file("from_file"), content);
    // The content is preceded by 512 bytes of wrapped key and a 16-byte IV, and CFB adds no
    // padding, so an empty input gives 528 bytes and one of 70000 gives 70528.
    EXPECT_EQ(fs::file_size("piped.enc"), content.size() + 528);
    // Checks the format without the program's own decryption, which could hide a mistake that both
    // directions share.
    EXPECT_EQ(openssl_decrypted("piped.enc"), content);
}

// Empty, within one buffer, and across several with a partial last one.
INSTANTIATE_TEST_SUITE_P(Sizes, CliPipes, ::testing::Values(0, 70000, 3 * 1024 * 1024 + 17),
                         [](const auto& instance) { return "bytes_" + std::to_string(instance.param); });

// -o names the output of one input, from a file or from standard input,
// and "-" sends it to standard output.
TEST_F(Cli, OutputOptionNamesTheOutput) {
    const bytes content = pattern_bytes(123456, 3);
    write_file("notes.txt", content);
    fs::create_directory("sub");
    // The chosen name has no .enc ending and lies in another folder, so neither is required of an
    // output.
    result r = cli_run({"encrypt", "-k", key("a_public.pem"), "-o", "sub/sealed", "notes.txt"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Encrypted notes.txt → sub/sealed\n");
    // The option replaces the default name; it does not add a second output.
    EXPECT_FALSE(fs::exists("notes.txt.enc"));

    // The last argument is the file fed to standard input. No input is named on the command line,
    // so the program reads from there.
    r = cli_run({"decrypt", "-k", key("a_private.pem"), "--output=opened"}, {}, dir / "sub/sealed");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Decrypted standard input → opened\n");
    EXPECT_EQ(read_file("opened"), content);

    // Data on standard output: no result line there, and the other files' lines go to standard error.
    r = cli_run({"decrypt", "-k", key("a_private.pem"), "-o", "-", "sub/sealed"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    // Compared as bytes, since any result line mixed into the data would make the two differ.
    EXPECT_EQ(bytes(r.out.begin(), r.out.end()), content);
    EXPECT_EQ(r.err, "");
    write_file("other", pattern_bytes(10));
    // Here "-" stands for standard input, and with no -o its encrypted form goes to standard
    // output. That moves the line for "other" and the summary to standard error.
    r = cli_run({"encrypt", "-k", key("a_public.pem"), "other", "-"}, {}, dir / "notes.txt");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    // The piped input has no line of its own but is counted in the summary.
    EXPECT_EQ(r.err, "Encrypted other → other.enc\n2 of 2 files done\n");
    // The captured stream is saved and decrypted with openssl, which would fail or give other
    // content if a message had slipped in.
    write_file("stdout.enc", r.out);
    EXPECT_EQ(openssl_decrypted("stdout.enc"), content);
}

// No output, file or key pair, is replaced without --force: that file
// fails, the others go on; with --force it is replaced.
TEST_F(Cli, RefusesToReplaceAnOutputWithoutForce) {
    write_file("notes.txt", pattern_bytes(5000, 1));
    write_file("todo.txt", pattern_bytes(6000, 2));
    // An ASSERT, as everything below decrypts these two files.
    ASSERT_TRUE(cli_run({"encrypt", "-q", "-k", key("a_public.pem"), "notes.txt", "todo.txt"}).end.exited(0));
    // Two outputs that are in the way: one under the name the program would derive, the other
    // under a name given with -o.
    write_file("notes.txt.dec", "keep me");
    write_file("named", "keep me too");

    result r = cli_run({"decrypt", "-k", key("a_private.pem"), "notes.txt.enc", "todo.txt.enc"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: notes.txt.dec exists; use --force to replace it\n");
    // The refused file comes first on the command line, so the second one's result shows that the
    // run went on after it.
    EXPECT_EQ(r.out, "Decrypted todo.txt.enc → todo.txt.dec\n1 of 2 files done, 1 failed\n");
    const bytes kept = read_file("notes.txt.dec");
    // The message alone would not prove that the old content survived.
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    EXPECT_EQ(read_file("todo.txt.dec"), pattern_bytes(6000, 2));

    // The same rule holds when the data comes from standard input and the output is named by -o.
    r = cli_run({"decrypt", "-k", key("a_private.pem"), "-o", "named"}, {}, dir / "notes.txt.enc");
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: named exists; use --force to replace it\n");

    r = cli_run({"decrypt", "-f", "-k", key("a_private.pem"), "notes.txt.enc", "todo.txt.enc"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file("notes.txt.dec"), pattern_bytes(5000, 1));
    r = cli_run({"decrypt", "--force", "-k", key("a_private.pem"), "-o", "named"}, {}, dir / "notes.txt.enc");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file("named"), pattern_bytes(5000, 1));
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// -C: relative names, the key's among them, start from DIR, and the pair is written there.
TEST_F(Cli, DirectoryOptionWorksAsIfStartedThere) {
    fs::create_directories("work/deeper");
    fs::copy_file(key("a_public.pem"), "work/recipient.pem");
    write_file("work/deeper/f", pattern_bytes(4000, 5));
    // Here -C follows the command, while further down it comes before it; both places are
    // accepted. The result line repeats the name as given, without "work" in front.
    result r = cli_run({"encrypt", "-C", "work", "-k", "recipient.pem", "deeper/f"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Encrypted deeper/f → deeper/f.enc\n");
    // This name starts from the test's own directory, which proves that the output landed under
    // work.
    EXPECT_EQ(openssl_decrypted("work/deeper/f.enc"), pattern_bytes(4000, 5));

    // Each -C is relative to the one before, as with tar and make; the pair is looked for there.
    fs::copy_file(key("a_public.pem"), "work/deeper/publicKey.txt");
    // There is no folder "deeper" directly in the scratch directory, so this works only if the
    // second -C starts from the first. Half a pair is enough to draw the refusal, whose text shows
    // which folder was searched.
    r = cli_run({"-C", "work", "-C", "deeper", "generate-keys"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err.rfind("rsa-file-crypt-cli: \"" + (dir / "work/deeper").string() + "\" already holds a key pair", 0),
              0u)
        << r.err;

    // The path exists but is a file, so the reason given differs from the one for a folder that is
    // absent.
    r = cli_run({"-C", "work/deeper/f", "encrypt", "-k", "recipient.pem", "x"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: cannot change to directory \"work/deeper/f\": Not a directory\n");
}

// The README and the man page tell how to recover a file with coreutils and
// the openssl command line alone. Both copies are the same script, and it
// works: against a file this program wrote, beside the original, leaving
// the original and no key behind.
std::string recipe_in_man_page() {
    std::ifstream page(FILECRYPT_MAN_DIR "/rsa-file-crypt-cli.1");
    std::string line, recipe;
    bool in_section = false, in_example = false;
    while (std::getline(page, line)) {
        // Each heading decides anew, so the section ends at the next .SH whatever that is called.
        if (line.rfind(".SH", 0) == 0) in_section = line.find("RECOVERY") != std::string::npos;
        if (!in_section) continue;
        // .EX and .EE enclose an example. Several in the section would be joined in order, and
        // text outside them is skipped.
        if (line == ".EX") {
            in_example = true;
        } else if (line == ".EE") {
            in_example = false;
        } else if (in_example) {
            // roff's \e is a backslash.
            for (std::size_t i = 0; i < line.size(); ++i) {
                // The backslash is copied and the "e" behind it skipped, so "\en" in the page
                // becomes "\n" in the recipe. Other roff escapes are left as they are and would
                // show up as a difference from the README.
                recipe += line[i];
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'e') ++i;
            }
            recipe += '\n';
        }
    }
    return recipe;
}

std::string recipe_in_readme() {
    std::ifstream readme(FILECRYPT_MAN_DIR "/../README.md");
    std::string line, recipe;
    bool in_section = false, in_block = false;
    while (std::getline(readme, line)) {
        // The space after the two signs matters: a "### " subheading does not match and so does
        // not end the section.
        if (line.rfind("## ", 0) == 0) in_section = line.find("without this program") != std::string::npos;
        if (!in_section) continue;
        // Once some text has been collected no further block is opened, so the first bash block
        // with content is the recipe and later examples are ignored.
        if (!in_block && line == "```bash" && recipe.empty()) {
            in_block = true;
        } else if (in_block && line == "```") {
            in_block = false;
        } else if (in_block) {
            recipe += line;
            recipe += '\n';
        }
    }
    return recipe;
}

TEST_F(Cli, RecoveryRecipeInReadmeAndManPageWorks) {
    const std::string recipe = recipe_in_readme();
    // Without this, a recipe found in neither document would give two empty strings that compare
    // equal.
    ASSERT_NE(recipe.find("openssl enc -d"), std::string::npos) << "no recipe found in the README";
    EXPECT_EQ(recipe_in_man_page(), recipe) << "the man page's recipe differs from the README's";
    write_file("notes.txt", pattern_bytes(70000, 4));
    // The recipe works on fixed names, so the private key is put where it expects it, and the
    // input is called notes.txt.
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    ASSERT_TRUE(cli_run({"encrypt", "--key", key("a_public.pem"), "notes.txt"}).end.exited(0));
    write_file("recipe.sh", recipe);
    std::string out;
    // Standard error is folded into the captured text, so a failing recipe explains itself in the
    // test's message.
    ASSERT_EQ(run("cd '" + dir.string() + "' && bash recipe.sh 2>&1", &out), 0) << out;
    EXPECT_EQ(read_file("notes.txt.recovered"), pattern_bytes(70000, 4));
    EXPECT_EQ(read_file("notes.txt"), pattern_bytes(70000, 4));
    // The full listing is compared, so a leftover from the recipe, such as the unwrapped key,
    // would fail the test.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.enc", "notes.txt.recovered",
                                                      "privateKey.txt", "recipe.sh"}));
    // Run again, it refuses to replace what it made.
    EXPECT_NE(run("cd '" + dir.string() + "' && bash recipe.sh 2>&1", &out), 0);
    // The text is checked as well as the status, because a script that broke for another reason
    // would also end with a status other than 0.
    EXPECT_NE(out.find("notes.txt.recovered exists"), std::string::npos) << out;
}

}  // namespace
