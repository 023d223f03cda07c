// Reading the command line: the invocation it gives, what it refuses and
// why, abbreviated long options, and each command's help.
#include "options.hpp"

#include <set>
#include <sstream>
#include <string_view>

#include "../core/test_util.hpp"

namespace {

using namespace filecrypt::cli;

// Feeds argument lists and option names to the parser and checks the resulting invocation or the
// exact text of the usage_error. Each table follows one pattern: a struct holds a case, PrintTo
// shows it, a parameterized test reads it with GetParam, and the instantiation lists the rows and
// names them. The help tests then set the parser against help_text, so an option changed in one
// but not the other fails. No state passes from one test to another.
struct parse_case {
    const char* name;
    std::vector<std::string> args;
    invocation expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of parse_case. Without it a failure would show the raw bytes of the struct.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

// The expected invocation of a command with one key: the key stands both in key and as the sole
// element of keys, and the fields not set here keep their defaults.
invocation files(command c, std::string key, std::vector<std::string> inputs) {
    invocation inv;
    inv.command = c;
    // Copied before the next statement moves from key; in the other order keys would get a
    // moved-from string.
    inv.keys = {key};
    inv.key = std::move(key);
    inv.inputs = std::move(inputs);
    return inv;
}

// Takes the invocation by value, edits that copy and returns it, so a row spells out just the
// fields that differ from its starting point.
template <class Change>
invocation with(invocation inv, Change change) {
    change(inv);
    return inv;
}

class Parse : public ::testing::TestWithParam<parse_case> {};

// Fields are compared one by one, so a failure names the field that differs. A field added to
// invocation needs its own line here, or these rows do not check it. A usage_error that escapes
// the parser fails the test too.
TEST_P(Parse, ReadsTheInvocation) {
    const parse_case& c = GetParam();
    const invocation got = parse_command_line(c.args);
    EXPECT_EQ(got.command, c.expected.command);
    EXPECT_EQ(got.help_topic, c.expected.help_topic);
    EXPECT_EQ(got.key, c.expected.key);
    EXPECT_EQ(got.keys, c.expected.keys);
    EXPECT_EQ(got.json, c.expected.json);
    EXPECT_EQ(got.jobs, c.expected.jobs);
    EXPECT_EQ(got.force, c.expected.force);
    EXPECT_EQ(got.quiet, c.expected.quiet);
    EXPECT_EQ(got.output, c.expected.output);
    EXPECT_EQ(got.directories, c.expected.directories);
    EXPECT_EQ(got.inputs, c.expected.inputs);
}

// The lambda at the end makes the name field part of the test's name, so names must be unique
// within the table and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        parse_case{"options_after_files", {"encrypt", "a", "-k", "K", "b"}, files(command::encrypt, "K", {"a", "b"})},
        parse_case{"options_before_the_command",
                   {"-C", "d", "-q", "decrypt", "--key=K"},
                   with(files(command::decrypt, "K", {"-"}),
                        [](invocation& i) {
                            // The arguments name no file, yet the expected inputs are "-": decrypt
                            // then reads standard input.
                            i.directories = {"d"};
                            i.quiet = true;
                        })},
        parse_case{"letters_together_and_attached_values",
                   {"encrypt", "-qfkK", "-j8", "-oout", "x"},
                   with(files(command::encrypt, "K", {"x"}),
                        [](invocation& i) {
                            // A letter that takes a value uses up the rest of its word, so "-qfkK"
                            // reads as -q, -f and -k with the value "K".
                            i.quiet = i.force = true;
                            i.jobs = 8;
                            i.output = "out";
                        })},
        parse_case{"dash_is_standard_input",
                   {"encrypt", "-k", "K", "-", "-o", "-"},
                   with(files(command::encrypt, "K", {"-"}), [](invocation& i) { i.output = "-"; })},
        parse_case{"after_double_dash_names_are_files",
                   {"encrypt", "-k", "K", "--", "-dash", "--key"},
                   files(command::encrypt, "K", {"-dash", "--key"})},
        parse_case{"unique_prefix_of_a_long_option",
                   {"encrypt", "--ke", "K", "--jo=1024", "x"},
                   with(files(command::encrypt, "K", {"x"}), [](invocation& i) { i.jobs = 1024; })},
        parse_case{
            "key_from_standard_input_with_files", {"encrypt", "-k", "-", "x"}, files(command::encrypt, "-", {"x"})},
        parse_case{"several_keys_to_decrypt_in_order",
                   {"decrypt", "-k", "K", "x", "--key=L", "-kM", "--json"},
                   with(files(command::decrypt, "K", {"x"}),
                        [](invocation& i) {
                            // Replaces the single key that files() put in keys; key itself stays
                            // "K", the first one given.
                            i.keys = {"K", "L", "M"};
                            i.json = true;
                        })},
        parse_case{"directories_in_order",
                   {"generate-keys", "-C", "a", "--directory", "b"},
                   with(invocation{},
                        [](invocation& i) {
                            // Starts from a default invocation, since no key is given here.
                            // Repeated directories add up in order, whereas a repeated --output is
                            // refused.
                            i.command = command::generate_keys;
                            i.directories = {"a", "b"};
                        })},
        parse_case{"help_for_a_command",
                   {"help", "encrypt"},
                   with(invocation{}, [](invocation& i) { i.help_topic = "encrypt"; })}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The help option wins over a missing key, but not over a word that is no option at all.
TEST(ParseHelp, ComesBeforeTheCommandsChecks) {
    EXPECT_EQ(parse_command_line({"decrypt", "--help"}).help_topic, "decrypt");
    // --version decides the command although another command's name follows it and no key is
    // given.
    EXPECT_EQ(parse_command_line({"--version", "encrypt"}).command, command::version);
    EXPECT_THROW(parse_command_line({"decrypt", "-x", "--help"}), usage_error);
}

// The reason is the whole message, compared character for character, so rewording a message in the
// parser means changing its row here.
struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class ParseRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ParseRefusal, SaysWhy) {
    const refusal_case& c = GetParam();
    try {
        parse_command_line(c.args);
        // Reached when the parser returns normally; without it a command line wrongly accepted
        // would pass the test.
        ADD_FAILURE() << "accepted";
    } catch (const usage_error& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
    }
}

// The jobs rows sit at the edges of the range: 1024 is accepted in the table above, while 0 and
// 1025 are refused here, and the twenty-digit number, too large for 64 bits, must get the same
// message rather than wrap. Messages repeat the spelling used, -j or --jobs; for an option given
// twice in two spellings, the later one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRefusal,
    ::testing::Values(
        refusal_case{"jobs_zero", {"encrypt", "-k", "K", "-j", "0"}, "-j takes a number from 1 to 1024, not \"0\""},
        refusal_case{
            "jobs_1025", {"encrypt", "-k", "K", "--jobs=1025"}, "--jobs takes a number from 1 to 1024, not \"1025\""},
        refusal_case{"jobs_signed", {"encrypt", "-k", "K", "-j", "+4"}, "-j takes a number from 1 to 1024, not \"+4\""},
        refusal_case{"jobs_huge",
                     {"encrypt", "-k", "K", "-j", "99999999999999999999"},
                     "-j takes a number from 1 to 1024, not \"99999999999999999999\""},
        refusal_case{"jobs_empty", {"encrypt", "-k", "K", "--jobs="}, "option --jobs needs a value"},
        refusal_case{"flag_with_value", {"encrypt", "-k", "K", "--force=yes"}, "option --force takes no value"},
        refusal_case{"key_twice_to_encrypt",
                     {"encrypt", "-k", "K", "-k", "L", "x"},
                     "-k is given more than once; a file is encrypted for one public key (run encrypt once per key)"},
        refusal_case{"two_keys_from_standard_input",
                     {"decrypt", "-k", "-", "-k", "K", "--key=-", "x"},
                     "standard input (--key -) can give only one of the keys; name the others' files"},
        refusal_case{"a_later_key_from_standard_input_with_the_data",
                     {"decrypt", "-k", "K", "-k", "-"},
                     "the key cannot come from standard input (--key -) while the data does; name the key file"},
        refusal_case{"json_to_generate_keys", {"generate-keys", "--json"}, "generate-keys takes no --json"},
        refusal_case{"output_twice",
                     {"encrypt", "-k", "K", "-o", "a", "--output", "b", "x"},
                     "--output is given more than once"},
        refusal_case{"unknown_letter_in_a_file_name",
                     {"encrypt", "-k", "K", "-dash"},
                     "unknown option -d in \"-dash\" (a file whose name begins with \"-\" can be given as ./-dash, "
                     "or after --)"},
        refusal_case{"unknown_letter", {"encrypt", "-x"}, "unknown option -x"},
        refusal_case{"value_missing_at_the_end", {"decrypt", "x", "-o"}, "option -o needs a value"},
        refusal_case{
            "option_of_another_command", {"generate-keys", "--output", "x"}, "generate-keys takes no --output"},
        refusal_case{"help_with_two_topics", {"help", "encrypt", "decrypt"}, "help takes at most one command"},
        refusal_case{"no_command_only_options", {"-q"}, "no command given"},
        refusal_case{"fingerprint_of_nothing", {"fingerprint", "--hex"}, "fingerprint needs a KEY_FILE"},
        refusal_case{"fingerprint_of_standard_input_twice",
                     {"fingerprint", "-", "a", "-"},
                     "standard input (\"-\") is given more than once"},
        refusal_case{"hex_elsewhere", {"encrypt", "-k", "K", "--hex", "x"}, "encrypt takes no --hex"},
        refusal_case{"hex_takes_no_value", {"fingerprint", "--hex=yes", "K"}, "option --hex takes no value"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A row has one of three outcomes: an index, -1 with an empty refusal when no name fits, or a
// refusal when several do. In the last case the call throws, so expected is not looked at.
struct long_option_case {
    const char* name;
    const char* given;
    int expected;         // index in the names below, -1 for none
    const char* refusal;  // "" unless it is ambiguous
};

void PrintTo(const long_option_case& c, std::ostream* os) { *os << c.name; }

class LongOption : public ::testing::TestWithParam<long_option_case> {};

// Abbreviations of long options, among names that share beginnings as the
// program's own may one day: an exact name, or the one it begins.
TEST_P(LongOption, IsTheOneItBeginsOrAmbiguous) {
    const long_option_case& c = GetParam();
    // The rows refer to these names by position, and the ambiguity messages list them in this
    // order, so a name inserted or moved here changes the table below.
    const std::string_view names[] = {"force", "format", "key", "keys", "output"};
    try {
        const std::optional<std::size_t> found = match_long_option(c.given, names);
        // The call returned, so the row must not expect a refusal.
        EXPECT_EQ(c.refusal, std::string()) << "accepted";
        EXPECT_EQ(found ? static_cast<int>(*found) : -1, c.expected);
    } catch (const usage_error& e) {
        // A row with an empty refusal fails here if the call throws, because the message is not
        // empty.
        EXPECT_EQ(std::string(e.what()), c.refusal);
    }
}

// "key" also begins "keys", but a whole name wins, so it gives index 2 and no ambiguity. The empty
// string begins all five names and still gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongOption,
    ::testing::Values(long_option_case{"shared_beginning", "for", -1, "option --for is ambiguous: --force, --format"},
                      long_option_case{"shorter_shared_beginning", "f", -1,
                                       "option --f is ambiguous: --force, --format"},
                      long_option_case{"beginning_of_one", "forc", 0, ""},
                      long_option_case{"whole_name", "format", 1, ""},
                      long_option_case{"whole_name_that_begins_another", "key", 2, ""},
                      long_option_case{"the_longer_one", "keys", 3, ""}, long_option_case{"unique_letter", "o", 4, ""},
                      long_option_case{"none", "fast", -1, ""}, long_option_case{"longer_than_any", "outputs", -1, ""},
                      long_option_case{"empty", "", -1, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A command's help lists exactly the options that command takes, as the
// parser decides it, and no other.
TEST(Help, ListsTheOptionsEachCommandTakes) {
    for (const std::string command : {"generate-keys", "encrypt", "decrypt", "fingerprint", "public-key"}) {
        std::set<std::string> taken;
        for (const std::string& spelling : option_spellings("")) {
            // -h and -V end the parse at once; of the long names, only those without a letter.
            const bool long_only = spelling == "--hex" || spelling == "--json";
            // A new option without a letter must be added to long_only; otherwise it is skipped
            // here, and a help that lists it no longer equals taken.
            if ((spelling.size() != 2 && !long_only) || spelling == "-h" || spelling == "-V") continue;
            std::vector<std::string> args{command, spelling};
            // Options with a value get a valid one. A new letter that takes a value has to be
            // added to these lines, or the parser refuses it for another reason than the one
            // accepted below.
            if (spelling == "-j") args.push_back("1");
            if (spelling == "-k" || spelling == "-o" || spelling == "-C") args.push_back("x");
            // The other commands get a key, so that its absence is not what they refuse. When -k
            // is itself under test it already has the value "x", and encrypt refuses a second key.
            if (command != "generate-keys" && command != "fingerprint" && spelling != "-k") {
                args.insert(args.end(), {"-k", "K"});
            }
            if (command == "fingerprint") args.push_back("K");
            if (spelling == "--json" && (command == "encrypt" || command == "decrypt")) args.push_back("F");
            try {
                parse_command_line(args);
                taken.insert(spelling);
            } catch (const usage_error& e) {
                // The sole refusal allowed is that the command does not take the option; another
                // message means the arguments built above were incomplete.
                EXPECT_EQ(std::string(e.what()), command + " takes no " + spelling);
            }
        }
        taken.insert({"-h", "-V"});
        const std::string help = help_text(command);
        // Without the heading, find gives npos and substr throws, which fails the test.
        const std::string options = help.substr(help.find("Options:\n"));
        std::set<std::string> listed;
        std::istringstream lines(options.substr(0, options.find("\n\n")));
        for (std::string line; std::getline(lines, line);) {
            // The indent tells the two layouts apart: "  -k, --key" gives "-k", and "      --json
            // text" gives the six characters from column 6 to the next space, "--json".
            // Continuation lines must start with neither pattern.
            if (line.rfind("  -", 0) == 0) listed.insert(line.substr(2, 2));
            if (line.rfind("      --", 0) == 0) listed.insert(line.substr(6, line.find(' ', 6) - 6));
        }
        EXPECT_EQ(listed, taken) << command;
        // Beyond -h and -V, inserted above, at least two options must have been accepted; this
        // catches a loop that tried almost nothing.
        EXPECT_GE(taken.size(), 4u) << command;
    }
}

// Includes help, which the whole help must list too; the test that goes through each command's own
// help skips it.
const std::vector<std::string> commands{"generate-keys", "encrypt", "decrypt", "fingerprint", "public-key", "help"};

// Every help fits a terminal of 80 columns; continued lines keep their indent.
TEST(Help, FitsEightyColumns) {
    for (const std::string topic : {"", "generate-keys", "encrypt", "decrypt", "fingerprint", "public-key"}) {
        std::istringstream lines(help_text(topic));
        for (std::string line; std::getline(lines, line);) {
            // Columns, not bytes: a UTF-8 sequence takes one.
            const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xc0) != 0x80; });
            // The arrow → is the bytes e2 86 92; masked with c0 they give c0, 80 and 80, so it
            // counts as one column.
            EXPECT_LE(columns, 80) << "help " << topic << ": " << line;
            // A tab would count as one column above, though a terminal widens it.
            EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        }
    }
}

// A command's help is about that command alone: no other command's usage
// or examples, and its options say what they mean to it.
TEST(Help, OfACommandSpeaksOfNoOther) {
    for (const std::string& command : commands) {
        if (command == "help") continue;
        const std::string help = help_text(command);
        for (const std::string& other : commands) {
            if (other == command) continue;
            // This is a plain substring search, so a new command whose name begins another's would
            // also match that one's usage.
            EXPECT_EQ(help.find(std::string(program_name) + " " + other), std::string::npos)
                << command << ": " << other;
        }
    }
    const std::string encrypt = help_text("encrypt"), decrypt = help_text("decrypt");
    EXPECT_NE(encrypt.find("the public key file to encrypt for"), std::string::npos) << encrypt;
    EXPECT_EQ(encrypt.find("decrypt with"), std::string::npos) << encrypt;
    EXPECT_EQ(decrypt.find("encrypt for"), std::string::npos) << decrypt;
    EXPECT_EQ(help_text("fingerprint").find("--output"), std::string::npos);
    EXPECT_NE(help_text("public-key").find("default: publicKey.txt"), std::string::npos);
    // The whole help lists every command.
    for (const std::string& command : commands) {
        // The line break and indent tie the name to the start of a list entry; a mention within a
        // sentence does not count.
        EXPECT_NE(help_text("").find("\n  " + command), std::string::npos) << command;
    }
}

}  // namespace
