#include "file_pool.hpp"

#include <algorithm>
#include <cstring>
#include <filecrypt/failure.hpp>
#include <new>
#include <string>
#include <system_error>

#include "progress.hpp"

namespace filecrypt::cli {

file_pool::file_pool(std::vector<file_task> tasks, unsigned jobs, progress_line* progress)
    : tasks_(std::move(tasks)), files_(tasks_.size()), jobs_(std::max(1u, jobs)), progress_(progress) {}

file_pool::file_pool(std::size_t files, group_task group, unsigned jobs, progress_line* progress)
    : group_(std::move(group)), files_(files), jobs_(std::max(1u, jobs)), progress_(progress) {}

job_options scheduling_for(std::size_t files, unsigned jobs) {
    // Files enough to keep more than half the cores busy on their own: each
    // on its worker's thread alone. Measured on 15 cores, 16 files of 64 MiB
    // at -j 15: 0.8 the time of three threads per file to decrypt, 0.95 to
    // encrypt; with 6 files encryption was slower so.
    const std::size_t workers = std::min<std::size_t>(std::max(1u, jobs), files);
    job_options options;
    options.one_thread = workers * 2 > std::max(1u, std::thread::hardware_concurrency());
    return options;
}

std::size_t files_at_once(std::size_t files, unsigned jobs) {
    // -j 1 keeps the files, and their lines, in the order given.
    if (jobs <= 1 || files <= jobs) return 1;
    // As many as each worker would otherwise take in turn, so that the
    // workers end together; eight chains are as many as one loop interleaves.
    constexpr std::size_t most = 8;
    return std::min<std::size_t>(most, (files + jobs - 1) / jobs);
}

pool_result file_pool::run() {
    const std::size_t count = std::min<std::size_t>(jobs_, files_);
    if (count == 1) {
        run_on_this_thread();
    } else {
        run_on_threads(count);
    }
    return result();
}

void file_pool::run_on_this_thread() {
    // One worker is the calling thread: a thread of its own would only
    // add its start, a good part of a run on one small file.
    std::stop_source stop;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        stops_.push_back(stop);
    }
    group_ ? work_in_group(stop.get_token()) : work(stop.get_token());
}

void file_pool::run_on_threads(std::size_t count) {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    stops_.reserve(count);
    std::string why_none;
    for (std::size_t i = 0; i < count; ++i) {
        const std::lock_guard lock(mutex_);
        if (stopped_) break;
        try {
            workers.emplace_back([this](std::stop_token stop) { group_ ? work_in_group(stop) : work(stop); });
        } catch (const std::system_error& e) {
            // Fewer workers than asked for only make the run longer.
            if (workers.empty()) why_none = system_error_text(e.code().value());
            break;
        }
        stops_.push_back(workers.back().get_stop_source());
    }
    if (!why_none.empty()) {
        throw failure::worded(failure_kind::system,
                              "Cannot start the work: cannot start a thread (" + why_none + "); nothing was done", {});
    }
    for (std::jthread& w : workers) w.join();
}

pool_result file_pool::result() const noexcept {
    pool_result r;
    r.done = done_.load();
    r.failed = failed_.load();
    r.unfinished = files_ - r.done - r.failed;
    return r;
}

void file_pool::settle(outcome result) noexcept {
    if (result == outcome::stopped || result == outcome::handed_on) return;
    ++(result == outcome::done ? done_ : failed_);
    if (progress_ != nullptr) progress_->file_finished(result == outcome::failed);
}

void file_pool::request_stop() noexcept {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (std::stop_source& s : stops_) s.request_stop();
}

void file_pool::work(const std::stop_token& stop) {
    operation_control control;
    control.stop = stop;
    while (!stop.stop_requested()) {
        const std::size_t index = next_++;
        if (index >= tasks_.size()) return;
        std::uint64_t reported = 0;
        if (progress_ != nullptr) {
            control.progress = [this, &reported](std::uint64_t done, std::uint64_t) {
                progress_->add_bytes(done - reported);
                reported = done;
            };
        }
        outcome result = outcome::failed;
        try {
            result = tasks_[index](control);
        } catch (...) {
            // A task reports its own failures; this is only the last guard.
        }
        settle(result);
    }
}

void file_pool::work_in_group(const std::stop_token& stop) {
    operation_control control;
    control.stop = stop;
    std::uint64_t reported = 0;
    if (progress_ != nullptr) {
        control.progress = [this, &reported](std::uint64_t done, std::uint64_t) {
            progress_->add_bytes(done - reported);
            reported = done;
        };
    }
    const take_file take = [this, &stop]() -> std::optional<std::size_t> {
        if (stop.stop_requested()) return std::nullopt;
        const std::size_t index = next_++;
        if (index >= files_) return std::nullopt;
        return index;
    };
    try {
        group_(control, take, [this](std::size_t, outcome result) { settle(result); });
    } catch (...) {
        // The group reports each file's failures; this is only the last guard.
    }
}

}  // namespace filecrypt::cli
