// Writes a shell's completion script for rsa-file-crypt-cli: the script's
// template with the line "@COMMAND_TABLE@" replaced by the program's
// commands and options, as the shell's code, so that the completion offers
// exactly what the parser takes. Run at build time:
//
//   completion-script bash|zsh TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

using filecrypt::cli::completion_command;
using filecrypt::cli::completion_option;

// `text` as one shell word in single quotes.
std::string quoted(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// `text` inside an _arguments description ("[...]") or message (":...:").
std::string zsh_escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::vector<std::string> spellings(const completion_option& o) {
    std::vector<std::string> words;
    if (o.short_name != '\0') words.push_back(std::string("-") + o.short_name);
    words.push_back("--" + o.long_name);
    return words;
}

bool takes(const completion_option& o, const std::string& command) {
    for (const std::string& c : o.commands) {
        if (c == command) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// The spellings of the options `command` takes; of all of them for "".
std::vector<std::string> spellings_for(const std::vector<completion_option>& options, const std::string& command) {
    std::vector<std::string> words;
    for (const completion_option& o : options) {
        if (!command.empty() && !takes(o, command)) continue;
        for (const std::string& s : spellings(o)) words.push_back(s);
    }
    return words;
}

const char* kind_of(completion_option::value value) {
    switch (value) {
        case completion_option::value::directory:
            return "directory";
        case completion_option::value::number:
            return "number";
        default:
            return "file";
    }
}

// One function, _rsa_file_crypt_cli_table, that answers in REPLY:
//   commands            the commands
//   options             every option's spellings; options:COMMAND, the command's
//   value:SPELLING      file, directory or number: what the option takes; "" for a flag
//   operands:COMMAND    files or commands: what follows the command's options; "" for nothing
std::string bash_table(const std::vector<completion_command>& commands, const std::vector<completion_option>& options) {
    std::vector<std::string> names;
    names.reserve(commands.size());
    for (const completion_command& c : commands) names.push_back(c.name);
    std::ostringstream out;
    out << "_rsa_file_crypt_cli_table() {\n"
        << "    case $1 in\n"
        << "        commands) REPLY=" << quoted(joined(names, " ")) << " ;;\n"
        << "        options) REPLY=" << quoted(joined(spellings_for(options, ""), " ")) << " ;;\n";
    for (const completion_command& c : commands) {
        out << "        " << quoted("options:" + c.name)
            << ") REPLY=" << quoted(joined(spellings_for(options, c.name), " ")) << " ;;\n";
    }
    for (const completion_option& o : options) {
        if (o.takes == completion_option::value::none) continue;
        std::vector<std::string> labels;
        for (const std::string& s : spellings(o)) labels.push_back(quoted("value:" + s));
        out << "        " << joined(labels, " | ") << ") REPLY=" << kind_of(o.takes) << " ;;\n";
    }
    for (const completion_command& c : commands) {
        if (c.then == completion_command::operands::none) continue;
        out << "        " << quoted("operands:" + c.name)
            << ") REPLY=" << (c.then == completion_command::operands::files ? "files" : "commands") << " ;;\n";
    }
    out << "        *) REPLY= ;;\n"
        << "    esac\n"
        << "}\n";
    return out.str();
}

// The _arguments specifications of one option, each a quoted word.
std::vector<std::string> zsh_specs(const completion_option& o) {
    const std::vector<std::string> words = spellings(o);
    const std::string meaning = "[" + zsh_escaped(o.meaning) + "]";
    std::vector<std::string> specs;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool is_short = words[i].size() == 2;
        std::string spec;
        if (o.ends_line) {
            spec = "(- *)" + words[i] + meaning;
        } else if (o.takes == completion_option::value::none) {
            spec = "(" + joined(words, " ") + ")" + words[i] + meaning;
        } else {
            // An option with a value may be given again (-C, several keys);
            // the parser says which it takes once only.
            spec = "*" + words[i] + (is_short ? "+" : "=") + meaning;
            switch (o.takes) {
                case completion_option::value::directory:
                    spec += ":directory:_directories";
                    break;
                case completion_option::value::number:
                    spec += ":" + zsh_escaped(o.meaning) + ": ";
                    break;
                default:
                    spec += ":" + zsh_escaped(o.long_name) + " file:_files";
                    break;
            }
        }
        specs.push_back(quoted(spec));
    }
    return specs;
}

// One function, _rsa-file-crypt-cli_table COMMAND, that sets `commands` for
// _describe and `specs` for _arguments: every option for "" (before the
// command), or the command's options and operands; status 1 for a command
// there is not.
std::string zsh_table(const std::vector<completion_command>& commands, const std::vector<completion_option>& options) {
    std::ostringstream out;
    out << "_rsa-file-crypt-cli_table() {\n"
        << "  commands=(\n";
    for (const completion_command& c : commands) out << "    " << quoted(c.name + ":" + c.meaning) << "\n";
    out << "  )\n"
        << "  case $1 in\n"
        << "    '') specs=(\n";
    for (const completion_option& o : options) {
        for (const std::string& s : zsh_specs(o)) out << "      " << s << "\n";
    }
    out << "    ) ;;\n";
    for (const completion_command& c : commands) {
        out << "    " << quoted(c.name) << ") specs=(\n";
        for (const completion_option& o : options) {
            if (!takes(o, c.name)) continue;
            for (const std::string& s : zsh_specs(o)) out << "      " << s << "\n";
        }
        if (c.then == completion_command::operands::files) out << "      '*:file:_files'\n";
        if (c.then == completion_command::operands::commands) out << "      '1:command:->command'\n";
        out << "    ) ;;\n";
    }
    out << "    *) return 1 ;;\n"
        << "  esac\n"
        << "}\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "bash" && std::string(argv[1]) != "zsh")) {
        std::cerr << "usage: completion-script bash|zsh TEMPLATE OUTPUT\n";
        return 2;
    }
    const std::string shell = argv[1];
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "completion-script: cannot read " << argv[2] << "\n";
        return 1;
    }
    const auto commands = filecrypt::cli::completion_commands();
    const auto options = filecrypt::cli::completion_options();
    std::string script;
    int replaced = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == "@COMMAND_TABLE@") {
            script += shell == "bash" ? bash_table(commands, options) : zsh_table(commands, options);
            ++replaced;
        } else {
            script += line + "\n";
        }
    }
    if (replaced != 1) {
        std::cerr << "completion-script: " << argv[2] << " needs one line \"@COMMAND_TABLE@\"\n";
        return 1;
    }
    // Written whole under another name first, so that a failed build leaves
    // no half script that the next build would take as up to date.
    const std::string partial = std::string(argv[3]) + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << script;
    out.close();
    if (!out || std::rename(partial.c_str(), argv[3]) != 0) {
        std::cerr << "completion-script: cannot write " << argv[3] << "\n";
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
