/*
 * Turns the arguments of a run into a checked invocation, and builds the help, the option
 * spellings and the completion data from the same two constant tables, so that parsing and help
 * agree. Parsing goes in stages: scan splits options from operands without knowing the command,
 * parse_command_line picks the command from the first operand, apply_options checks each option
 * against that command, and take_operands checks what remains. Any mistake on the way leaves as a
 * usage_error. Commands and options are tied together by bits: an option belongs to a command when
 * their masks overlap.
 */
#include "options.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace filecrypt::cli {

namespace {

// Which commands an option belongs to.
enum : unsigned {
    // One bit per command, so a set of commands is a sum of them: for_files is 2 + 4 = 6, for_keys
    // adds 32 to make 38, for_work is 39, and for_every, with 16 and 8 added, is 63. A new command
    // needs a free bit and a place in the sets whose options it takes.
    for_generate = 1u << 0,
    for_encrypt = 1u << 1,
    for_decrypt = 1u << 2,
    for_help = 1u << 3,
    for_fingerprint = 1u << 4,
    for_public_key = 1u << 5,
    for_files = for_encrypt | for_decrypt,
    for_keys = for_files | for_public_key,
    for_work = for_generate | for_keys,
    for_every = for_work | for_fingerprint | for_help,
};

struct option_form {
    // Also the key by which apply_options and own_meanings find the option, so no two rows may
    // share a letter; rows with '\0' have to be told apart by their long name.
    char short_name;  // '\0': a long name only
    const char* long_name;
    // Besides showing in the help, this decides whether the scan takes a value, and
    // completion_options reads the kind of value from its exact words.
    const char* value_name;  // nullptr: a flag
    unsigned commands;
    const char* help;  // laid out to fit the help's width
};

// The order of the rows is the order in the help, in the spellings and in the message about an
// ambiguous name. A new row also needs its case in apply_options; without one the option would be
// accepted and have no effect.
constexpr option_form option_table[] = {
    {'k', "key", "FILE", for_keys,
     "the key file: the public key to encrypt for, the private key to decrypt with or to write the public key of; "
     "\"-\" reads it from standard input (a file or a pipe, not the data); decrypt takes several, each tried in turn"},
    {'o', "output", "FILE", for_keys,
     "the output of the one input (a FILE, or standard input), or the public key file; \"-\" for standard output"},
    {'j', "jobs", "N", for_files, "files worked on at once, 1 to 1024 (default: one per processor core)"},
    {'f', "force", nullptr, for_work, "replace an output, or a key pair, that exists already"},
    {'q', "quiet", nullptr, for_work, "errors only: no result lines, no summary, no progress line"},
    {'\0', "json", nullptr, for_files, "a JSON line per file on standard output, and the data to files only"},
    {'C', "directory", "DIR", for_work | for_fingerprint,
     "work in DIR as if started there: key files, FILEs and outputs are found from it, and generate-keys writes "
     "the pair there"},
    {'\0', "hex", nullptr, for_fingerprint, "show each fingerprint as 64 hex digits, as sha256sum shows a digest"},
    {'h', "help", nullptr, for_every, "show this help (or the command's) and exit"},
    {'V', "version", nullptr, for_every, "show the version and exit"},
};

// What an option means to one command, in that command's help, where the
// words above would speak of the others too.
struct option_meaning {
    // Should not be '\0' in a row: options_text looks up by letter alone, so such a row would give
    // its words to both --json and --hex.
    char short_name;
    // A mask, which may cover several commands that share the same words.
    unsigned command;
    const char* help;
};

// options_text lets the last matching row win, so rows for one letter should not overlap in their
// commands. An option without a row here, such as -j, keeps the general words of option_table.
constexpr option_meaning own_meanings[] = {
    {'k', for_encrypt,
     "the public key file to encrypt for; \"-\" reads it from standard input (a file or a pipe, not the data)"},
    {'k', for_decrypt,
     "the private key file to decrypt with, given once or more: each is tried in turn; \"-\" reads it from standard "
     "input (a file or a pipe, not the data)"},
    {'k', for_public_key, "the private key file to write the public key of; \"-\" reads it from standard input"},
    {'o', for_files, "the output of the one input (a FILE, or standard input); \"-\" for standard output"},
    {'o', for_public_key, "the public key file to write (default: publicKey.txt); \"-\" for standard output"},
    {'f', for_generate, "replace a key pair that exists already"},
    {'f', for_files | for_public_key, "replace an output that exists already"},
    {'q', for_generate, "errors only: no result line, no fingerprint, no progress line"},
    {'q', for_public_key, "errors only: no result line"},
    {'C', for_generate, "work in DIR as if started there: generate-keys writes the pair there"},
    {'C', for_files, "work in DIR as if started there: key files, FILEs and outputs are found from it"},
    {'C', for_fingerprint, "work in DIR as if started there: KEY_FILEs are found from it"},
    {'C', for_public_key, "work in DIR as if started there: the key file and the output are found from it"},
    {'h', for_every & ~for_help, "show this command's help and exit"},
};

struct command_form {
    const char* name;
    // The type is written with cli:: because the member takes the same name as the enumeration.
    cli::command command;
    // Exactly one bit, tested against the mask of each option.
    unsigned bit;
    // Starts with the command's name, which usage_line counts on for its indent, and its last word
    // tells completion_commands what operands follow.
    const char* usage;
    const char* description;
    const char* listed_as;  // in the list of commands
    const char* summary;    // beside it
};

// The texts in description carry their own line breaks and are shown as they stand, while usage
// and summary go through filled, which breaks them to the help's width.
constexpr command_form command_table[] = {
    {"generate-keys", command::generate_keys, for_generate, "generate-keys [-f] [-q] [-C DIR]",
     "Writes a new RSA-4096 key pair to privateKey.txt (owner only) and\n"
     "publicKey.txt in the current directory, and tells the folder and the new\n"
     "key's fingerprint (see fingerprint). A folder that already holds a pair\n"
     "(either file) is left alone unless --force is given: files encrypted for\n"
     "the old public key could then only be decrypted with a copy of the old\n"
     "private key.\n",
     "generate-keys",
     "write a new RSA-4096 key pair to privateKey.txt (owner only) and publicKey.txt in the current directory\n"},
    {"encrypt", command::encrypt, for_encrypt,
     "encrypt -k PUBLIC_KEY [-o OUTPUT] [-j N] [-f] [-q] [--json] [-C DIR] [FILE...]",
     "Encrypts each FILE for the holder of PUBLIC_KEY (RSA-4096) into FILE.enc.\n"
     "With no FILE, or FILE \"-\", it reads standard input and writes standard\n"
     "output, unless -o names a file.\n",
     "encrypt", "encrypt each FILE for the holder of PUBLIC_KEY into FILE.enc\n"},
    {"decrypt", command::decrypt, for_decrypt,
     "decrypt -k PRIVATE_KEY [-o OUTPUT] [-j N] [-f] [-q] [--json] [-C DIR] [FILE...]",
     "Decrypts each FILE with PRIVATE_KEY into a file beside it whose name has\n"
     "every \".enc\" replaced by \".dec\" (\".dec\" appended when there is none).\n"
     "With no FILE, or FILE \"-\", it reads standard input and writes standard\n"
     "output, unless -o names a file. With several -k, each file is decrypted\n"
     "with the first key that opens it, tried in the order given.\n",
     "decrypt", "decrypt each FILE with PRIVATE_KEY; \".enc\" in its name becomes \".dec\"\n"},
    {"fingerprint", command::fingerprint, for_fingerprint, "fingerprint [--hex] [-C DIR] KEY_FILE...",
     "Prints the fingerprint of each KEY_FILE, a public or a private key file:\n"
     "the SHA-256 of the public key in DER (its SubjectPublicKeyInfo), the same\n"
     "for both files of a pair, to compare a shared key with its owner. Each\n"
     "line is the fingerprint, one space and the KEY_FILE as given; the\n"
     "fingerprint is \"SHA256:\" and the digest in base64 without \"=\" padding,\n"
     "or with --hex its 64 lower-case hex digits. KEY_FILE \"-\" is standard\n"
     "input.\n",
     "fingerprint", "print the SHA-256 fingerprint of each key file's public key\n"},
    {"public-key", command::public_key, for_public_key, "public-key -k PRIVATE_KEY [-o OUTPUT] [-f] [-q] [-C DIR]",
     "Writes the public key of PRIVATE_KEY to publicKey.txt in the current\n"
     "directory, or to OUTPUT: the same bytes generate-keys wrote for the pair.\n"
     "An output that exists is not replaced without --force; OUTPUT \"-\" is\n"
     "standard output.\n",
     "public-key", "write the public key file of PRIVATE_KEY, as generate-keys did\n"},
    {"help", command::help, for_help, "help [COMMAND]", "Shows the help, or the help of COMMAND.\n", "help [COMMAND]",
     "show this help, or a command's\n"},
};

// Commands must be spelled in full, unlike long options, which may be shortened. The pointer leads
// into the constant table and so stays valid for the whole run; nullptr means no such command,
// which help_text takes as a request for the general help.
const command_form* find_command(std::string_view name) {
    for (const command_form& c : command_table) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// One option as it was given: the spelling names it in messages.
struct given_option {
    // Points into option_table, so copies of this struct stay valid.
    const option_form* form;
    std::string spelling;
    std::string value;
};

// Both lists keep the order of the command line, which matters for several -k, tried in turn, and
// for several -C. The first operand is still the command's name at this stage.
struct scanned_line {
    std::vector<given_option> options;
    std::vector<std::string> operands;
};

const option_form* find_short(char name) {
    for (const option_form& o : option_table) {
        // Rows with a long name only hold '\0' here; without the first test a '\0' character in an
        // argument would match them.
        if (o.short_name != '\0' && o.short_name == name) return &o;
    }
    return nullptr;
}

const option_form* find_long(std::string_view name) {
    // The names are copied out in table order, so the index that match_long_option returns is also
    // the row's index. An ambiguous name does not come back from that call: it throws.
    std::string_view names[std::size(option_table)];
    for (std::size_t i = 0; i < std::size(option_table); ++i) names[i] = option_table[i].long_name;
    const std::optional<std::size_t> at = match_long_option(name, names);
    return at ? &option_table[*at] : nullptr;
}

// The arguments not read yet: an option's value may take the next one.
struct argument_cursor {
    // A reference, so the vector has to outlive the cursor; scan's caller keeps it alive
    // throughout.
    const std::vector<std::string>& args;
    std::size_t next = 0;
};

// The value of an option that takes one: what follows "=" or the option's
// letter, or else the next argument.
std::string value_of(argument_cursor& rest, const std::string& spelling, std::optional<std::string> attached) {
    if (!attached) {
        // The next argument is taken whatever it looks like: "-k -" names standard input, and "-o
        // -f" makes "-f" the output's name. Moving the cursor on keeps scan from reading the value
        // again as an option or an operand.
        if (rest.next >= rest.args.size()) throw usage_error("option " + spelling + " needs a value");
        attached = rest.args[rest.next++];
    }
    // Catches both "--key=" and an empty next argument, so later code can rely on a value that is
    // not empty.
    if (attached->empty()) throw usage_error("option " + spelling + " needs a value");
    return *attached;
}

// "--name", "--name=VALUE" or "--name VALUE", the name perhaps shortened.
void scan_long(const std::string& arg, argument_cursor& rest, scanned_line& line) {
    // The first "=" splits, so a value may hold others: in "--output=a=b" it stands at 8, the name
    // is the 6 characters from 2 on, "output", and the value is "a=b".
    const auto equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const option_form* form = find_long(name);
    if (form == nullptr) throw usage_error("unknown option --" + name);
    // Built from the table and not from the argument, so messages show the full name even when
    // "--out" was typed.
    const std::string spelling = std::string("--") + form->long_name;
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = arg.substr(equals + 1);
    if (form->value_name == nullptr) {
        // An "=" with nothing after it counts as a value too, so "--force=" is refused like
        // "--force=yes".
        if (attached) throw usage_error("option " + spelling + " takes no value");
        line.options.push_back({form, spelling, {}});
    } else {
        line.options.push_back({form, spelling, value_of(rest, spelling, attached)});
    }
}

// Letters together: "-qf", and "-kKEY" or "-k KEY" for a value.
void scan_short(const std::string& arg, argument_cursor& rest, scanned_line& line) {
    // Each letter is looked up in turn until one takes a value. In "-qfkKEY", q and f are flags,
    // and k takes the rest, "KEY". An "=" has no special meaning here: "-k=KEY" gives the value
    // "=KEY".
    for (std::size_t at = 1; at < arg.size(); ++at) {
        const option_form* form = find_short(arg[at]);
        const std::string spelling = std::string("-") + arg[at];
        if (form == nullptr) {
            std::string reason = "unknown option " + spelling;
            // The hint is added only when more than one character follows the "-", where the
            // argument may well be a file's name; a lone "-x" gets the short message.
            if (arg.size() > 2) {
                reason.append(" in \"")
                    .append(arg)
                    .append("\" (a file whose name begins with \"-\" can be given as ./")
                    .append(arg)
                    .append(", or after --)");
            }
            throw usage_error(reason);
        }
        if (form->value_name == nullptr) {
            line.options.push_back({form, spelling, {}});
            continue;
        }
        std::optional<std::string> attached;
        if (at + 1 < arg.size()) attached = arg.substr(at + 1);
        line.options.push_back({form, spelling, value_of(rest, spelling, attached)});
        // The value has used up the rest of the argument, or there was no rest, so no letters
        // remain to be read.
        break;
    }
}

scanned_line scan(const std::vector<std::string>& args) {
    scanned_line line;
    argument_cursor rest{args};
    // Set by the first "--", which is dropped; whatever follows is an operand, a second "--"
    // included.
    bool options_over = false;
    while (rest.next < args.size()) {
        const std::string& arg = args[rest.next++];
        // A lone "-" is shorter than two characters and so becomes an operand, which stands for
        // standard input later. Operands do not end the options, so "encrypt a.txt -k key" works
        // too.
        if (options_over || arg.size() < 2 || arg[0] != '-') {
            line.operands.push_back(arg);
        } else if (arg == "--") {
            options_over = true;
        } else if (arg[1] == '-') {
            scan_long(arg, rest, line);
        } else {
            scan_short(arg, rest, line);
        }
    }
    return line;
}

// Takes plain digits and nothing else, so a sign, a space or a trailing letter is refused rather
// than skipped. The limit of five characters keeps the number at 99999 or less, so stoul cannot
// overflow or throw; leading zeros count, so "00004" is 4 but "000004" is refused.
unsigned parse_jobs(const std::string& spelling, const std::string& text) {
    const auto refuse = [&] {
        return usage_error(spelling + " takes a number from 1 to " + std::to_string(max_jobs) + ", not \"" + text +
                           "\"");
    };
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw refuse();
    }
    const unsigned long n = std::stoul(text);
    if (n < 1 || n > max_jobs) throw refuse();
    return static_cast<unsigned>(n);
}

// Answers for options with a letter; asked for '\0' it is false, since that would not tell which
// of the long-only options was meant.
bool given(const scanned_line& line, char short_name) {
    return std::any_of(line.options.begin(), line.options.end(),
                       [&](const given_option& o) { return short_name != '\0' && o.form->short_name == short_name; });
}

// Settles how keys, inputs and output go together for encrypt and decrypt. It needs the options
// applied and the operands moved into inv before it runs.
void check_files(invocation& inv) {
    const char* key_role = inv.command == command::encrypt ? "PUBLIC_KEY" : "PRIVATE_KEY";
    const std::string name = inv.command == command::encrypt ? "encrypt" : "decrypt";
    if (!inv.key) throw usage_error(name + " needs --key " + key_role);
    // Has to come before the counts below: "encrypt -k -" without a FILE then reads both key and
    // data from standard input by its own defaults, and is refused by the last check.
    if (inv.inputs.empty()) inv.inputs.push_back("-");
    if (inv.output && inv.inputs.size() > 1) {
        throw usage_error("--output names the output of one input, and " + std::to_string(inv.inputs.size()) +
                          " were given");
    }
    // Standard input can be read through once, so at most one "-" is allowed among the inputs, one
    // among the keys, and one over both lists together. The comparison is by the exact word "-".
    const auto from_stdin = std::count(inv.inputs.begin(), inv.inputs.end(), "-");
    if (from_stdin > 1) throw usage_error("standard input (\"-\") is given more than once");
    if (std::count(inv.keys.begin(), inv.keys.end(), "-") > 1) {
        throw usage_error("standard input (--key -) can give only one of the keys; name the others' files");
    }
    if (from_stdin == 1 && std::count(inv.keys.begin(), inv.keys.end(), "-") == 1) {
        throw usage_error("the key cannot come from standard input (--key -) while the data does; name the key file");
    }
}

// The options given into `inv`, each checked against the command chosen.
void apply_options(const std::vector<given_option>& options, const command_form& chosen, invocation& inv) {
    for (const given_option& o : options) {
        // The first option that does not fit ends the run, in the order given, and is named as it
        // was spelled: "generate-keys --jobs 4" gives "generate-keys takes no --jobs".
        if ((o.form->commands & chosen.bit) == 0)
            throw usage_error(std::string(chosen.name) + " takes no " + o.spelling);
        switch (o.form->short_name) {
            case 'k':
                if (inv.key && chosen.command != command::decrypt) {
                    throw usage_error(o.spelling + " is given more than once" +
                                      (chosen.command == command::encrypt
                                           ? "; a file is encrypted for one public key (run encrypt once per key)"
                                           : ""));
                }
                // key holds the first one given and keys holds them all in order, so with "-k a -k
                // b" key is "a" and keys is "a", "b". Only decrypt gets past the check above with
                // a second one.
                if (!inv.key) inv.key = o.value;
                inv.keys.push_back(o.value);
                break;
            case 'o':
                if (inv.output) throw usage_error(o.spelling + " is given more than once");
                inv.output = o.value;
                break;
            case 'j':
                // Unlike -o, a repeated -j is accepted, and the last number counts; an earlier one
                // must still be valid.
                inv.jobs = parse_jobs(o.spelling, o.value);
                break;
            case 'f':
                inv.force = true;
                break;
            case 'q':
                inv.quiet = true;
                break;
            case 'C':
                inv.directories.push_back(o.value);
                break;
            case '\0':  // the options with a long name only
                // Options without a letter share this case and are told apart by name, so a new
                // one needs its own line here.
                if (std::string_view(o.form->long_name) == "hex") inv.hex = true;
                if (std::string_view(o.form->long_name) == "json") inv.json = true;
                break;
            // Reached by no option in practice: parse_command_line answers -h and -V before it
            // applies any.
            default:
                break;
        }
    }
}

// The operands left after the command's name: a help topic, or the inputs.
void take_operands(std::vector<std::string>& operands, invocation& inv) {
    switch (inv.command) {
        case command::help:
            if (operands.size() > 1) throw usage_error("help takes at most one command");
            if (!operands.empty()) {
                const command_form* topic = find_command(operands.front());
                if (topic == nullptr) throw usage_error("unknown command \"" + operands.front() + "\"");
                // "help help" leaves the topic unset and so leads to the general help, as plain
                // "help" does.
                if (topic->command != command::help) inv.help_topic = topic->name;
            }
            break;
        case command::generate_keys:
            if (!operands.empty()) throw usage_error("generate-keys takes no files");
            break;
        case command::fingerprint:
            if (operands.empty()) throw usage_error("fingerprint needs a KEY_FILE");
            if (std::count(operands.begin(), operands.end(), "-") > 1) {
                throw usage_error("standard input (\"-\") is given more than once");
            }
            inv.inputs = std::move(operands);
            break;
        case command::public_key:
            if (!operands.empty()) throw usage_error("public-key takes no files");
            // Tests what apply_options stored, so the options must have been applied by now.
            // write_public_key relies on this check when it reads the key without testing for it.
            if (!inv.key) throw usage_error("public-key needs --key PRIVATE_KEY");
            break;
        // Left for encrypt and decrypt, the two commands whose operands are data files and may be
        // absent.
        default:
            inv.inputs = std::move(operands);
            check_files(inv);
            break;
    }
}

}  // namespace

// An exact name wins at once, even where it also begins a longer one; otherwise the name must
// begin exactly one entry. Among this program's options "hel" finds --help, while "he" begins both
// --hex and --help and throws, naming the two. No match at all gives nullopt.
std::optional<std::size_t> match_long_option(std::string_view name, std::span<const std::string_view> long_names) {
    // An empty name begins every entry, so "--=x" would be called ambiguous; returned here, it
    // becomes an unknown option instead.
    if (name.empty()) return std::nullopt;
    std::vector<std::size_t> begun;
    for (std::size_t i = 0; i < long_names.size(); ++i) {
        if (long_names[i] == name) return i;
        if (long_names[i].substr(0, name.size()) == name) begun.push_back(i);
    }
    if (begun.size() > 1) {
        std::string reason = "option --" + std::string(name) + " is ambiguous:";
        for (const std::size_t i : begun) reason += std::string(i == begun.front() ? " --" : ", --") += long_names[i];
        throw usage_error(reason);
    }
    if (begun.empty()) return std::nullopt;
    return begun.front();
}

invocation parse_command_line(const std::vector<std::string>& args) {
    scanned_line line = scan(args);
    invocation inv;
    const command_form* chosen = nullptr;
    // The command is the first operand wherever it stands, so options may come before it, as in
    // "-C DIR generate-keys". An unknown command is refused even when --help is given with it.
    if (!line.operands.empty()) {
        chosen = find_command(line.operands.front());
        if (chosen == nullptr) throw usage_error("unknown command \"" + line.operands.front() + "\"");
        // Removed so that take_operands sees just the operands that belong to the command.
        line.operands.erase(line.operands.begin());
    }
    // Comes before the command's own checks, so "encrypt --help" works without a key. The scan has
    // already run, so an unknown option still fails first, and help wins when --version is given
    // as well.
    if (given(line, 'h')) {
        inv.command = command::help;
        if (chosen != nullptr && chosen->command != command::help) inv.help_topic = chosen->name;
        return inv;
    }
    if (given(line, 'V')) {
        inv.command = command::version;
        return inv;
    }
    if (chosen == nullptr) throw usage_error("no command given");
    inv.command = chosen->command;

    // Must run before take_operands, whose checks read the key and the output from inv.
    apply_options(line.options, *chosen, inv);
    take_operands(line.operands, inv);
    return inv;
}

namespace {

// `text` laid out from `column` on so that no line passes help_width: broken
// at spaces, never within brackets ("[-o OUTPUT]" stays whole), and at
// each "\n"; every line after the first is indented to `indent`.
std::string filled(std::string_view text, std::size_t column, std::size_t indent) {
    std::string out;
    std::size_t at = column;
    bool line_begun = false;
    while (!text.empty()) {
        if (text.front() == '\n') {
            text.remove_prefix(1);
            // A newline at the very end adds nothing, so callers put their own after the result;
            // the others start an indented line.
            if (!text.empty()) out += '\n' + std::string(indent, ' ');
            at = indent;
            line_begun = false;
            continue;
        }
        // Spaces are dropped here and one is put back between words, so runs of them shrink to one
        // and no line ends in a space.
        if (text.front() == ' ') {
            text.remove_prefix(1);
            continue;
        }
        std::size_t end = 0;
        // Finds the end of the next word. Within brackets a space does not end it, so "[-o
        // OUTPUT]" counts as one word of 11 characters; a newline ends it even there.
        for (int depth = 0; end < text.size() && text[end] != '\n' && (depth > 0 || text[end] != ' '); ++end) {
            if (text[end] == '[') ++depth;
            if (text[end] == ']') --depth;
        }
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        // The 1 is the space that would go before the word. The first word of a line is placed
        // without this test, so one wider than the line is neither split nor preceded by an empty
        // line.
        if (line_begun && at + 1 + word.size() > help_width) {
            out += '\n' + std::string(indent, ' ');
            at = indent;
            line_begun = false;
        }
        if (line_begun) {
            out += ' ';
            ++at;
        }
        out += word;
        at += word.size();
        line_begun = true;
    }
    return out;
}

// Wide enough for the longest head, "  -C, --directory DIR": 21 characters and two spaces make 23.
constexpr std::size_t option_column = 24;

// The options of `commands`; for one command's help, with what each means to it.
std::string options_text(unsigned commands, bool one_command) {
    std::string text = "Options:\n";
    for (const option_form& o : option_table) {
        if ((o.commands & commands) == 0) continue;
        std::string head = o.short_name != '\0' ? std::string("  -") + o.short_name + ", --" : "      --";
        head += o.long_name;
        if (o.value_name != nullptr) head += std::string(" ") + o.value_name;
        // At least two spaces follow the head. The shorter "  -k, --key FILE" has 16 characters
        // and is padded to 24; a head too long for the column would push its first line to the
        // right, while the lines after it still start at the column.
        head.resize(std::max<std::size_t>(head.size() + 2, option_column), ' ');
        const char* help = o.help;
        for (const option_meaning& m : own_meanings) {
            // The general help passes false and keeps the words that speak of several commands
            // together.
            if (one_command && m.short_name == o.short_name && (m.command & commands) != 0) help = m.help;
        }
        text += head + filled(help, head.size(), option_column) + "\n";
    }
    return text;
}

std::string usage_line(const command_form& c) {
    const std::string prefix = std::string("  ") + program_name + " ";
    // Lines after the first are indented past the program's and the command's names, so that the
    // options line up under the first one.
    return prefix + filled(c.usage, prefix.size(), prefix.size() + std::string_view(c.name).size() + 1) + "\n";
}

// This text and the ones below are broken by hand and added as they stand, without filled, so an
// edit has to keep the lines within the width itself.
constexpr const char* pipes_text =
    "Standard input and output: a pipe, or a redirected file; encrypted or\n"
    "decrypted bytes are never written to a terminal. Output to a pipe, or to a\n"
    "FIFO or device named as the output (-o /dev/null, never replaced), is\n"
    "written as it comes, so a failure part-way leaves the reader with a part;\n"
    "the exit status then is 1. Every file output holds its old content or the\n"
    "whole new one, never a part.\n";

constexpr const char* examples_generate =
    "  rsa-file-crypt-cli generate-keys\n"
    "  rsa-file-crypt-cli -C ~/keys generate-keys --force\n";

constexpr const char* examples_encrypt =
    "  rsa-file-crypt-cli encrypt -k alice.pub -j 4 reports/*.pdf\n"
    "  tar c dir | rsa-file-crypt-cli encrypt -k alice.pub > dir.tar.enc\n"
    "  rsa-file-crypt-cli encrypt -k alice.pub -o notes.enc notes.txt\n";

constexpr const char* examples_decrypt =
    "  rsa-file-crypt-cli decrypt -k privateKey.txt reports/*.pdf.enc\n"
    "  rsa-file-crypt-cli decrypt -k privateKey.txt < dir.tar.enc | tar x\n"
    "  rsa-file-crypt-cli decrypt -k privateKey.txt -f -o notes.txt notes.enc\n"
    "  rsa-file-crypt-cli decrypt -k work.txt -k home.txt --json inbox/*.enc\n";

constexpr const char* examples_fingerprint =
    "  rsa-file-crypt-cli fingerprint publicKey.txt\n"
    "  rsa-file-crypt-cli fingerprint --hex privateKey.txt alice.pub\n";

constexpr const char* examples_public_key =
    "  rsa-file-crypt-cli public-key -k privateKey.txt\n"
    "  rsa-file-crypt-cli public-key -k ~/keys/privateKey.txt -o alice.pub\n";

// The numbers a shell shows are 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15) and
// 129 for SIGHUP (1).
constexpr const char* exit_text =
    "Exit status: 0 when everything succeeded; 1 when anything failed, an output\n"
    "that exists without --force included; 2 for a usage error. SIGINT, SIGTERM\n"
    "and SIGHUP stop the work, discard unfinished outputs and end the program by\n"
    "that signal (a shell shows 130, 143 or 129); a second signal, or work not\n"
    "stopped 2 seconds after the first, ends it at once.\n";

}  // namespace

std::string help_text(const std::string& topic) {
    // An empty topic, an unknown one and "help" itself all fall through to the general help, so
    // this function reports no error; take_operands has refused unknown topics before.
    if (const command_form* c = find_command(topic); c != nullptr && c->command != command::help) {
        std::string text = "Usage:\n" + usage_line(*c) + "\n" + c->description + "\n" + options_text(c->bit, true);
        // Just encrypt and decrypt carry data through pipes, so the others leave this part out.
        if ((c->bit & for_files) != 0) text += std::string("\n") + pipes_text;
        text += "\nExamples:\n";
        switch (c->command) {
            case command::generate_keys:
                text += examples_generate;
                break;
            case command::encrypt:
                text += examples_encrypt;
                break;
            case command::decrypt:
                text += examples_decrypt;
                break;
            case command::fingerprint:
                text += examples_fingerprint;
                break;
            // Stands for public-key. A command added to the table needs its own case, or its help
            // would show these examples.
            default:
                text += examples_public_key;
                break;
        }
        return text + "\n" + exit_text;
    }
    std::string text = "Usage:\n";
    for (const command_form& c : command_table) text += usage_line(c);
    text += std::string("  ") + program_name + " --help | --version\n\nCommands:\n";
    // The longest label, "  help [COMMAND]", has 16 characters, so with its two spaces it fits and
    // all the summaries line up.
    constexpr std::size_t summary_column = 22;
    for (const command_form& c : command_table) {
        std::string label = std::string("  ") + c.listed_as;
        label.resize(std::max<std::size_t>(label.size() + 2, summary_column), ' ');
        text += label + filled(c.summary, label.size(), summary_column) + "\n";
    }
    text +=
        "\n"
        "With no FILE, or FILE \"-\", encrypt and decrypt read standard input and\n"
        "write standard output, unless -o names a file. Several FILEs are worked on\n"
        "in parallel; one that fails does not stop the others. An output that exists\n"
        "is not replaced without --force.\n\n";
    text += options_text(for_every, false) + "\n" + pipes_text + "\nExamples:\n" + examples_generate +
            examples_encrypt + examples_decrypt + examples_fingerprint + examples_public_key + "\n" + exit_text;
    return text;
}

std::string version_text() { return std::string(program_name) + " " + FILECRYPT_VERSION + "\n"; }

std::vector<std::string> option_spellings(const std::string& command_name) {
    const command_form* c = find_command(command_name);
    std::vector<std::string> spellings;
    for (const option_form& o : option_table) {
        // A name that is no command, an empty one included, filters nothing and gives the
        // spellings of all options.
        if (c != nullptr && (o.commands & c->bit) == 0) continue;
        if (o.short_name != '\0') spellings.push_back(std::string("-") + o.short_name);
        spellings.push_back(std::string("--") + o.long_name);
    }
    return spellings;
}

namespace {

// The first phrase of a help text, on one line: up to a colon, semicolon or
// parenthesis that ends it.
std::string first_phrase(std::string_view text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == ' ') {
            // A newline counts as a space, and leading or repeated ones are dropped, so the phrase
            // comes out as one line.
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    // Each ending cuts what the one before left, so the earliest in the text decides, whatever
    // their order here. For --jobs, ": " first cuts to "files worked on at once, 1 to 1024
    // (default", then " (" cuts that to "files worked on at once, 1 to 1024".
    for (const std::string_view end : {": ", "; ", " ("}) {
        if (const auto at = line.find(end); at != std::string::npos) line.resize(at);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

std::vector<completion_option> completion_options() {
    std::vector<completion_option> options;
    for (const option_form& o : option_table) {
        // The fourth value is true for --help and --version, the two that parse_command_line
        // answers without checking the rest.
        completion_option option{o.short_name,
                                 o.long_name,
                                 completion_option::value::none,
                                 o.short_name == 'h' || o.short_name == 'V',
                                 first_phrase(o.help),
                                 {}};
        if (o.value_name != nullptr) {
            const std::string_view value = o.value_name;
            // Any value name other than DIR and N counts as a file, so an option with a new kind
            // of value needs a branch here.
            option.takes = value == "DIR" ? completion_option::value::directory
                           : value == "N" ? completion_option::value::number
                                          : completion_option::value::file;
        }
        for (const command_form& c : command_table) {
            if ((o.commands & c.bit) != 0) option.commands.push_back(c.name);
        }
        options.push_back(std::move(option));
    }
    return options;
}

std::vector<completion_command> completion_commands() {
    std::vector<completion_command> commands;
    for (const command_form& c : command_table) {
        // What follows the options, as the usage line shows it: "[COMMAND]",
        // files ("FILE..."), or nothing.
        const std::string_view usage = c.usage;
        // The last word is what follows the last space: "[COMMAND]" for help, "[FILE...]" for
        // encrypt, "KEY_FILE..." for fingerprint. For generate-keys it is "DIR]", from "[-C DIR]",
        // which matches neither test and so means no operands.
        const std::string_view last = usage.substr(usage.rfind(' ') + 1);
        const auto then = last.find("COMMAND") != std::string_view::npos ? completion_command::operands::commands
                          : last.find("...") != std::string_view::npos   ? completion_command::operands::files
                                                                         : completion_command::operands::none;
        commands.push_back({c.name, first_phrase(c.summary), then});
    }
    return commands;
}

}  // namespace filecrypt::cli
