// The files of one run, worked on by a pool of threads (a pool of one is
// the calling thread): each worker takes the next file in the order given,
// so with one worker the files are done, and their lines printed, in that
// order. A file that fails does not stop the others; a stop ends every
// worker at its next buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <filecrypt/control.hpp>
#include <filecrypt/job.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace filecrypt::cli {

class progress_line;

// handed_on: the task's file is settled later, through file_pool::settle()
// (its output waits for a group commit).
enum class outcome { done, failed, stopped, handed_on };

// One file's work, with the control of the worker that runs it: its stop
// token, and progress that goes to the progress line. It reports its own
// result line or failure.
using file_task = std::function<outcome(const operation_control&)>;

// How each of `files` files is best run by a pool of `jobs` workers.
job_options scheduling_for(std::size_t files, unsigned jobs);

// With more files than workers, a worker may run several at once: `take`
// gives the index of the next file (none once all are taken or a stop was
// asked for) and `finished` counts each one's outcome. Progress is the
// bytes this worker has done in all.
using take_file = std::function<std::optional<std::size_t>()>;
using file_finished = std::function<void(std::size_t, outcome)>;
using group_task = std::function<void(const operation_control&, const take_file&, const file_finished&)>;

// How many files each of `jobs` workers best takes at once: 1 where each
// runs one file at a time.
std::size_t files_at_once(std::size_t files, unsigned jobs);

struct pool_result {
    std::size_t done = 0, failed = 0;
    std::size_t unfinished = 0;  // stopped part-way, or never begun
};

class file_pool {
  public:
    // Up to `jobs` workers, no more than there are tasks; `progress` may be null.
    file_pool(std::vector<file_task> tasks, unsigned jobs, progress_line* progress);
    // `files` files, each worker running `group` once for the files it takes.
    file_pool(std::size_t files, group_task group, unsigned jobs, progress_line* progress);
    file_pool(const file_pool&) = delete;
    file_pool& operator=(const file_pool&) = delete;

    // Runs every task and returns when all workers have ended. A worker that
    // cannot be started leaves the work to those that could; with none at
    // all it throws filecrypt::failure.
    pool_result run();

    // Asks every worker to stop, through its own stop token; one asked
    // before run() begins none. From any thread.
    void request_stop() noexcept;

    // What became of a file whose task returned outcome::handed_on, from any thread.
    void settle(outcome result) noexcept;

    // The files settled so far, as run() returns them.
    pool_result result() const noexcept;

  private:
    void run_on_this_thread();
    void run_on_threads(std::size_t count);
    void work(const std::stop_token& stop);
    void work_in_group(const std::stop_token& stop);

    const std::vector<file_task> tasks_;
    const group_task group_;
    const std::size_t files_;
    const unsigned jobs_;
    progress_line* const progress_;
    std::atomic<std::size_t> next_{0}, done_{0}, failed_{0};
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::stop_source> stops_;  // each worker's own, shared with its jthread
};

}  // namespace filecrypt::cli
