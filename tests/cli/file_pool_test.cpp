// The pool of workers that runs the files: a stop, and what each file did.
#include "file_pool.hpp"

#include <atomic>
#include <thread>

#include "../core/test_util.hpp"

namespace {

using namespace filecrypt::cli;

// A stop reaches the file being worked on through the worker's own stop
// token, and no other file is begun.
TEST(FilePool, StopReachesTheRunningFileAndNoneBegins) {
    std::atomic<int> begun{0};
    std::atomic<bool> running{false};
    std::vector<file_task> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back([&](const filecrypt::operation_control& control) {
            ++begun;
            running = true;
            while (!control.stop.stop_requested()) std::this_thread::yield();
            return outcome::stopped;
        });
    }
    file_pool pool(std::move(tasks), 1, nullptr);
    std::jthread stopper([&] {
        while (!running) std::this_thread::yield();
        pool.request_stop();
    });
    const pool_result r = pool.run();
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(r.done + r.failed, 0u);
    EXPECT_EQ(r.unfinished, 5u);
}

TEST(FilePool, CountsWhatEachFileDid) {
    std::vector<file_task> tasks;
    for (const outcome o : {outcome::done, outcome::failed, outcome::done}) {
        tasks.push_back([o](const filecrypt::operation_control&) { return o; });
    }
    tasks.push_back([](const filecrypt::operation_control&) -> outcome { throw std::runtime_error("unexpected"); });
    file_pool pool(std::move(tasks), 3, nullptr);
    const pool_result r = pool.run();
    EXPECT_EQ(r.done, 2u);
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.unfinished, 0u);
}

}  // namespace
