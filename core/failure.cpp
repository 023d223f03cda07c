/*
 * Builds the exceptions that carry an error's kind, errno value and wording, and ends the process
 * when an invariant is broken. Each way of making a failure fills a parts value and hands it to
 * the first constructor, which composes what() from the summary and the details. A failure raised
 * where the file is not known can start in unattributed() and get its action and subject later
 * from attributed_to().
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filecrypt/failure.hpp>
#include <system_error>

#include "invariant.hpp"

namespace filecrypt {

namespace {

std::string sentence(const std::string& head, const std::string& reason) {
    return reason.empty() ? head : head + ": " + reason;
}

std::string whole(const std::string& summary, const std::string& details) {
    return details.empty() ? summary : summary + " (" + details + ")";
}

}  // namespace

// The base class is initialised before the members, so whole() reads the summary and details
// before they are moved from.
failure::failure(parts p)
    : std::runtime_error(whole(p.summary, p.details)),
      kind_(p.kind),
      error_(p.error),
      action_(std::move(p.action)),
      reason_(std::move(p.reason)),
      summary_(std::move(p.summary)),
      details_(std::move(p.details)),
      subjects_(std::move(p.subjects)),
      attributed_(p.attributed) {}

// Action "Cannot open", subject text "key k" and reason "Permission denied" give the summary
// "Cannot open key k: Permission denied". An empty path leaves the list of subjects empty.
failure::failure(failure_kind kind, const std::string& action, const failure_subject& subject,
                 const std::string& reason, std::string details, int error)
    : failure(parts{kind, error, action, reason, sentence(action + " " + subject.text, reason), std::move(details),
                    subject.path.empty() ? std::vector<std::string>{} : std::vector<std::string>{subject.path}}) {}

failure failure::worded(failure_kind kind, std::string summary, std::vector<std::string> subjects, std::string details,
                        int error) {
    return failure(parts{kind, error, {}, {}, std::move(summary), std::move(details), std::move(subjects)});
}

failure failure::unattributed(failure_kind kind, const std::string& reason, std::string details, int error) {
    return failure(parts{kind, error, {}, reason, reason, std::move(details), {}, false});
}

// Returns a new failure and leaves this one as it was. The summary is rebuilt from reason_, which
// is where unattributed() keeps its whole message.
failure failure::attributed_to(const std::string& action, const failure_subject& subject) const {
    failure named(kind_, action, subject, reason_, details_, error_);
    return named;
}

void invariant_broken(const char* what) noexcept {
    // Straight to the descriptor: no allocation, and no lock of stdio's that
    // the broken code might hold.
    const char* const parts[] = {program_invocation_short_name, ": internal error: ", what, "\n"};
    for (const char* part : parts) {
        (void)!::write(2, part, std::strlen(part));
    }
    // Ends the process without unwinding, so no destructors run.
    std::abort();
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

// The error number comes by value, so building the strings cannot disturb it even if errno
// changes.
void throw_system(const std::string& action, const failure_subject& subject, int error) {
    throw failure(failure_kind::system, action, subject, system_error_text(error), {}, error);
}

operation_cancelled::operation_cancelled()
    : failure(failure::worded(failure_kind::cancelled, "The operation was cancelled", {})) {}

output_exists::output_exists(const std::string& path)
    : failure(failure::worded(failure_kind::output_exists, path + " exists", {path})) {}

}  // namespace filecrypt
