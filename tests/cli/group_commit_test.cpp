// Many files in one run, their outputs committed together: a file whose
// flush, name or folder fails fails alone, in today's words; a stop names
// nothing it has not reported; one worker says every line in the order given.
#include <signal.h>

#include <algorithm>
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
TEST_F(GroupCommit, AFileThatCannotBeFlushedFailsAlone) {
    const std::vector<std::string> names = small_inputs(40);
    const result r = run_cli(dir, encrypting(names, {"-j", "4"}),
                             faults({{"FILECRYPT_FAULT_FSYNC_FAILS_AT_SIZE", std::to_string(1000 + 17 + header)}}));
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
        env_list env = faults({{"FILECRYPT_FAULT_SIGNAL_AT_FSYNC", "30:" + std::to_string(SIGTERM)}});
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

using GroupCommitOrder = scratch;

// With one worker every line comes in the order the files were given,
// failures before the work among them, though outputs wait to be committed.
TEST_F(GroupCommitOrder, OneWorkerKeepsTheOrderGiven) {
    std::vector<std::string> names;
    const std::vector<std::string> inputs = small_inputs(40);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        names.push_back(inputs[i]);
        if (i % 7 == 3) names.push_back("missing" + std::to_string(i));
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
}

}  // namespace
