// The frame every button action runs in: one action at a time, its outcome
// in a "Success" or "Error" box, its questions, and its core work on a
// worker thread while the window goes on.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>

class QWidget;

namespace filecrypt {

enum class failure_kind;

struct operation_control;

// The paths an action hands to the core, which its failures quote, by
// their part in it; the "Error" box chooses what to advise from them.
struct named_paths {
    std::string input;                 // the file worked on, if any
    std::string key;                   // the key file it takes, if any
    std::vector<std::string> written;  // the outputs, and the folders they go to
    QString write_advice;              // what to do where they cannot be written
};

// What a person can do about a failure of a common kind, chosen from its
// kind, its errno and the paths it names, never from its words: a folder
// that cannot be written, a full disk, a key that does not fit, a file that
// changed while it was read. Empty where there is nothing to add.
QString failure_advice(failure_kind kind, int error, const std::vector<std::string>& subjects,
                       const named_paths& named);

// Runs one action: `steps` returns false when the user cancelled a dialog,
// which ends the action quietly, and adds to its argument each path it
// passes to the core. Success shows a "Success" box with `success_text`;
// any failure shows an "Error" box with the failure's summary (see
// error_box_text), what to do about it (see failure_advice) and, when the failure has them, the library's own words
// behind "Show Details…". One action runs at a time: a click that reaches a
// button while one runs, from any nested event loop of its dialogs, boxes or
// work, starts nothing. However the action ends, the keyboard focus then
// stands on `origin` (the button that started it), if one is given.
void run_action(QWidget* root, const QString& success_text, const std::function<bool(named_paths&)>& steps,
                QWidget* origin = nullptr);

// A path as the window shows it: decoded as the file system spells it,
// with the platform's separators.
QString shown_path(const std::string& path);

// Asks a modal question whose answers are "Replace" and "Cancel"; Cancel is
// the default and Escape gives it too. True only for Replace.
bool ask_to_replace(QWidget* root, const QString& title, const QString& text);

// The text of an "Error" box for a failure's summary: each of `paths` that
// is longer than long_path_length and quoted in it stands on a line of its
// own, so that the box wraps the sentence around the name instead of
// breaking the name.
QString error_box_text(const QString& summary, const QStringList& paths);
inline constexpr int long_path_length = 40;

// What the progress dialog says while a core operation runs, and what
// failed if the operation cannot even start.
struct work_description {
    QString label;        // "Encrypting notes.txt…"
    bool counts_bytes;    // a bar with the bytes done of the total; else a busy indicator
    std::string subject;  // "Cannot encrypt", for a failure to start
    std::string path;     // "/home/me/notes.txt", what `subject` works on, if a file
};

// Runs a core operation on a worker thread while the event loop goes on, so
// the window keeps painting and answering. Meanwhile the busy cursor is up
// and the buttons of `root` are disabled; if the operation still runs after
// half a second, a progress dialog with a Cancel button stands for it.
// Returns true when the operation finished, false when it was cancelled: by
// the dialog (Cancel, Escape or closing it, after which the dialog stays
// away), by closing `root`, which then closes once the operation has
// stopped, or by the end of the program's event loops
// (QCoreApplication::exit). A failure is raised here, as the operation
// raised it; a worker thread that cannot be started is a failure too.
bool run_in_background(QWidget* root, const work_description& what,
                       const std::function<void(const operation_control&)>& operation);

// How long an operation runs before the progress dialog shows.
inline constexpr int progress_dialog_delay_ms = 500;

}  // namespace filecrypt
