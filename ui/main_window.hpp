// The program's one window and the frame every button action runs in.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace filecrypt {

struct operation_control;

// Builds `root`: the window titled "RSA Encryption Software", 400 by 300,
// with the buttons "Generate New Keys", "Encrypt" and "Decrypt". The caller owns it.
QWidget* build_main_window();

// Runs one action: `steps` returns false when the user cancelled a dialog,
// which ends the action quietly. Success shows a "Success" box with
// `success_text`; any failure shows an "Error" box with its description.
void run_action(QWidget* root, const QString& success_text, const std::function<bool()>& steps);

// What the progress dialog says while a core operation runs.
struct work_description {
    QString label;      // "Encrypting notes.txt…"
    bool counts_bytes;  // a bar with the bytes done of the total; else a busy indicator
};

// Runs a core operation on a worker thread while the event loop goes on, so
// the window keeps painting and answering. Meanwhile the busy cursor is up
// and the buttons of `root` are disabled; if the operation still runs after
// half a second, a progress dialog with a Cancel button stands for it.
// Returns true when the operation finished, false when it was cancelled: by
// the dialog (Cancel, Escape or closing it) or by closing `root`, which then
// closes once the operation has stopped. A failure is raised here, as the
// operation raised it.
bool run_in_background(QWidget* root, const work_description& what,
                       const std::function<void(const operation_control&)>& operation);

// How long an operation runs before the progress dialog shows.
inline constexpr int progress_dialog_delay_ms = 500;

// The action of "Generate New Keys".
void generate_keys_gui(QWidget* root);

}  // namespace filecrypt
