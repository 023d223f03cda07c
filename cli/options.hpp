// The command line of rsa-file-crypt-cli: its commands and options, read
// into an invocation, and the help that describes them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace filecrypt::cli {

inline constexpr const char* program_name = "rsa-file-crypt-cli";

enum class command { help, version, generate_keys, encrypt, decrypt, fingerprint, public_key };

// Files worked on at once, at most.
inline constexpr unsigned max_jobs = 1024;

// What a command line asks for, checked for everything that needs no look
// at the file system.
struct invocation {
    cli::command command = command::help;
    std::string help_topic;          // help COMMAND, COMMAND --help: the command's name; "" for the whole help
    std::optional<std::string> key;  // --key, the first one; "-" is standard input
    std::vector<std::string> keys;   // every --key, in the order given: decrypt takes several
    unsigned jobs = 0;               // --jobs; 0 for one per processor core
    bool force = false;
    bool quiet = false;
    bool hex = false;                      // --hex: fingerprints in hex
    bool json = false;                     // --json: a JSON line per file on standard output
    std::optional<std::string> output;     // --output; "-" is standard output
    std::vector<std::string> directories;  // -C, in the order given, each relative to the one before
    std::vector<std::string> inputs;       // "-" is standard input; for encrypt, decrypt and fingerprint never empty
};

// A command line this program cannot carry out; what() is one line that
// says why.
class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name. Options and operands may
// come in any order; "--" ends the options; "-" is an operand.
invocation parse_command_line(const std::vector<std::string>& args);

// Which of `long_names` the long option `name` means: the one equal to it,
// or else the only one it begins; nullopt for none. A beginning that
// several share is a usage_error that names them.
std::optional<std::size_t> match_long_option(std::string_view name, std::span<const std::string_view> long_names);

// The whole help, or a command's ("encrypt"); "" for the whole. No line
// is wider than help_width columns.
inline constexpr std::size_t help_width = 80;
std::string help_text(const std::string& topic);

std::string version_text();

// The command line as the shell completion offers it, read from the same
// tables as the parser and the help.
struct completion_option {
    enum class value { none, file, directory, number };
    char short_name;  // '\0' for none
    std::string long_name;
    value takes;
    bool ends_line;                     // shows something and exits: nothing else on the line counts
    std::string meaning;                // the first phrase of its help
    std::vector<std::string> commands;  // the commands that take it
};
struct completion_command {
    enum class operands { none, files, commands };
    std::string name;
    std::string meaning;  // the first phrase of its summary
    operands then;        // what follows its options
};
std::vector<completion_option> completion_options();
std::vector<completion_command> completion_commands();

// Every spelling of the options `name` accepts ("encrypt" -> "-k", "--key",
// ...), as the completion scripts offer them.
std::vector<std::string> option_spellings(const std::string& command_name);

}  // namespace filecrypt::cli
