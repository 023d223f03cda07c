#include "file_operations.hpp"
#include "key_files.hpp"
#include "main_window.hpp"
#include "ui_test_util.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QWidget>

#include <memory>

using namespace uitest;

namespace {

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray sample_bytes() {
    QByteArray data;
    for (int i = 0; i < 5000; ++i) data.append(static_cast<char>((i * 131 + 7) % 256));
    return data;
}

}  // namespace

class FileActionsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QWidget> root;
    QTemporaryDir scratch;   // keys made once for all the tests
    QTemporaryDir other;     // a second pair
    std::unique_ptr<QTemporaryDir> work;
    QString previous_cwd;

    QPushButton* button(const char* name) { return root->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QString in_work(const QString& name) const { return work->filePath(name); }
    QString public_key() const { return scratch.filePath(QStringLiteral("publicKey.txt")); }
    QString private_key() const { return scratch.filePath(QStringLiteral("privateKey.txt")); }

    static void verify_success(const seen_modal& box, const QString& text) {
        QCOMPARE(box.kind, QStringLiteral("message box"));
        QCOMPARE(box.title, QStringLiteral("Success"));
        QCOMPARE(box.text, text);
    }

    static void verify_error(const seen_modal& box, const QString& reason) {
        QCOMPARE(box.kind, QStringLiteral("message box"));
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, QStringLiteral("critical"));
        QVERIFY(box.plain_text);
        QVERIFY2(box.text.contains(reason), qPrintable(box.text));
    }

    QStringList work_entries() const { return QDir(work->path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); }

private slots:
    void initTestCase() {
        previous_cwd = QDir::currentPath();
        for (const QTemporaryDir* dir : {&scratch, &other}) {
            QVERIFY(QDir::setCurrent(dir->path()));
            filecrypt::generate_keys();
        }
        QDir::setCurrent(previous_cwd);
    }

    void init() { QVERIFY(begin_window_test(work, root, previous_cwd)); }

    void cleanup() { end_window_test(work, root, previous_cwd); }

    void encrypt_then_decrypt_round_trip() {
        const QString notes = in_work(QStringLiteral("notes.txt"));
        write(notes, sample_bytes());

        auto seen = click_and_answer(button("btn_encrypt"), {choose_file(notes), choose_file(public_key()), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        QCOMPARE(seen[0].kind, QStringLiteral("file dialog"));
        QCOMPARE(seen[0].title, QFileDialog().windowTitle());  // the toolkit's own title
        QCOMPARE(seen[1].kind, QStringLiteral("file dialog"));
        QCOMPARE(seen[1].title, QStringLiteral("Select Public Key"));
        verify_success(seen[2], QStringLiteral("File encrypted successfully!"));
        const std::string encrypted_line = "File " + notes.toStdString() + " encrypted successfully!\n";
        QCOMPARE(seen[2].stdout_so_far, encrypted_line);
        QCOMPARE(QFileInfo(notes + QStringLiteral(".enc")).size(), qint64(528 + 5000));
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        seen = click_and_answer(button("btn_decrypt"),
                                {choose_file(notes + QStringLiteral(".enc")), choose_file(private_key()), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        QCOMPARE(seen[1].title, QStringLiteral("Select Private Key"));
        verify_success(seen[2], QStringLiteral("File decrypted successfully!"));
        QCOMPARE(seen[2].stdout_so_far, encrypted_line + "File " + notes.toStdString() + ".enc decrypted successfully!\n");
        QCOMPARE(contents(in_work(QStringLiteral("notes.txt.dec"))), sample_bytes());
        QCOMPARE(contents(notes), sample_bytes());
    }

    void cancelling_either_dialog_ends_the_action_quietly_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("cancel_at");
        QTest::newRow("encrypt, first dialog") << QStringLiteral("btn_encrypt") << 0;
        QTest::newRow("encrypt, key dialog") << QStringLiteral("btn_encrypt") << 1;
        QTest::newRow("decrypt, first dialog") << QStringLiteral("btn_decrypt") << 0;
        QTest::newRow("decrypt, key dialog") << QStringLiteral("btn_decrypt") << 1;
    }

    void cancelling_either_dialog_ends_the_action_quietly() {
        QFETCH(QString, action);
        QFETCH(int, cancel_at);
        write(in_work(QStringLiteral("f.enc")), sample_bytes());
        const QStringList before = work_entries();
        std::deque<answer> answers;
        if (cancel_at == 1) answers.push_back(choose_file(in_work(QStringLiteral("f.enc"))));
        answers.push_back(cancel());
        const auto seen = click_and_answer(button(action.toLatin1().constData()), answers);
        QCOMPARE(seen.size(), std::size_t(cancel_at + 1));  // no further dialog, no box
        for (const auto& s : seen) QVERIFY(s.expected);
        QCOMPARE(work_entries(), before);
        QCOMPARE(captured_stdout(), std::string());
    }

    void refusals_show_the_core_description_and_write_nothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("private key chosen as public key")
            << QStringLiteral("btn_encrypt") << QStringLiteral("plain.txt") << QStringLiteral("privateKey.txt")
            << QStringLiteral("does not hold a PEM public key");
        QTest::newRow("private key of another pair")
            << QStringLiteral("btn_decrypt") << QStringLiteral("mine.txt.enc") << QStringLiteral("other")
            << QStringLiteral("encrypted for another key, or it is damaged");
        QTest::newRow("a file never encrypted")
            << QStringLiteral("btn_decrypt") << QStringLiteral("plain.txt") << QStringLiteral("privateKey.txt")
            << QStringLiteral("encrypted for another key, or it is damaged");
        // The description quotes the name exactly, markup-like characters and all.
        QTest::newRow("a name that looks like markup")
            << QStringLiteral("btn_decrypt") << QStringLiteral("<b>bold&amp;.enc") << QStringLiteral("privateKey.txt")
            << QStringLiteral("/<b>bold&amp;.enc\": it is too short");
    }

    void refusals_show_the_core_description_and_write_nothing() {
        QFETCH(QString, action);
        QFETCH(QString, file);
        QFETCH(QString, key);
        QFETCH(QString, reason);
        write(in_work(QStringLiteral("plain.txt")), sample_bytes());
        write(in_work(QStringLiteral("<b>bold&amp;.enc")), QByteArray("short"));
        write(in_work(QStringLiteral("mine.txt")), sample_bytes());
        filecrypt::encrypt_file(in_work(QStringLiteral("mine.txt")).toStdString(), public_key().toStdString());
        const std::string printed_before = captured_stdout();
        const QStringList before = work_entries();

        const QString key_path = key == QStringLiteral("other") ? other.filePath(QStringLiteral("privateKey.txt"))
                                                                : scratch.filePath(key);
        const auto seen =
            click_and_answer(button(action.toLatin1().constData()), {choose_file(in_work(file)), choose_file(key_path), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        verify_error(seen[2], reason);
        QVERIFY2(seen[2].text.contains(key_path) || seen[2].text.contains(in_work(file)), qPrintable(seen[2].text));
        QCOMPARE(work_entries(), before);
        QCOMPARE(captured_stdout(), printed_before);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void names_with_spaces_and_non_ascii_letters_round_trip() {
        const QString name = in_work(QStringLiteral("Grüße aus Köln – naïve.txt"));
        write(name, sample_bytes());
        auto seen = click_and_answer(button("btn_encrypt"), {choose_file(name), choose_file(public_key()), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        verify_success(seen[2], QStringLiteral("File encrypted successfully!"));
        seen = click_and_answer(button("btn_decrypt"),
                                {choose_file(name + QStringLiteral(".enc")), choose_file(private_key()), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        verify_success(seen[2], QStringLiteral("File decrypted successfully!"));
        QCOMPARE(contents(in_work(QStringLiteral("Grüße aus Köln – naïve.txt.dec"))), sample_bytes());
        QVERIFY(QString::fromStdString(seen[2].stdout_so_far).contains(name + QStringLiteral(".enc decrypted successfully!")));
    }
};

FILECRYPT_QT_TEST_MAIN(FileActionsTest)
#include "file_actions_test.moc"
