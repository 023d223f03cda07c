// How assistive technology (a screen reader, through AT-SPI) sees the window.
#pragma once

namespace filecrypt {

// Makes every top-level plain QWidget, such as `root`, a window to
// assistive technology; call before the first window is built.
void present_windows_as_windows();

}  // namespace filecrypt
