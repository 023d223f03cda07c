#include "ui_test_util.hpp"

#include "main_window.hpp"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace uitest {

answer choose_file(const QString& path) {
    return [path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit != nullptr);
        edit->setText(path);
        QMetaObject::invokeMethod(dialog, "accept");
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
            if (b->text() == text) {
                b->click();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button \"%1\"").arg(text)));
    };
}

namespace {

QString icon_name(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information: return QStringLiteral("information");
        case QMessageBox::Critical: return QStringLiteral("critical");
        case QMessageBox::Warning: return QStringLiteral("warning");
        case QMessageBox::Question: return QStringLiteral("question");
        default: return QStringLiteral("none");
    }
}

int saved_stdout = -1;
std::string capture_path;

}  // namespace

std::vector<seen_modal> click_and_answer(QAbstractButton* button, std::deque<answer> answers) {
    std::vector<seen_modal> seen;
    // A new dialog often takes the address of the one just closed; a QPointer
    // to the handled one turns null when it goes, so the new one is noticed.
    QPointer<QWidget> handled;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == handled.data() || !modal->isVisible()) return;
        handled = modal;
        seen_modal entry;
        entry.title = modal->windowTitle();
        entry.stdout_so_far = captured_stdout();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            entry.kind = QStringLiteral("message box");
            entry.text = box->text();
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
            entry.expected = false;
            seen.push_back(entry);
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            else modal->close();
            return;
        }
        seen.push_back(entry);
        const answer next = answers.front();
        answers.pop_front();
        next(modal);
    });
    poll.start();
    button->click();  // returns once the action, with all its dialogs, has ended
    // Anything that came up after the last answer would have been recorded by now.
    QTest::qWait(50);
    poll.stop();
    return seen;
}

std::unique_ptr<QWidget> show_main_window() {
    std::unique_ptr<QWidget> root(filecrypt::build_main_window());
    root->show();
    if (!QTest::qWaitForWindowExposed(root.get())) return nullptr;
    return root;
}

bool begin_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, QString& previous_cwd,
                       const QString& dir_template) {
    dir = dir_template.isEmpty() ? std::make_unique<QTemporaryDir>() : std::make_unique<QTemporaryDir>(dir_template);
    previous_cwd = QDir::currentPath();
    if (!dir->isValid() || !QDir::setCurrent(dir->path())) return false;
    root = show_main_window();
    if (root == nullptr) return false;
    start_capturing_stdout();
    return true;
}

void end_window_test(std::unique_ptr<QTemporaryDir>& dir, std::unique_ptr<QWidget>& root, const QString& previous_cwd) {
    stop_capturing_stdout();
    root.reset();
    QDir::setCurrent(previous_cwd);
    dir.reset();
}

void start_capturing_stdout() {
    std::fflush(stdout);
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
    if (FILE* f = std::fopen(capture_path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void stop_capturing_stdout() {
    if (saved_stdout < 0) return;
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    saved_stdout = -1;
    ::unlink(capture_path.c_str());
    capture_path.clear();
}

void prepare_environment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
}

}  // namespace uitest
