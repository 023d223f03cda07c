/*
 * Turns paths and byte counts into text for messages.
 */
#include <cstdio>
#include <filecrypt/text.hpp>

namespace filecrypt {

std::string quoted(std::string_view path) {
    std::string text = "\"";
    text += path;
    text += '"';
    return text;
}

// Divides by 1024 until the value is below it, so 1536 gives "1.5 KiB" and 1023 stays "1023
// bytes".
std::string size_text(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 6) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace filecrypt
