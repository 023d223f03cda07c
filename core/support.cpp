#include "support.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace filecrypt {

openssl_error_scope::openssl_error_scope() { ERR_clear_error(); }
openssl_error_scope::~openssl_error_scope() { ERR_clear_error(); }

std::string openssl_error_text() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* reason = ERR_reason_error_string(code);
        std::string entry = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            entry += " (";
            entry += data;
            entry += ')';
        }
        // Decoders often repeat one reason several times; say it once.
        if (text.find(entry) == std::string::npos) {
            if (!text.empty()) text += "; ";
            text += entry;
        }
    }
    return text;
}

void throw_openssl(const std::string& what) {
    const std::string reasons = openssl_error_text();
    throw std::runtime_error(reasons.empty() ? what : what + " (OpenSSL: " + reasons + ")");
}

void throw_system(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

std::string quoted(std::string_view path) {
    std::string text = "\"";
    text += path;
    text += '"';
    return text;
}

void print_line(const std::string& line) {
    // The line reports work already done and on disk; a closed or full
    // standard output must not turn that into a failure.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

}  // namespace filecrypt
