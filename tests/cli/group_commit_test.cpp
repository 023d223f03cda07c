// Many files in one run, their outputs committed together: a file whose
// flush, name or folder fails fails alone, in today's words; a stop names
// nothing it has not reported; one worker says every line in the order given.
#include <signal.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

constexpr std::size_t header = 528;  // the wrapped key and the IV before the content

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Small inputs of distinct sizes (1000 + i bytes) in `folder`: a fault can pick one out by its output's size.
std::vector<std::string> small_inputs(int count, const std::string& folder = "") {
    if (!folder.empty()) fs::create_directory(folder);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back((folder.empty() ? "" : folder + "/") + "f" + std::to_string(i));
        write_file(names.back(), pattern_bytes(1000 + std::size_t(i), unsigned(i)));
    }
    return names;
}

std::vector<std::string> encrypting(std::vector<std::string> names, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"encrypt", "-k", key("a_public.pem")};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), names.begin(), names.end());
    return args;
}

// The inputs named in "Encrypted X → X.enc" lines.
std::set<std::string> reported(const std::string& out) {
    std::set<std::string> names;
    static const std::regex line("Encrypted (\\S+) \\S+ \\S+\\.enc");
    for (const std::string& l : lines_of(out)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) names.insert(m[1]);
    }
    return names;
}

class GroupCommit : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }
    env_list faults(std::initializer_list<std::pair<std::string, std::string>> more) const {
        env_list env{{"LD_PRELOAD", fault_preload}};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
};

// The disk cannot write back one file of the batch: that file fails, in the
// words of a commit alone, and leaves nothing; every other one is in place.
// The file system's sync fails as well, as it does after any write-back
// error there, wherever one sync would flush the batch.
TEST_F(GroupCommit, AFileThatCannotBeFlushedFailsAlone) {
    const std::vector<std::string> names = small_inputs(40);
    const result r = run_cli(dir, encrypting(names, {"-j", "4"}),
                             faults({{"FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE", std::to_string(1000 + 17 + header)},
                                     {"FILECRYPT_FAULT_SYNCFS_FAILS", "1"}}));
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write encrypted file \"f17.enc\": Input/output error\n");
    std::set<std::string> expected(names.begin(), names.end());
    expected.erase("f17");
    EXPECT_EQ(reported(r.out), expected);
    EXPECT_FALSE(fs::exists("f17.enc"));
    for (const std::string& name : expected) EXPECT_EQ(fs::file_size(name + ".enc"), fs::file_size(name) + header);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// One of two folders cannot be synced: each file named in it is in place
// but said to be partly done; the other folder's files are done.
TEST_F(GroupCommit, AFolderThatCannotBeSyncedIsPartlyDoneForItsFiles) {
    std::vector<std::string> names = small_inputs(12, "a");
    const std::vector<std::string> in_b = small_inputs(12, "b");
    names.insert(names.end(), in_b.begin(), in_b.end());
    const result r = run_cli(dir, encrypting(names, {"-j", "4"}), faults({{"FILECRYPT_FAULT_DIR_FSYNC_FAILS", "a"}}));
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    std::vector<std::string> said = lines_of(r.err);
    std::sort(said.begin(), said.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back("rsa-file-crypt-cli: Encrypted file \"a/f" + std::to_string(i) +
                           ".enc\" is in place, but the folder could not be synced: Input/output error; it may not "
                           "survive a power cut");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(said, expected);
    EXPECT_EQ(reported(r.out), std::set<std::string>(in_b.begin(), in_b.end()));
    for (const std::string& name : names) EXPECT_EQ(fs::file_size(name + ".enc"), fs::file_size(name) + header);
}

// Another program takes one output's free name while the run goes on: it
// is refused, its file left as the other program wrote it, and nothing of
// ours is left beside it.
TEST_F(GroupCommit, ANameTakenMeanwhileIsRefusedAlone) {
    const std::vector<std::string> names = small_inputs(30);
    const result r = run_cli(dir, encrypting(names, {"-j", "4"}), faults({{"FILECRYPT_FAULT_TAKE_NAME", "f9.enc"}}));
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: f9.enc exists; use --force to replace it\n");
    EXPECT_EQ(read_file("f9.enc"),
              (bytes{'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e', '\'', 's', '\n'}));
    std::set<std::string> expected(names.begin(), names.end());
    expected.erase("f9");
    EXPECT_EQ(reported(r.out), expected);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// A stop that comes while a batch is flushed: what was reported is in
// place, what was not is not there at all, and no temporary is left.
TEST_F(GroupCommit, AStopNamesNothingUnreported) {
    const std::vector<std::string> names = small_inputs(80);
    for (const char* variant : {"", "FILECRYPT_FAULT_NO_O_TMPFILE"}) {
        SCOPED_TRACE(variant);
        for (const std::string& name : names) fs::remove(name + ".enc");
        // Each file flushed alone, on any file system, so that the 30th flush comes amid a batch.
        env_list env = faults({{"FILECRYPT_FAULT_SIGNAL_AT_FSYNC", "30:" + std::to_string(SIGTERM)},
                               {"FILECRYPT_FAULT_SYNCFS_FAILS", "1"}});
        if (*variant != '\0') env.emplace_back(variant, "1");
        const result r = run_cli(dir, encrypting(names, {"-j", "4"}), env);
        EXPECT_EQ(r.end.signal, SIGTERM) << r.end << r.err;
        EXPECT_NE(r.err.find("terminated; unfinished outputs were discarded"), std::string::npos) << r.err;
        std::set<std::string> in_place;
        for (const std::string& name : names) {
            if (fs::exists(name + ".enc")) in_place.insert(name);
        }
        EXPECT_EQ(in_place, reported(r.out));
        EXPECT_LT(in_place.size(), names.size());
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
}

// How a run flushed its outputs: the fsync and syncfs calls on regular files.
struct flushes {
    std::size_t fsync = 0, syncfs = 0;
};

flushes flushes_counted(const fs::path& file) {
    flushes counted;
    const bytes content = fs::exists(file) ? read_file(file) : bytes{};
    for (const std::string& line : lines_of(std::string(content.begin(), content.end()))) {
        (line == "syncfs" ? counted.syncfs : counted.fsync) += 1;
    }
    return counted;
}

// The outputs of `names` decrypt (to NAME.dec) to `contents`.
void expect_decrypted(const fs::path& cwd, const std::vector<std::string>& names, const std::vector<bytes>& contents) {
    std::vector<std::string> args{"decrypt", "-k", key("a_private.pem")};
    for (const std::string& name : names) args.push_back(name + ".enc");
    const result r = run_cli(cwd, args);
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(cwd / (names[i] + ".dec")), contents[i]) << names[i];
}

struct flush_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> faults;
    bool one_sync;          // the batch is flushed by syncfs alone
    const char* unflushed;  // the input whose output the disk cannot write back, if any
};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.name; }

// A folder on the machine's disk (/var/tmp), where one syncfs flushes a
// whole batch; the run's first output is held back in its flush, so that
// those finished meanwhile make one batch.
class OnDisk : public GroupCommit {
  protected:
    void SetUp() override {
        GroupCommit::SetUp();
        if (IsSkipped()) return;
        struct statfs where {};
        if (::statfs("/var/tmp", &where) != 0 ||
            (where.f_type != 0xEF53 && where.f_type != 0x58465342 && where.f_type != 0x9123683E)) {
            GTEST_SKIP() << "/var/tmp is not on ext2/3/4, XFS or btrfs here";
        }
        char name[] = "/var/tmp/group-commit-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        disk = name;
    }
    void TearDown() override {
        if (!disk.empty()) fs::remove_all(disk);
        GroupCommit::TearDown();
    }
    fs::path disk;
};

class GroupCommitOnDisk : public OnDisk, public ::testing::WithParamInterface<flush_case> {};

TEST_P(GroupCommitOnDisk, OneSyncOfTheFileSystemOrEachFileItsOwnFlush) {
    const flush_case& c = GetParam();
    std::vector<std::string> names;
    std::vector<bytes> contents;
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        contents.push_back(pattern_bytes(1000 + std::size_t(i), unsigned(i)));
        write_file(disk / names.back(), contents.back());
    }
    const fs::path counted = dir / "flushes";
    env_list env =
        faults({{"FILECRYPT_FAULT_HOLD_FIRST_FSYNC", "1"}, {"FILECRYPT_FAULT_COUNT_SYNCS_TO", counted.string()}});
    env.insert(env.end(), c.faults.begin(), c.faults.end());
    const result r = run_cli(disk, encrypting(names, {"-j", "4"}), env);
    const flushes f = flushes_counted(counted);
    EXPECT_GE(f.syncfs, 1U);
    if (c.one_sync) {
        // Only what came alone, or too few together (on a busy machine, a
        // batch or two of the last ones), is flushed file by file.
        EXPECT_LE(f.fsync, names.size() / 4) << r.out;
    } else {
        EXPECT_EQ(f.fsync, names.size());
    }
    std::set<std::string> expected(names.begin(), names.end());
    if (c.unflushed != nullptr) {
        EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
        EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write encrypted file \"" + std::string(c.unflushed) +
                             ".enc\": Input/output error\n");
        EXPECT_FALSE(fs::exists(disk / (std::string(c.unflushed) + ".enc")));
        expected.erase(c.unflushed);
    } else {
        EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    }
    EXPECT_EQ(reported(r.out), expected);
    EXPECT_EQ(temporaries(disk), std::vector<std::string>{});
    std::vector<std::string> done;
    std::vector<bytes> done_contents;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!expected.contains(names[i])) continue;
        done.push_back(names[i]);
        done_contents.push_back(contents[i]);
    }
    expect_decrypted(disk, done, done_contents);
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, GroupCommitOnDisk,
    ::testing::Values(flush_case{"one_syncfs", {}, true, nullptr},
                      flush_case{"syncfs_fails", {{"FILECRYPT_FAULT_SYNCFS_FAILS", "1"}}, false, nullptr},
                      flush_case{"syncfs_fails_and_one_file_cannot_be_written_back",
                                 {{"FILECRYPT_FAULT_SYNCFS_FAILS", "1"},
                                  {"FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE", std::to_string(1000 + 17 + header)}},
                                 false,
                                 "f17"}),
    [](const ::testing::TestParamInfo<flush_case>& p) { return std::string(p.param.name); });

// A stop that comes while the file system is flushed for a batch: no output
// of that batch takes its name, what was reported before is in place, and
// no temporary is left. The first output's flush is held long enough for
// all the others to be waiting when it ends: they are the batch.
TEST_F(OnDisk, AStopDuringTheSyncOfTheFileSystemNamesNothingOfItsBatch) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(disk / names.back(), pattern_bytes(1000 + std::size_t(i), unsigned(i)));
    }
    const fs::path counted = dir / "flushes";
    const env_list env = faults({{"FILECRYPT_FAULT_HOLD_FIRST_FSYNC", "1500"},
                                 {"FILECRYPT_FAULT_COUNT_SYNCS_TO", counted.string()},
                                 {"FILECRYPT_FAULT_SIGNAL_AT_SYNCFS", std::to_string(SIGTERM)}});
    const result r = run_cli(disk, encrypting(names, {"-j", "4"}), env);
    ASSERT_GE(flushes_counted(counted).syncfs, 1U) << "no batch was flushed by syncfs: the test shows nothing";
    EXPECT_EQ(r.end.signal, SIGTERM) << r.end << r.err;
    EXPECT_NE(r.err.find("terminated; unfinished outputs were discarded"), std::string::npos) << r.err;
    std::set<std::string> in_place;
    for (const std::string& name : names) {
        if (fs::exists(disk / (name + ".enc"))) in_place.insert(name);
    }
    EXPECT_EQ(in_place, reported(r.out));
    // Only the first batch, of the one or few outputs there when the
    // committer began; had it held 8 or more, it would have been the one
    // flushed by syncfs. The batch that was, all the others, has no name.
    EXPECT_LT(in_place.size(), 8U);
    EXPECT_EQ(temporaries(disk), std::vector<std::string>{});
}

// On tmpfs a syncfs would flush nothing that fsync does not: each output
// has its own flush, as with a batch of one.
TEST_F(GroupCommit, NoSyncOfTheFileSystemOnTmpfs) {
    struct statfs where {};
    if (::statfs("/dev/shm", &where) != 0 || where.f_type != 0x01021994) GTEST_SKIP() << "/dev/shm is not tmpfs here";
    char name[] = "/dev/shm/group-commit-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path shm = name;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(shm / names.back(), pattern_bytes(1000 + std::size_t(i), unsigned(i)));
    }
    const fs::path counted = dir / "flushes";
    const result r = run_cli(
        shm, encrypting(names, {"-j", "4"}),
        faults({{"FILECRYPT_FAULT_HOLD_FIRST_FSYNC", "1"}, {"FILECRYPT_FAULT_COUNT_SYNCS_TO", counted.string()}}));
    EXPECT_TRUE(r.end.exited(0)) << r.end << r.err;
    const flushes f = flushes_counted(counted);
    EXPECT_EQ(f.syncfs, 0U);
    EXPECT_EQ(f.fsync, names.size());
    EXPECT_EQ(reported(r.out), std::set<std::string>(names.begin(), names.end()));
    fs::remove_all(shm);
}

using GroupCommitOrder = scratch;

// With one worker every line comes in the order the files were given,
// failures before the work among them, though outputs wait to be committed;
// and files in memory, which their worker commits, among them too.
TEST_F(GroupCommitOrder, OneWorkerKeepsTheOrderGiven) {
    std::vector<std::string> names;
    const std::vector<std::string> inputs = small_inputs(40);
    char memory_template[] = "/dev/shm/group-order-XXXXXX";
    const char* memory = ::mkdtemp(memory_template);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        names.push_back(inputs[i]);
        if (i % 7 == 3) names.push_back("missing" + std::to_string(i));
        if (memory != nullptr && i % 5 == 1) {
            names.push_back(std::string(memory) + "/m" + std::to_string(i));
            fs::copy_file(inputs[i], names.back());
        }
    }
    const result r = run_cli(dir, encrypting(names, {"-j", "1", "--json"}));
    EXPECT_TRUE(r.end.exited(1)) << r.end << r.err;
    std::vector<std::string> order;
    static const std::regex input("\\{\"input\":\"([^\"]+)\",.*");
    for (const std::string& l : lines_of(r.out)) {
        std::smatch m;
        if (std::regex_match(l, m, input)) order.push_back(m[1]);
    }
    EXPECT_EQ(order, names);
    if (memory != nullptr) fs::remove_all(memory);
}

}  // namespace
