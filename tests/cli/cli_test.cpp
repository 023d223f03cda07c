// The command-line program as a script runs it: its commands, exit codes,
// messages, parallel files, interruption, and no display needed.
#include "../core/test_util.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace test;

const std::string cli = FILECRYPT_CLI;

struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

class Cli : public scratch {
protected:
    result run_cli(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        std::vector<std::string> argv{cli};
        argv.insert(argv.end(), args.begin(), args.end());
        child c = spawn(argv, env, dir);
        const int status = c.wait();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.output(), c.errors()};
    }
};

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Cli, GenerateKeysRefusesToReplaceAPairWithoutForce) {
    result r = run_cli({"generate-keys"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Keys generated successfully!\n");
    EXPECT_EQ(file_mode("privateKey.txt"), 0600u);
    const bytes first_private = read_file("privateKey.txt"), first_public = read_file("publicKey.txt");

    r = run_cli({"generate-keys"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("rsa-file-crypt-cli: privateKey.txt already exists here", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos);
    EXPECT_EQ(read_file("privateKey.txt"), first_private);

    fs::remove("privateKey.txt");  // half a pair is refused too
    r = run_cli({"generate-keys"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("publicKey.txt already exists here"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("publicKey.txt"), first_public);

    r = run_cli({"generate-keys", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file("publicKey.txt"), first_public);
}

// Several files in parallel, and one among them that fails: the others
// still succeed, its message names it, and the status says a file failed.
TEST_F(Cli, EncryptsAndDecryptsManyFilesAndReportsTheOneThatFails) {
    std::vector<std::string> names;
    for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5"}) names.emplace_back(name);
    for (std::size_t i = 0; i < names.size(); ++i) write_file(names[i], pattern_bytes(100000 + 1000 * i, unsigned(i)));
    std::vector<std::string> args{"encrypt", "--key", key("a_public.pem"), "-j", "3"};
    args.insert(args.end(), names.begin(), names.end());
    args.push_back("missing");
    result r = run_cli(args);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> expected;
    for (const auto& n : names) expected.push_back("File " + n + " encrypted successfully!");
    EXPECT_EQ(sorted_lines(r.out), expected);
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot open file to encrypt \"missing\": No such file or directory\n");

    args = {"decrypt", "--jobs=4", "--key", key("a_private.pem")};
    for (const auto& n : names) args.push_back(n + ".enc");
    r = run_cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read_file(names[i] + ".dec"), pattern_bytes(100000 + 1000 * i, unsigned(i)));
    }
}

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* in_output;  // on stdout for status 0, on stderr otherwise
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class CliUsage : public Cli, public ::testing::WithParamInterface<usage_case> {};

TEST_P(CliUsage, ExitStatusAndMessage) {
    const usage_case c = GetParam();
    const result r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.in_output), std::string::npos) << r.out << r.err;
    if (c.status == 2) {
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(usage_case{"help", {"--help"}, 0, "Usage:"},
                      usage_case{"help_after_command", {"encrypt", "--help"}, 0, "Exit status"},
                      usage_case{"version", {"--version"}, 0, "rsa-file-crypt-cli 1.0.0\n"},
                      usage_case{"nothing", {}, 2, "no command given"},
                      usage_case{"unknown_command", {"shred", "x"}, 2, "unknown command \"shred\""},
                      usage_case{"unknown_option", {"encrypt", "--fast", "x"}, 2, "unknown option --fast"},
                      usage_case{"key_without_value", {"encrypt", "x", "--key"}, 2, "needs a value"},
                      usage_case{"no_key", {"decrypt", "x.enc"}, 2, "decrypt needs --key PRIVATE_KEY"},
                      usage_case{"no_files", {"encrypt", "--key", "k"}, 2, "needs at least one file"},
                      usage_case{"bad_jobs", {"encrypt", "-j", "0", "--key", "k", "x"}, 2, "--jobs takes a number"},
                      usage_case{"generate_with_files", {"generate-keys", "x"}, 2, "takes no files"},
                      usage_case{"force_elsewhere", {"encrypt", "--force", "--key", "k", "x"}, 2, "belongs to generate-keys"},
                      usage_case{"missing_key_file", {"encrypt", "--key", "nokey", "x"}, 1, "Cannot open public key file \"nokey\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C or SIGTERM mid-way: every file stops at its next buffer, nothing
// unfinished appears, and the status tells which signal it was.
class CliInterrupted : public Cli, public ::testing::WithParamInterface<int> {};

TEST_P(CliInterrupted, DiscardsUnfinishedOutputs) {
    const int signal = GetParam();
    for (const char* name : {"a", "b"}) {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, std::uintmax_t{1} << 30);  // holes: read fast, encrypted for a second or more
    }
    const auto before = entries(dir);
    child c = spawn({cli, "encrypt", "--key", key("a_public.pem"), "a", "b"}, {}, dir);
    // Once it has spent a fifth of a second of processor time, both files are
    // under way. (The program makes itself undumpable, which hides its
    // /proc/PID/io from a user without root; its CPU times stay readable.)
    for (int i = 0; i < 2000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(c.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto after_name = text.rfind(')');
        if (after_name == std::string::npos) break;
        std::istringstream fields(text.substr(after_name + 2));
        std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
        // Fields 14 and 15 of the file, user and system time in clock ticks.
        if (f.size() > 12 && std::stoll(f[11]) + std::stoll(f[12]) >= ::sysconf(_SC_CLK_TCK) / 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(c.pid, signal), 0);
    const int status = c.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "died of the signal instead of stopping";
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(c.output(), "");
    EXPECT_NE(c.errors().find("unfinished outputs were discarded"), std::string::npos) << c.errors();
    EXPECT_EQ(entries(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Over SSH or in a container there is no display; the program needs none.
TEST_F(Cli, RunsWithoutADisplay) {
    write_file("f", pattern_bytes(1000));
    const std::vector<std::pair<std::string, std::string>> no_display{
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_RUNTIME_DIR", ""}};
    EXPECT_EQ(run_cli({"--help"}, no_display).status, 0);
    const result r = run_cli({"encrypt", "--key", key("a_public.pem"), "f"}, no_display);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "File f encrypted successfully!\n");
}

// The man page tells how to recover a file with the openssl command line
// alone; the recipe must keep working.
TEST_F(Cli, ManPageRecoveryRecipeWorks) {
    std::ifstream page(FILECRYPT_MAN_DIR "/rsa-file-crypt-cli.1");
    std::string line, recipe;
    bool in_section = false, in_example = false;
    while (std::getline(page, line)) {
        if (line.rfind(".SH", 0) == 0) in_section = line.find("RECOVERY") != std::string::npos;
        if (!in_section) continue;
        if (line == ".EX") {
            in_example = true;
        } else if (line == ".EE") {
            in_example = false;
        } else if (in_example) {
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\e") == 0) line = line.substr(0, line.size() - 2) + "\\";
            recipe += line + "\n";
        }
    }
    ASSERT_NE(recipe.find("openssl enc -d"), std::string::npos) << recipe;
    write_file("notes.txt", pattern_bytes(70000, 4));
    fs::copy_file(key("a_private.pem"), "privateKey.txt");
    ASSERT_EQ(run_cli({"encrypt", "--key", key("a_public.pem"), "notes.txt"}).status, 0);
    fs::remove("notes.txt");
    write_file("recipe.sh", recipe);
    std::string out;
    ASSERT_EQ(run("cd '" + dir.string() + "' && bash recipe.sh 2>&1", &out), 0) << out;
    EXPECT_EQ(read_file("notes.txt"), pattern_bytes(70000, 4));
}

}  // namespace
