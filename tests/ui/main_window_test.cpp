#include "main_window.hpp"

#include <QAccessible>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <filecrypt/failure.hpp>
#include <memory>
#include <optional>
#include <string>

#include "action_frame.hpp"
#include "display_check.hpp"
#include "operation_control.hpp"
#include "ui_test_util.hpp"

using namespace uitest;

namespace {

// An answer for the "Success" box: `meanwhile` runs once the box is up, and
// the box is dismissed once `done` holds (or after 10 s), so that whatever the
// test sends while the action runs has come before the action ends. Any
// other modal widget is closed at once; the test sees it among what came up.
answer success_box_once(const std::function<void()>& meanwhile, const std::function<bool()>& done) {
    return [=](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr || box->windowTitle() != QStringLiteral("Success")) {
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            return;
        }
        if (meanwhile) meanwhile();
        auto* wait = new QTimer(box);
        const QDeadlineTimer deadline(10000);
        QObject::connect(wait, &QTimer::timeout, box, [=] {
            if (!done() && !deadline.hasExpired()) return;
            wait->stop();
            box->accept();
        });
        wait->start(10);
    };
}

// What came up, for a failure's message: "file dialog, message box Success".
QString listed(const std::vector<seen_modal>& seen) {
    QStringList entries;
    for (const seen_modal& s : seen) entries << (s.kind + QLatin1Char(' ') + s.title).trimmed();
    return entries.join(QStringLiteral(", "));
}

// Which widgets have had a paint event, from the filter's installation on.
class paint_log : public QObject {
  public:
    explicit paint_log(const QList<QPushButton*>& buttons) {
        for (QPushButton* b : buttons) b->installEventFilter(this);
        expected = buttons.size();
    }
    bool all_painted() const { return painted.size() == expected; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted.insert(watched);
        return false;
    }

  private:
    QSet<QObject*> painted;
    qsizetype expected = 0;
};

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QWidget> root;
    std::unique_ptr<QTemporaryDir> scratch;
    QString previous_cwd;

    QPushButton* button(const char* name) { return root->findChild<QPushButton*>(QString::fromLatin1(name)); }

    // Buttons stacked from the top, each at its natural size, centred, with
    // 20 px above the first and 40 px between neighbours.
    void verify_layout() {
        const QList<QPushButton*> buttons = {button("btn_generate_keys"), button("btn_encrypt"), button("btn_decrypt")};
        int previous_bottom = 0;
        for (int i = 0; i < buttons.size(); ++i) {
            const QPushButton* b = buttons[i];
            QVERIFY(b != nullptr);
            QCOMPARE(b->size(), b->sizeHint());
            QVERIFY(qAbs(b->geometry().center().x() - root->width() / 2) <= 1);
            QCOMPARE(b->y() - previous_bottom, i == 0 ? 20 : 40);
            previous_bottom = b->y() + b->height();
        }
    }

  private slots:
    void init() { QVERIFY(begin_window_test(scratch, root, previous_cwd)); }

    void cleanup() { end_window_test(scratch, root, previous_cwd); }

    void window_has_title_size_and_three_buttons_in_order() {
        QCOMPARE(root->windowTitle(), QStringLiteral("RSA Encryption Software"));
        QCOMPARE(root->size(), QSize(400, 300));
        const QList<QPushButton*> buttons = root->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(button("btn_generate_keys")->text(), QStringLiteral("Generate New Keys"));
        QCOMPARE(button("btn_encrypt")->text(), QStringLiteral("Encrypt"));
        QCOMPARE(button("btn_decrypt")->text(), QStringLiteral("Decrypt"));
        verify_layout();
    }

    void buttons_keep_size_and_centre_when_widened() {
        const QSize natural = button("btn_encrypt")->size();
        root->resize(900, 500);
        QTRY_COMPARE(root->width(), 900);
        QCoreApplication::processEvents();
        verify_layout();
        QCOMPARE(button("btn_encrypt")->size(), natural);
    }

    // What a screen reader is told: a window by its title (not a filler
    // without a role of its own), and push buttons by their texts.
    void window_and_buttons_as_assistive_technology_sees_them() {
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(root.get());
        QVERIFY(window != nullptr);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), QStringLiteral("RSA Encryption Software"));
        QStringList names;
        for (int i = 0; i < window->childCount(); ++i) {
            QAccessibleInterface* child = window->child(i);
            if (child->role() == QAccessible::PushButton) names << child->text(QAccessible::Name);
        }
        QCOMPARE(names, (QStringList{QStringLiteral("Generate New Keys"), QStringLiteral("Encrypt"),
                                     QStringLiteral("Decrypt")}));
    }

    void generate_keys_prints_then_reports_success() {
        const auto seen = click_and_answer(button("btn_generate_keys"), {dismiss()});
        QCOMPARE(seen.size(), std::size_t{1});
        QCOMPARE(seen[0].kind, QStringLiteral("message box"));
        QCOMPARE(seen[0].title, QStringLiteral("Success"));
        QCOMPARE(seen[0].text, QStringLiteral("Keys generated successfully!"));
        QCOMPARE(seen[0].icon, QStringLiteral("information"));
        // The console line comes out before the box does.
        QCOMPARE(seen[0].stdout_so_far, std::string("Keys generated successfully!\n"));
        QVERIFY(QFile::exists(QStringLiteral("privateKey.txt")));
        QVERIFY(QFile::exists(QStringLiteral("publicKey.txt")));
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // An existing pair, or half of one, is replaced only after a deliberate choice.
    void generate_keys_asks_before_replacing_a_pair_data() {
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QString>("there");
        QTest::addColumn<QString>("holds");  // the question's first line
        QTest::newRow("cancel") << false << QStringLiteral("both")
                                << QStringLiteral("This folder already holds a key pair:");
        QTest::newRow("cancel, only publicKey.txt there")
            << false << QStringLiteral("publicKey.txt")
            << QStringLiteral("This folder already holds publicKey.txt, but no privateKey.txt:");
        QTest::newRow("cancel, only privateKey.txt there")
            << false << QStringLiteral("privateKey.txt")
            << QStringLiteral("This folder already holds privateKey.txt, but no publicKey.txt:");
        QTest::newRow("replace") << true << QStringLiteral("both")
                                 << QStringLiteral("This folder already holds a key pair:");
    }

    void generate_keys_asks_before_replacing_a_pair() {
        QFETCH(bool, replace);
        QFETCH(QString, there);
        QFETCH(QString, holds);
        const bool has_private = there != QStringLiteral("publicKey.txt");
        const bool has_public = there != QStringLiteral("privateKey.txt");
        const QByteArray old_private = "old private key\n", old_public = "old public key\n";
        auto write = [](const char* name, const QByteArray& data) {
            QFile f(QString::fromLatin1(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
        };
        if (has_private) write("privateKey.txt", old_private);
        if (has_public) write("publicKey.txt", old_public);
        auto read = [](const char* name) {
            QFile f(QString::fromLatin1(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
        };

        const auto seen =
            click_and_answer(button("btn_generate_keys"),
                             {click_button(replace ? QStringLiteral("Replace") : QStringLiteral("Cancel")), dismiss()});
        QVERIFY(!seen.empty());
        QCOMPARE(seen[0].kind, QStringLiteral("message box"));
        QCOMPARE(seen[0].title, QStringLiteral("Replace Key Pair?"));
        QCOMPARE(seen[0].icon, QStringLiteral("question"));
        QStringList buttons = seen[0].buttons;
        buttons.sort();
        QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Replace")}));
        QCOMPARE(seen[0].default_button, QStringLiteral("Cancel"));
        QCOMPARE(seen[0].escape_button, QStringLiteral("Cancel"));
        QCOMPARE(seen[0].text.section(QLatin1Char('\n'), 0, 0), holds);
        QVERIFY2(seen[0].text.contains(QDir::currentPath()), qPrintable(seen[0].text));
        QVERIFY(seen[0].text.contains(QStringLiteral("only be decrypted with a copy of the current private key")));
        if (replace) {
            QCOMPARE(seen.size(), std::size_t{2});
            QCOMPARE(seen[1].title, QStringLiteral("Success"));
            QCOMPARE(captured_stdout(), std::string("Keys generated successfully!\n"));
            QVERIFY(read("privateKey.txt").startsWith("-----BEGIN RSA PRIVATE KEY-----"));
            QVERIFY(read("publicKey.txt").startsWith("-----BEGIN PUBLIC KEY-----"));
        } else {
            QCOMPARE(seen.size(), std::size_t{1});  // nothing after Cancel, as after a cancelled dialog
            QCOMPARE(captured_stdout(), std::string());
            QCOMPARE(read("privateKey.txt"), has_private ? old_private : QByteArray("<missing>"));
            QCOMPARE(read("publicKey.txt"), has_public ? old_public : QByteArray("<missing>"));
            QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden).size(), int(has_private) + int(has_public));
        }
    }

    // A folder that takes no file fails before any key is made: the Error
    // box names the file and why, with no question and no progress dialog.
    void generate_keys_where_nothing_can_be_written_shows_the_error_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("advice");  // the box's last paragraph, if any
        // A working directory that no longer exists refuses every new file, also for root.
        QTest::newRow("working directory removed")
            << QStringLiteral("gone") << QStringLiteral("the folder the program was started in no longer exists")
            << QString();
        QTest::newRow("read-only file system")
            << QStringLiteral("read-only") << QStringLiteral("Read-only file system")
            << QStringLiteral("Start the program in a folder you can write, or make this one writable.");
    }

    void generate_keys_where_nothing_can_be_written_shows_the_error() {
        QFETCH(QString, folder);
        QFETCH(QString, reason);
        QFETCH(QString, advice);
        const QString path = scratch->filePath(folder);
        // The folder, by its full name; for one that is gone, by the name it had.
        QString named_file = QLatin1Char('"') + path + QLatin1Char('"');
        if (folder == QStringLiteral("gone")) {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(QDir::setCurrent(path));
            QVERIFY(QDir().rmdir(path));
        } else {
            if (!mount_read_only_tmpfs(path))
                QSKIP("no tmpfs can be mounted here (that takes root and the right to mount)");
            QVERIFY(QDir::setCurrent(path));
            named_file = QLatin1Char('"') + path + QStringLiteral("/privateKey.txt\"");
        }
        bool progress_shown = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                progress_shown = progress_shown || (qobject_cast<QProgressDialog*>(w) != nullptr && w->isVisible());
        });
        watch.start(10);

        const auto seen = click_and_answer(button("btn_generate_keys"), {dismiss()});
        QDir::setCurrent(scratch->path());
        if (folder != QStringLiteral("gone")) unmount(path);
        QCOMPARE(seen.size(), std::size_t{1});
        QCOMPARE(seen[0].title, QStringLiteral("Error"));
        QCOMPARE(seen[0].icon, QStringLiteral("critical"));
        QVERIFY2(seen[0].text.contains(named_file), qPrintable(seen[0].text));
        QVERIFY2(seen[0].text.contains(reason), qPrintable(seen[0].text));
        QCOMPARE(seen[0].text.contains(QStringLiteral("\n\n")), !advice.isEmpty());
        if (!advice.isEmpty())
            QVERIFY2(seen[0].text.endsWith(QStringLiteral("\n\n") + advice), qPrintable(seen[0].text));
        QVERIFY(!progress_shown);
        QCOMPARE(captured_stdout(), std::string());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        // The window is still there and usable.
        QVERIFY(root->isVisible());
        QVERIFY(button("btn_generate_keys")->isEnabled());
    }

    // The advice comes from what a failure is, never from its words: the
    // same words, or none, under another kind or errno, or naming other
    // paths, advise otherwise or not at all.
    void failure_advice_follows_the_kind_not_the_words_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("subjects");
        QTest::addColumn<QString>("advice");  // a word of it, or empty for none
        const auto kind = [](filecrypt::failure_kind k) { return int(k); };
        using filecrypt::failure_kind;
        QTest::newRow("the output cannot be made, read-only")
            << kind(failure_kind::system) << EROFS << QStringList{"in", "out"} << QStringLiteral("write");
        QTest::newRow("the output's folder refuses")
            << kind(failure_kind::system) << EACCES << QStringList{"in", "folder"} << QStringLiteral("write");
        QTest::newRow("the input cannot be read")
            << kind(failure_kind::system) << EACCES << QStringList{"in"} << QString();
        QTest::newRow("the key cannot be read")
            << kind(failure_kind::system) << EPERM << QStringList{"key"} << QString();
        QTest::newRow("a full disk") << kind(failure_kind::system) << ENOSPC << QStringList{"in", "out"}
                                     << QStringLiteral("room");
        QTest::newRow("a full quota") << kind(failure_kind::system) << EDQUOT << QStringList{"in", "out"}
                                      << QStringLiteral("room");
        QTest::newRow("another system failure")
            << kind(failure_kind::system) << EIO << QStringList{"in", "out"} << QString();
        QTest::newRow("a key file of no use")
            << kind(failure_kind::bad_key) << 0 << QStringList{"key"} << QStringLiteral("privateKey.txt");
        QTest::newRow("a key that does not open the file")
            << kind(failure_kind::bad_input) << 0 << QStringList{"in", "key"} << QStringLiteral("pair");
        QTest::newRow("a file that is no encrypted file")
            << kind(failure_kind::bad_input) << 0 << QStringList{"in"} << QString();
        QTest::newRow("a file that changed")
            << kind(failure_kind::changed_while_read) << 0 << QStringList{"in"} << QStringLiteral("finished");
        QTest::newRow("a library failure")
            << kind(failure_kind::library) << EACCES << QStringList{"in", "out"} << QString();
    }

    void failure_advice_follows_the_kind_not_the_words() {
        QFETCH(int, kind);
        QFETCH(int, error);
        QFETCH(QStringList, subjects);
        QFETCH(QString, advice);
        const filecrypt::named_paths named{"in", "key", {"out", "folder"}, QStringLiteral("Choose where to write.")};
        std::vector<std::string> paths;
        for (const QString& s : subjects) paths.push_back(s.toStdString());
        const QString given = filecrypt::failure_advice(filecrypt::failure_kind(kind), error, paths, named);
        if (advice.isEmpty()) {
            QCOMPARE(given, QString());
        } else {
            QVERIFY2(given.contains(advice), qPrintable(given));
            QVERIFY(given.endsWith(QLatin1Char('.')));
        }
    }

    // A person at the keyboard starts on the first button and sees it.
    void first_button_has_visible_focus_at_start() {
        QCOMPARE(QApplication::focusWidget(), button("btn_generate_keys"));
        const QImage focused = button("btn_generate_keys")->grab().toImage();
        button("btn_encrypt")->setFocus();
        QTRY_VERIFY(button("btn_encrypt")->hasFocus());
        QVERIFY(button("btn_generate_keys")->grab().toImage() != focused);  // the focus was drawn
    }

    void keys_press_the_focused_button_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("first_modal");
        QTest::newRow("Generate New Keys, Return") << QStringLiteral("btn_generate_keys") << int(Qt::Key_Return)
                                                   << int(Qt::NoModifier) << QStringLiteral("Replace Key Pair?");
        QTest::newRow("Encrypt, Enter on the keypad") << QStringLiteral("btn_encrypt") << int(Qt::Key_Enter)
                                                      << int(Qt::KeypadModifier) << QFileDialog().windowTitle();
        QTest::newRow("Decrypt, Return") << QStringLiteral("btn_decrypt") << int(Qt::Key_Return) << int(Qt::NoModifier)
                                         << QFileDialog().windowTitle();
        QTest::newRow("Encrypt, Space") << QStringLiteral("btn_encrypt") << int(Qt::Key_Space) << int(Qt::NoModifier)
                                        << QFileDialog().windowTitle();
    }

    void keys_press_the_focused_button() {
        QFETCH(QString, name);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, first_modal);
        for (const char* file : {"privateKey.txt", "publicKey.txt"}) {
            QFile f(QString::fromLatin1(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QPushButton* b = button(name.toLatin1().constData());
        b->setFocus();
        QTRY_VERIFY(b->hasFocus());
        const auto seen = press_key_and_answer(b, Qt::Key(key), Qt::KeyboardModifiers(modifiers), {cancel()});
        QCOMPARE(seen.size(), std::size_t{1});
        QCOMPARE(seen[0].title, first_modal);
        QCOMPARE(captured_stdout(), std::string());
    }

    // Return on "Generate New Keys", then Tab and Return before the first
    // delayed click has fired: the second press's click comes while the key
    // pair is being made. It starts nothing, and the pair is made and
    // reported as always.
    void return_tab_return_starts_only_the_first_action() {
        QPushButton* generate = button("btn_generate_keys");
        QPushButton* encrypt = button("btn_encrypt");
        QCOMPARE(QApplication::focusWidget(), generate);
        // Connected after the actions' own slots: these run once an action has ended.
        bool encrypt_clicked = false, generated = false;
        QObject::connect(encrypt, &QAbstractButton::clicked, [&] { encrypt_clicked = true; });
        QObject::connect(generate, &QAbstractButton::clicked, [&] { generated = true; });
        QWidget* focus_after_tab = nullptr;
        const auto seen = act_and_answer(
            [&] {
                QTest::keyClick(generate, Qt::Key_Return);
                QTest::keyClick(generate, Qt::Key_Tab);
                focus_after_tab = QApplication::focusWidget();
                QTest::keyClick(focus_after_tab, Qt::Key_Return);
                QTRY_VERIFY_WITH_TIMEOUT(generated, 120000);
            },
            {success_box_once({}, [&] { return encrypt_clicked; })});
        QCOMPARE(focus_after_tab, encrypt);
        QVERIFY(encrypt_clicked);
        QVERIFY2(seen.size() == 1, qPrintable(listed(seen)));
        QCOMPARE(seen[0].kind, QStringLiteral("message box"));
        QCOMPARE(seen[0].title, QStringLiteral("Success"));
        QCOMPARE(seen[0].text, QStringLiteral("Keys generated successfully!"));
        QCOMPARE(captured_stdout(), std::string("Keys generated successfully!\n"));
        QVERIFY(QFile::exists(QStringLiteral("privateKey.txt")));
        QVERIFY(QFile::exists(QStringLiteral("publicKey.txt")));
        QVERIFY(!encrypt->isDown());
        QVERIFY(encrypt->isEnabled());
    }

    // Clicks that reach the buttons while an action runs, by the ways that
    // get past the disabled buttons and the modal boxes: a delayed click
    // (animateClick, as Return and shortcuts give) started before the work
    // began and fired on the button the work disabled meanwhile; and, behind
    // the modal Success box, a delayed click and a direct one. None starts an
    // action; the running one ends with its box as always.
    void clicks_while_an_action_runs_start_nothing() {
        QPushButton* encrypt = button("btn_encrypt");
        QPushButton* decrypt = button("btn_decrypt");
        std::atomic<int> decrypt_clicks{0};
        int encrypt_clicks = 0, steps_run = 0;
        bool first_click_on_disabled_button = false;
        QObject::connect(decrypt, &QAbstractButton::clicked, [&] {
            if (decrypt_clicks.load() == 0) first_click_on_disabled_button = !decrypt->isEnabled();
            ++decrypt_clicks;
        });
        QObject::connect(encrypt, &QAbstractButton::clicked, [&] { ++encrypt_clicks; });
        const auto behind_the_box = [&] {
            encrypt->animateClick();
            QTimer::singleShot(0, decrypt, [decrypt] { decrypt->click(); });
        };
        // Blocked until the delayed click has come and gone.
        const auto until_decrypt_clicked = [&](const filecrypt::operation_control& control) {
            const QDeadlineTimer deadline(10000);
            while (decrypt_clicks.load() == 0 && !control.stop.stop_requested() && !deadline.hasExpired())
                QThread::msleep(5);
        };
        const auto seen = act_and_answer(
            [&] {
                filecrypt::run_action(root.get(), QStringLiteral("Done!"), [&](filecrypt::named_paths&) {
                    ++steps_run;
                    decrypt->animateClick();
                    return filecrypt::run_in_background(
                        root.get(), {QStringLiteral("Working…"), false, "Cannot work", {}}, until_decrypt_clicked);
                });
            },
            {success_box_once(behind_the_box, [&] { return encrypt_clicks == 1 && decrypt_clicks.load() == 2; })});
        QVERIFY2(seen.size() == 1, qPrintable(listed(seen)));
        QVERIFY(first_click_on_disabled_button);
        QCOMPARE(decrypt_clicks.load(), 2);
        QCOMPARE(encrypt_clicks, 1);
        QCOMPARE(steps_run, 1);
        QCOMPARE(seen[0].title, QStringLiteral("Success"));
        QCOMPARE(seen[0].text, QStringLiteral("Done!"));
        QCOMPARE(captured_stdout(), std::string());
        for (QPushButton* b : root->findChildren<QPushButton*>()) {
            QVERIFY(b->isEnabled());
            QVERIFY(!b->isDown());
        }
    }

    // Long names stand on their own lines, whole; short ones stay in the sentence.
    void error_box_text_puts_long_names_on_lines_of_their_own_data() {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("text");
        const QString short_file = QStringLiteral("/home/me/notes.txt");
        const QString file = QStringLiteral("/home/someone/Documents/2026/reports/quarterly notes.txt");
        const QString key = QStringLiteral("/home/someone/keys/for the office/privateKey.txt");
        const QString odd = QStringLiteral("/tmp/a \"quoted\" name: with spaces, and more/file.txt");
        const QString folder = QStringLiteral("/home/someone/a folder with a rather long name");
        QTest::newRow("a short name stays in the sentence")
            << QStringLiteral("Cannot read \"%1\": Permission denied").arg(short_file) << QStringList{short_file}
            << QStringLiteral("Cannot read \"%1\": Permission denied").arg(short_file);
        QTest::newRow("a long name before a colon")
            << QStringLiteral("Cannot decrypt \"%1\": it is too short").arg(file) << QStringList{file, key}
            << QStringLiteral("Cannot decrypt\n\"%1\":\nit is too short").arg(file);
        QTest::newRow("two long names")
            << QStringLiteral("Cannot decrypt \"%1\" with the key in \"%2\": the file was encrypted for another key")
                   .arg(file, key)
            << QStringList{file, key}
            << QStringLiteral(
                   "Cannot decrypt\n\"%1\"\nwith the key in\n\"%2\":\nthe file was encrypted for another key")
                   .arg(file, key);
        QTest::newRow("a long name at the end")
            << QStringLiteral("Cannot install the new key pair in \"%1\"").arg(folder) << QStringList{folder}
            << QStringLiteral("Cannot install the new key pair in\n\"%1\"").arg(folder);
        // Key generation passes the folder, then privateKey.txt, then
        // publicKey.txt; a failure to install the pair names them the other way.
        const QString private_file = folder + QStringLiteral("/privateKey.txt");
        const QString public_file = folder + QStringLiteral("/publicKey.txt");
        QTest::newRow("two long names, not in the order passed")
            << QStringLiteral(
                   "Cannot replace public key file \"%1\": Is a directory; the new private key file \"%2\" is in "
                   "place, and the old one is kept as \"%3/.fc0a1b2c3d4e.tmp\"")
                   .arg(public_file, private_file, folder)
            << QStringList{folder, private_file, public_file}
            << QStringLiteral(
                   "Cannot replace public key file\n\"%1\":\nIs a directory; the new private key file\n\"%2\"\nis in "
                   "place, and the old one is kept as \"%3/.fc0a1b2c3d4e.tmp\"")
                   .arg(public_file, private_file, folder);
        QTest::newRow("a long name at the start") << QStringLiteral("\"%1\" exists").arg(file) << QStringList{file}
                                                  << QStringLiteral("\"%1\"\nexists").arg(file);
        QTest::newRow("a long name holding quotes, spaces and marks")
            << QStringLiteral("Cannot encrypt \"%1\": No space left on device").arg(odd) << QStringList{odd}
            << QStringLiteral("Cannot encrypt\n\"%1\":\nNo space left on device").arg(odd);
        QTest::newRow("a name the action did not pass")
            << QStringLiteral("Cannot read \"%1\": Permission denied").arg(file) << QStringList{key}
            << QStringLiteral("Cannot read \"%1\": Permission denied").arg(file);
    }

    // The work the program puts off until its window is on screen runs
    // once, after the frame that painted the buttons, and not again for a
    // later frame or a press.
    void work_after_first_frame_runs_once_after_the_buttons_are_painted() {
        root = filecrypt::build_main_window();
        const paint_log paints(root->findChildren<QPushButton*>());
        int runs = 0;
        bool painted_before = false;
        filecrypt::show_main_window(root.get());
        filecrypt::after_first_frame(root.get(), [&] {
            ++runs;
            painted_before = paints.all_painted();
            return true;
        });
        QCOMPARE(runs, 0);
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        QTRY_COMPARE(runs, 1);
        QVERIFY(painted_before);
        root->repaint();
        const auto seen = click_and_answer(button("btn_encrypt"), {cancel()});
        QCOMPARE(listed(seen), QStringLiteral("file dialog Open"));
        QCOMPARE(runs, 1);
    }

    // A press that comes before the first frame (a screen reader's, say)
    // finds the work done before its action starts.
    void press_before_first_frame_runs_the_work_first() {
        root = filecrypt::build_main_window();
        int runs = 0;
        int runs_when_the_dialog_came = -1;
        filecrypt::show_main_window(root.get());
        filecrypt::after_first_frame(root.get(), [&] {
            ++runs;
            return true;
        });
        // No event has been delivered since the window was shown: it has no frame yet.
        const auto seen = click_and_answer(button("btn_encrypt"), {[&](QWidget* modal) {
                                               runs_when_the_dialog_came = runs;
                                               cancel()(modal);
                                           }});
        QCOMPARE(listed(seen), QStringLiteral("file dialog Open"));
        QCOMPARE(runs_when_the_dialog_came, 1);
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        QTest::qWait(50);
        QCOMPARE(runs, 1);
    }

    // Work that fails stops the program: the press starts no action, nor
    // does a second one, and the event loop ends with status 1.
    void failed_work_after_first_frame_stops_the_program() {
        root = filecrypt::build_main_window();
        int runs = 0;
        std::vector<seen_modal> first, second;
        filecrypt::show_main_window(root.get());
        filecrypt::after_first_frame(root.get(), [&] {
            ++runs;
            return false;
        });
        QTimer::singleShot(0, root.get(), [&] {
            first = click_and_answer(button("btn_encrypt"), {cancel()});
            second = click_and_answer(button("btn_decrypt"), {cancel()});
        });
        // Should the loop not end, this ends it with another status.
        QTimer::singleShot(10000, root.get(), [] { QCoreApplication::exit(2); });
        QCOMPARE(QCoreApplication::exec(), 1);
        QCOMPARE(listed(first), QString());
        QCOMPARE(listed(second), QString());
        QCOMPARE(runs, 1);
    }

    void error_box_text_puts_long_names_on_lines_of_their_own() {
        QFETCH(QString, summary);
        QFETCH(QStringList, paths);
        QFETCH(QString, text);
        QCOMPARE(filecrypt::error_box_text(summary, paths), text);
    }

    // Qt aborts without a display; the program says so first, unless the
    // platform chosen needs none.
    void missing_display_is_told_data() {
        QTest::addColumn<QString>("platform");  // "-" for unset
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland_display");
        QTest::addColumn<bool>("told");
        QTest::newRow("nothing set") << QStringLiteral("-") << QString() << QString() << true;
        QTest::newRow("DISPLAY empty") << QStringLiteral("-") << QStringLiteral("") << QString() << true;
        QTest::newRow("xcb") << QStringLiteral("xcb") << QString() << QString() << true;
        QTest::newRow("wayland-egl") << QStringLiteral("wayland-egl") << QString() << QString() << true;
        QTest::newRow("wayland, then xcb") << QStringLiteral("wayland;xcb") << QString() << QString() << true;
        QTest::newRow("xcb with an option") << QStringLiteral("xcb:nograb") << QString() << QString() << true;
        QTest::newRow("X display") << QStringLiteral("-") << QStringLiteral(":0") << QString() << false;
        QTest::newRow("xcb, X display") << QStringLiteral("xcb") << QStringLiteral(":5") << QString() << false;
        QTest::newRow("Wayland display") << QStringLiteral("wayland") << QString() << QStringLiteral("wayland-0")
                                         << false;
        QTest::newRow("offscreen") << QStringLiteral("offscreen") << QString() << QString() << false;
        QTest::newRow("wayland, then offscreen")
            << QStringLiteral("wayland;offscreen") << QString() << QString() << false;
        QTest::newRow("vnc with an option") << QStringLiteral("vnc:size=800x600") << QString() << QString() << false;
    }

    void missing_display_is_told() {
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland_display);
        QFETCH(bool, told);
        const QByteArray saved[] = {qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY")};
        const bool had[] = {qEnvironmentVariableIsSet("QT_QPA_PLATFORM"), qEnvironmentVariableIsSet("DISPLAY"),
                            qEnvironmentVariableIsSet("WAYLAND_DISPLAY")};
        const auto set = [](const char* name, const QString& value, bool present) {
            if (present)
                qputenv(name, value.toUtf8());
            else
                qunsetenv(name);
        };
        set("QT_QPA_PLATFORM", platform, platform != QStringLiteral("-"));
        set("DISPLAY", display, !display.isNull());
        set("WAYLAND_DISPLAY", wayland_display, !wayland_display.isNull());
        const std::optional<std::string> message = filecrypt::missing_display_message();
        set("QT_QPA_PLATFORM", QString::fromUtf8(saved[0]), had[0]);
        set("DISPLAY", QString::fromUtf8(saved[1]), had[1]);
        set("WAYLAND_DISPLAY", QString::fromUtf8(saved[2]), had[2]);
        QCOMPARE(message.has_value(), told);
        if (told) {
            QVERIFY2(message->find('\n') == std::string::npos, message->c_str());
            QVERIFY2(message->find("no display") != std::string::npos, message->c_str());
            QVERIFY2(message->find("rsa-file-crypt-cli") != std::string::npos, message->c_str());
        }
    }
};

FILECRYPT_QT_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
