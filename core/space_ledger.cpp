/*
 * Keeps one process-wide list of bytes promised per device: take() adds an entry under the mutex,
 * written() lowers it without locking, release() erases it.
 */
#include "space_ledger.hpp"

#include <mutex>

namespace filecrypt {

namespace {

struct space_ledger {
    std::mutex mutex;
    std::list<space_entry> entries;
};

space_ledger& ledger() {
    static space_ledger instance;
    return instance;
}

}  // namespace

std::uint64_t space_promise::take(dev_t device, std::uint64_t free_bytes, std::uint64_t size) {
    // Comes before the lock because release() takes the same mutex; it also keeps this object's
    // old promise out of the sum.
    release();
    space_ledger& all = ledger();
    const std::lock_guard lock(all.mutex);
    std::uint64_t promised = 0;
    for (const space_entry& e : all.entries) {
        if (e.device == device) promised += e.remaining.load(std::memory_order_relaxed);
    }
    const std::uint64_t available = free_bytes > promised ? free_bytes - promised : 0;
    // With 100 free and 70 promised, a size of 40 returns 30 and promises nothing.
    if (available < size) return available;
    all.entries.emplace_back().device = device;
    entry_ = std::prev(all.entries.end());
    entry_->remaining.store(size, std::memory_order_relaxed);
    size_ = size;
    held_ = true;
    return available;
}

void space_promise::written(std::uint64_t written) noexcept {
    // A running total, not an increment; past `size_` the remainder stays 0 instead of wrapping.
    if (held_) entry_->remaining.store(size_ > written ? size_ - written : 0, std::memory_order_relaxed);
}

void space_promise::release() noexcept {
    if (!held_) return;
    space_ledger& all = ledger();
    const std::lock_guard lock(all.mutex);
    all.entries.erase(entry_);
    held_ = false;
}

}  // namespace filecrypt
