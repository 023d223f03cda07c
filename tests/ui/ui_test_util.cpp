/*
 * Drives the real window from inside a test and records what it shows. A timer runs within the
 * nested event loops that modal dialogs open, notes each new modal and hands it to the next queued
 * answer, while the code that started the action is still blocked. Output is captured by pointing
 * descriptor 1 at a temporary file, which each record reads back. The descriptor and the file's
 * path are shared state of this file, so a capture must be started before text can be read and
 * stopped to restore the output.
 */
#include "ui_test_util.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "main_window.hpp"
#include "no_traces.hpp"

namespace uitest {

// The path is captured by value because the answer runs later, from the timer, when the caller's
// string may be gone. A failed QVERIFY leaves only this lambda, not the test function.
answer choose_file(const QString& path) {
    return [path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit != nullptr);
        // In the file's own folder, as a person would go there: a full path
        // typed elsewhere makes the dialog also pick whatever shares the
        // file's name in the folder it shows (a directory "big" in /dev/shm).
        dialog->setDirectory(QFileInfo(path).absolutePath());
        edit->setText(QFileInfo(path).fileName());
        // A dialog left open would hang the test; it is closed on any failure.
        if (dialog->selectedFiles() != QStringList{QFileInfo(path).absoluteFilePath()}) {
            dialog->reject();
            QFAIL(
                qPrintable(QStringLiteral("the file dialog picked ") + dialog->selectedFiles().join(QLatin1Char(','))));
        }
        // Invoked by name because accept() is protected in QFileDialog. The call is direct on this
        // thread, so on return the dialog has either closed or refused the name, which the
        // visibility check tells apart.
        QMetaObject::invokeMethod(dialog, "accept");
        if (dialog->isVisible()) {
            dialog->reject();
            QFAIL(qPrintable(QStringLiteral("the file dialog did not take ") + path));
        }
    };
}

answer cancel() {
    return [](QWidget* modal) {
        QVERIFY(qobject_cast<QDialog*>(modal) != nullptr);
        qobject_cast<QDialog*>(modal)->reject();
    };
}

answer dismiss() {
    return [](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        box->accept();
    };
}

answer click_button(const QString& text) {
    return [text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        for (QAbstractButton* b : box->buttons()) {
            // The match is exact, so a mnemonic "&" in the button's text has to be in the argument
            // too.
            if (b->text() == text) {
                b->click();
                return;
            }
        }
        box->reject();  // a box left open would hang the test
        QFAIL(qPrintable(QStringLiteral("no button \"%1\"").arg(text)));
    };
}

namespace {

QString icon_name(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information:
            return QStringLiteral("information");
        case QMessageBox::Critical:
            return QStringLiteral("critical");
        case QMessageBox::Warning:
            return QStringLiteral("warning");
        case QMessageBox::Question:
            return QStringLiteral("question");
        default:
            return QStringLiteral("none");
    }
}

// -1 means no capture is running; otherwise this holds a duplicate of the real standard output.
int saved_stdout = -1;
std::string capture_path;

}  // namespace

std::vector<seen_modal> act_and_answer(const std::function<void()>& act, std::deque<answer> answers) {
    std::vector<seen_modal> seen;
    // A new dialog often takes the address of the one just closed; a QPointer
    // to the handled one turns null when it goes, so the new one is noticed.
    QPointer<QWidget> handled;
    QTimer poll;
    // At 10 ms, the 50 ms wait after the action leaves room for about five more polls.
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // The same dialog is met again on later polls until it closes: one open across three polls
        // is still recorded and answered once.
        if (modal == nullptr || modal == handled.data() || !modal->isVisible()) return;
        handled = modal;
        seen_modal entry;
        entry.title = modal->windowTitle();
        // Read before the answer runs, so the record separates what was printed before this dialog
        // from what its answer causes.
        entry.stdout_so_far = captured_stdout();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            entry.kind = QStringLiteral("message box");
            entry.text = box->text();
            entry.details = box->detailedText();
            entry.icon = icon_name(box->icon());
            entry.plain_text = box->textFormat() == Qt::PlainText;
            for (QAbstractButton* b : box->buttons()) entry.buttons << b->text();
            if (box->defaultButton() != nullptr) entry.default_button = box->defaultButton()->text();
            if (box->escapeButton() != nullptr) entry.escape_button = box->escapeButton()->text();
        } else if (qobject_cast<QFileDialog*>(modal) != nullptr) {
            entry.kind = QStringLiteral("file dialog");
        } else {
            entry.kind = QString::fromLatin1(modal->metaObject()->className());
        }
        if (answers.empty()) {
            // Closing it is what lets the nested loop, and so act(), return; the caller sees the
            // surprise in the record instead of a hang.
            entry.expected = false;
            seen.push_back(entry);
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
            return;
        }
        seen.push_back(entry);
        // Copied out first, since pop_front() destroys the stored function.
        const answer next = answers.front();
        answers.pop_front();
        next(modal);
    });
    poll.start();
    act();
    // Anything that came up after the last answer would have been recorded by now.
    QTest::qWait(50);
    poll.stop();
    return seen;
}

std::vector<seen_modal> click_and_answer(QAbstractButton* button, std::deque<answer> answers) {
    // click() returns once the action, with all its dialogs, has ended.
    return act_and_answer([button] { button->click(); }, std::move(answers));
}

std::vector<seen_modal> press_key_and_answer(QAbstractButton* button, Qt::Key key, Qt::KeyboardModifiers modifiers,
                                             std::deque<answer> answers) {
    return act_and_answer(
        [&] {
            // Connected after the action's own slot, so it runs once the action has ended.
            bool clicked = false;
            const QMetaObject::Connection c =
                QObject::connect(button, &QAbstractButton::clicked, [&clicked] { clicked = true; });
            QTest::keyClick(button, key, modifiers);
            // Return and Enter click through a delayed animateClick(), so keyClick() can come back
            // before the action starts. This wait runs the event loop, in which the click, the
            // dialogs and the answering timer all take place.
            QTRY_VERIFY_WITH_TIMEOUT(clicked, 2000);
            QObject::disconnect(c);
        },
        std::move(answers));
}

std::unique_ptr<QWidget> show_main_window() {
    std::unique_ptr<QWidget> root = filecrypt::build_main_window();
    filecrypt::show_main_window(root.get());
    // If either wait fails, the unique_ptr destroys the window on the way out.
    if (!QTest::qWaitForWindowExposed(root.get()) || !QTest::qWaitForWindowActive(root.get())) return nullptr;
    return root;
}

bool mount_read_only_tmpfs(const QString& where) {
    if (!QDir().mkpath(where)) return false;
    return ::mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", MS_RDONLY, "size=64k,mode=0755") == 0;
}

// A detaching unmount takes the mount out of the tree at once, even if something still has it
// open.
void unmount(const QString& where) { ::umount2(QFile::encodeName(where).constData(), MNT_DETACH); }

bool begin_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, QString& previous_cwd,
                       const QString& dir_template) {
    dir = dir_template.isEmpty() ? std::make_unique<QTemporaryDir>() : std::make_unique<QTemporaryDir>(dir_template);
    // Noted before the first failure return, so end_window_test() can restore it after a partial
    // start as well.
    previous_cwd = QDir::currentPath();
    if (!dir->isValid() || !QDir::setCurrent(dir->path())) return false;
    root = show_main_window();
    if (root == nullptr) return false;
    // Started last, so anything printed while the window was being built stays out of the capture.
    start_capturing_stdout();
    return true;
}

void end_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, const QString& previous_cwd) {
    stop_capturing_stdout();
    root.reset();
    // The working directory is left before dir.reset() removes it.
    QDir::setCurrent(previous_cwd);
    dir.reset();
}

void start_capturing_stdout() {
    // Text still in the stdio buffer belongs to the old output; unflushed, it would land in the
    // capture file.
    std::fflush(stdout);
    // A writable array, because mkstemp() replaces the X's in place; the path is copied only after
    // that.
    char name[] = "/tmp/filecrypt-stdout-XXXXXX";
    const int fd = ::mkstemp(name);
    capture_path = name;
    saved_stdout = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

std::string captured_stdout() {
    if (capture_path.empty()) return {};
    std::fflush(stdout);
    std::string text;
    // A separate handle reads from the start without moving the offset descriptor 1 writes at, so
    // each call returns everything since the capture began.
    if (FILE* f = std::fopen(capture_path.c_str(), "rb")) {
        char buffer[4096];
        // For 10000 bytes the reads give 4096, 4096 and 1808, then 0 ends the loop.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void stop_capturing_stdout() {
    // Makes a second call, or one without a start, do nothing.
    if (saved_stdout < 0) return;
    // Sends the last buffered text to the capture file, not to the restored output.
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    saved_stdout = -1;
    ::unlink(capture_path.c_str());
    capture_path.clear();
}

void prepare_environment() {
    // A variable that is set but empty counts as unset here.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    // choose_file() looks for a child named "fileNameEdit", which exists only in Qt's own file
    // dialog.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    filecrypt::keep_no_settings();
}

bool home_left_untouched() {
#ifdef FILECRYPT_UI_TEST_HOMES
    const QString home = qEnvironmentVariable("HOME");
    // The trailing slash keeps out siblings: with homes under "/b/homes", "/b/homes/t1" is checked
    // but "/b/homes2/t1" is not.
    if (!home.startsWith(QStringLiteral(FILECRYPT_UI_TEST_HOMES "/"))) return true;
    QStringList left;
    // Hidden entries are listed because programs tend to keep settings in dot files; System adds
    // such things as broken links and sockets. An empty directory counts as a leftover too.
    QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) left << it.next();
    if (left.isEmpty()) return true;
    std::fprintf(stderr, "FAIL!  : the program left these in the home it ran with, which must stay empty:\n");
    for (const QString& path : left) std::fprintf(stderr, "   %s\n", qPrintable(path));
    return false;
#else
    return true;
#endif
}

}  // namespace uitest
