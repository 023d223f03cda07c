// How assistive technology (a screen reader, through AT-SPI) sees the window.
#pragma once

namespace filecrypt {

// Makes every top-level plain QWidget, such as `root`, a window to
// assistive technology. Call once the application object exists (Qt asks
// the factory installed last first, and QApplication installs its own) and
// before the first window is built.
void present_windows_as_windows();

}  // namespace filecrypt
