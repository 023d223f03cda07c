// Installing a new key pair in the place of an old one, in a child
// process: a public key that cannot take its name, an install that goes
// wrong and cannot be undone, a process killed or signalled between the two
// key files, two installs at once in one folder; with and without renameat2's
// exchange, and without links.
#include <signal.h>
#include <sys/wait.h>

#include "driver_util.hpp"
#include "key_files.hpp"

namespace {

using namespace test;

// A file system without hard links (vfat, many FUSE and SMB mounts) has
// neither unnamed temporaries nor renameat2's flags.
const env without_links{{"FILECRYPT_FAULT_NO_LINK", "1"},
                        {"FILECRYPT_FAULT_NO_O_TMPFILE", "1"},
                        {"FILECRYPT_FAULT_NO_EXCHANGE", "1"},
                        {"FILECRYPT_FAULT_NO_NOREPLACE", "1"}};

env plus(env faults, const env& more) {
    faults.insert(faults.end(), more.begin(), more.end());
    return faults;
}

// The new pair is installed only whole. A public key file that cannot be
// replaced (as under chattr +i) must leave the old pair exactly as it was,
// also where the file system cannot exchange two names, nor link them.
struct install_fault {
    const char* name;
    bool old_pair;
    bool exchange_supported;
    bool no_links = false;
};

class KeyPairInstall : public ProcessFaults, public ::testing::WithParamInterface<install_fault> {};

TEST_P(KeyPairInstall, PublicKeyThatCannotBeReplacedLeavesTheOldPair) {
    const install_fault f = GetParam();
    if (f.old_pair) install_old_pair();
    const snapshot before = take_snapshot(dir);
    env faults{{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt"}};
    if (!f.exchange_supported) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    if (f.no_links) faults = plus(faults, without_links);
    std::string out, err;
    const int status = run_driver({"generate"}, faults, &out, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    EXPECT_NE(err.find("Cannot replace public key file \"" + (dir / "publicKey.txt").string() +
                       "\": Operation not permitted"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(take_snapshot(dir) == before) << "now: " << ::testing::PrintToString(entries(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyPairInstall,
                         ::testing::Values(install_fault{"over_old_pair", true, true},
                                           install_fault{"over_old_pair_without_exchange", true, false},
                                           install_fault{"no_old_pair", false, true},
                                           install_fault{"no_old_pair_without_exchange", false, false},
                                           install_fault{"over_old_pair_without_links", true, false, true},
                                           install_fault{"no_old_pair_without_links", false, false, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// When the install goes wrong and cannot be undone, or the old private key
// cannot be removed afterwards, the message says where each key is; and
// whatever happened, no private key is lost.
struct install_report {
    const char* name;
    env faults;
    int exit_status;
    const char* expected;  // in the message
    const char* at_name;   // which private key privateKey.txt holds: "old" or "new"
    bool old_kept_aside;   // the old private key is also under a hidden name
};

void PrintTo(const install_report& r, std::ostream* os) { *os << r.name; }

class InstallReports : public ProcessFaults, public ::testing::WithParamInterface<install_report> {};

TEST_P(InstallReports, SayWhereEachKeyIs) {
    const install_report r = GetParam();
    install_old_pair();
    const bytes old_private = read_file("privateKey.txt");
    std::string out, err;
    const int status = run_driver({"generate"}, r.faults, &out, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), r.exit_status) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(r.expected), std::string::npos) << err;
    EXPECT_EQ(read_file("privateKey.txt") == old_private, std::string(r.at_name) == "old");
    const auto aside = temporaries(dir);
    if (r.old_kept_aside) {
        ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(entries(dir));
        EXPECT_EQ(read_file(dir / aside[0]), old_private);
        EXPECT_NE(err.find((dir / aside[0]).string()), std::string::npos) << "the message does not name " << aside[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallReports,
    ::testing::Values(install_report{"exchange_back_fails",
                                     {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"}},
                                     1,
                                     "is in place, and the old one is kept as",
                                     "new",
                                     true},
                      install_report{"restore_without_exchange_fails",
                                     {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"},
                                      {"FILECRYPT_FAULT_NO_EXCHANGE", "1"}},
                                     1,
                                     "is in place, and the old one is kept as",
                                     "new",
                                     true},
                      install_report{
                          "new_key_left_after_exchange_back",
                          {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt"}, {"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}},
                          1,
                          "is back in place, and the new one is left in",
                          "old",
                          false},
                      install_report{"old_key_not_removed_after_success",
                                     {{"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}},
                                     1,
                                     "The new key pair is in place, but the old private key file",
                                     "new",
                                     true}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Without links the old private key is moved aside first, and back if need be.
INSTANTIATE_TEST_SUITE_P(
    WithoutLinks, InstallReports,
    ::testing::Values(install_report{"new_private_key_cannot_take_its_name",
                                     plus(without_links, {{"FILECRYPT_FAULT_RENAME_FAILS", "privateKey.txt:1"}}), 1,
                                     "Cannot replace private key file", "old", false},
                      install_report{
                          "restore_fails",
                          plus(without_links, {{"FILECRYPT_FAULT_RENAME_FAILS", "publicKey.txt,privateKey.txt:2"}}), 1,
                          "is in place, and the old one is kept as", "new", true},
                      install_report{"old_key_not_removed_after_success",
                                     plus(without_links, {{"FILECRYPT_FAULT_UNLINK_FAILS", ".fc"}}), 1,
                                     "The new key pair is in place, but the old private key file", "new", true}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Killed, or stopped by a signal the program handles, after the private key
// took its name and before the public key took its: the old private key
// must still be on disk, and the old public key at its name.
struct between_key_files {
    const char* name;
    const char* fault;  // the preload library's variable
    const char* value;
    bool exchange_supported;
    int signal;
    bool no_links = false;
};

class InterruptedBetweenKeyFiles : public ProcessFaults, public ::testing::WithParamInterface<between_key_files> {};

TEST_P(InterruptedBetweenKeyFiles, OldPrivateKeySurvives) {
    const between_key_files c = GetParam();
    install_old_pair();
    const bytes old_private = read_file("privateKey.txt");
    env faults{{c.fault, c.value}};
    if (!c.exchange_supported) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
    if (c.no_links) faults = plus(faults, without_links);
    const int status = run_driver({"generate"}, faults);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    bool found = false;
    for (const auto& name : entries(dir)) found = found || read_file(dir / name) == old_private;
    EXPECT_TRUE(found) << "the old private key is gone; the directory holds " << ::testing::PrintToString(entries(dir));
    EXPECT_EQ(read_file("publicKey.txt"), read_file(key("a_public.pem")));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedBetweenKeyFiles,
                         ::testing::Values(between_key_files{"killed_exchanged", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                                             "publicKey.txt", true, SIGKILL},
                                           between_key_files{"killed_hard_linked", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                                             "publicKey.txt", false, SIGKILL},
                                           between_key_files{"terminated_exchanged", "FILECRYPT_FAULT_SIGNAL_AT_RENAME",
                                                             "publicKey.txt:15", true, SIGTERM},
                                           between_key_files{"terminated_hard_linked",
                                                             "FILECRYPT_FAULT_SIGNAL_AT_RENAME", "publicKey.txt:15",
                                                             false, SIGTERM}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Without links the old private key is aside, under a hidden name, from
// just before the new one takes its name.
INSTANTIATE_TEST_SUITE_P(
    WithoutLinks, InterruptedBetweenKeyFiles,
    ::testing::Values(between_key_files{"killed_after_the_private_key", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                        "publicKey.txt", false, SIGKILL, true},
                      between_key_files{"killed_with_the_old_key_aside", "FILECRYPT_FAULT_KILL_AT_RENAME",
                                        "privateKey.txt", false, SIGKILL, true},
                      between_key_files{"terminated_after_the_private_key", "FILECRYPT_FAULT_SIGNAL_AT_RENAME",
                                        "publicKey.txt:15", false, SIGTERM, true}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Two installs of a pair in one folder at once, each with a key of its own
// (a and b) over an old pair of neither, slowed down at their renames so
// that each gets under way while the other is in the middle of its own (one
// waits longer between its two renames than the other): installs take
// turns, and the one whose turn comes second finds the pair it meant to
// replace already replaced, and leaves it. So exactly one succeeds, the
// folder holds its key pair and nothing else, and the other says why it
// changed nothing.
class TwoInstallsAtOnce : public ProcessFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoInstallsAtOnce, OneWinsAndTheOtherChangesNothing) {
    fs::copy_file(key("rsa2048_private.pem"), dir / "privateKey.txt");
    fs::copy_file(key("rsa2048_public.pem"), dir / "publicKey.txt");
    const char* keys[] = {"a_private.pem", "b_private.pem"};
    std::vector<child> runs;
    for (const char* delays : {"privateKey.txt:1000,publicKey.txt:2000", "privateKey.txt:1000"}) {
        env faults{{"FILECRYPT_FAULT_DELAY_AT_RENAME", delays},
                   {"FILECRYPT_FAULT_KEY_FROM", key(keys[runs.size()]).string()}};
        if (!GetParam()) faults.emplace_back("FILECRYPT_FAULT_NO_EXCHANGE", "1");
        runs.push_back(spawn({driver, "generate"}, with_faults(faults), dir));
    }
    std::vector<std::size_t> winners;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int status = runs[i].wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 0) {
            winners.push_back(i);
            EXPECT_EQ(runs[i].output(), "Keys generated successfully!\n");
        } else {
            EXPECT_NE(runs[i].errors().find("another program replaced the key pair there meanwhile"), std::string::npos)
                << runs[i].errors();
            EXPECT_EQ(runs[i].output(), "");
        }
    }
    ASSERT_EQ(winners.size(), 1u) << "both installs replaced the pair, the second over the first";
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"privateKey.txt", "publicKey.txt"}));
    const auto winners_key = filecrypt::load_private_key(key(keys[winners[0]]));
    EXPECT_EQ(EVP_PKEY_eq(filecrypt::load_private_key("privateKey.txt").get(), winners_key.get()), 1)
        << "the private key is not the winner's";
    EXPECT_EQ(EVP_PKEY_eq(filecrypt::load_public_key("publicKey.txt").get(), winners_key.get()), 1)
        << "the public key is not the winner's";
}

INSTANTIATE_TEST_SUITE_P(Exchange, TwoInstallsAtOnce, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "exchanged" : "hard_linked"; });

}  // namespace
