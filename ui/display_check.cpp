#include "display_check.hpp"

#include <unistd.h>

#include <QtGlobal>
#include <cstdlib>
#include <string_view>

namespace filecrypt {

namespace {

// getenv is unsafe only beside setenv or putenv; this runs before the
// application, and any thread of its, starts.
bool is_set(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && *value != '\0';
}

QtMessageHandler previous_handler = nullptr;

// Qt's own text for the fatal case is a hint to reinstall the program,
// which helps no one here; its warnings before it, which say what failed,
// have gone out already.
void platform_start_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previous_handler != nullptr) previous_handler(type, context, message);
        return;
    }
    std::string line = unreachable_display_message();
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): as in is_set
    return std::string(name) + (value != nullptr ? "=" + std::string(value) : std::string(" unset"));
}

bool needs_display(std::string_view platform) { return platform == "xcb" || platform.starts_with("wayland"); }

}  // namespace

std::optional<std::string> missing_display_message() {
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY")) return std::nullopt;
    const char* chosen = std::getenv("QT_QPA_PLATFORM");  // NOLINT(concurrency-mt-unsafe): as in is_set
    // "wayland;xcb" names platforms to try in turn; "xcb:key=value" gives
    // options after the name. Any one that needs no display will do.
    std::string_view platforms = chosen != nullptr ? chosen : "";
    while (!platforms.empty()) {
        const std::size_t end = platforms.find(';');
        const std::string_view entry = platforms.substr(0, end);
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (!name.empty() && !needs_display(name)) return std::nullopt;
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
    }
    return "rsa-file-crypt: there is no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
           "in a terminal, use rsa-file-crypt-cli";
}

platform_start_guard::platform_start_guard() { previous_handler = qInstallMessageHandler(platform_start_handler); }

platform_start_guard::~platform_start_guard() { qInstallMessageHandler(previous_handler); }

std::string unreachable_display_message() {
    return "rsa-file-crypt: the display cannot be reached and no other Qt platform can start (" + setting("DISPLAY") +
           ", " + setting("WAYLAND_DISPLAY") + ", " + setting("QT_QPA_PLATFORM") +
           "), so there is no display to show the window on; in a terminal, use rsa-file-crypt-cli";
}

}  // namespace filecrypt
