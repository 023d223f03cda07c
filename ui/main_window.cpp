#include "main_window.hpp"

#include "file_actions.hpp"
#include "key_files.hpp"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <sys/stat.h>

#include <exception>

namespace filecrypt {

namespace {

// Space above and below each button; neighbours' spaces add up, not merge.
constexpr int button_padding = 20;

// The override cursor is a stack in Qt; the guard pops exactly what it pushed.
struct busy_cursor {
    busy_cursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~busy_cursor() { QApplication::restoreOverrideCursor(); }
    busy_cursor(const busy_cursor&) = delete;
    busy_cursor& operator=(const busy_cursor&) = delete;
};

QPushButton* add_button(QWidget* root, QVBoxLayout* layout, const char* name, const QString& text,
                        const std::function<void()>& action) {
    auto* button = new QPushButton(text, root);
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    QObject::connect(button, &QPushButton::clicked, root, action);
    return button;
}

// A modal box whose text is shown as it is: a description holds file names,
// and a name like "<b>.txt" must not be taken for markup.
void show_message(QWidget* root, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, root);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool exists(const char* name) {
    struct stat st {};
    return ::lstat(name, &st) == 0;
}

// Replacing a pair destroys the only key that opens the files encrypted for
// it, so it takes a deliberate choice; the safe answer is the default.
bool confirm_replacing_key_pair(QWidget* root) {
    if (!exists(private_key_file_name) && !exists(public_key_file_name)) return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Replace Key Pair?"),
                    QStringLiteral("This folder already holds a key pair:\n%1\n\n"
                                   "A new pair replaces privateKey.txt and publicKey.txt there. Files encrypted for "
                                   "the current public key can then only be decrypted with a copy of the current "
                                   "private key.")
                        .arg(QDir::toNativeSeparators(QDir::currentPath())),
                    QMessageBox::NoButton, root);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == replace;
}

}  // namespace

QWidget* build_main_window() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    root->setWindowTitle(QStringLiteral("RSA Encryption Software"));
    root->resize(400, 300);

    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, button_padding, 0, button_padding);
    layout->setSpacing(2 * button_padding);
    add_button(root, layout, "btn_generate_keys", QStringLiteral("Generate New Keys"), [root] { generate_keys_gui(root); });
    add_button(root, layout, "btn_encrypt", QStringLiteral("Encrypt"), [root] { encrypt_file_gui(root); });
    add_button(root, layout, "btn_decrypt", QStringLiteral("Decrypt"), [root] { decrypt_file_gui(root); });
    layout->addStretch(1);
    return root;
}

void run_action(QWidget* root, const QString& success_text, const std::function<bool()>& steps) {
    try {
        if (!steps()) return;
    } catch (const std::exception& failure) {
        show_message(root, QMessageBox::Critical, QStringLiteral("Error"), QString::fromUtf8(failure.what()));
        return;
    } catch (...) {
        show_message(root, QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("An unknown failure occurred."));
        return;
    }
    show_message(root, QMessageBox::Information, QStringLiteral("Success"), success_text);
}

void run_busy(const std::function<void()>& operation) {
    const busy_cursor busy;
    operation();
}

void generate_keys_gui(QWidget* root) {
    run_action(root, QStringLiteral("Keys generated successfully!"), [root] {
        if (!confirm_replacing_key_pair(root)) return false;
        run_busy(generate_keys);
        return true;
    });
}

}  // namespace filecrypt
