// Helpers for driving the real window: answering modal dialogs and message
// boxes as a person would, capturing standard output, scratch directories.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accessible_window.hpp"

class QAbstractButton;
class QWidget;

namespace uitest {

// What a modal widget showed when it came up.
struct seen_modal {
    QString kind;  // "file dialog", "message box", or the class name of anything else
    QString title;
    QString text;             // a message box's text
    QString details;          // a message box's text behind "Show Details…"
    QString icon;             // "information", "critical", ...
    bool plain_text = false;  // the text is shown literally, never as markup
    QStringList buttons;      // a message box's buttons, in order
    QString default_button, escape_button;
    std::string stdout_so_far;
    bool expected = true;
};

// One answer per modal widget, in the order they come up.
using answer = std::function<void(QWidget*)>;
answer choose_file(const QString& path);
answer cancel();
answer dismiss();
answer click_button(const QString& text);  // the message box button with this text

// Runs `act`, which returns once the action it starts has ended, and answers
// each modal widget that comes up meanwhile with the next answer; a modal that
// finds no answer left is recorded as unexpected and closed.
std::vector<seen_modal> act_and_answer(const std::function<void()>& act, std::deque<answer> answers);

// The same for a click on `button`.
std::vector<seen_modal> click_and_answer(QAbstractButton* button, std::deque<answer> answers);

// The same for a key pressed and released on `button`, which has the focus;
// waits until the button was clicked and its action has ended.
std::vector<seen_modal> press_key_and_answer(QAbstractButton* button, Qt::Key key, Qt::KeyboardModifiers modifiers,
                                             std::deque<answer> answers);

// Builds the main window, shows it as the program does and waits until it
// is on screen and active.
std::unique_ptr<QWidget> show_main_window();

// What each window test starts from: a fresh scratch directory (made from
// `dir_template`, or in the temporary directory) as the working directory,
// the main window shown, standard output captured. False if any step failed.
bool begin_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, QString& previous_cwd,
                       const QString& dir_template = {});
// And back again: capture ended, window gone, working directory restored, scratch removed.
void end_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, const QString& previous_cwd);

// Redirects file descriptor 1 into a file for the test's duration.
void start_capturing_stdout();
std::string captured_stdout();
void stop_capturing_stdout();

// Mounts a small tmpfs at `where` (made if missing), read-only: no one,
// root included, can make a file in it. False where mounting is not allowed
// (not root, or in a container without the right).
bool mount_read_only_tmpfs(const QString& where);
void unmount(const QString& where);

// Called before QApplication exists: offscreen platform unless one is set,
// no platform theme, Qt's own dialogs (so tests can fill them in), and the
// program's own choice of keeping no settings. (The window's accessibility,
// which needs the application object, is set up by FILECRYPT_QT_TEST_MAIN.)
void prepare_environment();

// False, after naming each on standard error, if anything was written into
// the scratch home the test runs with (HOME under FILECRYPT_UI_TEST_HOMES,
// made empty before the test); true for any other home.
bool home_left_untouched();

}  // namespace uitest

// Test results go to standard error: standard output is what the tests capture.
#define FILECRYPT_QT_TEST_MAIN(TestClass)                                                                            \
    int main(int argc, char** argv) {                                                                                \
        uitest::prepare_environment();                                                                               \
        QApplication app(argc, argv);                                                                                \
        filecrypt::present_windows_as_windows();                                                                     \
        TestClass test;                                                                                              \
        QStringList args = QCoreApplication::arguments();                                                            \
        if (!args.contains(QStringLiteral("-o"))) args << QStringLiteral("-o") << QStringLiteral("/dev/stderr,txt"); \
        const int status = QTest::qExec(&test, args);                                                                \
        return uitest::home_left_untouched() ? status : 1;                                                           \
    }
