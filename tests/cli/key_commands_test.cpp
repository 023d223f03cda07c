// The commands about keys, checked against the openssl command line: a key
// file's fingerprint, the public key file written from a private key, and
// what generate-keys says of the pair it made.
#include <algorithm>
#include <fstream>
#include <set>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

class KeyCommands : public scratch {
  protected:
    result cli_run(const std::vector<std::string>& args, const env_list& env = {},
                   const std::optional<fs::path>& input = std::nullopt) {
        return run_cli(dir, args, env, input);
    }
};

std::string text_of(const fs::path& path) {
    const bytes content = read_file(path);
    return {content.begin(), content.end()};
}

// What a user checking a key out of band gets from openssl alone, as the
// manual shows it (-pubin for a public key file).
std::string openssl_fingerprint(const fs::path& key_file, bool hex) {
    const bool public_file = key_file.filename().string().find("public") != std::string::npos;
    const std::string der = "openssl pkey " + std::string(public_file ? "-pubin " : "") + "-in '" + key_file.string() +
                            "' -pubout -outform DER -out spki.der 2>/dev/null";
    const std::string digest = hex ? "openssl dgst -sha256 -r < spki.der | cut -d' ' -f1"
                                   : "openssl dgst -sha256 -binary < spki.der | base64 | tr -d '='";
    std::string out;
    const int status = run(der + " && " + digest, &out);
    fs::remove("spki.der");
    if (status != 0 || out.empty()) return "openssl failed on " + key_file.string();
    if (out.back() == '\n') out.pop_back();
    return hex ? out : "SHA256:" + out;
}

std::string openssl_public_half(const fs::path& private_key) {
    std::string pem;
    if (run("openssl pkey -in '" + private_key.string() + "' -pubout 2>/dev/null", &pem) != 0) return "";
    return pem;
}

// Public and private halves, of RSA and of another kind, in both private
// forms: each line is the fingerprint openssl gives, then the name as given.
TEST_F(KeyCommands, FingerprintIsTheSha256OfThePublicKeyAsOpensslGivesIt) {
    const std::vector<std::string> names{"a_public.pem",   "a_private.pem", "a_private_pkcs8.pem", "b_public.pem",
                                         "ec_private.pem", "ec_public.pem", "rsa2048_public.pem"};
    for (const std::string& name : names) fs::copy_file(key(name), name);
    for (const bool hex : {false, true}) {
        std::vector<std::string> args{"fingerprint"};
        if (hex) args.push_back("--hex");
        args.insert(args.end(), names.begin(), names.end());
        const result r = cli_run(args);
        EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected;
        for (const std::string& name : names) expected += openssl_fingerprint(name, hex) + " " + name + "\n";
        EXPECT_EQ(r.out, expected);
    }
    // Both files of a pair agree, and another pair differs.
    EXPECT_EQ(openssl_fingerprint("a_public.pem", false), openssl_fingerprint("a_private.pem", false));
    EXPECT_NE(openssl_fingerprint("a_public.pem", false), openssl_fingerprint("b_public.pem", false));

    // From standard input, a file or a pipe, with -C for the others.
    fs::create_directory("sub");
    fs::copy_file(key("b_private.pem"), "sub/b.pem");
    result r = cli_run({"-C", "sub", "fingerprint", "-", "b.pem"}, {}, key("a_private.pem"));
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, openssl_fingerprint("a_public.pem", false) + " -\n" + openssl_fingerprint("sub/b.pem", false) +
                         " b.pem\n");
    r = run_shell(dir, "cat a_public.pem | \"$CLI\" fingerprint --hex -");
    EXPECT_EQ(r.out, openssl_fingerprint("a_public.pem", true) + " -\n") << r.err;
}

// The commands the manual gives for checking a key with openssl alone.
std::vector<std::string> openssl_commands_in_man_page() {
    std::ifstream page(FILECRYPT_MAN_DIR "/rsa-file-crypt-cli.1");
    std::vector<std::string> commands;
    bool in_section = false, in_example = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0) in_section = line.find("CHECKING A KEY") != std::string::npos;
        if (!in_section) continue;
        if (line == ".EX" || line == ".EE") {
            in_example = line == ".EX";
        } else if (in_example) {
            for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);  // roff's \- is a -
            commands.push_back(line);
        }
    }
    return commands;
}

// Each of them, on either file of a pair, gives what fingerprint prints.
TEST_F(KeyCommands, ManPageShowsHowOpensslGivesTheSameFingerprint) {
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    fs::copy_file(key("a_public.pem"), "publicKey.txt");
    const std::string base64 = cli_run({"fingerprint", "publicKey.txt"}).out;
    const std::string hex = cli_run({"fingerprint", "--hex", "privateKey.txt"}).out;
    ASSERT_EQ(base64.rfind("SHA256:", 0), 0u) << base64;
    const std::vector<std::string> commands = openssl_commands_in_man_page();
    ASSERT_EQ(commands.size(), 4u);
    std::set<std::string> files;
    for (const std::string& command : commands) {
        files.insert(command.find("publicKey.txt") != std::string::npos ? "public" : "private");
        std::string out;
        ASSERT_EQ(run("cd '" + dir.string() + "' && " + command + " 2>&1", &out), 0) << command << ": " << out;
        if (command.find("-r") != std::string::npos) {
            EXPECT_EQ(out.substr(0, out.find(' ')), hex.substr(0, hex.find(' '))) << command;
        } else {
            EXPECT_EQ("SHA256:" + out, base64.substr(0, base64.find(' ')) + "\n") << command;
        }
    }
    EXPECT_EQ(files.size(), 2u) << "both files of the pair";
}

// The lines are the command's work: one that cannot be written fails the
// run, and says why.
TEST_F(KeyCommands, FingerprintThatCannotBeWrittenFails) {
    const result r = run_shell(dir, "\"$CLI\" fingerprint \"$KEYS/a_public.pem\" > /dev/full");
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: cannot write to standard output: No space left on device\n");
    const result closed = run_shell(dir, "\"$CLI\" fingerprint \"$KEYS/a_public.pem\" >&-");
    EXPECT_TRUE(closed.end.exited(2)) << closed.end;
    EXPECT_EQ(closed.err.rfind("rsa-file-crypt-cli: standard output is closed; the fingerprints would be lost\n", 0),
              0u)
        << closed.err;
}

struct refusal_case {
    const char* name;
    const char* prepare;  // shell commands that make "bad", the reference keys in "$KEYS"
    const char* reason;   // what the message says after the name
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class FingerprintRefusal : public KeyCommands, public ::testing::WithParamInterface<refusal_case> {};

// A file that gives no key fails alone, in one line that names it; the
// good files around it still get their lines.
TEST_P(FingerprintRefusal, NamesTheFileAndGoesOn) {
    const refusal_case& c = GetParam();
    fs::copy_file(key("a_public.pem"), "good_public.pem");
    ASSERT_EQ(run("KEYS='" + key("").string() + "' && cd '" + dir.string() + "' && " + c.prepare), 0);
    const result r = cli_run({"fingerprint", "good_public.pem", "bad", "good_public.pem"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    const std::string good = openssl_fingerprint("good_public.pem", false) + " good_public.pem\n";
    EXPECT_EQ(r.out, good + good);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("\"bad\": " + std::string(c.reason)), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, FingerprintRefusal,
                         ::testing::Values(refusal_case{"missing", "true", "No such file or directory"},
                                           refusal_case{"empty", ": > bad", "the file is empty"},
                                           refusal_case{"no_pem", "echo 'not a key' > bad",
                                                        "it holds no PEM public key and no PEM private key"},
                                           refusal_case{"cut_short", "head -c 600 good_public.pem > bad",
                                                        "it holds no PEM public key and no PEM private key"},
                                           refusal_case{"pass_phrase", "cp \"$KEYS/encrypted_pkcs8.pem\" bad",
                                                        "the key is protected by a pass phrase"},
                                           refusal_case{"a_directory", "mkdir bad", "it is a directory"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The public key file made again from the private key is the one
// generate-keys wrote, byte for byte, and the one openssl derives.
TEST_F(KeyCommands, PublicKeyWritesThePublicHalfAsGenerateKeysDid) {
    ASSERT_TRUE(cli_run({"generate-keys", "-q"}).end.exited(0));
    const std::string generated = text_of("publicKey.txt");
    fs::rename("publicKey.txt", "lost.txt");
    result r = cli_run({"public-key", "-k", "privateKey.txt"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Wrote the public key of privateKey.txt → publicKey.txt\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(text_of("publicKey.txt"), generated);
    EXPECT_EQ(text_of("publicKey.txt"), openssl_public_half("privateKey.txt"));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"lost.txt", "privateKey.txt", "publicKey.txt"}));

    // Kept without --force, replaced with it.
    write_file("publicKey.txt", std::string("old"));
    r = cli_run({"public-key", "-k", "privateKey.txt"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: publicKey.txt exists; use --force to replace it\n");
    EXPECT_EQ(text_of("publicKey.txt"), "old");
    r = cli_run({"public-key", "-f", "-q", "-k", "privateKey.txt"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(text_of("publicKey.txt"), generated);

    // Either private form, from a file or standard input, to a file, -C,
    // standard output (the key is then the result) or a FIFO.
    const std::string reference = text_of(key("a_public.pem"));
    fs::create_directory("sub");
    r = cli_run({"-C", "sub", "public-key", "-k", key("a_private_pkcs8.pem").string(), "-o", "a.pub"});
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Wrote the public key of " + key("a_private_pkcs8.pem").string() + " → a.pub\n");
    EXPECT_EQ(text_of("sub/a.pub"), reference);
    r = cli_run({"public-key", "-k", "-", "-o", "-"}, {}, key("a_private.pem"));
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, reference);
    EXPECT_EQ(r.err, "");
    r = run_shell(dir,
                  "cp \"$KEYS/a_private.pem\" k.pem && mkfifo fifo && { cat fifo > got & } && \"$CLI\" public-key -k "
                  "k.pem -o fifo; status=$?; wait; exit $status");
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Wrote the public key of k.pem → fifo\n");
    EXPECT_EQ(text_of("got"), reference);
}

struct public_key_refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // what standard error begins with
};

void PrintTo(const public_key_refusal& c, std::ostream* os) { *os << c.name; }

class PublicKeyRefusal : public KeyCommands, public ::testing::WithParamInterface<public_key_refusal> {};

// Nothing is written, and the private key is never replaced.
TEST_P(PublicKeyRefusal, WritesNothing) {
    const public_key_refusal& c = GetParam();
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    fs::copy_file(key("a_public.pem"), "publicKey.txt");
    fs::create_directory("folder");
    const std::vector<std::string> before = entries(dir);
    const result r = cli_run(c.args);
    EXPECT_TRUE(r.end.exited(c.status)) << r.end;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(read_file("privateKey.txt"), read_file(key("a_private.pem")));
    EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicKeyRefusal,
    ::testing::Values(
        public_key_refusal{"no_key", {"public-key"}, 2, "rsa-file-crypt-cli: public-key needs --key PRIVATE_KEY"},
        public_key_refusal{"files_given",
                           {"public-key", "-k", "privateKey.txt", "x"},
                           2,
                           "rsa-file-crypt-cli: public-key takes no files"},
        public_key_refusal{"over_its_own_key",
                           {"public-key", "-f", "-k", "privateKey.txt", "-o", "./privateKey.txt"},
                           2,
                           "rsa-file-crypt-cli: the output \"./privateKey.txt\" is the key file; name another output"},
        public_key_refusal{"a_public_key",
                           {"public-key", "-k", "publicKey.txt", "-o", "new.pub"},
                           1,
                           "rsa-file-crypt-cli: Cannot load private key from \"publicKey.txt\": it does not hold a "
                           "PEM private key; it holds a public key, so choose the private key file instead"},
        public_key_refusal{"a_folder_in_the_way",
                           {"public-key", "-f", "-k", "privateKey.txt", "-o", "folder"},
                           1,
                           "rsa-file-crypt-cli: Cannot write public key file \"folder\": a directory of that name is "
                           "in the way"},
        public_key_refusal{"takes_no_jobs",
                           {"public-key", "-j", "2", "-k", "privateKey.txt"},
                           2,
                           "rsa-file-crypt-cli: public-key takes no -j"}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct arrow_case {
    const char* name;
    env_list locale;
    const char* arrow;
};

void PrintTo(const arrow_case& c, std::ostream* os) { *os << c.name; }

class ResultArrow : public KeyCommands, public ::testing::WithParamInterface<arrow_case> {};

// The arrow follows the locale's character set, by the variables' order of
// precedence; a locale that is not there is no UTF-8.
TEST_P(ResultArrow, IsUtf8OnlyForAUtf8Locale) {
    const arrow_case& c = GetParam();
    write_file("notes.txt", pattern_bytes(10));
    env_list env{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", ""}};
    env.insert(env.end(), c.locale.begin(), c.locale.end());
    const result r = cli_run({"encrypt", "-k", key("a_public.pem").string(), "notes.txt"}, env);
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Encrypted notes.txt " + std::string(c.arrow) + " notes.txt.enc\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultArrow,
    ::testing::Values(arrow_case{"none", {}, "->"}, arrow_case{"utf8_all", {{"LC_ALL", "C.UTF-8"}}, "→"},
                      arrow_case{"c_all_over_utf8_lang", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, "->"},
                      arrow_case{"utf8_ctype", {{"LC_CTYPE", "C.UTF-8"}}, "→"},
                      arrow_case{"utf8_lang", {{"LANG", "C.UTF-8"}}, "→"},
                      arrow_case{"posix_lang", {{"LANG", "POSIX"}}, "->"},
                      arrow_case{"missing_locale", {{"LANG", "xx_NOWHERE.UTF-8"}}, "->"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// -q leaves out the fingerprint with the result line.
TEST_F(KeyCommands, GenerateKeysQuietSaysNothing) {
    const result r = cli_run({"generate-keys", "-q"});
    EXPECT_TRUE(r.end.exited(0)) << r.end;
    EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
