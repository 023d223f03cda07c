// The program's one window and the frame every button action runs in.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace filecrypt {

// Builds `root`: the window titled "RSA Encryption Software", 400 by 300,
// with the buttons "Generate New Keys", "Encrypt" and "Decrypt". The caller owns it.
QWidget* build_main_window();

// Runs one action: `steps` returns false when the user cancelled a dialog,
// which ends the action quietly. Success shows a "Success" box with
// `success_text`; any failure shows an "Error" box with its description.
void run_action(QWidget* root, const QString& success_text, const std::function<bool()>& steps);

// Runs a core operation under a busy cursor: the window cannot redraw while it works.
void run_busy(const std::function<void()>& operation);

// The action of "Generate New Keys".
void generate_keys_gui(QWidget* root);

}  // namespace filecrypt
