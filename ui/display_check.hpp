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

}  // namespace filecrypt
