// Outputs committed together: each handed-in output is reported once, in
// the order handed in, and is at its name only if it was reported done.
#include <algorithm>
#include <filecrypt/failure.hpp>
#include <filecrypt/group_commit.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "output_file.hpp"
#include "test_util.hpp"
#include "written_output.hpp"

namespace {

using namespace test;
using filecrypt::existing_output;
using filecrypt::group_commit;
using filecrypt::output_access;
using filecrypt::output_file;
using filecrypt::pending_output;

// What the reports said, in the order they came: a name, or a name and the failure's kind.
struct said_log {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
    }
};

pending_output written(const std::string& name, const bytes& content) {
    auto file = std::make_unique<output_file>(name, filecrypt::file_subject("encrypted file", name),
                                              output_access::usual, existing_output::keep, content.size());
    file->write(content);
    return pending_output(new filecrypt::written_output{std::move(file), "Cannot encrypt", name + ".in"});
}

group_commit::report reporting(said_log& log, const std::string& name) {
    return {[&log, name] { log.add(name + " done"); },
            [&log, name](const std::exception_ptr& e) {
                try {
                    std::rethrow_exception(e);
                } catch (const filecrypt::operation_cancelled&) {
                    log.add(name + " stopped");
                } catch (const filecrypt::output_exists&) {
                    log.add(name + " exists");
                } catch (...) {
                    log.add(name + " failed");
                }
            }};
}

struct batch_case {
    const char* name;
    bool stop;  // asked for while the batch waits
    std::vector<std::string> said;
    std::vector<std::string> left;  // the folder's entries afterwards
};

void PrintTo(const batch_case& c, std::ostream* os) { *os << c.name; }

class GroupCommitBatch : public scratch, public ::testing::WithParamInterface<batch_case> {};

// Five outputs held back until all are handed in, so that they make one
// batch; another program takes the third one's name meanwhile.
TEST_P(GroupCommitBatch, SettlesEachOutputAlone) {
    const batch_case& c = GetParam();
    said_log log;
    std::promise<void> all_in;
    {
        group_commit commit;
        // An output whose report holds the committer: the five wait meanwhile.
        std::promise<void> holding;
        const auto held = all_in.get_future().share();
        const auto hold = [&log, &holding, held](const char* said) {
            holding.set_value();
            held.wait();
            log.add(said);
        };
        commit.hand_in(written("held", pattern_bytes(10)),
                       {[hold] { hold("first"); }, [hold](const std::exception_ptr&) { hold("first failed"); }});
        holding.get_future().wait();
        for (int i = 0; i < 5; ++i) {
            const std::string name = "o" + std::to_string(i);
            commit.hand_in(written(name, pattern_bytes(100 + std::size_t(i))), reporting(log, name));
        }
        write_file("o2", std::string("someone else's\n"));
        if (c.stop) commit.request_stop();
        all_in.set_value();
        commit.finish();
    }
    fs::remove("held");
    EXPECT_EQ(log.lines, c.said);
    EXPECT_EQ(entries(dir), c.left);
    EXPECT_EQ(read_file("o2"), (bytes{'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e', '\'', 's', '\n'}));
    for (const std::string& name : c.left) {
        if (name != "o2") {
            EXPECT_EQ(read_file(name), pattern_bytes(100 + std::size_t(name[1] - '0'))) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, GroupCommitBatch,
    ::testing::Values(batch_case{"NameTakenMeanwhile",
                                 false,
                                 {"first", "o0 done", "o1 done", "o2 exists", "o3 done", "o4 done"},
                                 {"o0", "o1", "o2", "o3", "o4"}},
                      batch_case{"StopBeforeTheBatch",
                                 true,
                                 {"first", "o0 stopped", "o1 stopped", "o2 stopped", "o3 stopped", "o4 stopped"},
                                 {"o2"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A committer that may hold one output at a time makes a worker wait for
// room, and still commits every output.
TEST_F(GroupCommitBatch, OneInFlightStillCommitsEach) {
    said_log log;
    {
        group_commit commit(1);
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w) {
            workers.emplace_back([&commit, &log, w] {
                for (int i = 0; i < 4; ++i) {
                    const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                    commit.hand_in(written(name, pattern_bytes(50)), reporting(log, name));
                }
            });
        }
        for (std::thread& t : workers) t.join();
    }
    EXPECT_EQ(log.lines.size(), 12u);
    EXPECT_EQ(entries(dir).size(), 12u);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// Batches one after another, each flushed by several threads: every output
// is committed once, whole, whatever batch it fell into.
TEST_F(GroupCommitBatch, ManyBatchesEachCommitEveryOutput) {
    said_log log;
    constexpr int workers = 4, each = 400;
    {
        group_commit commit;
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) {
            threads.emplace_back([&commit, &log, w] {
                for (int i = 0; i < each; ++i) {
                    const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                    commit.hand_in(written(name, pattern_bytes(std::size_t(i % 7), unsigned(i))), reporting(log, name));
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    std::vector<std::string> said = log.lines, expected;
    for (int w = 0; w < workers; ++w) {
        for (int i = 0; i < each; ++i) expected.push_back("w" + std::to_string(w) + "_" + std::to_string(i) + " done");
    }
    std::sort(said.begin(), said.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(said, expected);
    EXPECT_EQ(entries(dir).size(), std::size_t(workers * each));
}

}  // namespace
