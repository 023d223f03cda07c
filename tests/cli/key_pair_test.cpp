// generate-keys in a folder that is not the program's alone: another
// program installing a pair there (anyone who can read the folder can lock
// it), a stop while the install waits for its turn or makes the pair ready,
// a lock that is never given up, file systems without locks, names that
// point nowhere, and a folder removed under the program.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../support/folder_lock.hpp"
#include "cli_util.hpp"
#include "key_files.hpp"
#include "key_pair_install.hpp"

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

const std::string waiting_line = "Waiting for another program to finish installing a key pair in \"";

class KeyPairInFolder : public scratch {
  protected:
    void install_old_pair() {
        fs::copy_file(key("a_private.pem"), "privateKey.txt");
        fs::copy_file(key("a_public.pem"), "publicKey.txt");
    }
    void expect_old_pair_in_place() {
        EXPECT_EQ(read_file("privateKey.txt"), read_file(key("a_private.pem")));
        EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
    }
    // The old pair, byte for byte, and nothing beside it: no hidden temporary either.
    void expect_old_pair() {
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
        expect_old_pair_in_place();
    }
    void expect_new_pair() {
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
        EXPECT_NE(read_file("privateKey.txt"), read_file(key("a_private.pem")));
        EXPECT_EQ(EVP_PKEY_eq(filecrypt::load_private_key("privateKey.txt").get(),
                              filecrypt::load_public_key("publicKey.txt").get()),
                  1);
    }
    // The install is under way and waits for its turn: both new keys are
    // complete under their hidden names.
    bool waits_for_its_turn(const process& p) {
        return eventually([&] { return temporaries(dir).size() == 2 || p.threads() == 0; }) && p.threads() != 0;
    }
};

class StoppedWhileWaiting : public KeyPairInFolder, public ::testing::WithParamInterface<int> {};

// Each signal that stops the program, while another program holds the
// folder's lock: nothing is replaced and nothing is left, and the program
// ends as a signal stop ends it (SIGQUIT is not taken as a stop: it ends
// the program at once, after the hidden files are removed).
TEST_P(StoppedWhileWaiting, LeavesTheOldPairAndEndsByTheSignal) {
    const int signal = GetParam();
    install_old_pair();
    folder_lock other_install(dir);
    process p({cli, "generate-keys", "--force"}, dir);
    ASSERT_TRUE(waits_for_its_turn(p)) << p.err();
    ASSERT_EQ(::kill(p.pid(), signal), 0);
    const ending end = p.wait(60s);
    EXPECT_EQ(end.signal, signal) << end << " " << p.err();
    EXPECT_EQ(p.out(), "");
    const char* word = signal == SIGINT ? "interrupted" : signal == SIGTERM ? "terminated" : "hung up";
    // Within the grace period: not ended at once by it, with temporaries removed by force.
    EXPECT_EQ(p.err(),
              signal == SIGQUIT ? "" : std::string("rsa-file-crypt-cli: ") + word + "; no key pair was written\n");
    expect_old_pair();
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedWhileWaiting, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& instance) { return std::string(sigabbrev_np(instance.param)); });

// A lock that is never given up: the wait ends after its bound with a
// message that names the folder, and nothing is changed. On a terminal the
// progress line says what is waited for, and is erased before the message.
TEST_F(KeyPairInFolder, LockHeldPastTheBoundFailsAndChangesNothing) {
    install_old_pair();
    folder_lock other_install(dir);
    const terminal_run r =
        run_on_terminal(dir, {"generate-keys", "--force"}, {{"TERM", "xterm"}}, {false, true, true}, {}, 60s);
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.screen;
    const std::string erase = "\r\033[K";
    EXPECT_NE(r.screen.find(erase + waiting_line + dir.string()), std::string::npos) << r.screen;
    const std::string message = "rsa-file-crypt-cli: Cannot generate a key pair in \"" + dir.string() +
                                "\": another program is installing a key pair there and has not finished within " +
                                std::to_string(filecrypt::pair_turn_limit_seconds) +
                                " seconds; nothing was changed\r\n";
    ASSERT_GE(r.screen.size(), erase.size() + message.size()) << r.screen;
    EXPECT_EQ(r.screen.substr(r.screen.size() - erase.size() - message.size()), erase + message)
        << "the message is not the last line, alone on it: " << r.screen;
    expect_old_pair();
}

// The install takes its turn once the other gives up the lock, and not
// before; an interrupted try at the lock is tried again. Where the file
// system has no locks (ENOLCK, as on NFS without a lock manager) there are
// no turns: the install goes on at once, and never tries again and again.
struct turn_case {
    const char* name;
    env_list faults;  // for the fault library; none: no library
    bool waits;
};

void PrintTo(const turn_case& c, std::ostream* os) { *os << c.name; }

class TakesItsTurn : public KeyPairInFolder, public ::testing::WithParamInterface<turn_case> {};

TEST_P(TakesItsTurn, AndReplacesThePairThen) {
    const turn_case& c = GetParam();
    env_list env = c.faults;
    if (!env.empty()) {
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
        env.emplace_back("LD_PRELOAD", fault_preload);
    }
    install_old_pair();
    folder_lock other_install(dir);
    process p({cli, "generate-keys", "--force"}, dir, env);
    if (c.waits) {
        ASSERT_TRUE(waits_for_its_turn(p)) << p.err();
        std::this_thread::sleep_for(300ms);
        EXPECT_NE(p.threads(), 0) << "it did not wait: " << p.err();
        expect_old_pair_in_place();
        other_install.release();
    }
    const ending end = p.wait(60s);
    EXPECT_TRUE(end.exited(0)) << end << " " << p.err();
    EXPECT_EQ(p.out(), "Generated a key pair → " + fs::canonical(dir).string() + "\n");
    const std::string said = p.err();
    EXPECT_EQ(said.rfind("rsa-file-crypt-cli: the new key's fingerprint is SHA256:", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    expect_new_pair();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakesItsTurn,
    ::testing::Values(
        turn_case{"released_during_the_wait", {}, true},
        turn_case{"first_try_interrupted", {{"FILECRYPT_FAULT_FLOCK_FAILS", std::to_string(EINTR) + ":1"}}, true},
        turn_case{"no_locks_on_this_file_system", {{"FILECRYPT_FAULT_FLOCK_FAILS", std::to_string(ENOLCK)}}, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A stop that comes in the last moments, while the new pair is made ready
// (here while the public key is put on disk, the private key already under
// its hidden name), with no other install to wait for: the old pair stays,
// and the hidden files go.
TEST_F(KeyPairInFolder, StopWhileThePairIsMadeReadyLeavesTheOldPair) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    install_old_pair();
    process p({cli, "generate-keys", "--force"}, dir,
              {{"LD_PRELOAD", fault_preload},
               {"FILECRYPT_FAULT_KEY_FROM", key("b_private.pem").string()},
               {"FILECRYPT_FAULT_SIGNAL_AT_FSYNC", "2:" + std::to_string(SIGINT)}});
    const ending end = p.wait(60s);
    EXPECT_EQ(end.signal, SIGINT) << end << " " << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "rsa-file-crypt-cli: interrupted; no key pair was written\n");
    expect_old_pair();
}

// A name that points nowhere still stands in the folder: a pair half there
// is refused without --force as a whole one is, and the link is left.
class DanglingLink : public KeyPairInFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(DanglingLink, CountsAsAnExistingPair) {
    const std::string name = GetParam();
    fs::create_symlink("nowhere", name);
    const result r = run_cli(dir, {"generate-keys"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("rsa-file-crypt-cli: \"" + dir.string() + "\" already holds a key pair (" + name + ")", 0),
              0u)
        << r.err;
    EXPECT_EQ(entries(dir), std::vector<std::string>{name});
    EXPECT_EQ(fs::read_symlink(name), "nowhere");
}

INSTANTIATE_TEST_SUITE_P(Names, DanglingLink, ::testing::Values("privateKey.txt", "publicKey.txt"),
                         [](const auto& instance) { return std::string(instance.param).substr(0, 6); });

// The folder the program was started in was removed before it began: the
// message says so, and names it.
TEST_F(KeyPairInFolder, RemovedStartFolderIsNamed) {
    const result r = run_shell(dir, "mkdir gone && cd gone && rmdir ../gone && exec \"$CLI\" generate-keys");
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot generate a key pair in \"" + (dir / "gone").string() +
                         "\": the folder the program was started in no longer exists\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

}  // namespace
