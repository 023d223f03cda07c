// Long operations run off the event loop: the window keeps answering, a
// progress dialog stands for the work once it lasts, and Cancel (or closing
// the main window) stops it with nothing written and nothing said.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <filecrypt/operations.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "../support/folder_lock.hpp"
#include "action_frame.hpp"
#include "key_files.hpp"
#include "operation_control.hpp"
#include "ui_test_util.hpp"

using namespace uitest;

namespace {

// What a directory holds, name by name; big files by size alone.
std::map<QString, QByteArray> snapshot(const QString& path) {
    std::map<QString, QByteArray> files;
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile f(info.filePath());
        if (info.size() > (1 << 20)) {
            files[info.fileName()] = QByteArray::number(info.size());
        } else if (f.open(QIODevice::ReadOnly)) {
            files[info.fileName()] = f.readAll();
        }
    }
    return files;
}

QProgressDialog* visible_progress_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QProgressDialog*>(w); dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Watches for the progress dialog while an action runs; the first time it
// is seen, notes what it shows and hands it to `act`.
class progress_watcher {
  public:
    explicit progress_watcher(std::function<void(QProgressDialog*)> act) : act_(std::move(act)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            QProgressDialog* dialog = visible_progress_dialog();
            if (dialog == nullptr) return;
            if (!seen) {
                seen = true;
                label = dialog->labelText();
                title = dialog->windowTitle();
                maximum = dialog->maximum();
                modal = dialog->isModal();
                if (auto* bar = dialog->findChild<QProgressBar*>()) bar_name = bar->accessibleName();
                act_(dialog);
            } else {
                last_label = dialog->labelText();
            }
        });
        poll_.start(20);
    }
    bool seen = false;
    bool modal = false;
    QString label, last_label, title;
    QString bar_name;  // the progress bar's accessible name
    int maximum = -1;

  private:
    std::function<void(QProgressDialog*)> act_;
    QTimer poll_;
};

void press_cancel(QProgressDialog* dialog) {
    auto* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel != nullptr);
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    cancel->click();
}

// The big files live in memory where there is a tmpfs for it: gigabytes
// that a small disk may not have.
QString big_file_place() {
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable()
               ? QStringLiteral("/dev/shm/progress_test-XXXXXX")
               : QDir::tempPath() + QStringLiteral("/progress_test-XXXXXX");
}

// An operation that reports `report` (if set), then works until it is
// asked to stop, and after that takes `stopping_ms` more to stop. It gives
// up by itself after 20 s, so that a test that never stops it still ends.
struct until_stopped {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> report;
    int stopping_ms = 0;
    std::shared_ptr<std::atomic<bool>> saw_stop = std::make_shared<std::atomic<bool>>(false);

    void operator()(const filecrypt::operation_control& control) const {
        if (report) control.progress(report->first, report->second);
        QElapsedTimer clock;
        clock.start();
        while (!control.stop.stop_requested() && clock.elapsed() < 20000) QThread::msleep(5);
        if (!control.stop.stop_requested()) return;
        saw_stop->store(true);
        QThread::msleep(static_cast<unsigned long>(stopping_ms));
        throw filecrypt::operation_cancelled();
    }
};

}  // namespace

class ProgressTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QWidget> root;
    QTemporaryDir keys;
    QTemporaryDir big_files{big_file_place()};  // made once: a sparse input and its encrypted file
    std::unique_ptr<QTemporaryDir> work;
    QString previous_cwd;

    QPushButton* button(const char* name) { return root->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QString big() const { return big_files.filePath(QStringLiteral("big")); }
    QString public_key() const { return keys.filePath(QStringLiteral("publicKey.txt")); }
    QString private_key() const { return keys.filePath(QStringLiteral("privateKey.txt")); }

  private slots:
    void initTestCase() {
        previous_cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(keys.path()));
        filecrypt::generate_keys();
        QDir::setCurrent(previous_cwd);
        // 2 GiB of holes read at memory speed and take a second or two to encrypt.
        QFile f(big());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(qint64{2} << 30));
        f.close();
        filecrypt::encrypt_file(big().toStdString(), public_key().toStdString());
    }

    void init() { QVERIFY(begin_window_test(work, root, previous_cwd, big_file_place())); }

    void cleanup() { end_window_test(work, root, previous_cwd); }

    // A small file looks exactly as before: dialogs, box, and nothing else.
    void small_file_shows_no_progress_dialog() {
        const QString notes = work->filePath(QStringLiteral("notes.txt"));
        QFile f(notes);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
        f.close();
        progress_watcher watcher([](QProgressDialog*) {});
        const auto seen =
            click_and_answer(button("btn_encrypt"), {choose_file(notes), choose_file(public_key()), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        QCOMPARE(seen[2].title, QStringLiteral("Success"));
        QVERIFY(!watcher.seen);
    }

    // A long encryption: the event loop keeps running (a timer fires all
    // along), the dialog shows bytes done of total, nothing else can be
    // pressed meanwhile, and success is reported as always.
    void long_encryption_keeps_the_window_alive() {
        QFile::link(big(), work->filePath(QStringLiteral("big")));
        int ticks = 0;
        qint64 longest_gap = 0;
        QElapsedTimer since_tick;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (ticks++ > 0) longest_gap = std::max(longest_gap, since_tick.elapsed());
            since_tick.start();
        });
        ticker.start(50);
        bool buttons_disabled = false;
        progress_watcher watcher([&](QProgressDialog*) {
            buttons_disabled = !button("btn_generate_keys")->isEnabled() && !button("btn_encrypt")->isEnabled() &&
                               !button("btn_decrypt")->isEnabled();
        });
        QElapsedTimer clock;
        clock.start();
        const auto seen = click_and_answer(button("btn_encrypt"), {choose_file(work->filePath(QStringLiteral("big"))),
                                                                   choose_file(public_key()), dismiss()});
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(seen.size(), std::size_t{3});
        QCOMPARE(seen[2].title, QStringLiteral("Success"));
        QCOMPARE(seen[2].stdout_so_far,
                 "File " + work->filePath(QStringLiteral("big")).toStdString() + " encrypted successfully!\n");
        QVERIFY(watcher.seen);
        QVERIFY(!watcher.modal);
        QVERIFY2(watcher.label.startsWith(QStringLiteral("Encrypting big…")), qPrintable(watcher.label));
        QCOMPARE(watcher.bar_name, QStringLiteral("Encrypting big…"));
        QCOMPARE(watcher.maximum, 1000);
        QCOMPARE(watcher.title, QStringLiteral("RSA Encryption Software"));
        QVERIFY2(watcher.last_label.contains(QStringLiteral(" of 2")), qPrintable(watcher.last_label));
        QVERIFY(buttons_disabled);
        QVERIFY(button("btn_encrypt")->isEnabled());
        // Ticks every 50 ms all through the work: at least half of them arrived.
        QVERIFY2(ticks >= elapsed / 100, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        qInfo("event loop: %d ticks of a 50 ms timer in %lld ms, longest gap %lld ms", ticks, elapsed, longest_gap);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Cancel by each way a person has: the button, Escape, the dialog's close button.
    void cancel_during_encryption_and_decryption_data() {
        QTest::addColumn<bool>("decrypting");
        QTest::addColumn<QString>("how");
        QTest::newRow("encrypt, Cancel button") << false << QStringLiteral("button");
        QTest::newRow("encrypt, Escape") << false << QStringLiteral("escape");
        QTest::newRow("decrypt over an old .dec, close the dialog") << true << QStringLiteral("close");
        QTest::newRow("decrypt over an old .dec, Cancel button") << true << QStringLiteral("button");
    }

    void cancel_during_encryption_and_decryption() {
        QFETCH(bool, decrypting);
        QFETCH(QString, how);
        const QString input = work->filePath(decrypting ? QStringLiteral("big.enc") : QStringLiteral("big"));
        QVERIFY(QFile::link(decrypting ? big() + QStringLiteral(".enc") : big(), input));
        if (decrypting) {
            QFile old(work->filePath(QStringLiteral("big.dec")));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("the old output");
        }
        const auto before = snapshot(work->path());
        progress_watcher watcher([&](QProgressDialog* dialog) {
            if (how == QStringLiteral("button")) press_cancel(dialog);
            if (how == QStringLiteral("escape")) QTest::keyClick(dialog, Qt::Key_Escape);
            if (how == QStringLiteral("close")) dialog->close();
        });
        std::deque<answer> answers = {choose_file(input), choose_file(decrypting ? private_key() : public_key())};
        if (decrypting) answers.push_back(click_button(QStringLiteral("Replace")));
        const auto seen = click_and_answer(button(decrypting ? "btn_decrypt" : "btn_encrypt"), answers);
        QVERIFY(watcher.seen);
        QCOMPARE(seen.size(), answers.size());  // the dialogs, the question; no box after a cancel
        for (const auto& s : seen) QVERIFY(s.expected);
        QCOMPARE(captured_stdout(), std::string());
        QVERIFY(snapshot(work->path()) == before);
        QVERIFY(button("btn_encrypt")->isEnabled());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Key generation has no measure of progress: a busy indicator. Cancelling
    // it over an existing pair keeps the pair. A generation can end before the
    // dialog shows; then it is tried again. Its racing searches share one
    // processor here (the threads it starts inherit this thread's), so that
    // a generation lasts about as long as one search alone would.
    void cancel_during_key_generation_keeps_the_pair() {
        cpu_set_t all;
        QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> restore(
            &all, [](cpu_set_t* mask) { (void)sched_setaffinity(0, sizeof *mask, mask); });
        bool cancelled = false;
        for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
            QVERIFY(QFile::copy(public_key(), QStringLiteral("publicKey.txt")) ||
                    QFile::exists(QStringLiteral("publicKey.txt")));
            QVERIFY(QFile::copy(private_key(), QStringLiteral("privateKey.txt")) ||
                    QFile::exists(QStringLiteral("privateKey.txt")));
            const auto before = snapshot(work->path());
            const std::string printed_before = captured_stdout();
            progress_watcher watcher(press_cancel);
            const auto seen =
                click_and_answer(button("btn_generate_keys"), {click_button(QStringLiteral("Replace")), dismiss()});
            if (!watcher.seen) continue;  // done within half a second: Success, new pair
            cancelled = true;
            QCOMPARE(watcher.maximum, 0);
            QCOMPARE(watcher.label, QStringLiteral("Generating a 4096-bit key pair…"));
            QCOMPARE(watcher.bar_name, QStringLiteral("Generating a 4096-bit key pair…"));
            QCOMPARE(seen.size(), std::size_t{1});  // the question; no box after
            QCOMPARE(captured_stdout(), printed_before);
            QVERIFY(snapshot(work->path()) == before);
        }
        QVERIFY2(cancelled, "no key generation lasted long enough to be cancelled");
    }

    // Another program installs a key pair in the folder (it holds the
    // folder's lock) when the new pair is ready: the dialog says what the
    // work waits for, and Cancel, or closing the main window, ends the wait,
    // with the old pair left as it was and nothing beside it, even though
    // the other program gives up the lock a moment later.
    void waiting_for_another_install_can_be_stopped_data() {
        QTest::addColumn<bool>("close_window");
        QTest::newRow("Cancel") << false;
        QTest::newRow("closing the main window") << true;
    }

    void waiting_for_another_install_can_be_stopped() {
        QFETCH(bool, close_window);
        QVERIFY(QFile::copy(public_key(), QStringLiteral("publicKey.txt")));
        QVERIFY(QFile::copy(private_key(), QStringLiteral("privateKey.txt")));
        const auto before = snapshot(work->path());
        test::folder_lock other_install(QFile::encodeName(work->path()).toStdString());
        const QString waiting = QStringLiteral("Waiting for another program to finish installing a key pair in \"%1\"…")
                                    .arg(QDir::toNativeSeparators(QDir(work->path()).canonicalPath()));
        QString label;
        bool buttons_disabled = false;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            QProgressDialog* dialog = visible_progress_dialog();
            if (dialog == nullptr || !label.isEmpty() || !dialog->labelText().startsWith(QStringLiteral("Waiting")))
                return;
            label = dialog->labelText();
            buttons_disabled = !button("btn_generate_keys")->isEnabled();
            if (close_window) {
                root->close();
            } else {
                press_cancel(dialog);
            }
            QTimer::singleShot(200, &look, [&] { other_install.release(); });
        });
        look.start(20);
        // Should the wait never be told, the test still ends, and fails.
        QTimer::singleShot(30000, &look, [&] { other_install.release(); });
        const auto seen = click_and_answer(button("btn_generate_keys"), {click_button(QStringLiteral("Replace"))});
        QCOMPARE(label, waiting);
        QVERIFY(buttons_disabled);
        QCOMPARE(seen.size(), std::size_t{1});  // the question; no box after the stop
        for (const auto& s : seen) QVERIFY(s.expected);
        QCOMPARE(captured_stdout(), std::string());
        QVERIFY(snapshot(work->path()) == before);
        QVERIFY(button("btn_generate_keys")->isEnabled());
        QVERIFY(button("btn_encrypt")->isEnabled());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        if (close_window) QTRY_VERIFY(!root->isVisible());
    }

    // What the dialog shows of what the operation reported, looked at a
    // moment after it came up: nothing reported for a while (a total of 0),
    // a part, more than the total (a file that grew), and no total known.
    void progress_dialog_shows_what_was_reported_data() {
        QTest::addColumn<bool>("reports");
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("detail");  // the label's second line
        const QLocale locale;
        QTest::newRow("nothing reported") << false << quint64{0} << quint64{0} << 0 << QString();
        QTest::newRow("a quarter")
            << true << quint64{250} << quint64{1000} << 250
            << QStringLiteral("%1 of %2").arg(locale.formattedDataSize(250), locale.formattedDataSize(1000));
        QTest::newRow("more than the total")
            << true << quint64{3000} << quint64{1000} << 1000
            << QStringLiteral("%1 of %2").arg(locale.formattedDataSize(3000), locale.formattedDataSize(1000));
        QTest::newRow("no total known") << true << quint64{5000} << quint64{0} << 0
                                        << QStringLiteral("%1 done").arg(locale.formattedDataSize(5000));
    }

    void progress_dialog_shows_what_was_reported() {
        QFETCH(bool, reports);
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(int, value);
        QFETCH(QString, detail);
        until_stopped operation;
        if (reports) operation.report = std::make_pair(done, total);
        int seen_value = -2, seen_maximum = -2;
        QString seen_label, seen_title;
        progress_watcher watcher([&](QProgressDialog* dialog) {
            // Two refreshes later, then Cancel.
            QTimer::singleShot(250, dialog, [&, dialog] {
                seen_value = dialog->value();
                seen_maximum = dialog->maximum();
                seen_label = dialog->labelText();
                seen_title = dialog->windowTitle();
                press_cancel(dialog);
            });
        });
        const bool finished =
            filecrypt::run_in_background(root.get(), {QStringLiteral("Working…"), true, "Cannot work", {}}, operation);
        QVERIFY(!finished);
        QVERIFY(watcher.seen);
        QCOMPARE(seen_title, QStringLiteral("RSA Encryption Software"));
        QCOMPARE(seen_maximum, 1000);
        QCOMPARE(seen_value, value);
        QCOMPARE(seen_label, detail.isNull() ? QStringLiteral("Working…") : QStringLiteral("Working…\n") + detail);
    }

    // An operation can take a while to stop (a read from a slow disk);
    // meanwhile the cancelled dialog stays away.
    void cancelled_dialog_stays_hidden_while_the_work_stops() {
        until_stopped operation{std::make_pair(std::uint64_t{400}, std::uint64_t{1000}), 1000};
        QElapsedTimer since_cancel;
        bool shown_again = false;
        progress_watcher watcher([&](QProgressDialog* dialog) {
            press_cancel(dialog);
            since_cancel.start();
        });
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (since_cancel.isValid() && visible_progress_dialog() != nullptr) shown_again = true;
        });
        look.start(20);
        const bool finished =
            filecrypt::run_in_background(root.get(), {QStringLiteral("Working…"), true, "Cannot work", {}}, operation);
        QVERIFY(!finished);
        QVERIFY(watcher.seen);
        QVERIFY(operation.saw_stop->load());
        QVERIFY2(since_cancel.elapsed() >= 900, "the work stopped at once; nothing was shown of the wait");
        QVERIFY(!shown_again);
    }

    // QCoreApplication::exit() ends every event loop, the one waiting for
    // the work too; the work is then stopped, not waited for.
    void exit_of_the_event_loops_stops_the_work() {
        until_stopped operation{std::make_pair(std::uint64_t{1}, std::uint64_t{1000})};
        QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
        QElapsedTimer clock;
        clock.start();
        const bool finished =
            filecrypt::run_in_background(root.get(), {QStringLiteral("Working…"), true, "Cannot work", {}}, operation);
        const qint64 elapsed = clock.elapsed();
        // exit() leaves the thread's loops refusing to run until the
        // application's own loop has run and ended.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        QVERIFY(!finished);
        QVERIFY(operation.saw_stop->load());
        QVERIFY2(elapsed < 5000, qPrintable(QStringLiteral("returned after %1 ms").arg(elapsed)));
        QVERIFY(button("btn_encrypt")->isEnabled());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Without a question (the name was free), an output that another program
    // puts in place meanwhile is left as it is, and the Error box says so.
    void output_that_appears_meanwhile_is_kept() {
        const QString input = work->filePath(QStringLiteral("big"));
        const QString output = work->filePath(QStringLiteral("big.enc"));
        QVERIFY(QFile::link(big(), input));
        progress_watcher watcher([&](QProgressDialog*) {
            QFile f(output);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            f.write("another program's file");
        });
        const auto seen =
            click_and_answer(button("btn_encrypt"), {choose_file(input), choose_file(public_key()), dismiss()});
        QVERIFY(watcher.seen);
        QCOMPARE(seen.size(), std::size_t{3});  // the two dialogs, no question, the box
        QCOMPARE(seen[2].title, QStringLiteral("Error"));
        QVERIFY2(seen[2].text.contains(QStringLiteral("appeared meanwhile and was left as it is")),
                 qPrintable(seen[2].text));
        QVERIFY2(seen[2].text.contains(QLatin1Char('"') + output + QLatin1Char('"')), qPrintable(seen[2].text));
        QFile f(output);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("another program's file"));
        QCOMPARE(captured_stdout(), std::string());
    }

    // A person at the keyboard goes on from the button they pressed, however
    // its action ended: the focus is back on it (not on the first button,
    // and not nowhere), in the active window, so that Space presses it again.
    void focus_returns_to_the_button_that_started_the_action_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ending");
        QTest::newRow("Generate New Keys, success") << QStringLiteral("btn_generate_keys") << QStringLiteral("success");
        QTest::newRow("Generate New Keys, failure") << QStringLiteral("btn_generate_keys") << QStringLiteral("failure");
        QTest::newRow("Generate New Keys, Replace Key Pair? answered Cancel")
            << QStringLiteral("btn_generate_keys") << QStringLiteral("question answered Cancel");
        QTest::newRow("Encrypt, success") << QStringLiteral("btn_encrypt") << QStringLiteral("success");
        QTest::newRow("Encrypt, failure") << QStringLiteral("btn_encrypt") << QStringLiteral("failure");
        QTest::newRow("Encrypt, first dialog cancelled")
            << QStringLiteral("btn_encrypt") << QStringLiteral("first dialog cancelled");
        QTest::newRow("Encrypt, key dialog cancelled")
            << QStringLiteral("btn_encrypt") << QStringLiteral("key dialog cancelled");
        QTest::newRow("Encrypt, Replace File? answered Cancel")
            << QStringLiteral("btn_encrypt") << QStringLiteral("question answered Cancel");
        QTest::newRow("Encrypt, Cancel in the progress window")
            << QStringLiteral("btn_encrypt") << QStringLiteral("progress cancelled");
        QTest::newRow("Decrypt, success") << QStringLiteral("btn_decrypt") << QStringLiteral("success");
        QTest::newRow("Decrypt, failure") << QStringLiteral("btn_decrypt") << QStringLiteral("failure");
        QTest::newRow("Decrypt, Escape in the progress window")
            << QStringLiteral("btn_decrypt") << QStringLiteral("progress cancelled");
    }

    void focus_returns_to_the_button_that_started_the_action() {
        QFETCH(QString, name);
        QFETCH(QString, ending);
        const bool generating = name == QStringLiteral("btn_generate_keys");
        const bool decrypting = name == QStringLiteral("btn_decrypt");
        const QString notes = work->filePath(QStringLiteral("notes.txt"));
        {
            QFile f(notes);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a short note");
        }
        filecrypt::encrypt_file(notes.toStdString(), public_key().toStdString());
        if (!decrypting && ending != QStringLiteral("question answered Cancel")) {
            QVERIFY(QFile::remove(notes + QStringLiteral(".enc")));
        }
        QString input = decrypting ? notes + QStringLiteral(".enc") : notes;
        QString key = decrypting ? private_key() : public_key();
        std::optional<progress_watcher> watcher;
        if (ending == QStringLiteral("progress cancelled")) {
            input = work->filePath(decrypting ? QStringLiteral("big.enc") : QStringLiteral("big"));
            QVERIFY(QFile::link(decrypting ? big() + QStringLiteral(".enc") : big(), input));
            watcher.emplace([decrypting](QProgressDialog* dialog) {
                if (decrypting) {
                    QTest::keyClick(dialog, Qt::Key_Escape);
                } else {
                    press_cancel(dialog);
                }
            });
        }
        if (ending == QStringLiteral("failure")) key = decrypting ? public_key() : private_key();
        if (generating && ending == QStringLiteral("question answered Cancel")) {
            QVERIFY(QFile::copy(public_key(), QStringLiteral("publicKey.txt")));
        }
        // A working folder that is gone takes no key files.
        if (generating && ending == QStringLiteral("failure")) {
            QVERIFY(QDir().mkdir(QStringLiteral("gone")));
            QVERIFY(QDir::setCurrent(QStringLiteral("gone")));
            QVERIFY(QDir(work->path()).rmdir(QStringLiteral("gone")));
        }

        std::deque<answer> answers;
        if (generating) {
            answers.push_back(ending == QStringLiteral("question answered Cancel")
                                  ? click_button(QStringLiteral("Cancel"))
                                  : dismiss());
        } else if (ending == QStringLiteral("first dialog cancelled")) {
            answers = {cancel()};
        } else if (ending == QStringLiteral("key dialog cancelled")) {
            answers = {choose_file(input), cancel()};
        } else if (ending == QStringLiteral("question answered Cancel")) {
            answers = {choose_file(input), choose_file(key), click_button(QStringLiteral("Cancel"))};
        } else if (ending == QStringLiteral("progress cancelled")) {
            answers = {choose_file(input), choose_file(key)};
        } else {
            answers = {choose_file(input), choose_file(key), dismiss()};
        }
        const std::size_t expected_modals = answers.size();

        QPushButton* origin = button(name.toLatin1().constData());
        origin->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(origin->hasFocus());
        const auto seen = press_key_and_answer(origin, Qt::Key_Space, Qt::NoModifier, answers);
        QCOMPARE(seen.size(), expected_modals);
        for (const auto& s : seen) QVERIFY(s.expected);
        if (ending == QStringLiteral("success")) QCOMPARE(seen.back().title, QStringLiteral("Success"));
        if (ending == QStringLiteral("failure")) QCOMPARE(seen.back().title, QStringLiteral("Error"));
        if (watcher) QVERIFY(watcher->seen);

        // The window system gives the window back its activation once the
        // boxes are gone (the offscreen platform leaves that to the test).
        QCOMPARE(root->focusWidget(), static_cast<QWidget*>(origin));
        root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(origin));
        QVERIFY(origin->isEnabled());
    }

    // Closing the main window while work runs cancels the work, and the
    // window stays until the core has stopped, then closes, leaving nothing
    // partial. It is the last window shown, so the program's event loop ends
    // there and the program exits with status 0.
    void closing_the_window_during_work_cancels_it() {
        QVERIFY(QFile::link(big(), work->filePath(QStringLiteral("big"))));
        const auto before = snapshot(work->path());
        bool visible_after_close = false, visible_when_stopped = false;
        progress_watcher watcher([&](QProgressDialog*) {
            root->close();
            visible_after_close = root->isVisible();
        });
        // Connected after the action's own slot: runs once the work has stopped.
        QObject::connect(button("btn_encrypt"), &QAbstractButton::clicked,
                         [&] { visible_when_stopped = root->isVisible(); });
        const auto seen = click_and_answer(
            button("btn_encrypt"), {choose_file(work->filePath(QStringLiteral("big"))), choose_file(public_key())});
        QVERIFY(watcher.seen);
        QCOMPARE(seen.size(), std::size_t{2});
        QVERIFY(visible_after_close);
        QVERIFY(visible_when_stopped);
        QTRY_VERIFY(!root->isVisible());
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible(), w->metaObject()->className());
        QCOMPARE(captured_stdout(), std::string());
        QVERIFY(snapshot(work->path()) == before);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }
};

FILECRYPT_QT_TEST_MAIN(ProgressTest)
#include "progress_test.moc"
