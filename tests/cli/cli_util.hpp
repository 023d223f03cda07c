// Running rsa-file-crypt-cli as a user or a script does: with standard
// streams from files, pipes or a pseudo-terminal, under a shell, with the
// fault library preloaded, and never waiting for good on a program that hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../core/test_util.hpp"

namespace cli_test {

using namespace test;
using env_list = std::vector<std::pair<std::string, std::string>>;  // an empty value removes the variable

extern const std::string cli;
extern const std::string fault_preload;  // "" where a sanitizer build cannot preload it

// How a process ended.
struct ending {
    int exit_code = -1;  // -1 unless it exited
    int signal = 0;      // the signal it died of, 0 unless it did
    bool timed_out = false;
    bool exited(int code) const { return exit_code == code && !timed_out; }
};

std::ostream& operator<<(std::ostream& os, const ending& e);

struct result {
    ending end;
    std::string out, err;
};

// Where the standard streams of a child come from; each fd -1 for
// /dev/null (in), or a file the result returns (out, err).
struct streams {
    int in = -1, out = -1, err = -1;
    bool own_process_group = false;  // as a shell's job: a signal to the group reaches all of it
};

// A child that runs `argv` in `cwd`. Signals are at their defaults.
class process {
  public:
    process(const std::vector<std::string>& argv, const fs::path& cwd, const env_list& env = {}, const streams& s = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the end, at most `limit`; a child still running then is
    // killed and reported as timed out.
    ending wait(std::chrono::seconds limit = std::chrono::seconds(120));

    // Threads the child runs now (0 once it has gone), and the processor
    // time it has used, in clock ticks. (The program makes itself
    // undumpable, which hides most of /proc/PID from a user without root;
    // its stat stays readable.)
    int threads() const;
    long cpu_ticks() const;

    std::string out() const;  // what went to standard output, when it went to a file
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    fs::path out_, err_;
};

// Runs the program with `args` in `cwd`, standard input from `input`
// (a file) or /dev/null.
result run_cli(const fs::path& cwd, const std::vector<std::string>& args, const env_list& env = {},
               const std::optional<fs::path>& input = std::nullopt);

// Runs a bash script in `cwd` with standard input from /dev/null; it finds
// the program as "$CLI" and the reference keys in "$KEYS". A script still
// running after `limit` is killed.
result run_shell(const fs::path& cwd, const std::string& script, const env_list& env = {},
                 std::chrono::seconds limit = std::chrono::seconds(120));

// A pseudo-terminal for some of a child's standard streams (the others as
// in `s`); returns everything the terminal showed, as the bytes written.
struct terminal_run {
    ending end;
    std::string screen;
};
struct on_terminal {
    bool in = false, out = true, err = true;
};
terminal_run run_on_terminal(const fs::path& cwd, const std::vector<std::string>& args, const env_list& env,
                             on_terminal which, const streams& s = {},
                             std::chrono::seconds limit = std::chrono::seconds(120));

// Threads of process `pid` (0 once it has gone) and its children's ids.
int threads_of(pid_t pid);
long cpu_ticks_of(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);

// Content a decryption with the reference key "a" gives back, by the
// openssl command line alone; `encrypted` is a file in the working directory.
bytes openssl_decrypted(const fs::path& encrypted);

// Waits until `ready` holds, for at most a minute.
template <class Condition>
bool eventually(Condition ready) {
    for (int i = 0; i < 60000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace cli_test
