#include "key_pair_install.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filecrypt/keys.hpp>
#include <filecrypt/paths.hpp>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace filecrypt {

namespace {

file_identity identity_of(const char* name) {
    struct stat st {};
    if (::lstat(name, &st) == 0) return {true, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
    // Only a name that is not there is no file; anything else cannot be told.
    if (errno != ENOENT)
        throw_system("Cannot look at", file_subject("", joined_path(current_directory(), name)), errno);
    return {};
}

// Where the directory `dir` is now, for messages; the working directory if that cannot be told.
std::string directory_path(int dir) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) return current_directory();
    return std::string(target, static_cast<std::size_t>(size));
}

class directory_lock {
  public:
    directory_lock(int dir, const operation_control& control) : dir_(dir) {
        using clock = std::chrono::steady_clock;
        constexpr auto try_again = std::chrono::milliseconds(20);
        const auto deadline = clock::now() + std::chrono::seconds(pair_turn_limit_seconds);
        const std::stop_token stop = control.stop;
        std::optional<std::condition_variable_any> pause;  // made only if there is a wait
        std::mutex pause_mutex;
        struct told_status {
            const operation_control* control = nullptr;
            ~told_status() {
                if (control == nullptr) return;
                try {
                    control->status(std::string());
                } catch (...) {
                    // Only words for a person; the install goes on, or fails for its own reason.
                }
            }
        } told;
        for (;;) {
            if (::flock(dir_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;  // no locks here (ENOLCK, EINVAL): no turns either
            if (!pause) {
                pause.emplace();
                if (control.status) {
                    control.status("Waiting for another program to finish installing a key pair in " +
                                   quoted(directory_path(dir_)));
                    told.control = &control;
                }
            }
            if (clock::now() >= deadline) {
                throw failure::unattributed(
                    failure_kind::in_the_way,
                    "another program is installing a key pair there and has not finished within " +
                        std::to_string(pair_turn_limit_seconds) + " seconds; nothing was changed");
            }
            {
                std::unique_lock lock(pause_mutex);
                pause->wait_for(lock, stop, try_again, [] { return false; });  // ends at once on a stop
            }
            check_stop(control);
        }
    }
    ~directory_lock() {
        if (locked_) ::flock(dir_, LOCK_UN);
    }
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

  private:
    int dir_;
    bool locked_ = false;
};

// A failure of `second`'s install, with what `left` says of `first`'s files
// added, naming `first` too.
[[noreturn]] void throw_with_what_is_left(const std::exception& failed, const output_file& first,
                                          const std::string& left) {
    const auto* described = dynamic_cast<const failure*>(&failed);
    std::vector<std::string> subjects = described != nullptr ? described->subjects() : std::vector<std::string>{};
    subjects.push_back(first.subject().path);
    throw failure::worded(described != nullptr ? described->kind() : failure_kind::internal,
                          std::string(failed.what()) + left, std::move(subjects));
}

}  // namespace

pair_identity current_pair() { return {identity_of(private_key_file_name), identity_of(public_key_file_name)}; }

void commit_pair(output_file& first, output_file& second, const pair_identity& replaced,
                 const operation_control& control) {
    first.prepare_to_install();
    second.prepare_to_install();

    const directory_lock turn(first.directory(), control);
    // The last look for a stop, whether it came while the files were made
    // ready or while the turn was waited for: nothing is renamed yet, and
    // the outputs' destructors take their temporaries away.
    check_stop(control);
    if (current_pair() != replaced) {
        throw failure(failure_kind::in_the_way, "Cannot install the new key pair in",
                      file_subject("", current_directory()),
                      "another program replaced the key pair there meanwhile, and it was left as it is; "
                      "look at it before you replace it");
    }

    const output_file::kept_file old = first.install_keeping_old();
    try {
        second.install();
    } catch (const std::exception& failed) {
        const std::string left = first.put_back_old(old);
        if (left.empty()) throw;
        throw_with_what_is_left(failed, first, left);
    }
    if (const int error = first.remove_old(old); error != 0) {
        throw failure::worded(failure_kind::partly_done,
                              "The new key pair is in place, but the old " + first.description() + " is still in " +
                                  quoted(first.path_in_directory(old.name)) + ", which could not be removed (" +
                                  system_error_text(error) + "); remove that file",
                              {first.subject().path}, {}, error);
    }
    first.sync_directory();
}

}  // namespace filecrypt
