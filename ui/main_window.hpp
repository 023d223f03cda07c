// The program's one window.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace filecrypt {

// Builds `root`: the window titled "RSA Encryption Software", 400 by 300,
// with the buttons "Generate New Keys", "Encrypt" and "Decrypt", each
// running its action with `root` as the parent of its dialogs and boxes.
std::unique_ptr<QWidget> build_main_window();

// Shows `root` with the keyboard focus, drawn as such, on "Generate New
// Keys": Tab moves it, and Return, Enter or Space presses the button.
void show_main_window(QWidget* root);

// Runs `work` once, on this thread, for what the window does not need to
// be seen: right after the first frame of `root` (built by
// build_main_window and shown) has been handed to the window system, before
// any other event is delivered; or, should one of its buttons be pressed
// before that (by a screen reader, say, or on a window that is never
// exposed), at that press, before its action. `work` returns false to stop
// the program: no action runs then, and the event loop ends with status 1.
void after_first_frame(QWidget* root, std::function<bool()> work);

}  // namespace filecrypt
