// The shell completion as a user meets it: bash and zsh themselves, on a
// pseudo-terminal, each with the script it is shipped, given a line and a
// Tab. What they offer is checked against the program's own command line:
// its help's list of commands and the options its parser takes.
#include <algorithm>
#include <set>
#include <sstream>

#include "cli_util.hpp"
#include "options.hpp"

namespace {

using namespace cli_test;

// One result for each typed line, built up while complete() reads the driver's output. The offers
// are a set, so neither their order nor a repeated offer counts in a comparison.
struct completed {
    std::string line;               // as Tab left it
    std::set<std::string> offered;  // what the completion function gave the shell
};

// Each typed line after "rsa-file-crypt-cli ", completed by `shell` in `cwd`.
std::vector<completed> complete(const std::string& shell, const fs::path& cwd, const std::vector<std::string>& typed) {
    // "bash" and "bash-completion" load the same script; only "zsh" takes the other one. The
    // driver still gets the full name, so it can tell the two bash set-ups apart.
    const std::string script =
        std::string(FILECRYPT_COMPLETION_DIR) + (shell == "zsh" ? "/_rsa-file-crypt-cli" : "/rsa-file-crypt-cli.bash");
    // The driver is run by zsh whichever shell is under test. After the shell's name and the
    // script, each further argument is one whole line to complete, so spaces and quotes in it need
    // no escaping here.
    std::vector<std::string> argv{"/usr/bin/env", "zsh", FILECRYPT_COMPLETION_DRIVER, shell, script};
    for (const std::string& t : typed) argv.push_back("rsa-file-crypt-cli " + t);
    process p(argv, cwd);
    // The limit covers all the typed lines together, as one run of the driver handles them.
    const ending end = p.wait(std::chrono::seconds(30));
    // A failed run is recorded, yet reading goes on: an ASSERT cannot be used in a function that
    // returns a value. The caller's check on the number of results stops the test if records are
    // missing.
    EXPECT_TRUE(end.exited(0)) << end << p.err();
    std::vector<completed> results;
    std::istringstream out(p.out());
    for (std::string line; std::getline(out, line);) {
        // Each "line: " record opens a new result, and the "match: " records after it belong to
        // that one. Only the newline is stripped, so the blank that Tab puts after a finished word
        // survives: "encrypt " stays distinct from "encrypt".
        if (line.rfind("line: ", 0) == 0) {
            results.push_back({line.substr(6), {}});
        } else if (line.rfind("match: ", 0) == 0 && !results.empty()) {
            // Reached only once a "line: " record has been seen, since back() on an empty vector
            // is undefined.
            results.back().offered.insert(line.substr(7));
        }
    }
    return results;
}

// The commands, as the help's usage lines name them.
std::set<std::string> commands() {
    std::set<std::string> names;
    std::istringstream help(filecrypt::cli::help_text(""));
    const std::string prefix = "  rsa-file-crypt-cli ";
    // Stops at the "Commands:" heading, so only the usage lines above it count.
    for (std::string line; std::getline(help, line) && line != "Commands:";) {
        // Passes over usage lines that have an option straight after the program's name, as they
        // name no command.
        if (line.rfind(prefix, 0) != 0 || line.compare(prefix.size(), 1, "-") == 0) continue;
        // The prefix is 21 characters long. In "  rsa-file-crypt-cli encrypt -k" the next blank is
        // at 28, which gives 7 characters, "encrypt". With no blank after the command, the length
        // becomes huge and substr stops at the end of the line. A command with several usage lines
        // enters the set once.
        names.insert(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    }
    return names;
}

// The spellings come from the program itself, so an option added there fails these tests until
// both scripts offer it. An empty command stands for the place before any command.
std::set<std::string> options_of(const std::string& command) {
    const std::vector<std::string> spellings = filecrypt::cli::option_spellings(command);
    return {spellings.begin(), spellings.end()};
}

// Takes `a` by value, so the caller's set is left as it was.
std::set<std::string> joined(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class Completion : public scratch, public ::testing::WithParamInterface<const char*> {
  protected:
    // A skip here also keeps the test body from running. The files are made under relative names
    // while the shell completes in `dir`, so both must be the same folder.
    void SetUp() override {
        scratch::SetUp();
        if (run("command -v zsh > /dev/null") != 0) GTEST_SKIP() << "zsh is not installed: it drives both shells";
        // Loading the module does not prove that a terminal can be opened, so one is really
        // started. -f keeps the user's own startup files out.
        if (run("zsh -fc 'zmodload zsh/zpty && zpty t true' > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "zsh cannot open a pseudo-terminal here (zpty)";
        }
        // Made a string first: comparing two const char* would compare addresses.
        if (std::string(GetParam()) == "bash-completion" && !fs::exists("/usr/share/bash-completion/bash_completion")) {
            GTEST_SKIP() << "bash-completion is not installed";
        }
        fs::create_directory("keys");
        fs::create_directory("reports");
        // "n" fits two of these names, "no" and "ne" one each; the others need quoting or look
        // like an option. This list and `here` in the test must change together.
        for (const char* name :
             {"alice.pub", "notes.txt", "new notes.txt", "-dash.txt", "it's.txt", "back\\slash.txt", "keys/bob.pub"}) {
            write_file(name, "x");
        }
    }
};

// One table for both shells: a line as typed, what Tab offers there (all
// of it), and the line it leaves when only one thing fits ("" where it does
// not matter).
TEST_P(Completion, OffersWhatTheCommandLineTakesThere) {
    const std::string shell = GetParam();
    // The top level of what SetUp makes. "keys/bob.pub" is absent because completion offers the
    // directory, not what is in it.
    const std::set<std::string> here{"alice.pub", "notes.txt",       "new notes.txt", "-dash.txt",
                                     "it's.txt",  "back\\slash.txt", "keys",          "reports"};
    const std::set<std::string> directories{"keys", "reports"};
    // Where a file may come, zsh offers those that begin with "-" beside
    // the options.
    const std::set<std::string> dash_files =
        shell == "zsh" ? std::set<std::string>{"-dash.txt"} : std::set<std::string>{};
    struct completion_case {
        const char* name;
        std::string typed;
        std::set<std::string> offered;
        std::string line;
        const char* not_in = nullptr;  // a shell whose own file completion cannot do it
    };
    const std::vector<completion_case> cases{
        {"empty_line", "", commands(), ""},
        {"partial_command", "en", {"encrypt"}, "encrypt "},
        {"options_of_encrypt", "encrypt -", joined(options_of("encrypt"), dash_files), ""},
        {"options_of_decrypt", "decrypt -", joined(options_of("decrypt"), dash_files), ""},
        {"options_of_generate_keys", "generate-keys -", options_of("generate-keys"), ""},
        {"generate_keys_takes_no_files", "generate-keys ", options_of("generate-keys"), ""},
        {"options_before_the_command", "-", options_of(""), ""},
        {"key_file_after_k", "encrypt -k ", here, ""},
        {"key_file_begun", "encrypt -k al", {"alice.pub"}, "encrypt -k alice.pub "},
        {"key_file_after_long_key", "decrypt --key al", {"alice.pub"}, "decrypt --key alice.pub "},
        {"key_file_after_equals", "decrypt --key=al", {"alice.pub"}, "decrypt --key=alice.pub "},
        {"key_file_after_letters_together", "decrypt -qk al", {"alice.pub"}, "decrypt -qk alice.pub "},
        {"second_key", "decrypt -k alice.pub -k no", {"notes.txt"}, "decrypt -k alice.pub -k notes.txt "},
        {"file_after_an_option_and_its_value", "encrypt -k alice.pub n", {"notes.txt", "new notes.txt"}, ""},
        {"file_after_a_flag", "encrypt -f -k alice.pub no", {"notes.txt"}, "encrypt -f -k alice.pub notes.txt "},
        {"file_after_a_plain_argument", "encrypt -k alice.pub notes.txt ", here, ""},
        {"file_after_options_before_the_command",
         "-k alice.pub encrypt no",
         {"notes.txt"},
         "-k alice.pub encrypt notes.txt "},
        {"output_file", "encrypt -k alice.pub -o no", {"notes.txt"}, "encrypt -k alice.pub -o notes.txt "},
        {"directory_after_C", "-C ", directories, ""},
        {"directory_after_C_begun", "encrypt -C k", {"keys"}, "encrypt -C keys/"},
        {"command_after_C_and_its_directory", "-C keys ", commands(), ""},
        {"no_files_for_jobs", "encrypt -j ", {}, "encrypt -j "},
        {"file_after_double_dash", "encrypt -k alice.pub -- -", {"-dash.txt"}, "encrypt -k alice.pub -- -dash.txt "},
        {"name_with_a_space", "encrypt -k alice.pub ne", {"new notes.txt"}, "encrypt -k alice.pub new\\ notes.txt "},
        {"name_with_a_space_begun_escaped",
         "encrypt -k alice.pub new\\ n",
         {"new notes.txt"},
         "encrypt -k alice.pub new\\ notes.txt "},
        {"name_with_a_space_begun_quoted",
         "encrypt -k alice.pub \"new n",
         {"new notes.txt"},
         "encrypt -k alice.pub \"new notes.txt\" "},
        {"name_with_a_quote_begun_escaped",
         "encrypt -k alice.pub it\\'",
         {"it's.txt"},
         "encrypt -k alice.pub it\\'s.txt "},
        {"name_with_a_quote_begun_quoted",
         "encrypt -k alice.pub \"it'",
         {"it's.txt"},
         "encrypt -k alice.pub \"it's.txt\" "},
        // zsh's own file completion (of ls too) leaves a begun name with a
        // backslash in it as it is.
        {"name_with_a_backslash_begun_quoted",
         "encrypt -k alice.pub 'back\\s",
         {"back\\slash.txt"},
         "encrypt -k alice.pub 'back\\slash.txt' ",
         "zsh"},
        {"name_with_a_backslash_begun_escaped",
         "encrypt -k alice.pub back\\\\s",
         {"back\\slash.txt"},
         "encrypt -k alice.pub back\\\\slash.txt ",
         "zsh"},
        {"command_for_help", "help de", {"decrypt"}, "help decrypt "},
    };
    std::vector<completion_case> here_cases;
    for (const completion_case& c : cases) {
        // The null test must come first; the second comparison is by content, as `shell` is a
        // std::string. For zsh this drops the two cases with a begun backslash name.
        if (c.not_in == nullptr || c.not_in != shell) here_cases.push_back(c);
    }
    std::vector<std::string> typed;
    for (const completion_case& c : here_cases) typed.push_back(c.typed);
    const std::vector<completed> results = complete(shell, dir, typed);
    // Results are matched to cases by position alone, so a differing count must end the test
    // before the loop indexes them.
    ASSERT_EQ(results.size(), here_cases.size());
    for (std::size_t i = 0; i < here_cases.size(); ++i) {
        SCOPED_TRACE(std::string(here_cases[i].name) + ": \"" + here_cases[i].typed + "\"");
        // Equality works both ways: an offer too many fails as surely as a missing one.
        EXPECT_EQ(results[i].offered, here_cases[i].offered);
        if (!here_cases[i].line.empty()) {
            EXPECT_EQ(results[i].line, "rsa-file-crypt-cli " + here_cases[i].line);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, ::testing::Values("bash", "bash-completion", "zsh"),
                         [](const auto& instance) {
                             std::string name = instance.param;
                             // Test names may hold only letters, digits and underscores, so
                             // "bash-completion" becomes "bash_completion".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
