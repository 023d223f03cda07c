#include "file_actions.hpp"

#include "file_operations.hpp"
#include "main_window.hpp"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QString>

#include <string>

namespace filecrypt {

namespace {

using file_operation = void (*)(const std::string&, const std::string&, const operation_control*);

// Both actions: a file, then a key file, then one core operation.
void run_file_action(QWidget* root, const QString& key_dialog_title, file_operation operation, const QString& verb,
                     const QString& success_text) {
    run_action(root, success_text, [&] {
        const QString file_path = QFileDialog::getOpenFileName(root);
        if (file_path.isEmpty()) return false;
        const QString key_path = QFileDialog::getOpenFileName(root, key_dialog_title);
        if (key_path.isEmpty()) return false;
        // The core takes paths as the file system spells them.
        const std::string file = QFile::encodeName(file_path).toStdString();
        const std::string key = QFile::encodeName(key_path).toStdString();
        const QString label = QStringLiteral("%1 %2…").arg(verb, QFileInfo(file_path).fileName());
        return run_in_background(root, {label, true},
                                 [&](const operation_control& control) { operation(file, key, &control); });
    });
}

}  // namespace

void encrypt_file_gui(QWidget* root) {
    run_file_action(root, QStringLiteral("Select Public Key"), encrypt_file, QStringLiteral("Encrypting"),
                    QStringLiteral("File encrypted successfully!"));
}

void decrypt_file_gui(QWidget* root) {
    run_file_action(root, QStringLiteral("Select Private Key"), decrypt_file, QStringLiteral("Decrypting"),
                    QStringLiteral("File decrypted successfully!"));
}

}  // namespace filecrypt
