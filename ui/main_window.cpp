#include "main_window.hpp"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "file_actions.hpp"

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

// `action` is given the button, to which the focus returns when it ends.
QPushButton* add_button(QWidget* root, QVBoxLayout* layout, const char* name, const QString& text,
                        const std::function<void(QWidget*)>& action) {
    auto* button = new action_button(text, root);
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    QObject::connect(button, &QPushButton::clicked, root, [action, button] { action(button); });
    return button;
}

}  // namespace

std::unique_ptr<QWidget> build_main_window() {
    auto owner = std::make_unique<QWidget>();
    QWidget* root = owner.get();
    root->setObjectName(QStringLiteral("root"));
    root->setWindowTitle(QStringLiteral("RSA Encryption Software"));
    root->resize(400, 300);

    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, button_padding, 0, button_padding);
    layout->setSpacing(2 * button_padding);
    add_button(root, layout, "btn_generate_keys", QStringLiteral("Generate New Keys"),
               [root](QWidget* b) { generate_keys_gui(root, b); });
    add_button(root, layout, "btn_encrypt", QStringLiteral("Encrypt"),
               [root](QWidget* b) { encrypt_file_gui(root, b); });
    add_button(root, layout, "btn_decrypt", QStringLiteral("Decrypt"),
               [root](QWidget* b) { decrypt_file_gui(root, b); });
    layout->addStretch(1);
    return owner;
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

}  // namespace filecrypt
