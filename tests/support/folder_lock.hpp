// A lock on a folder held by a child process, as by another program's
// install of a key pair there, or by anyone with flock(1).
#pragma once

#include <sys/types.h>

#include <string>

namespace test {

// Held once the constructor returns (which throws std::runtime_error when
// it cannot be taken), until release() or the destructor.
class folder_lock {
  public:
    explicit folder_lock(const std::string& folder);
    ~folder_lock() { release(); }
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    void release();

  private:
    pid_t pid_ = -1;
    int hold_ = -1;  // the child holds the lock until this end of its pipe is closed
};

}  // namespace test
