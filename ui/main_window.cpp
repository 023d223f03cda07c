#include "main_window.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <memory>
#include <utility>

#include "file_actions.hpp"

namespace filecrypt {

namespace {

// Space above and below each button; neighbours' spaces add up, not merge.
constexpr int button_padding = 20;

constexpr const char* first_frame_work_name = "first frame work";

// What after_first_frame() holds until it has run. A frame's paints and its
// flush to the window system run within the delivery of one expose or update
// request to the window, so the work runs as soon as the delivery of the
// first one in which the window was painted ends, before any other event.
class first_frame_work : public QObject {
  public:
    first_frame_work(QWidget* window, std::function<bool()> work) : QObject(window), work_(std::move(work)) {
        setObjectName(QString::fromLatin1(first_frame_work_name));
        window->installEventFilter(this);
        if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);
    }

    // Runs the work if it has not run; false if it stopped the program.
    bool run() {
        if (work_) {
            const std::function<bool()> work = std::move(work_);
            work_ = nullptr;
            parent()->removeEventFilter(this);
            if (QWindow* handle = static_cast<QWidget*>(parent())->windowHandle()) handle->removeEventFilter(this);
            went_on_ = work();
            if (!went_on_) QCoreApplication::exit(1);
        }
        return went_on_;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent()) {
            if (event->type() == QEvent::Paint) painted_ = true;
            return false;
        }
        if (delivering_ || (event->type() != QEvent::Expose && event->type() != QEvent::UpdateRequest)) return false;
        // Delivered here as the application would after its filters, so
        // that the work can follow at once.
        delivering_ = true;
        watched->event(event);
        delivering_ = false;
        if (painted_) run();
        return true;
    }

  private:
    std::function<bool()> work_;
    bool painted_ = false;
    bool delivering_ = false;
    bool went_on_ = true;
};

// True when the work after_first_frame() was given for `root` has run and
// not stopped the program, running it first if needed.
bool first_frame_work_went_on(QWidget* root) {
    auto* work = dynamic_cast<first_frame_work*>(
        root->findChild<QObject*>(QString::fromLatin1(first_frame_work_name), Qt::FindDirectChildrenOnly));
    return work == nullptr || work->run();
}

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
    QObject::connect(button, &QPushButton::clicked, root, [root, action, button] {
        if (first_frame_work_went_on(root)) action(button);
    });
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

void after_first_frame(QWidget* root, std::function<bool()> work) {
    new first_frame_work(root, std::move(work));  // owned by the window
}

}  // namespace filecrypt
