// Whether the window has a display to open on.
#pragma once

#include <optional>
#include <string>

namespace filecrypt {

// Qt's X11 and Wayland platforms abort the program when they find no
// display, as in a login over SSH without X forwarding. When the platform
// chosen (QT_QPA_PLATFORM, by default those two) needs a display and
// neither DISPLAY nor WAYLAND_DISPLAY names one, this is the line to print
// instead of starting Qt; otherwise nothing.
std::optional<std::string> missing_display_message();

// Qt ends the program through qFatal, with an abort, when no platform can
// start although a display is named: an X display that cannot be reached,
// a Wayland socket that is not there, a platform whose plugin is missing.
// While this guard lives (around the making of the application object),
// a fatal message from Qt prints this program's own line instead and ends
// the program with status 1; every other message goes where it went.
class platform_start_guard {
  public:
    platform_start_guard();
    ~platform_start_guard();
    platform_start_guard(const platform_start_guard&) = delete;
    platform_start_guard& operator=(const platform_start_guard&) = delete;
};

// The line that guard prints: the display settings that were tried.
std::string unreachable_display_message();

}  // namespace filecrypt
