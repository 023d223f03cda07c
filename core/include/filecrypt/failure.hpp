// The one type the core raises for what a person must hear about: what
// failed, on which files, why, and what kind of failure it was, as data a
// front end can lay out, with the sentence the core words from it.
#pragma once

#include <filecrypt/text.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace filecrypt {

// What kind of failure it is, for a front end that acts on it (not for the
// words: the summary holds them).
enum class failure_kind {
    cancelled,           // the caller asked for a stop; nothing is left anywhere
    output_exists,       // the output's name was taken, and the caller asked to keep that file
    stopping,            // the program is being stopped (a signal), so no temporary may be made
    no_memory,           // an allocation failed
    system,              // a call to the operating system failed; error() says how
    random,              // the random generator gave no bytes
    bad_key,             // a key file that cannot be used
    bad_input,           // an input or an output that is not what the operation takes
    changed_while_read,  // an input that grew or was cut short while it was read
    in_the_way,          // another program changed or holds what the operation would replace
    partly_done,         // the outcome is in place, but something after it failed
    library,             // OpenSSL failed for a reason of its own; details() has its words
    internal,            // a fault of the program
};

// A thing a failure names: its words in the sentence ("encrypted file
// \"x.enc\"", or "standard output" for a descriptor), and the path they
// quote, "" for none.
struct failure_subject {
    std::string text;
    std::string path;

    failure_subject() = default;
    // Words that quote no path.
    failure_subject(std::string words) : text(std::move(words)) {}  // NOLINT(google-explicit-constructor)
    failure_subject(const char* words) : text(words) {}             // NOLINT(google-explicit-constructor)
    failure_subject(std::string words, std::string quoted_path)
        : text(std::move(words)), path(std::move(quoted_path)) {}
};

// A file by its role and path: `role` "encrypted file" gives
// `encrypted file "x.enc"`; an empty role gives the quoted path alone.
inline failure_subject file_subject(const std::string& role, const std::string& path) {
    return {role.empty() ? filecrypt::quoted(path) : role + " " + filecrypt::quoted(path), path};
}

// what() is the whole description; summary() the part a person needs
// ("<action> <subject>: <reason>") and details() the library's own words
// behind it, "" when there are none. subjects() are the paths the summary
// quotes, in the order it quotes them. A failure without an action is
// unattributed: a step that does not know which file its operation works
// on raised it ("cannot draw random bytes"), and naming_failures gives it
// its operation's action and subject before anyone reads it.
class failure : public std::runtime_error {
  public:
    // "<action> <subject.text>: <reason>"; an empty reason leaves ": " out.
    failure(failure_kind kind, const std::string& action, const failure_subject& subject, const std::string& reason,
            std::string details = {}, int error = 0);

    // A sentence of another shape, quoting `subjects` in this order.
    static failure worded(failure_kind kind, std::string summary, std::vector<std::string> subjects,
                          std::string details = {}, int error = 0);

    // A failure of a step that names no file: `reason` in lower case, as it
    // follows the subject once one is given.
    static failure unattributed(failure_kind kind, const std::string& reason, std::string details = {}, int error = 0);

    failure_kind kind() const noexcept { return kind_; }
    int error() const noexcept { return error_; }  // the errno of a system failure, else 0
    const std::string& action() const noexcept { return action_; }
    const std::vector<std::string>& subjects() const noexcept { return subjects_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& summary() const noexcept { return summary_; }
    const std::string& details() const noexcept { return details_; }
    bool attributed() const noexcept { return attributed_; }

    // This failure, said of what `action` did to `subject`: for an
    // unattributed one, or one whose own words no longer fit (no memory).
    failure attributed_to(const std::string& action, const failure_subject& subject) const;

  private:
    struct parts {
        failure_kind kind;
        int error;
        std::string action, reason, summary, details;
        std::vector<std::string> subjects;
        bool attributed = true;
    };
    explicit failure(parts p);

    failure_kind kind_;
    int error_;
    std::string action_, reason_, summary_, details_;
    std::vector<std::string> subjects_;
    bool attributed_;
};

// Raises "<action> <subject>: <the system's words for error>".
[[noreturn]] void throw_system(const std::string& action, const failure_subject& subject, int error);

// The system's words for `error`, safe on any thread.
std::string system_error_text(int error);

// A stop the caller asked for. Nothing the operation would have written is
// left anywhere.
class operation_cancelled : public failure {
  public:
    operation_cancelled();
};

// The output's name was taken, and the caller asked to keep what stands there.
class output_exists : public failure {
  public:
    explicit output_exists(const std::string& path);
    const std::string& path() const noexcept { return subjects().front(); }
};

}  // namespace filecrypt
