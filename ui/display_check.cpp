#include "display_check.hpp"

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

}  // namespace filecrypt
