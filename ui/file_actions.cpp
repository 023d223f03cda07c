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
#include <optional>
#include <string>

#include "action_frame.hpp"

namespace filecrypt {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;  // a dangling symbolic link takes the name too
}

// Replacing a pair destroys the only key that opens the files encrypted for
// it, so it takes a deliberate choice; the safe answer is the default. Half
// a pair is named, so that no one takes it for a whole one.
bool confirm_replacing_key_pair(QWidget* root) {
    const bool has_private = exists(private_key_file_name), has_public = exists(public_key_file_name);
    if (!has_private && !has_public) return true;
    const QString holds =
        has_private && has_public
            ? QStringLiteral("a key pair")
            : QStringLiteral("%1, but no %2")
                  .arg(QString::fromLatin1(has_private ? private_key_file_name : public_key_file_name),
                       QString::fromLatin1(has_private ? public_key_file_name : private_key_file_name));
    return ask_to_replace(root, QStringLiteral("Replace Key Pair?"),
                          QStringLiteral("This folder already holds %1:\n%2\n\n"
                                         "A new pair replaces privateKey.txt and publicKey.txt there. Files encrypted "
                                         "for the current public key can then only be decrypted with a copy of the "
                                         "current private key.")
                              .arg(holds, shown_path(current_directory())));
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

// The output takes the place of a file only when the user says so; the
// safe answer is the default, and Escape gives it too.
bool confirm_replacing(QWidget* root, const std::string& output, const file_action& action) {
    return ask_to_replace(root, QStringLiteral("Replace File?"),
                          QStringLiteral("A file with this name already exists:\n%1\n\n"
                                         "Replace it with the %2 file? What it holds now will be lost.")
                              .arg(shown_path(output), QString::fromLatin1(action.done)));
}

// Both file actions: a file, then a key file, then the key loaded and
// tried on the file, then, if the output's name is taken, the question, then
// the rest of the work. A file the key cannot open, or one that cannot be
// read, fails before anything is asked about the output.
void run_file_action(QWidget* root, QWidget* origin, const file_action& action) {
    run_action(
        root, action.success_text,
        [&](named_paths& named) {
            const QString file_path = QFileDialog::getOpenFileName(root);
            if (file_path.isEmpty()) return false;
            const QString key_path = QFileDialog::getOpenFileName(root, action.key_dialog_title);
            if (key_path.isEmpty()) return false;
            // The core takes paths as the file system spells them.
            const std::string file = QFile::encodeName(file_path).toStdString();
            const std::string key = QFile::encodeName(key_path).toStdString();
            const std::string output = output_file_name(action.way, file);
            named = {file,
                     key,
                     {output, split_path(output).folder},
                     QStringLiteral("Choose a file in a folder you can write, or copy it there first.")};
            const std::string line = success_line(action.way, file);
            const QString label = QStringLiteral("%1 %2…").arg(action.verb, QFileInfo(file_path).fileName());
            const work_description what{label, true, action.subject, file};

            // A name that is free now is never taken over unasked: if a file
            // appears there meanwhile, the operation fails instead.
            std::optional<prepared_job> prepared;
            const bool ready = run_in_background(root, what, [&](const operation_control& control) {
                prepared.emplace(
                    prepare_job({action.way, {file}, {output}, existing_output::keep}, load_key(action.way, key)));
                // The preparation takes no stop; a Cancel meanwhile still ends the action.
                if (control.stop.stop_requested()) throw operation_cancelled();
            });
            if (!ready) return false;
            if (exists(output)) {
                if (!confirm_replacing(root, output, action)) return false;
                prepared->set_existing(existing_output::replace);
            }

            return run_in_background(root, what, [&](const operation_control& control) {
                try {
                    run_job(std::move(*prepared), control);
                } catch (const output_exists&) {
                    throw failure::worded(
                        failure_kind::output_exists,
                        std::string(action.subject) + " " + filecrypt::quoted(file) + ": a file named " +
                            filecrypt::quoted(output) +
                            " appeared meanwhile and was left as it is; try again to choose whether to "
                            "replace it",
                        {file, output});
                }
                print_line(line);
            });
        },
        origin);
}

}  // namespace

void generate_keys_gui(QWidget* root, QWidget* origin) {
    run_action(
        root, QStringLiteral("Keys generated successfully!"),
        [root](named_paths& named) {
            const std::string folder = current_directory();
            named = {{},
                     {},
                     {folder, joined_path(folder, private_key_file_name), joined_path(folder, public_key_file_name)},
                     QStringLiteral("Start the program in a folder you can write, or make this one writable.")};
            if (!confirm_replacing_key_pair(root)) return false;
            return run_in_background(
                root, {QStringLiteral("Generating a 4096-bit key pair…"), false, "Cannot generate a key pair", {}},
                [](const operation_control& control) { generate_keys(control); });
        },
        origin);
}

void encrypt_file_gui(QWidget* root, QWidget* origin) {
    run_file_action(root, origin,
                    {direction::encrypt, QStringLiteral("Select Public Key"), QStringLiteral("Encrypting"),
                     "Cannot encrypt", "encrypted", QStringLiteral("File encrypted successfully!")});
}

void decrypt_file_gui(QWidget* root, QWidget* origin) {
    run_file_action(root, origin,
                    {direction::decrypt, QStringLiteral("Select Private Key"), QStringLiteral("Decrypting"),
                     "Cannot decrypt", "decrypted", QStringLiteral("File decrypted successfully!")});
}

}  // namespace filecrypt
