// Space on a file system promised to outputs in flight, where it is only
// checked and not reserved (tmpfs, whose reservations clear every page up
// front): each check counts what the others there still have to write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>

namespace filecrypt {

struct space_entry {
    dev_t device;
    std::atomic<std::uint64_t> remaining;  // what the output still has to write
};

// One output's promise; it is taken back when the object goes.
class space_promise {
  public:
    space_promise() = default;
    ~space_promise() { release(); }
    space_promise(const space_promise&) = delete;
    space_promise& operator=(const space_promise&) = delete;

    // Under one lock: what of `free_bytes` on `device` no other output in
    // flight there has been promised. When `size` bytes of that are free,
    // they are promised to this one.
    std::uint64_t take(dev_t device, std::uint64_t free_bytes, std::uint64_t size);

    // The output has written `written` bytes so far.
    void written(std::uint64_t written) noexcept;

    void release() noexcept;

  private:
    std::list<space_entry>::iterator entry_;
    std::uint64_t size_ = 0;
    bool held_ = false;
};

}  // namespace filecrypt
