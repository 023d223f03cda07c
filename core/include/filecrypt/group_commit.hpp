// Many outputs made durable and named together: for a run of many files,
// where a flush of each file and of its folder, one output after another,
// would cost more than all the rest of the work.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace filecrypt {

// A file output written to its end and not yet named, as a job leaves it
// when given a place for it (see run_job in operations.hpp). Destroying it
// discards the output, as a failed job does.
struct written_output;
struct written_output_discard {
    void operator()(written_output* output) const noexcept;
};
using pending_output = std::unique_ptr<written_output, written_output_discard>;

// Takes outputs from any number of threads and commits them on a thread of
// its own, in batches: every output waiting when a batch begins is flushed
// to disk, then each takes its name (each refusal as when one output is
// committed alone), then each folder of the batch is synced once, and only
// then is each output's report called, done or failed, in the order they
// were handed in. Every output handed in is reported exactly once, and is
// either committed or discarded by then. A batch of one output takes the
// steps of a commit alone.
class group_commit {
  public:
    // Called on the committer's thread, in the order handed in. `failed`
    // gets the failure as a job's run would have thrown it (the output is
    // discarded by then, unless the failure says it is in place): a stop
    // is operation_cancelled.
    struct report {
        std::function<void()> done;
        std::function<void(std::exception_ptr)> failed;
    };

    // Holds at most `in_flight` outputs at once, each with its descriptors
    // open; 0 takes as many as the limit on open files leaves room for.
    // Throws std::system_error when its thread cannot be started.
    explicit group_commit(std::size_t in_flight = 0);
    ~group_commit();  // finish()
    group_commit(const group_commit&) = delete;
    group_commit& operator=(const group_commit&) = delete;

    // Hands in a written output, waiting while as many as allowed are
    // held. If this throws (no memory), the output is discarded and will
    // not be reported.
    void hand_in(pending_output output, report said);

    // Something to say in its turn among the reports, such as a file that
    // failed before it had an output, or one committed by its worker:
    // called as a report is, on the caller's thread when nothing handed in
    // before it waits to be said.
    void hand_in(std::function<void()> said);

    // Every output not named by then is discarded, and reported as
    // stopped. From any thread; it never waits.
    void request_stop() noexcept;

    // Returns once every output handed in is reported; no more may be handed in.
    void finish() noexcept;

    struct state;

  private:
    std::unique_ptr<state> state_;
};

}  // namespace filecrypt
