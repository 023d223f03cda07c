// The program's one window.
#pragma once

#include <QWidget>
#include <memory>

namespace filecrypt {

// Builds `root`: the window titled "RSA Encryption Software", 400 by 300,
// with the buttons "Generate New Keys", "Encrypt" and "Decrypt", each
// running its action with `root` as the parent of its dialogs and boxes.
std::unique_ptr<QWidget> build_main_window();

// Shows `root` with the keyboard focus, drawn as such, on "Generate New
// Keys": Tab moves it, and Return, Enter or Space presses the button.
void show_main_window(QWidget* root);

}  // namespace filecrypt
