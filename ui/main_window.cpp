#include "main_window.hpp"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "action_frame.hpp"
#include "file_actions.hpp"
#include "key_files.hpp"

namespace filecrypt {

namespace {

// Space above and below each button; neighbours' spaces add up, not merge.
constexpr int button_padding = 20;

// Outside a dialog a push button takes only Space; these take Return and
// Enter too, pressing the button as a dialog's default button does.
class action_button : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!event->isAutoRepeat()) animateClick();
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

QPushButton* add_button(QWidget* root, QVBoxLayout* layout, const char* name, const QString& text,
                        const std::function<void()>& action) {
    auto* button = new action_button(text, root);
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    QObject::connect(button, &QPushButton::clicked, root, action);
    return button;
}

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

}  // namespace

QWidget* build_main_window() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    root->setWindowTitle(QStringLiteral("RSA Encryption Software"));
    root->resize(400, 300);

    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, button_padding, 0, button_padding);
    layout->setSpacing(2 * button_padding);
    add_button(root, layout, "btn_generate_keys", QStringLiteral("Generate New Keys"),
               [root] { generate_keys_gui(root); });
    add_button(root, layout, "btn_encrypt", QStringLiteral("Encrypt"), [root] { encrypt_file_gui(root); });
    add_button(root, layout, "btn_decrypt", QStringLiteral("Decrypt"), [root] { decrypt_file_gui(root); });
    layout->addStretch(1);
    return root;
}

void show_main_window(QWidget* root) {
    root->show();
    // Styles draw the focus only once the keyboard has moved it; from the
    // start, so that a person at the keyboard sees where Return goes.
    root->setAttribute(Qt::WA_KeyboardFocusChange);
    if (auto* first = root->findChild<QPushButton*>(QStringLiteral("btn_generate_keys"))) {
        first->setFocus(Qt::TabFocusReason);
    }
}

void generate_keys_gui(QWidget* root) {
    run_action(root, QStringLiteral("Keys generated successfully!"), [root](named_paths& named) {
        const std::string folder = current_directory();
        const std::string prefix = folder == "/" ? folder : folder + "/";
        named = {folder, prefix + private_key_file_name, prefix + public_key_file_name};
        if (!confirm_replacing_key_pair(root)) return false;
        return run_in_background(
            root, {QStringLiteral("Generating a 4096-bit key pair…"), false, "Cannot generate a key pair"},
            [](const operation_control& control) { generate_keys(&control); });
    });
}

}  // namespace filecrypt
