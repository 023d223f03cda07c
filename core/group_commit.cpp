#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filecrypt/group_commit.hpp>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "naming.hpp"
#include "operation_control.hpp"
#include "written_output.hpp"

namespace filecrypt {

void written_output_discard::operator()(written_output* output) const noexcept { delete output; }

namespace {

struct entry {
    pending_output output;  // none for something only to be said in turn
    group_commit::report said;
    std::exception_ptr failure;  // what became of the output, if it failed
};

// Each output held keeps its file and its folder open (a folder that
// cannot be listed, a third descriptor); what the workers and the rest of
// the program open stays free.
std::size_t outputs_the_descriptors_allow() {
    constexpr std::size_t kept_for_the_rest = 256, most = 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    const rlim_t open_files = limit.rlim_cur;
    if (open_files != RLIM_INFINITY && open_files <= kept_for_the_rest + 3) return 1;
    const std::size_t room =
        open_files == RLIM_INFINITY ? most : static_cast<std::size_t>((open_files - kept_for_the_rest) / 3);
    return std::clamp<std::size_t>(room, 1, most);
}

}  // namespace

// The committer's and the flushers' own functions throw only where a
// mutex cannot be locked, which ends the program as any thread's escape does.
struct group_commit::state {
    explicit state(std::size_t in_flight) : limit(in_flight) {}

    void run();
    void commit_batch(std::vector<entry>& batch);
    // Runs `step` (which throws nothing) for 0..count-1 on this thread and the flushers together.
    template <class Step>
    void on_all_flushers(std::size_t count, Step& step) {
        on_all_flushers(count, {&step, [](void* f, std::size_t i) { (*static_cast<Step*>(f))(i); }});
    }
    struct round_work {
        void* step;
        void (*run)(void* step, std::size_t index);
        void operator()(std::size_t i) const { run(step, i); }
    };
    void on_all_flushers(std::size_t count, round_work step);
    void flush_for_others(std::size_t seen);  // `seen`: the last round it is not to take part in
    // Starts flushers until there are `wanted`, as far as threads can be had.
    void add_flushers(std::size_t wanted) noexcept;

    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable work, room;
    std::vector<entry> waiting;
    std::size_t held = 0;  // outputs waiting or in the batch being committed
    bool busy = false;     // a batch is being committed
    bool finishing = false;
    std::stop_source stop;
    std::thread committer;

    // Threads that flush beside the committer: on ext4 flushes in flight at
    // once share one journal commit and one flush of the disk's cache, where
    // one after another each waits for its own. Each takes the next index
    // of the round until none is left. A round ends only when every flusher
    // has been through it, so that none still holds a round's step, or
    // takes an index, once the next round has begun.
    std::vector<std::thread> flushers;
    std::mutex round_mutex;
    std::condition_variable round_begun, round_ended;
    round_work round_step{};
    std::size_t round_count = 0, round_number = 0, flushers_through = 0;
    std::size_t flusher_count = 0;  // flushers.size(), for the flushers to read
    std::atomic<std::size_t> round_next{0};
    bool flushers_end = false;
    bool flushers_refused = false;  // a thread could not be started
};

group_commit::group_commit(std::size_t in_flight)
    : state_(std::make_unique<state>(in_flight != 0 ? in_flight : outputs_the_descriptors_allow())) {
    state& s = *state_;
    s.committer = std::thread([&s] { s.run(); });
}

void group_commit::state::add_flushers(std::size_t wanted) noexcept {
    // Measured with 10,000 files of 1 KiB on ext4 on a virtual disk: 32 in
    // flight took 0.7 the time of 16, and 64 no less than 32. Fewer than
    // wanted, or none, only make the flushes slower.
    constexpr std::size_t most = 32;
    wanted = std::min(wanted, most);
    try {
        while (!flushers_refused && flushers.size() < wanted) {
            // Only the committer's thread changes round_number, between rounds.
            flushers.emplace_back([this, seen = round_number] { flush_for_others(seen); });
            const std::lock_guard lock(round_mutex);
            ++flusher_count;
        }
    } catch (const std::exception&) {
        flushers_refused = true;
    }
}

group_commit::~group_commit() { finish(); }

void group_commit::hand_in(pending_output output, report said) {
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.held < s.limit || s.stop.stop_requested(); });
    // Where it will wait for a batch in progress, its write-back starts
    // now, beside the batch's flushes; a committer with nothing to do
    // takes it at once, with the steps of a commit alone.
    if (s.busy) {
        lock.unlock();
        output->file->start_write_back();
        lock.lock();
    }
    s.waiting.push_back({std::move(output), std::move(said), {}});
    ++s.held;
    s.work.notify_one();
}

void group_commit::hand_in(std::function<void()> said) {
    state& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        if (!s.waiting.empty() || s.busy) {
            s.waiting.push_back({nullptr, {std::move(said), {}}, {}});
            s.work.notify_one();
            return;
        }
    }
    // Nothing handed in before it is still to be said: it is said now, on
    // this thread, without a wake of the committer for each file (outputs in
    // memory are committed by their workers, and many are small).
    try {
        said();
    } catch (...) {
        // As on the committer: a report that cannot be made is left out.
    }
}

void group_commit::request_stop() noexcept {
    state& s = *state_;
    s.stop.request_stop();
    // Under the lock, so that a hand-in about to wait cannot miss it.
    const std::lock_guard lock(s.mutex);
    s.room.notify_all();
}

void group_commit::finish() noexcept {
    state& s = *state_;
    if (!s.committer.joinable()) return;
    {
        const std::lock_guard lock(s.mutex);
        s.finishing = true;
        s.work.notify_one();
    }
    s.committer.join();
    {
        const std::lock_guard lock(s.round_mutex);
        s.flushers_end = true;
        s.round_begun.notify_all();
    }
    for (std::thread& t : s.flushers) t.join();
    s.flushers.clear();
}

void group_commit::state::flush_for_others(std::size_t seen) {
    for (;;) {
        round_work step{};
        std::size_t count = 0;
        {
            std::unique_lock lock(round_mutex);
            round_begun.wait(lock, [&] { return flushers_end || round_number != seen; });
            if (flushers_end) return;
            seen = round_number;
            step = round_step;
            count = round_count;
        }
        for (std::size_t i; (i = round_next++) < count;) step(i);
        const std::lock_guard lock(round_mutex);
        if (++flushers_through == flusher_count) round_ended.notify_all();
    }
}

void group_commit::state::on_all_flushers(std::size_t count, round_work step) {
    if (count > 1) add_flushers(count - 1);
    if (flushers.empty() || count < 2) {
        for (std::size_t i = 0; i < count; ++i) step(i);
        return;
    }
    {
        const std::lock_guard lock(round_mutex);
        round_step = step;
        round_count = count;
        round_next = 0;
        flushers_through = 0;
        ++round_number;
        round_begun.notify_all();
    }
    for (std::size_t i; (i = round_next++) < count;) step(i);
    std::unique_lock lock(round_mutex);
    round_ended.wait(lock, [&] { return flushers_through == flusher_count; });
}

void group_commit::state::run() {
    for (;;) {
        std::vector<entry> batch;
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [&] { return !waiting.empty() || finishing; });
            if (waiting.empty()) return;
            batch.swap(waiting);
            busy = true;
        }
        std::size_t outputs = 0;
        for (const entry& e : batch) outputs += e.output ? 1 : 0;
        commit_batch(batch);
        batch.clear();
        const std::lock_guard lock(mutex);
        busy = false;
        held -= outputs;
        room.notify_all();
    }
}

namespace {

// Runs `step` on the entry's output, unless it has none or has failed
// already; a failure is kept for its report, and the output discarded.
template <class Step>
void on_output(entry& e, Step&& step) noexcept {
    written_output* w = e.output.get();
    if (w == nullptr || e.failure) return;
    try {
        naming_failures(w->action, w->input_name, [&] { step(*w->file); });
    } catch (...) {
        e.failure = std::current_exception();
        e.output.reset();
    }
}

// Each folder once: the first output named in it syncs it for all of the
// batch, and its failure is theirs too.
class folders_synced {
  public:
    void sync(output_file& f, bool several) {
        struct stat where {};
        const bool known = several && ::fstat(f.directory(), &where) == 0;
        const auto same = [&](const folder& d) { return d.device == where.st_dev && d.inode == where.st_ino; };
        const auto found = known ? std::find_if(synced_.begin(), synced_.end(), same) : synced_.end();
        const int error = found != synced_.end() ? found->error : f.flush_directory();
        if (known && found == synced_.end()) {
            try {
                synced_.push_back({where.st_dev, where.st_ino, error});
            } catch (const std::bad_alloc&) {
                // Only synced again for the next output there.
            }
        }
        if (error != 0) throw f.unsynced_directory(error);
    }

  private:
    struct folder {
        dev_t device;
        ino_t inode;
        int error;
    };
    std::vector<folder> synced_;
};

enum class flush_state : unsigned char {
    none,     // nothing done yet: make_durable() all of it
    final,    // its final size and mode set: only its own flush is left
    durable,  // on disk through its file system's sync
};

// Outputs of a batch on one file system from which one sync of the whole
// file system takes the place of a flush each: on ext4 each fsync still
// sends the disk a cache flush of its own, where one syncfs sends one for
// all. Measured on ext4 on a virtual disk, files of 1 KiB, their fsyncs all
// in flight against one syncfs: 2 files, the syncfs took 1.3 the time; 4
// to 32 files, 0.3-0.5. Eight leaves room for what else is waiting to be
// written on the file system, which the syncfs writes too.
constexpr std::size_t file_system_sync_batch = 8;

// Flushes the outputs of the batch with one syncfs per file system, where
// that file system's syncfs flushes as fsync does and at least
// file_system_sync_batch of them are there. Where the syncfs fails, each of
// its outputs is left to its own flush, which words the failure of that
// file alone, as fsync tells each descriptor the write-back errors since
// it was opened, whatever syncfs saw.
void flush_by_file_system(std::vector<entry>& batch, const operation_control& control,
                          std::vector<flush_state>& flushed) noexcept {
    struct file_system {
        dev_t device;
        std::vector<std::size_t> outputs;
        output_file* first_opened;
    };
    std::vector<file_system> found;
    try {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            entry& e = batch[i];
            if (!e.output || e.failure || !e.output->file->file_system_sync_flushes()) continue;
            bool made_final = false;
            on_output(e, [&](output_file& f) {
                check_stop(control);
                f.make_final();
                made_final = true;
            });
            if (!made_final) continue;
            flushed[i] = flush_state::final;
            output_file& f = *e.output->file;
            const auto same = [&](const file_system& s) { return s.device == f.device(); };
            auto at = std::find_if(found.begin(), found.end(), same);
            if (at == found.end()) at = found.insert(found.end(), {f.device(), {}, &f});
            at->outputs.push_back(i);
            if (f.opened_as() < at->first_opened->opened_as()) at->first_opened = &f;
        }
    } catch (const std::bad_alloc&) {
        // Those not yet grouped are flushed alone, as are those grouped.
        return;
    }
    for (const file_system& s : found) {
        if (s.outputs.size() < file_system_sync_batch || stop_requested(control)) continue;
        if (s.first_opened->sync_file_system() != 0) continue;
        for (const std::size_t i : s.outputs) flushed[i] = flush_state::durable;
    }
}

void say_what_became_of(entry& e) noexcept {
    e.output.reset();
    try {
        if (e.failure) {
            e.said.failed(e.failure);
        } else if (e.said.done) {
            e.said.done();
        }
    } catch (...) {
        // A report says what became of its file; one that cannot be made is left out.
    }
}

}  // namespace

void group_commit::state::commit_batch(std::vector<entry>& batch) {
    std::size_t outputs = 0;
    for (const entry& e : batch) outputs += e.output ? 1 : 0;
    // On ext4 a flush commits the journal for every file whose write-back
    // has begun: with the write-back of all of them under way first, the
    // flushes after the first find their file's part committed already.
    if (outputs > 1) {
        for (entry& e : batch) {
            if (e.output) e.output->file->start_write_back();
        }
    }
    operation_control control;
    control.stop = stop.get_token();
    std::vector<flush_state> flushed;
    if (outputs >= file_system_sync_batch) {
        try {
            flushed.resize(batch.size(), flush_state::none);
            flush_by_file_system(batch, control, flushed);
        } catch (const std::bad_alloc&) {
            // Each output flushed alone.
        }
    }
    // What a stop will discard needs no flush.
    auto durable = [&](std::size_t i) {
        const flush_state done = i < flushed.size() ? flushed[i] : flush_state::none;
        if (done == flush_state::durable) return;
        on_output(batch[i], [&](output_file& f) {
            check_stop(control);
            if (done == flush_state::final) {
                f.flush();
            } else {
                f.make_durable();
            }
        });
    };
    on_all_flushers(batch.size(), durable);
    // One after another: links into one folder wait for its lock anyway.
    for (entry& e : batch) on_output(e, [&](output_file& f) { f.take_name(control); });
    folders_synced folders;
    for (entry& e : batch) on_output(e, [&](output_file& f) { folders.sync(f, outputs > 1); });
    for (entry& e : batch) say_what_became_of(e);
}

}  // namespace filecrypt
