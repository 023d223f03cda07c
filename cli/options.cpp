#include "options.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace filecrypt::cli {

namespace {

// Which commands an option belongs to.
enum : unsigned {
    for_generate = 1u << 0,
    for_encrypt = 1u << 1,
    for_decrypt = 1u << 2,
    for_help = 1u << 3,
    for_files = for_encrypt | for_decrypt,
    for_work = for_generate | for_files,
    for_every = for_work | for_help,
};

struct option_form {
    char short_name;
    const char* long_name;
    const char* value_name;  // nullptr: a flag
    unsigned commands;
    const char* help;
};

constexpr option_form option_table[] = {
    {'k', "key", "FILE", for_files,
     "the key file: the public key to encrypt for, the private key to decrypt\n"
     "with; \"-\" reads it from standard input (a file or a pipe, not the data)"},
    {'o', "output", "FILE", for_files,
     "the output of the one input (a FILE, or standard input); \"-\" for\n"
     "standard output"},
    {'j', "jobs", "N", for_files, "files worked on at once, 1 to 1024 (default: one per processor core)"},
    {'f', "force", nullptr, for_work, "replace an output, or a key pair, that exists already"},
    {'q', "quiet", nullptr, for_work, "errors only: no result lines, no summary, no progress line"},
    {'C', "directory", "DIR", for_work,
     "work in DIR as if started there: key files, FILEs and outputs are\n"
     "found from it, and generate-keys writes the pair there"},
    {'h', "help", nullptr, for_every, "show this help (or the command's) and exit"},
    {'V', "version", nullptr, for_every, "show the version and exit"},
};

struct command_form {
    const char* name;
    cli::command command;
    unsigned bit;
    const char* usage;
    const char* description;
    const char* listed_as;  // in the list of commands
    const char* summary;    // beside it, lines after the first indented to its column
};

constexpr command_form command_table[] = {
    {"generate-keys", command::generate_keys, for_generate, "generate-keys [-f] [-q] [-C DIR]",
     "Writes a new RSA-4096 key pair to privateKey.txt (owner only) and\n"
     "publicKey.txt in the current directory. A folder that already holds a pair\n"
     "(either file) is left alone unless --force is given: files encrypted for\n"
     "the old public key could then only be decrypted with a copy of the old\n"
     "private key.\n",
     "generate-keys",
     "write a new RSA-4096 key pair to privateKey.txt (owner\n"
     "                      only) and publicKey.txt in the current directory\n"},
    {"encrypt", command::encrypt, for_encrypt, "encrypt -k PUBLIC_KEY [-o OUTPUT] [-j N] [-f] [-q] [-C DIR] [FILE...]",
     "Encrypts each FILE for the holder of PUBLIC_KEY (RSA-4096) into FILE.enc.\n"
     "With no FILE, or FILE \"-\", it reads standard input and writes standard\n"
     "output, unless -o names a file.\n",
     "encrypt", "encrypt each FILE for the holder of PUBLIC_KEY into FILE.enc\n"},
    {"decrypt", command::decrypt, for_decrypt, "decrypt -k PRIVATE_KEY [-o OUTPUT] [-j N] [-f] [-q] [-C DIR] [FILE...]",
     "Decrypts each FILE with PRIVATE_KEY into a file beside it whose name has\n"
     "every \".enc\" replaced by \".dec\" (\".dec\" appended when there is none).\n"
     "With no FILE, or FILE \"-\", it reads standard input and writes standard\n"
     "output, unless -o names a file.\n",
     "decrypt",
     "decrypt each FILE with PRIVATE_KEY; \".enc\" in its name\n"
     "                      becomes \".dec\"\n"},
    {"help", command::help, for_help, "help [COMMAND]", "Shows the help, or the help of COMMAND.\n", "help [COMMAND]",
     "show this help, or a command's\n"},
};

const command_form* find_command(std::string_view name) {
    for (const command_form& c : command_table) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// One option as it was given: the spelling names it in messages.
struct given_option {
    const option_form* form;
    std::string spelling;
    std::string value;
};

struct scanned_line {
    std::vector<given_option> options;
    std::vector<std::string> operands;
};

const option_form* find_short(char name) {
    for (const option_form& o : option_table) {
        if (o.short_name == name) return &o;
    }
    return nullptr;
}

const option_form* find_long(std::string_view name) {
    std::string_view names[std::size(option_table)];
    for (std::size_t i = 0; i < std::size(option_table); ++i) names[i] = option_table[i].long_name;
    const std::optional<std::size_t> at = match_long_option(name, names);
    return at ? &option_table[*at] : nullptr;
}

// The arguments not read yet: an option's value may take the next one.
struct argument_cursor {
    const std::vector<std::string>& args;
    std::size_t next = 0;
};

// The value of an option that takes one: what follows "=" or the option's
// letter, or else the next argument.
std::string value_of(argument_cursor& rest, const std::string& spelling, std::optional<std::string> attached) {
    if (!attached) {
        if (rest.next >= rest.args.size()) throw usage_error("option " + spelling + " needs a value");
        attached = rest.args[rest.next++];
    }
    if (attached->empty()) throw usage_error("option " + spelling + " needs a value");
    return *attached;
}

// "--name", "--name=VALUE" or "--name VALUE", the name perhaps shortened.
void scan_long(const std::string& arg, argument_cursor& rest, scanned_line& line) {
    const auto equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const option_form* form = find_long(name);
    if (form == nullptr) throw usage_error("unknown option --" + name);
    const std::string spelling = std::string("--") + form->long_name;
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = arg.substr(equals + 1);
    if (form->value_name == nullptr) {
        if (attached) throw usage_error("option " + spelling + " takes no value");
        line.options.push_back({form, spelling, {}});
    } else {
        line.options.push_back({form, spelling, value_of(rest, spelling, attached)});
    }
}

// Letters together: "-qf", and "-kKEY" or "-k KEY" for a value.
void scan_short(const std::string& arg, argument_cursor& rest, scanned_line& line) {
    for (std::size_t at = 1; at < arg.size(); ++at) {
        const option_form* form = find_short(arg[at]);
        const std::string spelling = std::string("-") + arg[at];
        if (form == nullptr) {
            std::string reason = "unknown option " + spelling;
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
        break;
    }
}

scanned_line scan(const std::vector<std::string>& args) {
    scanned_line line;
    argument_cursor rest{args};
    bool options_over = false;
    while (rest.next < args.size()) {
        const std::string& arg = args[rest.next++];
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

bool given(const scanned_line& line, char short_name) {
    return std::any_of(line.options.begin(), line.options.end(),
                       [&](const given_option& o) { return o.form->short_name == short_name; });
}

void check_files(invocation& inv) {
    const char* key_role = inv.command == command::encrypt ? "PUBLIC_KEY" : "PRIVATE_KEY";
    const std::string name = inv.command == command::encrypt ? "encrypt" : "decrypt";
    if (!inv.key) throw usage_error(name + " needs --key " + key_role);
    if (inv.inputs.empty()) inv.inputs.push_back("-");
    if (inv.output && inv.inputs.size() > 1) {
        throw usage_error("--output names the output of one input, and " + std::to_string(inv.inputs.size()) +
                          " were given");
    }
    const auto from_stdin = std::count(inv.inputs.begin(), inv.inputs.end(), "-");
    if (from_stdin > 1) throw usage_error("standard input (\"-\") is given more than once");
    if (from_stdin == 1 && *inv.key == "-") {
        throw usage_error("the key cannot come from standard input (--key -) while the data does; name the key file");
    }
}

// The options given into `inv`, each checked against the command chosen.
void apply_options(const std::vector<given_option>& options, const command_form& chosen, invocation& inv) {
    for (const given_option& o : options) {
        if ((o.form->commands & chosen.bit) == 0)
            throw usage_error(std::string(chosen.name) + " takes no " + o.spelling);
        switch (o.form->short_name) {
            case 'k':
                if (inv.key) throw usage_error(o.spelling + " is given more than once");
                inv.key = o.value;
                break;
            case 'o':
                if (inv.output) throw usage_error(o.spelling + " is given more than once");
                inv.output = o.value;
                break;
            case 'j':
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
                if (topic->command != command::help) inv.help_topic = topic->name;
            }
            break;
        case command::generate_keys:
            if (!operands.empty()) throw usage_error("generate-keys takes no files");
            break;
        default:
            inv.inputs = std::move(operands);
            check_files(inv);
            break;
    }
}

}  // namespace

std::optional<std::size_t> match_long_option(std::string_view name, std::span<const std::string_view> long_names) {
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
    if (!line.operands.empty()) {
        chosen = find_command(line.operands.front());
        if (chosen == nullptr) throw usage_error("unknown command \"" + line.operands.front() + "\"");
        line.operands.erase(line.operands.begin());
    }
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

    apply_options(line.options, *chosen, inv);
    take_operands(line.operands, inv);
    return inv;
}

namespace {

std::string options_text(unsigned commands) {
    std::string text = "Options:\n";
    for (const option_form& o : option_table) {
        if ((o.commands & commands) == 0) continue;
        std::string head = std::string("  -") + o.short_name + ", --" + o.long_name;
        if (o.value_name != nullptr) head += std::string(" ") + o.value_name;
        head.resize(std::max<std::size_t>(head.size() + 2, 24), ' ');
        text += head;
        for (const char c : std::string_view(o.help)) {
            text += c;
            if (c == '\n') text += std::string(24, ' ');
        }
        text += '\n';
    }
    return text;
}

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
    "  rsa-file-crypt-cli decrypt -k privateKey.txt -f -o notes.txt notes.enc\n";

constexpr const char* exit_text =
    "Exit status: 0 when everything succeeded; 1 when anything failed, an output\n"
    "that exists without --force included; 2 for a usage error. SIGINT, SIGTERM\n"
    "and SIGHUP stop the work, discard unfinished outputs and end the program by\n"
    "that signal (a shell shows 130, 143 or 129); a second signal, or work not\n"
    "stopped 2 seconds after the first, ends it at once.\n";

}  // namespace

std::string help_text(const std::string& topic) {
    const std::string prefix = std::string("  ") + program_name + " ";
    if (const command_form* c = find_command(topic); c != nullptr && c->command != command::help) {
        std::string text = "Usage:\n" + prefix + c->usage + "\n\n" + c->description + "\n" + options_text(c->bit);
        if (c->command != command::generate_keys) text += std::string("\n") + pipes_text;
        text += "\nExamples:\n";
        text += c->command == command::generate_keys ? examples_generate
                : c->command == command::encrypt     ? examples_encrypt
                                                     : examples_decrypt;
        return text + "\n" + exit_text;
    }
    std::string text = "Usage:\n";
    for (const command_form& c : command_table) text += prefix + c.usage + "\n";
    text += prefix + "--help | --version\n\nCommands:\n";
    for (const command_form& c : command_table) {
        std::string label = c.listed_as;
        label.resize(std::max<std::size_t>(label.size(), 20), ' ');
        text += "  " + label + c.summary;
    }
    text +=
        "\n"
        "With no FILE, or FILE \"-\", encrypt and decrypt read standard input and\n"
        "write standard output, unless -o names a file. Several FILEs are worked on\n"
        "in parallel; one that fails does not stop the others. An output that exists\n"
        "is not replaced without --force.\n\n";
    text += options_text(for_every) + "\n" + pipes_text + "\nExamples:\n" + examples_generate + examples_encrypt +
            examples_decrypt + "\n" + exit_text;
    return text;
}

std::string version_text() { return std::string(program_name) + " " + FILECRYPT_VERSION + "\n"; }

std::vector<std::string> option_spellings(const std::string& command_name) {
    const command_form* c = find_command(command_name);
    std::vector<std::string> spellings;
    for (const option_form& o : option_table) {
        if (c != nullptr && (o.commands & c->bit) == 0) continue;
        spellings.push_back(std::string("-") + o.short_name);
        spellings.push_back(std::string("--") + o.long_name);
    }
    return spellings;
}

}  // namespace filecrypt::cli
