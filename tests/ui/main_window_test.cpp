#include "main_window.hpp"
#include "ui_test_util.hpp"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QWidget>

#include <memory>

using namespace uitest;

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
        QTest::addColumn<bool>("only_public_key");
        QTest::newRow("cancel") << false << false;
        QTest::newRow("cancel, only publicKey.txt there") << false << true;
        QTest::newRow("replace") << true << false;
    }

    void generate_keys_asks_before_replacing_a_pair() {
        QFETCH(bool, replace);
        QFETCH(bool, only_public_key);
        const QByteArray old_private = "old private key\n", old_public = "old public key\n";
        auto write = [](const char* name, const QByteArray& data) {
            QFile f(QString::fromLatin1(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
        };
        if (!only_public_key) write("privateKey.txt", old_private);
        write("publicKey.txt", old_public);
        auto read = [](const char* name) {
            QFile f(QString::fromLatin1(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
        };

        const auto seen = click_and_answer(button("btn_generate_keys"),
                                           {click_button(replace ? QStringLiteral("Replace") : QStringLiteral("Cancel")),
                                            dismiss()});
        QVERIFY(!seen.empty());
        QCOMPARE(seen[0].kind, QStringLiteral("message box"));
        QCOMPARE(seen[0].title, QStringLiteral("Replace Key Pair?"));
        QCOMPARE(seen[0].icon, QStringLiteral("question"));
        QStringList buttons = seen[0].buttons;
        buttons.sort();
        QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Replace")}));
        QCOMPARE(seen[0].default_button, QStringLiteral("Cancel"));
        QCOMPARE(seen[0].escape_button, QStringLiteral("Cancel"));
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
            QCOMPARE(read("privateKey.txt"), only_public_key ? QByteArray("<missing>") : old_private);
            QCOMPARE(read("publicKey.txt"), old_public);
            QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden).size(), only_public_key ? 1 : 2);
        }
    }

    void generate_keys_where_nothing_can_be_written_shows_the_error() {
        // A working directory that no longer exists refuses every new file, also for root.
        QVERIFY(QDir().mkdir(QStringLiteral("gone")));
        QVERIFY(QDir::setCurrent(QStringLiteral("gone")));
        QVERIFY(QDir(scratch->path()).rmdir(QStringLiteral("gone")));

        const auto seen = click_and_answer(button("btn_generate_keys"), {dismiss()});
        QCOMPARE(seen.size(), std::size_t{1});
        QCOMPARE(seen[0].title, QStringLiteral("Error"));
        QCOMPARE(seen[0].icon, QStringLiteral("critical"));
        QVERIFY2(seen[0].text.contains(QStringLiteral("privateKey.txt")), qPrintable(seen[0].text));
        QVERIFY2(seen[0].text.contains(QStringLiteral("No such file or directory")), qPrintable(seen[0].text));
        QCOMPARE(captured_stdout(), std::string());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        // The window is still there and usable.
        QVERIFY(root->isVisible());
        QVERIFY(button("btn_generate_keys")->isEnabled());
        QDir::setCurrent(scratch->path());
    }
};

FILECRYPT_QT_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
