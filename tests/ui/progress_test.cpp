// Long operations run off the event loop: the window keeps answering, a
// progress dialog stands for the work once it lasts, and Cancel (or closing
// the main window) stops it with nothing written and nothing said.
#include "file_operations.hpp"
#include "key_files.hpp"
#include "main_window.hpp"
#include "ui_test_util.hpp"

#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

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
                maximum = dialog->maximum();
                modal = dialog->isModal();
                act_(dialog);
            } else {
                last_label = dialog->labelText();
            }
        });
        poll_.start(20);
    }
    bool seen = false;
    bool modal = false;
    QString label, last_label;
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
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/progress_test-XXXXXX")
                                                               : QDir::tempPath() + QStringLiteral("/progress_test-XXXXXX");
}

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
        const auto seen = click_and_answer(button("btn_encrypt"), {choose_file(notes), choose_file(public_key()), dismiss()});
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
        const auto seen = click_and_answer(button("btn_encrypt"),
                                           {choose_file(work->filePath(QStringLiteral("big"))), choose_file(public_key()), dismiss()});
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(seen.size(), std::size_t{3});
        QCOMPARE(seen[2].title, QStringLiteral("Success"));
        QCOMPARE(seen[2].stdout_so_far, "File " + work->filePath(QStringLiteral("big")).toStdString() + " encrypted successfully!\n");
        QVERIFY(watcher.seen);
        QVERIFY(!watcher.modal);
        QVERIFY2(watcher.label.startsWith(QStringLiteral("Encrypting big…")), qPrintable(watcher.label));
        QCOMPARE(watcher.maximum, 1000);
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
        const auto seen = click_and_answer(button(decrypting ? "btn_decrypt" : "btn_encrypt"),
                                           {choose_file(input), choose_file(decrypting ? private_key() : public_key())});
        QVERIFY(watcher.seen);
        QCOMPARE(seen.size(), std::size_t{2});  // the two dialogs; no box after a cancel
        for (const auto& s : seen) QVERIFY(s.expected);
        QCOMPARE(captured_stdout(), std::string());
        QVERIFY(snapshot(work->path()) == before);
        QVERIFY(button("btn_encrypt")->isEnabled());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Key generation has no measure of progress: a busy indicator. Cancelling
    // it over an existing pair keeps the pair. A generation can end before the
    // dialog shows; then it is tried again.
    void cancel_during_key_generation_keeps_the_pair() {
        bool cancelled = false;
        for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
            QVERIFY(QFile::copy(public_key(), QStringLiteral("publicKey.txt")) || QFile::exists(QStringLiteral("publicKey.txt")));
            QVERIFY(QFile::copy(private_key(), QStringLiteral("privateKey.txt")) || QFile::exists(QStringLiteral("privateKey.txt")));
            const auto before = snapshot(work->path());
            const std::string printed_before = captured_stdout();
            progress_watcher watcher(press_cancel);
            const auto seen = click_and_answer(button("btn_generate_keys"), {click_button(QStringLiteral("Replace")), dismiss()});
            if (!watcher.seen) continue;  // done within half a second: Success, new pair
            cancelled = true;
            QCOMPARE(watcher.maximum, 0);
            QCOMPARE(watcher.label, QStringLiteral("Generating a 4096-bit key pair…"));
            QCOMPARE(seen.size(), std::size_t{1});  // the question; no box after
            QCOMPARE(captured_stdout(), printed_before);
            QVERIFY(snapshot(work->path()) == before);
        }
        QVERIFY2(cancelled, "no key generation lasted long enough to be cancelled");
    }

    // Closing the main window while work runs cancels the work, and the
    // window closes once the core has stopped, leaving nothing partial. It
    // is the last window shown, so the program's event loop ends there and
    // the program exits with status 0.
    void closing_the_window_during_work_cancels_it() {
        QVERIFY(QFile::link(big(), work->filePath(QStringLiteral("big"))));
        const auto before = snapshot(work->path());
        progress_watcher watcher([&](QProgressDialog*) { root->close(); });
        const auto seen = click_and_answer(button("btn_encrypt"),
                                           {choose_file(work->filePath(QStringLiteral("big"))), choose_file(public_key())});
        QVERIFY(watcher.seen);
        QCOMPARE(seen.size(), std::size_t{2});
        QTRY_VERIFY(!root->isVisible());
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible(), w->metaObject()->className());
        QCOMPARE(captured_stdout(), std::string());
        QVERIFY(snapshot(work->path()) == before);
    }
};

FILECRYPT_QT_TEST_MAIN(ProgressTest)
#include "progress_test.moc"
