#include "main_window.hpp"

#include "file_actions.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <stop_token>
#include <thread>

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

// Keeps the buttons of `root` disabled for its lifetime.
struct disabled_buttons {
    explicit disabled_buttons(QWidget* root) : buttons(root->findChildren<QPushButton*>()) {
        for (QPushButton* b : buttons) b->setEnabled(false);
    }
    ~disabled_buttons() {
        for (QPushButton* b : buttons) b->setEnabled(true);
    }
    disabled_buttons(const disabled_buttons&) = delete;
    disabled_buttons& operator=(const disabled_buttons&) = delete;
    QList<QPushButton*> buttons;
};

// While an operation runs, closing the main window asks it to stop instead;
// the window closes once it has. (A modal progress dialog would make Qt drop
// the close request altogether, hence a non-modal one and this filter.)
class close_stops_work : public QObject {
public:
    close_stops_work(QWidget* root, std::stop_source& stop) : root_(root), stop_(stop) { root_->installEventFilter(this); }
    ~close_stops_work() override { root_->removeEventFilter(this); }
    bool close_requested() const { return close_requested_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_ && event->type() == QEvent::Close) {
            close_requested_ = true;
            stop_.request_stop();
            event->ignore();
            return true;
        }
        return false;
    }

private:
    QWidget* root_;
    std::stop_source& stop_;
    bool close_requested_ = false;
};

QString progress_text(const QString& label, std::uint64_t done, std::uint64_t total) {
    const QLocale locale;
    return QStringLiteral("%1\n%2 of %3")
        .arg(label, locale.formattedDataSize(static_cast<qint64>(done)), locale.formattedDataSize(static_cast<qint64>(total)));
}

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

bool run_in_background(QWidget* root, const work_description& what,
                       const std::function<void(const operation_control&)>& operation) {
    std::stop_source stop;
    std::atomic<std::uint64_t> done{0}, total{0};
    operation_control control;
    control.stop = stop.get_token();
    control.progress = [&](std::uint64_t d, std::uint64_t t) {
        total.store(t, std::memory_order_relaxed);
        done.store(d, std::memory_order_relaxed);
    };

    const busy_cursor busy;
    const disabled_buttons disabled(root);
    const close_stops_work close_guard(root, stop);

    QProgressDialog dialog(what.label, QStringLiteral("Cancel"), 0, what.counts_bytes ? 1000 : 0, root);
    dialog.setWindowTitle(root->windowTitle());
    dialog.setWindowModality(Qt::NonModal);
    dialog.setMinimumWidth(360);  // room for the title and a long file name
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    // Shown only if the work lasts that long. Setting the value to the minimum
    // (re)starts that clock; without it Qt waits for its default of 4 s.
    dialog.setMinimumDuration(progress_dialog_delay_ms);
    dialog.setValue(0);
    QObject::connect(&dialog, &QProgressDialog::canceled, [&] { stop.request_stop(); });
    QObject::connect(&dialog, &QDialog::rejected, [&] { stop.request_stop(); });
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] {
        if (!what.counts_bytes) return;
        const std::uint64_t t = total.load(std::memory_order_relaxed), d = done.load(std::memory_order_relaxed);
        if (t > 0) dialog.setValue(static_cast<int>(d * 1000 / t));
        dialog.setLabelText(progress_text(what.label, d, t));
    });
    refresh.start(100);

    QEventLoop loop;
    std::exception_ptr failure;
    {
        const std::jthread worker([&] {
            try {
                operation(control);
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        loop.exec();
    }
    refresh.stop();
    dialog.hide();

    if (close_guard.close_requested()) {
        QMetaObject::invokeMethod(root, [root] { root->close(); }, Qt::QueuedConnection);
        return false;
    }
    if (failure != nullptr) {
        try {
            std::rethrow_exception(failure);
        } catch (const operation_cancelled&) {
            return false;
        }
    }
    return true;
}

void generate_keys_gui(QWidget* root) {
    run_action(root, QStringLiteral("Keys generated successfully!"), [root] {
        if (!confirm_replacing_key_pair(root)) return false;
        return run_in_background(root, {QStringLiteral("Generating a 4096-bit key pair…"), false},
                                 [](const operation_control& control) { generate_keys(&control); });
    });
}

}  // namespace filecrypt
