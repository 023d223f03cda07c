#include "file_actions.hpp"

#include <sys/stat.h>

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QString>
#include <filecrypt/keys.hpp>
#include <filecrypt/operations.hpp>
#include <filecrypt/paths.hpp>
#include <filecrypt/process.hpp>
#include <string>

#include "action_frame.hpp"

namespace filecrypt {

namespace {

// Replacing a pair destroys the only key that opens the files encrypted for
// it, so it takes a deliberate choice; the safe answer is the default.
bool confirm_replacing_key_pair(QWidget* root) {
    if (existing_key_file() == nullptr) return true;
    return ask_to_replace(root, QStringLiteral("Replace Key Pair?"),
                          QStringLiteral("This folder already holds a key pair:\n%1\n\n"
                                         "A new pair replaces privateKey.txt and publicKey.txt there. Files encrypted "
                                         "for the current public key can then only be decrypted with a copy of the "
                                         "current private key.")
                              .arg(shown_path(current_directory())));
}

// What tells the two file actions apart, besides their direction.
struct file_action {
    direction way;
    QString key_dialog_title;  // "Select Public Key"
    QString verb;              // "Encrypting", for the progress dialog
    const char* subject;       // "Cannot encrypt"
    const char* done;          // "encrypted", for the question
    QString success_text;
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;  // a dangling symbolic link takes the name too
}

// The output takes the place of a file only when the user says so; the
// safe answer is the default, and Escape gives it too.
bool confirm_replacing(QWidget* root, const std::string& output, const file_action& action) {
    return ask_to_replace(root, QStringLiteral("Replace File?"),
                          QStringLiteral("A file with this name already exists:\n%1\n\n"
                                         "Replace it with the %2 file? What it holds now will be lost.")
                              .arg(shown_path(output), QString::fromLatin1(action.done)));
}

// Both file actions: a file, then a key file, then, if the output's name is
// taken, the question, then one core operation.
void run_file_action(QWidget* root, const file_action& action) {
    run_action(root, action.success_text, [&](named_paths& named) {
        const QString file_path = QFileDialog::getOpenFileName(root);
        if (file_path.isEmpty()) return false;
        const QString key_path = QFileDialog::getOpenFileName(root, action.key_dialog_title);
        if (key_path.isEmpty()) return false;
        // The core takes paths as the file system spells them.
        const std::string file = QFile::encodeName(file_path).toStdString();
        const std::string key = QFile::encodeName(key_path).toStdString();
        const std::string output = output_file_name(action.way, file);
        named = {file, key, output};
        // A name that is free now is never taken over unasked: if a file
        // appears there meanwhile, the operation fails instead.
        existing_output existing = existing_output::keep;
        if (exists(output)) {
            if (!confirm_replacing(root, output, action)) return false;
            existing = existing_output::replace;
        }

        const std::string line = success_line(action.way, file);
        const QString label = QStringLiteral("%1 %2…").arg(action.verb, QFileInfo(file_path).fileName());
        return run_in_background(root, {label, true, action.subject, file}, [&](const operation_control& control) {
            const loaded_key loaded = load_key(action.way, key);
            try {
                run_job({action.way, {file}, {output}, existing}, loaded, control);
            } catch (const output_exists&) {
                throw failure::worded(failure_kind::output_exists,
                                      std::string(action.subject) + " " + filecrypt::quoted(file) + ": a file named " +
                                          filecrypt::quoted(output) +
                                          " appeared meanwhile and was left as it is; try again to choose whether to "
                                          "replace it",
                                      {file, output});
            }
            print_line(line);
        });
    });
}

}  // namespace

void generate_keys_gui(QWidget* root) {
    run_action(root, QStringLiteral("Keys generated successfully!"), [root](named_paths& named) {
        const std::string folder = current_directory();
        named = {folder, joined_path(folder, private_key_file_name), joined_path(folder, public_key_file_name)};
        if (!confirm_replacing_key_pair(root)) return false;
        return run_in_background(
            root, {QStringLiteral("Generating a 4096-bit key pair…"), false, "Cannot generate a key pair", {}},
            [](const operation_control& control) { generate_keys(control); });
    });
}

void encrypt_file_gui(QWidget* root) {
    run_file_action(root, {direction::encrypt, QStringLiteral("Select Public Key"), QStringLiteral("Encrypting"),
                           "Cannot encrypt", "encrypted", QStringLiteral("File encrypted successfully!")});
}

void decrypt_file_gui(QWidget* root) {
    run_file_action(root, {direction::decrypt, QStringLiteral("Select Private Key"), QStringLiteral("Decrypting"),
                           "Cannot decrypt", "decrypted", QStringLiteral("File decrypted successfully!")});
}

}  // namespace filecrypt
