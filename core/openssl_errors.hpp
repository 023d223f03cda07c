// OpenSSL's error queue, read into the core's failures.
#pragma once

#include <filecrypt/failure.hpp>
#include <string>
#include <vector>

namespace filecrypt {

// Sets the caller's entries in OpenSSL's error queue aside for the scope's
// duration and puts them back at its end, after dropping the scope's own: a
// description holds only the reasons of the failure it describes, and the
// caller's queue is left as it was.
class openssl_error_scope {
  public:
    openssl_error_scope();
    ~openssl_error_scope();
    openssl_error_scope(const openssl_error_scope&) = delete;
    openssl_error_scope& operator=(const openssl_error_scope&) = delete;

    // Whether any of the entries set aside is one `wanted` looks for.
    bool holds(bool (*wanted)(unsigned long code)) const;

  private:
    struct saved_error {
        unsigned long code;
        std::string file, function, data;
        int line;
        int flags;
    };
    std::vector<saved_error> saved_;
};

// Drains OpenSSL's error queue into one line of text ("" when it is empty).
std::string openssl_error_text();

// True when OpenSSL's error queue says an allocation failed; the queue is left as it is.
bool openssl_out_of_memory();

// True when OpenSSL's error queue holds a failure of its random generator
// (no entropy to be had); the queue is left as it is.
bool openssl_random_failed();

// Raises `summary` (of `kind`, quoting `subjects`), with OpenSSL's reasons
// as the details; std::bad_alloc instead when the reasons say memory ran
// out, since whatever else they say is then a consequence, and an
// unattributed "cannot draw random bytes" when the random generator failed.
[[noreturn]] void throw_openssl(failure_kind kind, const std::string& summary, std::vector<std::string> subjects);

// The same, for a step that does not know the file: `reason` in lower case
// ("cannot set up the content cipher"), for naming_failures to complete.
[[noreturn]] void throw_openssl_unattributed(const std::string& reason, failure_kind kind = failure_kind::library);

}  // namespace filecrypt
