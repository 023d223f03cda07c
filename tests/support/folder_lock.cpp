/*
 * Forks a child that takes the lock and reports over one pipe, then blocks on a second until the
 * parent closes its end.
 */
#include "folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace test {

folder_lock::folder_lock(const std::string& folder) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("test: no pipe");
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("test: no pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test process may have threads.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::flock(dir, LOCK_EX) != 0) ::_exit(1);
        ::close(hold[1]);
        (void)!::write(ready[1], "1", 1);
        char c;
        // End of file comes only when no write end is open, hence the child closed its own copy
        // above.
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // A child that fails exits without writing, so n is 0. The destructor does not run after this
    // throw, hence release().
    if (pid_ < 0 || n != 1) {
        release();
        throw std::runtime_error("test: cannot lock " + folder);
    }
}

void folder_lock::release() {
    // Close before waiting, or waitpid would hang on the blocked child. The -1 values make a
    // second call do nothing.
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ > 0) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

}  // namespace test
