#include <sys/mount.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <filecrypt/operations.hpp>
#include <memory>

#include "key_files.hpp"
#include "main_window.hpp"
#include "ui_test_util.hpp"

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
    QTemporaryDir scratch;  // keys made once for all the tests
    QTemporaryDir other;    // a second pair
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

    QStringList work_entries() const {
        return QDir(work->path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }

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
        QCOMPARE(seen[2].stdout_so_far,
                 encrypted_line + "File " + notes.toStdString() + ".enc decrypted successfully!\n");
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

    // An output whose name is taken (a dangling symbolic link takes it too)
    // is written only after "Replace"; Cancel, the default, and Escape end
    // the action quietly with everything left as it was.
    void taken_output_name_asks_first_data() {
        QTest::addColumn<bool>("decrypting");
        QTest::addColumn<bool>("dangling_link");
        QTest::addColumn<QString>("choice");
        QTest::newRow("encrypt over a file, Replace") << false << false << QStringLiteral("Replace");
        QTest::newRow("encrypt over a file, Cancel") << false << false << QStringLiteral("Cancel");
        QTest::newRow("encrypt over a file, Escape") << false << false << QStringLiteral("Escape");
        QTest::newRow("decrypt over a dangling link, Replace") << true << true << QStringLiteral("Replace");
        QTest::newRow("decrypt over a dangling link, Cancel") << true << true << QStringLiteral("Cancel");
    }

    void taken_output_name_asks_first() {
        QFETCH(bool, decrypting);
        QFETCH(bool, dangling_link);
        QFETCH(QString, choice);
        const QString plain = in_work(QStringLiteral("notes.txt"));
        write(plain, sample_bytes());
        filecrypt::encrypt_file(plain.toStdString(), public_key().toStdString());
        QVERIFY(QFile::remove(plain));
        if (!decrypting) write(plain, sample_bytes());
        const QString input = decrypting ? plain + QStringLiteral(".enc") : plain;
        const QString output = decrypting ? in_work(QStringLiteral("notes.txt.dec")) : plain + QStringLiteral(".enc");
        const QString link_target = in_work(QStringLiteral("nowhere"));
        if (dangling_link) {
            QVERIFY(QFile::link(link_target, output));
        } else {
            QVERIFY(QFile::remove(output));
            write(output, QByteArray("what the old file holds"));
        }
        const std::string printed_before = captured_stdout();
        const QStringList before = work_entries();
        const QByteArray old_output = contents(output);

        const answer choose = choice == QStringLiteral("Escape")
                                  ? answer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); })
                                  : click_button(choice);
        const auto seen = click_and_answer(
            button(decrypting ? "btn_decrypt" : "btn_encrypt"),
            {choose_file(input), choose_file(decrypting ? private_key() : public_key()), choose, dismiss()});
        QVERIFY(seen.size() >= 3);
        QCOMPARE(seen[0].kind, QStringLiteral("file dialog"));
        QCOMPARE(seen[1].kind, QStringLiteral("file dialog"));
        const seen_modal& question = seen[2];
        QCOMPARE(question.kind, QStringLiteral("message box"));
        QCOMPARE(question.title, QStringLiteral("Replace File?"));
        QCOMPARE(question.icon, QStringLiteral("question"));
        QVERIFY(question.plain_text);
        QVERIFY2(question.text.split(QLatin1Char('\n')).contains(output),
                 qPrintable(question.text));  // on its own line
        QStringList buttons = question.buttons;
        buttons.sort();
        QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Replace")}));
        QCOMPARE(question.default_button, QStringLiteral("Cancel"));
        QCOMPARE(question.escape_button, QStringLiteral("Cancel"));
        QCOMPARE(question.stdout_so_far, printed_before);

        if (choice == QStringLiteral("Replace")) {
            QCOMPARE(seen.size(), std::size_t{4});
            verify_success(seen[3], decrypting ? QStringLiteral("File decrypted successfully!")
                                               : QStringLiteral("File encrypted successfully!"));
            QCOMPARE(seen[3].stdout_so_far, printed_before + "File " + input.toStdString() +
                                                (decrypting ? " decrypted" : " encrypted") + " successfully!\n");
            QVERIFY(!QFileInfo(output).isSymLink());  // the link itself was replaced, not followed
            QVERIFY(!QFile::exists(link_target));
            if (decrypting) {
                QCOMPARE(contents(output), sample_bytes());
            } else {
                QCOMPARE(QFileInfo(output).size(), qint64(528 + 5000));
            }
        } else {
            QCOMPARE(seen.size(), std::size_t{3});  // no box after Cancel
            QCOMPARE(captured_stdout(), printed_before);
            QCOMPARE(work_entries(), before);
            QCOMPARE(QFileInfo(output).isSymLink(), dangling_link);
            QCOMPARE(contents(output), old_output);
        }
    }

    // A file that cannot be worked on, or a key that does not fit it, is
    // refused before the question about the output's name: "Replace" would
    // only have led to the same refusal. The old output stays as it was.
    void refusals_come_before_the_question_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("decrypt with the private key of another pair")
            << QStringLiteral("btn_decrypt") << QStringLiteral("mine.txt.enc") << QStringLiteral("other")
            << QStringLiteral("encrypted for another key, or it is damaged");
        QTest::newRow("decrypt a file too short to be encrypted")
            << QStringLiteral("btn_decrypt") << QStringLiteral("short.enc") << QStringLiteral("privateKey.txt")
            << QStringLiteral("it is too short to be an encrypted file");
        QTest::newRow("encrypt for a private key file")
            << QStringLiteral("btn_encrypt") << QStringLiteral("mine.txt") << QStringLiteral("privateKey.txt")
            << QStringLiteral("does not hold a PEM public key");
        QTest::newRow("encrypt a FIFO") << QStringLiteral("btn_encrypt") << QStringLiteral("fifo")
                                        << QStringLiteral("publicKey.txt")
                                        << QStringLiteral("it is a FIFO, not a regular file");
    }

    void refusals_come_before_the_question() {
        QFETCH(QString, action);
        QFETCH(QString, file);
        QFETCH(QString, key);
        QFETCH(QString, reason);
        write(in_work(QStringLiteral("mine.txt")), sample_bytes());
        filecrypt::encrypt_file(in_work(QStringLiteral("mine.txt")).toStdString(), public_key().toStdString());
        write(in_work(QStringLiteral("short.enc")), QByteArray("short"));
        QVERIFY(::mkfifo(QFile::encodeName(in_work(QStringLiteral("fifo"))).constData(), 0600) == 0);
        const bool decrypting = action == QStringLiteral("btn_decrypt");
        const QString output = decrypting ? in_work(file).replace(QStringLiteral(".enc"), QStringLiteral(".dec"))
                                          : in_work(file) + QStringLiteral(".enc");
        QFile::remove(output);
        write(output, QByteArray("the old output"));
        const std::string printed_before = captured_stdout();
        const QStringList before = work_entries();

        const QString key_path =
            key == QStringLiteral("other") ? other.filePath(QStringLiteral("privateKey.txt")) : scratch.filePath(key);
        const auto seen = click_and_answer(
            button(action.toLatin1().constData()),
            {choose_file(in_work(file)), choose_file(key_path), dismiss(), click_button(QStringLiteral("Replace"))});
        QCOMPARE(seen.size(), std::size_t{3});  // the two dialogs, the Error box; no question
        verify_error(seen[2], reason);
        QCOMPARE(contents(output), QByteArray("the old output"));
        QCOMPARE(work_entries(), before);
        QCOMPARE(captured_stdout(), printed_before);
    }

    // The box's text is the core's summary; the library's own words, where
    // it has any, wait behind "Show Details…" and stay out of the text; a key
    // that does not open a file has none, so that the refusal tells nothing.
    void refusals_show_the_core_description_and_write_nothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("advice");  // the box's last paragraph, if any
        const QString wrong_key = QStringLiteral("Choose the private key of the pair the file was encrypted for.");
        QTest::newRow("private key chosen as public key")
            << QStringLiteral("btn_encrypt") << QStringLiteral("plain.txt") << QStringLiteral("privateKey.txt")
            << QStringLiteral("does not hold a PEM public key") << QStringLiteral("OpenSSL: ")
            << QStringLiteral(
                   "Choose another key file: a public key (publicKey.txt) to encrypt, the private key "
                   "(privateKey.txt) to decrypt.");
        QTest::newRow("private key of another pair")
            << QStringLiteral("btn_decrypt") << QStringLiteral("mine.txt.enc") << QStringLiteral("other")
            << QStringLiteral("encrypted for another key, or it is damaged") << QString() << wrong_key;
        QTest::newRow("a file never encrypted")
            << QStringLiteral("btn_decrypt") << QStringLiteral("plain.txt") << QStringLiteral("privateKey.txt")
            << QStringLiteral("was encrypted for another key, or it is damaged or not an encrypted file") << QString()
            << wrong_key;
        // The description quotes the name exactly, markup-like characters and
        // all; the scratch directory makes it a long one, on its own line.
        QTest::newRow("a name that looks like markup")
            << QStringLiteral("btn_decrypt") << QStringLiteral("<b>bold&amp;.enc") << QStringLiteral("privateKey.txt")
            << QStringLiteral("/<b>bold&amp;.enc\":\nit is too short") << QString() << QString();
    }

    void refusals_show_the_core_description_and_write_nothing() {
        QFETCH(QString, action);
        QFETCH(QString, file);
        QFETCH(QString, key);
        QFETCH(QString, reason);
        QFETCH(QString, details);
        QFETCH(QString, advice);
        write(in_work(QStringLiteral("plain.txt")), sample_bytes());
        write(in_work(QStringLiteral("<b>bold&amp;.enc")), QByteArray("short"));
        write(in_work(QStringLiteral("mine.txt")), sample_bytes());
        filecrypt::encrypt_file(in_work(QStringLiteral("mine.txt")).toStdString(), public_key().toStdString());
        const std::string printed_before = captured_stdout();
        const QStringList before = work_entries();

        const QString key_path =
            key == QStringLiteral("other") ? other.filePath(QStringLiteral("privateKey.txt")) : scratch.filePath(key);
        const auto seen = click_and_answer(button(action.toLatin1().constData()),
                                           {choose_file(in_work(file)), choose_file(key_path), dismiss()});
        QCOMPARE(seen.size(), std::size_t{3});
        verify_error(seen[2], reason);
        // Each name whole on its own line, as the scratch paths are long.
        const QStringList lines = seen[2].text.split(QLatin1Char('\n'));
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString& line) {
                                 return line.startsWith(QLatin1Char('"') + key_path + QLatin1Char('"')) ||
                                        line.startsWith(QLatin1Char('"') + in_work(file) + QLatin1Char('"'));
                             }),
                 qPrintable(seen[2].text));
        if (details.isEmpty()) {
            QCOMPARE(seen[2].details, QString());
        } else {
            QVERIFY2(seen[2].details.startsWith(details), qPrintable(seen[2].details));
            QVERIFY2(!seen[2].text.contains(QStringLiteral("OpenSSL")), qPrintable(seen[2].text));
        }
        // What to do stands last, apart from the sentence; the library's words are not in it.
        QCOMPARE(seen[2].text.contains(QStringLiteral("\n\n")), !advice.isEmpty());
        if (!advice.isEmpty())
            QVERIFY2(seen[2].text.endsWith(QStringLiteral("\n\n") + advice), qPrintable(seen[2].text));
        QCOMPARE(work_entries(), before);
        QCOMPARE(captured_stdout(), printed_before);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // A file in a folder that cannot be written (a read-only file system, as
    // root has no other): the box says what to do, for either action.
    void file_in_a_folder_that_cannot_be_written_data() {
        QTest::addColumn<bool>("decrypting");
        QTest::newRow("encrypt") << false;
        QTest::newRow("decrypt") << true;
    }

    void file_in_a_folder_that_cannot_be_written() {
        QFETCH(bool, decrypting);
        const QString folder = in_work(QStringLiteral("read-only"));
        if (!QDir().mkpath(folder) ||
            ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            QSKIP("no tmpfs can be mounted here (that takes root and the right to mount)");
        const QString input = folder + (decrypting ? QStringLiteral("/notes.txt.enc") : QStringLiteral("/notes.txt"));
        write(folder + QStringLiteral("/notes.txt"), sample_bytes());
        filecrypt::encrypt_file((folder + QStringLiteral("/notes.txt")).toStdString(), public_key().toStdString());
        if (!decrypting) QVERIFY(QFile::remove(folder + QStringLiteral("/notes.txt.enc")));
        const bool read_only =
            ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        if (!read_only) {
            unmount(folder);
            QSKIP("the tmpfs cannot be made read-only here");
        }
        const auto seen =
            click_and_answer(button(decrypting ? "btn_decrypt" : "btn_encrypt"),
                             {choose_file(input), choose_file(decrypting ? private_key() : public_key()), dismiss()});
        unmount(folder);
        QCOMPARE(seen.size(), std::size_t{3});
        verify_error(seen[2], QStringLiteral("Read-only file system"));
        QVERIFY2(seen[2].text.endsWith(
                     QStringLiteral("\n\nChoose a file in a folder you can write, or copy it there first.")),
                 qPrintable(seen[2].text));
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
        QVERIFY(QString::fromStdString(seen[2].stdout_so_far)
                    .contains(name + QStringLiteral(".enc decrypted successfully!")));
    }
};

FILECRYPT_QT_TEST_MAIN(FileActionsTest)
#include "file_actions_test.moc"
