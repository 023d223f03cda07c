#include "action_frame.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filecrypt/control.hpp>
#include <filecrypt/failure.hpp>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace filecrypt {

namespace {

// Core texts hold paths as the file system spells them.
QString decoded(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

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

// One action at a time. An action's dialogs, boxes and its wait for the work
// run nested event loops, and clicks still reach the buttons in them: the
// delayed click of animateClick() (Return and Enter), which Qt delivers even
// to a button disabled meanwhile, events queued before a box came up, a
// direct click(). Disabled buttons and modal boxes stop none of these, so
// the frame itself refuses to start a second action.
struct running_action {
    running_action() : started(!running) { running = true; }
    ~running_action() {
        if (started) running = false;
    }
    running_action(const running_action&) = delete;
    running_action& operator=(const running_action&) = delete;
    const bool started;  // false: another action runs, and this one is dropped
    static inline bool running = false;
};

// Gives the focus back to the button that started an action once it has
// ended. While it ran, the disabled buttons lost the focus and the boxes
// took it; left to Qt, it would go to the first button, or, after a
// cancelled progress dialog, nowhere. In an inactive window setFocus()
// marks the widget to be focused once the window is active again.
struct focus_return {
    explicit focus_return(QWidget* button) : origin(button) {}
    ~focus_return() {
        if (origin != nullptr && origin->isEnabled()) origin->setFocus(Qt::OtherFocusReason);
    }
    focus_return(const focus_return&) = delete;
    focus_return& operator=(const focus_return&) = delete;
    const QPointer<QWidget> origin;
};

// While an operation runs, closing the main window asks it to stop instead;
// the window closes once it has. (A modal progress dialog would make Qt drop
// the close request altogether, hence a non-modal one and this filter.)
class close_stops_work : public QObject {
  public:
    close_stops_work(QWidget* root, std::jthread& worker) : root_(root), worker_(worker) {
        root_->installEventFilter(this);
    }
    ~close_stops_work() override { root_->removeEventFilter(this); }
    bool close_requested() const { return close_requested_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_ && event->type() == QEvent::Close) {
            close_requested_ = true;
            worker_.request_stop();
            event->ignore();
            return true;
        }
        return false;
    }

  private:
    QWidget* root_;
    std::jthread& worker_;
    bool close_requested_ = false;
};

// The label under the progress bar. Nothing reported yet, or no total
// known, gives no "of".
QString progress_text(const QString& label, std::uint64_t done, std::uint64_t total) {
    const QLocale locale;
    const auto size = [&](std::uint64_t bytes) { return locale.formattedDataSize(static_cast<qint64>(bytes)); };
    if (total == 0) return done == 0 ? label : QStringLiteral("%1\n%2 done").arg(label, size(done));
    return QStringLiteral("%1\n%2 of %3").arg(label, size(done), size(total));
}

// The bar's value out of `maximum`; a file that grew while it was read can
// report more than its total, and the bar then stays full.
int progress_value(std::uint64_t done, std::uint64_t total, int maximum) {
    if (total == 0) return 0;
    return static_cast<int>(static_cast<double>(std::min(done, total)) / static_cast<double>(total) * maximum);
}

// One core operation on a worker thread, and what stands for it in the
// window meanwhile: the busy cursor, the disabled buttons, the close filter
// and the progress dialog. The worker is declared after everything the work
// touches and before everything that touches the worker, so that however
// construction or waiting ends, the worker is stopped and joined before any
// of what it uses goes away.
class background_operation {
  public:
    background_operation(QWidget* root, const work_description& what,
                         const std::function<void(const operation_control&)>& operation)
        : root_(root),
          what_(what),
          operation_(operation),
          disabled_(root),
          worker_(start_worker()),
          close_guard_(root, worker_),
          dialog_(what.label, QStringLiteral("Cancel"), 0, what.counts_bytes ? 1000 : 0, root) {
        set_up_dialog();
    }
    background_operation(const background_operation&) = delete;
    background_operation& operator=(const background_operation&) = delete;

    // The loop ends when the worker is done, or early when the program's
    // event loops are told to end (QCoreApplication::exit); the work is then
    // stopped before the join.
    bool wait() {
        loop_.exec();
        worker_.request_stop();
        worker_.join();
        refresh_.stop();
        dialog_.hide();
        return outcome();
    }

  private:
    // The operation stops on the worker's own stop token: whoever asks the
    // worker to stop stops the work, and so does the worker's destructor,
    // which asks before it joins. Leaving the frame by any way while the
    // work runs therefore waits for a stop, not for the whole work.
    std::jthread start_worker() {
        try {
            return std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
        } catch (const std::system_error& e) {
            const failure_subject subject = what_.path.empty() ? failure_subject() : file_subject("", what_.path);
            const std::string action = what_.path.empty() ? what_.subject : what_.subject + " " + subject.text;
            throw failure::worded(
                failure_kind::system, action + ": cannot start a thread (" + e.code().message() + ")",
                what_.path.empty() ? std::vector<std::string>{} : std::vector<std::string>{what_.path}, {},
                e.code().value());
        }
    }

    // On the worker thread.
    void work(std::stop_token stop) {
        operation_control control;
        control.stop = std::move(stop);
        control.progress = [this](std::uint64_t d, std::uint64_t t) {
            total_.store(t, std::memory_order_relaxed);
            done_.store(d, std::memory_order_relaxed);
        };
        control.status = [this](const std::string& text) {
            const std::lock_guard lock(status_mutex_);
            status_ = text;
        };
        try {
            operation_(control);
        } catch (...) {
            failure_raised_ = std::current_exception();
        }
        QMetaObject::invokeMethod(
            &loop_, [this] { loop_.quit(); }, Qt::QueuedConnection);
    }

    void set_up_dialog() {
        dialog_.setWindowTitle(root_->windowTitle());
        dialog_.setWindowModality(Qt::NonModal);
        dialog_.setMinimumWidth(360);  // room for the title and a long file name
        dialog_.setAutoClose(false);
        dialog_.setAutoReset(false);
        // Shown only if the work lasts that long. Setting the value to the minimum
        // (re)starts that clock; without it Qt waits for its default of 4 s.
        dialog_.setMinimumDuration(progress_dialog_delay_ms);
        dialog_.setValue(0);
        // A screen reader names a bar by its own name, not by the label above
        // it; without one it says "progress bar" and nothing of the work.
        if (auto* bar = dialog_.findChild<QProgressBar*>()) bar->setAccessibleName(what_.label);
        QObject::connect(&dialog_, &QProgressDialog::canceled, [this] { cancel(); });
        QObject::connect(&dialog_, &QDialog::rejected, [this] { cancel(); });
        QObject::connect(&refresh_, &QTimer::timeout, [this] { show_progress(); });
        refresh_.start(100);
    }

    // Once cancelled, the dialog stays away while the work stops: setting a
    // value on a dialog that was reset would show it again.
    void cancel() {
        worker_.request_stop();
        refresh_.stop();
        dialog_.hide();
    }

    // What the work waits for, if anything, stands in place of the label.
    void show_progress() {
        QString label = what_.label;
        if (what_.counts_bytes) {
            const std::uint64_t t = total_.load(std::memory_order_relaxed), d = done_.load(std::memory_order_relaxed);
            // Only a change: setting the minimum again would restart the clock
            // that shows the dialog.
            const int value = progress_value(d, t, dialog_.maximum());
            if (value != dialog_.value()) dialog_.setValue(value);
            label = progress_text(what_.label, d, t);
        }
        {
            const std::lock_guard lock(status_mutex_);
            if (!status_.empty()) label = decoded(status_) + QStringLiteral("…");
        }
        if (label != dialog_.labelText()) dialog_.setLabelText(label);
    }

    // After the join: whether the work finished, or the failure it raised.
    bool outcome() const {
        if (close_guard_.close_requested()) {
            QMetaObject::invokeMethod(
                root_, [root = root_] { root->close(); }, Qt::QueuedConnection);
            return false;
        }
        if (failure_raised_ != nullptr) {
            try {
                std::rethrow_exception(failure_raised_);
            } catch (const operation_cancelled&) {
                return false;
            }
        }
        return true;
    }

    QWidget* const root_;
    const work_description& what_;
    const std::function<void(const operation_control&)>& operation_;
    // Outliving the worker: what the work touches, and the cursor and the
    // buttons, which tell of the work until it has stopped.
    std::atomic<std::uint64_t> done_{0}, total_{0};
    // Set on the worker, shown by the refresh timer on this thread, as the progress is.
    std::mutex status_mutex_;
    std::string status_;
    std::exception_ptr failure_raised_;
    QEventLoop loop_;
    const busy_cursor busy_;
    const disabled_buttons disabled_;
    std::jthread worker_;
    // Gone before the worker: the close filter and the dialog, which ask it
    // to stop, and the dialog's timer. (The filter changes as it sees a
    // close, so it is no const object.)
    close_stops_work close_guard_;
    QProgressDialog dialog_;
    QTimer refresh_;
};

// A modal box whose text is shown as it is: a description holds file names,
// and a name like "<b>.txt" must not be taken for markup.
void show_message(QWidget* root, QMessageBox::Icon icon, const QString& title, const QString& text,
                  const QString& details = {}) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, root);
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box.setDetailedText(details);
    box.exec();
}

bool is_closing_mark(QChar c) {
    return c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(')') ||
           c == QLatin1Char('.');
}

// Where a name stands in a text, its quotes included: [begin, end).
struct text_span {
    qsizetype begin;
    qsizetype end;
};

// Where the long ones of `paths` stand in `summary`, quoted as the core
// quotes them, in the order of the text. Where two places overlap (a path
// inside a longer one), the one found for the earlier of `paths` counts.
std::vector<text_span> long_names_in(const QString& summary, const QStringList& paths) {
    std::vector<text_span> spans;
    for (const QString& path : paths) {
        if (path.size() <= long_path_length) continue;
        const QString quoted_path = QLatin1Char('"') + path + QLatin1Char('"');
        for (qsizetype at = 0; (at = summary.indexOf(quoted_path, at)) >= 0; at += quoted_path.size()) {
            const qsizetype end = at + quoted_path.size();
            const bool overlaps = std::any_of(spans.begin(), spans.end(),
                                              [&](const text_span& span) { return at < span.end && span.begin < end; });
            if (!overlaps) spans.push_back({at, end});
        }
    }
    std::sort(spans.begin(), spans.end(), [](const text_span& a, const text_span& b) { return a.begin < b.begin; });
    return spans;
}

// `summary` with each of `names` (apart, in the order of the text) on a
// line of its own: a name starts a line, the space before it dropped, and a
// space after it, or after the mark that closes it, becomes a line break.
// Only where the names stand matters here, not how they were found.
QString with_names_on_own_lines(const QString& summary, const std::vector<text_span>& names) {
    QString text;
    qsizetype from = 0;
    for (const auto& [begin, end] : names) {
        text += summary.mid(from, begin - from);
        if (text.endsWith(QLatin1Char(' '))) text.chop(1);
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
        text += summary.mid(begin, end - begin);
        from = end;
        if (from < summary.size() && is_closing_mark(summary[from])) text += summary[from++];
        if (from < summary.size() && summary[from] == QLatin1Char(' ')) {
            text += QLatin1Char('\n');
            ++from;
        }
    }
    return text + summary.mid(from);
}

}  // namespace

QString error_box_text(const QString& summary, const QStringList& paths) {
    return with_names_on_own_lines(summary, long_names_in(summary, paths));
}

QString shown_path(const std::string& path) { return QDir::toNativeSeparators(decoded(path)); }

bool ask_to_replace(QWidget* root, const QString& title, const QString& text) {
    // Plain text: the question quotes a name, and a name like "<b>.txt" is no markup.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, root);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == replace;
}

QString failure_advice(failure_kind kind, int error, const std::vector<std::string>& subjects,
                       const named_paths& named) {
    const auto names = [&](const std::string& path) {
        return !path.empty() && std::find(subjects.begin(), subjects.end(), path) != subjects.end();
    };
    switch (kind) {
        case failure_kind::system:
            if (error == ENOSPC || error == EDQUOT) {
                return QStringLiteral("Make room on that disk, or choose a file on another one, then try again.");
            }
            if ((error == EACCES || error == EPERM || error == EROFS) &&
                std::any_of(named.written.begin(), named.written.end(), names)) {
                return named.write_advice;
            }
            return {};
        case failure_kind::bad_key:
            return QStringLiteral(
                "Choose another key file: a public key (publicKey.txt) to encrypt, the private key "
                "(privateKey.txt) to decrypt.");
        case failure_kind::bad_input:
            // A refusal that names the key as well as the file: the key did not open it.
            if (names(named.input) && names(named.key)) {
                return QStringLiteral("Choose the private key of the pair the file was encrypted for.");
            }
            return {};
        case failure_kind::changed_while_read:
            return QStringLiteral("Wait until the program that writes the file has finished, then try again.");
        default:
            return {};
    }
}

void run_action(QWidget* root, const QString& success_text, const std::function<bool(named_paths&)>& steps,
                QWidget* origin) {
    const running_action action;
    if (!action.started) return;
    const focus_return focus(origin);
    named_paths named;
    const auto show_error = [&](const QString& summary, const QString& details = {},
                                const std::vector<std::string>& subjects = {}, const QString& advice = {}) {
        QStringList paths;
        for (const std::string& path : subjects) paths << decoded(path);
        QString text = error_box_text(summary, paths);
        if (!advice.isEmpty()) text += QStringLiteral("\n\n") + advice;
        show_message(root, QMessageBox::Critical, QStringLiteral("Error"), text, details);
    };
    try {
        if (!steps(named)) return;
    } catch (const failure& e) {
        show_error(decoded(e.summary()), decoded(e.details()), e.subjects(),
                   failure_advice(e.kind(), e.error(), e.subjects(), named));
        return;
    } catch (const std::bad_alloc&) {
        show_error(QStringLiteral("There is not enough memory for this; close other programs and try again."));
        return;
    } catch (const std::exception& e) {
        show_error(QFile::decodeName(QByteArray(e.what())));
        return;
    } catch (...) {
        show_error(QStringLiteral("An unknown failure occurred."));
        return;
    }
    show_message(root, QMessageBox::Information, QStringLiteral("Success"), success_text);
}

bool run_in_background(QWidget* root, const work_description& what,
                       const std::function<void(const operation_control&)>& operation) {
    background_operation work(root, what, operation);
    return work.wait();
}

}  // namespace filecrypt
