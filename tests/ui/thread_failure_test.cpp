// When no thread can be started (a process or cgroup limit reached), the
// window shows an Error box and goes on: for its own worker thread, and for
// the threads of the core's pipeline. pthread_create is taken over here, so
// the test decides how many threads may still start.
#include <dlfcn.h>
#include <pthread.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <filecrypt/operations.hpp>
#include <memory>

#include "key_files.hpp"
#include "main_window.hpp"
#include "ui_test_util.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The 0 leaves out the pthread_create definition below and makes initTestCase skip the whole
// class, since the counter would then limit nothing.
#define FILECRYPT_OWN_PTHREAD_CREATE 0  // ThreadSanitizer's runtime must see every thread start
#endif
#endif
#ifndef FILECRYPT_OWN_PTHREAD_CREATE
#define FILECRYPT_OWN_PTHREAD_CREATE 1
#endif

namespace {

// How many more threads may start; -1 for any number.
std::atomic<int> threads_allowed{-1};

}  // namespace

#if FILECRYPT_OWN_PTHREAD_CREATE
// The executable's definition comes before the C library's in dynamic symbol lookup, so calls from
// shared libraries land here too. As pthread_create does, it reports failure through its return
// value, not through errno.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next definition after this one; calling pthread_create by name would
    // recurse for ever. The static makes the lookup happen once.
    static const auto real = reinterpret_cast<function>(::dlsym(RTLD_NEXT, "pthread_create"));
    // A negative count skips the loop. Otherwise a start must claim one unit by compare-and-swap,
    // and a failed swap reloads `allowed` and tries again. With 1 allowed, the first caller takes
    // it to 0 and the next gets EAGAIN. A plain decrement could let racing callers push the count
    // below 0, which means no limit.
    for (int allowed = threads_allowed.load(); allowed >= 0;) {
        if (allowed == 0) return EAGAIN;
        if (threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    return real(thread, attributes, start, argument);
}
#endif

using namespace uitest;

// Each row prepares its files with threads unlimited, imposes the limit just before the work
// starts, and lifts it again before checking the outcome.
class ThreadFailureTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QWidget> root;
    // One key pair serves every row; generating it is slow, so initTestCase does it once.
    QTemporaryDir keys;
    std::unique_ptr<QTemporaryDir> work;
    QString previous_cwd;

    QPushButton* button(const char* name) { return root->findChild<QPushButton*>(QString::fromLatin1(name)); }

    // An answer for the key dialog that, as the dialog closes, lets `allowed` more threads start.
    static answer choose_key_then_limit_threads(const QString& key, int allowed) {
        const answer choose = choose_file(key);
        return [choose, allowed](QWidget* dialog) {
            // The limit must be in place before the dialog is answered, because the work may start
            // as soon as it closes. Threads started earlier, while the dialogs are open, are not
            // counted.
            threads_allowed = allowed;
            choose(dialog);
        };
    }

  private slots:
    void initTestCase() {
        // A skip in initTestCase skips all the test functions, not just this one.
        if (!FILECRYPT_OWN_PTHREAD_CREATE) QSKIP("under ThreadSanitizer, whose runtime starts the threads itself");
        previous_cwd = QDir::currentPath();
        // The key files are written to the current directory, so it is switched to `keys` for the
        // call and put back afterwards.
        QVERIFY(QDir::setCurrent(keys.path()));
        filecrypt::generate_keys();
        QDir::setCurrent(previous_cwd);
    }

    void init() { QVERIFY(begin_window_test(work, root, previous_cwd)); }

    void cleanup() {
        // A failed check returns from the test early, possibly with the limit still set; this
        // keeps it from reaching the next row.
        threads_allowed = -1;
        end_window_test(work, root, previous_cwd);
    }

    void no_thread_shows_an_error_and_the_window_goes_on_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("allowed");  // threads that may start once the dialogs are answered
        QTest::addColumn<QString>("subject");
        QTest::newRow("generate keys, no worker")
            << QStringLiteral("btn_generate_keys") << 0 << QStringLiteral("Cannot generate a key pair");
        QTest::newRow("encrypt, no worker") << QStringLiteral("btn_encrypt") << 0 << QStringLiteral("Cannot encrypt");
        // The worker takes the single permitted start, so the pipeline's first attempt gets
        // EAGAIN.
        QTest::newRow("encrypt, worker but no pipeline")
            << QStringLiteral("btn_encrypt") << 1 << QStringLiteral("Cannot encrypt");
        QTest::newRow("decrypt, worker but no pipeline")
            << QStringLiteral("btn_decrypt") << 1 << QStringLiteral("Cannot decrypt");
    }

    void no_thread_shows_an_error_and_the_window_goes_on() {
        QFETCH(QString, action);
        QFETCH(int, allowed);
        QFETCH(QString, subject);
        // Two buffers' worth: the pipeline runs on three threads.
        const QString plain = work->filePath(QStringLiteral("two-mebibytes"));
        QFile f(plain);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(QByteArray(2 << 20, 'x')) == (2 << 20));
        f.close();
        // Runs before any limit is set. It supplies the input for the decrypt row; the encrypt
        // rows delete it again below.
        filecrypt::encrypt_file(plain.toStdString(), keys.filePath(QStringLiteral("publicKey.txt")).toStdString());
        const std::string printed_before = captured_stdout();
        const QStringList before = QDir(work->path()).entryList(QDir::Files);

        std::deque<answer> answers;
        QString file;
        if (action == QStringLiteral("btn_generate_keys")) {
            threads_allowed = allowed;
        } else {
            const bool decrypting = action == QStringLiteral("btn_decrypt");
            file = decrypting ? plain + QStringLiteral(".enc") : plain;
            // With the output name free, no replace question comes up, and the three queued
            // answers suffice.
            if (!decrypting) QVERIFY(QFile::remove(plain + QStringLiteral(".enc")));
            answers.push_back(choose_file(file));
            answers.push_back(choose_key_then_limit_threads(
                keys.filePath(decrypting ? QStringLiteral("privateKey.txt") : QStringLiteral("publicKey.txt")),
                allowed));
        }
        answers.push_back(dismiss());
        const auto seen = click_and_answer(button(action.toLatin1().constData()), answers);
        threads_allowed = -1;

        // Must come before back(), which is undefined on an empty list.
        QCOMPARE(seen.size(), answers.size());
        const seen_modal& box = seen.back();
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY2(box.text.startsWith(subject), qPrintable(box.text));
        if (!file.isEmpty())
            QVERIFY2(box.text.contains(QLatin1Char('"') + file + QLatin1Char('"')), qPrintable(box.text));
        // The words in parentheses are the system's text for EAGAIN, so the error code has to
        // survive from whichever thread failed to start.
        QVERIFY2(box.text.contains(QStringLiteral("cannot start a thread (Resource temporarily unavailable)")),
                 qPrintable(box.text));
        QCOMPARE(captured_stdout(), printed_before);
        QStringList after = QDir(work->path()).entryList(QDir::Files);
        QStringList expected = before;
        // `before` was listed while the .enc from the setup still existed. Both lists are sorted
        // by name, so they compare directly once it is taken out.
        if (action == QStringLiteral("btn_encrypt")) expected.removeAll(QStringLiteral("two-mebibytes.enc"));
        QCOMPARE(after, expected);
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        // And the window works on: the same action again, with threads.
        if (action == QStringLiteral("btn_generate_keys")) return;  // a second pair would take seconds
        // The failed attempt left no output behind, so again there is no replace question to
        // answer.
        answers = {choose_file(file), choose_file(keys.filePath(action == QStringLiteral("btn_decrypt")
                                                                    ? QStringLiteral("privateKey.txt")
                                                                    : QStringLiteral("publicKey.txt")))};
        answers.push_back(dismiss());
        const auto again = click_and_answer(button(action.toLatin1().constData()), answers);
        QCOMPARE(again.size(), answers.size());
        QCOMPARE(again.back().title, QStringLiteral("Success"));
    }
};

FILECRYPT_QT_TEST_MAIN(ThreadFailureTest)
#include "thread_failure_test.moc"
