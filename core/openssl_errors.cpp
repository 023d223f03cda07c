/*
 * Reads OpenSSL's per-thread error queue and turns it into text and exceptions. Reading an entry
 * removes it, so code that only wants to look opens a scope, which takes all entries out and
 * refills the queue when it is destroyed. The raising functions drain the queue for good and let
 * its contents decide which exception leaves them.
 */
#include "openssl_errors.hpp"

#include <openssl/err.h>

#include <new>

namespace filecrypt {

openssl_error_scope::openssl_error_scope() {
    const char *file = nullptr, *function = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    // Entries come out oldest first until a code of 0 marks the end. Their strings are copied
    // because OpenSSL's pointers last only until the entry is overwritten.
    while (unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
        saved_.push_back({code, file != nullptr ? file : "", function != nullptr ? function : "",
                          (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "", line, flags});
    }
}

openssl_error_scope::~openssl_error_scope() {
    // Clearing has to come first, or errors raised during the scope would stand ahead of the
    // caller's. The saved entries then go back oldest first, which keeps their order.
    ERR_clear_error();
    for (const saved_error& e : saved_) {
        ERR_new();
        ERR_set_debug(e.file.c_str(), e.line, e.function.c_str());
        if ((e.flags & ERR_TXT_STRING) != 0) {
            // Passed through "%s" because the saved text may itself contain percent signs, which
            // would otherwise be read as format directives.
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.data.c_str());
        } else {
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
        }
    }
}

namespace {

// Compares the reason alone, so a failed allocation counts whichever of OpenSSL's libraries
// reported it.
bool is_out_of_memory(unsigned long code) { return ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE); }

// The reasons in OpenSSL's queue, which it empties; whether an allocation failed among them.
struct openssl_reasons {
    std::string text;
    bool out_of_memory = false;
};

// Two entries, the second carrying data, give "first; second (data)". An entry with no known
// reason string is shown by its number, as in "error 123".
openssl_reasons take_openssl_reasons() {
    openssl_reasons reasons;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        reasons.out_of_memory = reasons.out_of_memory || is_out_of_memory(code);
        const char* reason = ERR_reason_error_string(code);
        std::string entry = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            entry += " (";
            entry += data;
            entry += ')';
        }
        // Decoders often repeat one reason several times; say it once.
        if (reasons.text.find(entry) == std::string::npos) {
            if (!reasons.text.empty()) reasons.text += "; ";
            reasons.text += entry;
        }
    }
    return reasons;
}

// A failure for lack of memory or of randomness shows up as whatever step
// it broke; say what it was. Returns the details otherwise.
std::string openssl_details() {
    // Must be asked before the next line, which empties the queue this looks through.
    const bool random_failed = openssl_random_failed();
    const openssl_reasons reasons = take_openssl_reasons();
    if (reasons.out_of_memory) throw std::bad_alloc();
    if (random_failed) {
        throw failure::unattributed(failure_kind::random, "cannot draw random bytes", "OpenSSL: " + reasons.text);
    }
    return reasons.text.empty() ? std::string() : "OpenSSL: " + reasons.text;
}

}  // namespace

std::string openssl_error_text() { return take_openssl_reasons().text; }

bool openssl_out_of_memory() {
    // The queue can only be read by taking its entries; the scope puts them back.
    const openssl_error_scope look;
    return look.holds([](unsigned long code) { return is_out_of_memory(code); });
}

bool openssl_random_failed() {
    const openssl_error_scope look;
    return look.holds([](unsigned long code) { return ERR_GET_LIB(code) == ERR_LIB_RAND; });
}

bool openssl_error_scope::holds(bool (*wanted)(unsigned long code)) const {
    for (const saved_error& e : saved_) {
        if (wanted(e.code)) return true;
    }
    return false;
}

void throw_openssl(failure_kind kind, const std::string& summary, std::vector<std::string> subjects) {
    // This call may itself throw, for lack of memory or randomness, and the failure worded below
    // is then never made.
    std::string details = openssl_details();
    throw failure::worded(kind, summary, std::move(subjects), std::move(details));
}

void throw_openssl_unattributed(const std::string& reason, failure_kind kind) {
    std::string details = openssl_details();
    throw failure::unattributed(kind, reason, std::move(details));
}

}  // namespace filecrypt
