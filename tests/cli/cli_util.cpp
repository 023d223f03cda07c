/*
 * Starts the command-line program, or a bash script that calls it, as a child process and collects
 * how it ended and what it wrote. Arguments and environment are laid out before the fork, so the
 * child has little left to do until exec. run_cli and run_shell go through process, which sends
 * each output to a temporary file unless the caller supplies a descriptor, while run_on_terminal
 * forks by itself and reads a pseudo-terminal. Both ways end in wait_with_limit, which kills a
 * child that overstays. The remaining functions look at a running process through /proc or decrypt
 * a file with the openssl command line.
 */
#include "cli_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cli_test {

const std::string cli = FILECRYPT_CLI;
#ifdef FILECRYPT_FAULT_PRELOAD
const std::string fault_preload = FILECRYPT_FAULT_PRELOAD;
#else
const std::string fault_preload;
#endif

// The time limit comes first, because the child was then killed by the test itself and its signal
// would mislead. The short name has no SIG in front: "died of SEGV".
std::ostream& operator<<(std::ostream& os, const ending& e) {
    if (e.timed_out) return os << "still running at the time limit";
    if (e.signal != 0) {
        const char* name = sigabbrev_np(e.signal);  // none for the real-time signals
        return name != nullptr ? os << "died of " << name : os << "died of signal " << e.signal;
    }
    return os << "exit " << e.exit_code;
}

namespace {

// Numbers the output files of this process, and the process id in the name keeps apart test
// programs that run at the same time. It is a plain int, so children are to be started from one
// thread at a time.
int counter = 0;

fs::path output_file_name(const char* kind) {
    return "/tmp/filecrypt-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + kind;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<char*>& envp, const char* cwd) {
    // Blocked and ignored signals are both inherited through exec, so they are reset for the
    // program to start with the defaults whatever the test runner had set. The calls for SIGKILL
    // and SIGSTOP fail, which does no harm.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // A child that dies of a signal, as some endings are expected to, leaves no core file among
    // the files under test.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::close_range(3, ~0u, 0);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice. 127 is also what a shell reports for a command it cannot
    // find.
    if (::chdir(cwd) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// argv points into the caller's argument strings, which must outlive this, and envp points into
// env_strings. Moving the struct keeps those pointers good; a copy's envp would still point into
// the original.
struct prepared_exec {
    std::vector<std::string> env_strings;
    std::vector<char*> argv, envp;
};

// Later settings win: first the inherited environment, then the fixed locale, then the test's own
// changes in order. A change with an empty value only removes, so {"DISPLAY", ""} leaves the
// variable unset.
prepared_exec prepare(const std::vector<std::string>& args, const env_list& env) {
    prepared_exec p;
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Split at the first equals sign, so a value may contain more of them.
        if (eq != std::string::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // The result lines' arrow follows the locale: one for every run, unless the test names its own.
    std::erase_if(vars, [](const auto& v) { return v.first == "LC_ALL"; });
    vars.emplace_back("LC_ALL", "C.UTF-8");
    for (const auto& change : env) {
        std::erase_if(vars, [&](const auto& v) { return v.first == change.first; });
        if (!change.second.empty()) vars.push_back(change);
    }
    for (const auto& [name, value] : vars) p.env_strings.push_back(name + "=" + value);
    for (const auto& a : args) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    // Pointers are taken only when env_strings is complete, since growing the vector would move
    // the strings and leave earlier pointers dangling.
    for (auto& e : p.env_strings) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
}

// A file that does not exist reads as empty text, not as an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ending decode(int status) {
    ending e;
    if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    return e;
}

// waitpid has no time limit of its own, so it is polled every 5 milliseconds. The child is asked
// before the clock, so one that has already ended gives its real ending even with a limit of zero.
ending wait_with_limit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode(status);
        // For instance when the child was already waited for; the ending then keeps its default
        // values.
        if (done < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() > deadline) {
            // Its process group too, if it leads one: what a script started.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // The kill still leaves a zombie until it is collected, and this wait does so without
            // a limit.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ending e;
            e.timed_out = true;
            return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

process::process(const std::vector<std::string>& argv, const fs::path& cwd, const env_list& env, const streams& s) {
    const prepared_exec p = prepare(argv, env);
    out_ = output_file_name("out");
    err_ = output_file_name("err");
    // The caller's descriptors are duplicated, so the parent can close all three after the fork
    // while the caller's own stay open.
    const int in = s.in >= 0 ? ::dup(s.in) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = s.out >= 0 ? ::dup(s.out) : ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = s.err >= 0 ? ::dup(s.err) : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) throw std::runtime_error("test: cannot set up a child's streams");
    // Converted before the fork, because the child may not allocate memory.
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // As leader of its own group the child can be killed together with everything it started.
        if (s.own_process_group) ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        exec_child(p.argv, p.envp, dir.c_str());
    }
    ::close(in);
    ::close(out);
    ::close(err);
    // Checked only after the descriptors are closed, so a failed fork leaves none open.
    if (pid_ < 0) throw std::runtime_error("test: cannot fork");
}

// A child nobody waited for is killed, as its limit is zero, unless it has already ended. The
// output files go with the object, so out() and err() have to be read before.
process::~process() {
    if (!reaped_ && pid_ > 0) wait(std::chrono::seconds(0));
    std::error_code ignored;
    fs::remove(out_, ignored);
    fs::remove(err_, ignored);
}

// To be called once: the child is gone afterwards, and a second call would find nothing to wait
// for.
ending process::wait(std::chrono::seconds limit) {
    reaped_ = true;
    return wait_with_limit(pid_, limit);
}

namespace {

// The fields of /proc/PID/stat from the third (the state) on.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program's name stands in parentheses and may itself hold spaces or a closing one, so
    // fields are counted from the last.
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos || after_name + 2 > text.size()) return {};
    std::istringstream fields(text.substr(after_name + 2));
    return std::vector<std::string>((std::istream_iterator<std::string>(fields)), {});
}

}  // namespace

int threads_of(pid_t pid) {
    const std::vector<std::string> f = stat_fields(pid);
    // The list starts at field 3, so field n is at index n - 3 and field 20 at 17. A zombie counts
    // as having no threads.
    if (f.size() < 18 || f[0] == "Z") return 0;
    return std::stoi(f[17]);  // field 20
}

long cpu_ticks_of(pid_t pid) {
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) return 0;
    return std::stol(f[11]) + std::stol(f[12]);  // fields 14 and 15, user and system time
}

std::vector<pid_t> children_of(pid_t pid) {
    // The kernel keeps this list per thread, and this is the main thread's; children started by
    // other threads are not in it.
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> ids;
    for (pid_t id; list >> id;) ids.push_back(id);
    return ids;
}

int process::threads() const { return threads_of(pid_); }
long process::cpu_ticks() const { return cpu_ticks_of(pid_); }

// May be called while the child runs and then gives what was written so far. It is empty if the
// caller supplied the stream.
std::string process::out() const { return file_text(out_); }
std::string process::err() const { return file_text(err_); }

result run_cli(const fs::path& cwd, const std::vector<std::string>& args, const env_list& env,
               const std::optional<fs::path>& input) {
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), args.begin(), args.end());
    streams s;
    int in = -1;
    if (input) {
        in = ::open(input->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw std::runtime_error("test: cannot open " + input->string());
        s.in = in;
    }
    process p(argv, cwd, env, s);
    if (in >= 0) ::close(in);
    result r;
    // Waiting comes before reading, so the texts are complete.
    r.end = p.wait();
    r.out = p.out();
    r.err = p.err();
    return r;
}

result run_shell(const fs::path& cwd, const std::string& script, const env_list& env, std::chrono::seconds limit) {
    env_list all{{"CLI", cli}, {"KEYS", key("").string()}};
    // The caller's variables come last, so they can override CLI and KEYS.
    all.insert(all.end(), env.begin(), env.end());
    streams s;
    s.own_process_group = true;  // a script killed at the limit takes what it started with it
    process p({"/bin/bash", "-c", script}, cwd, all, s);
    result r;
    r.end = p.wait(limit);
    r.out = p.out();
    r.err = p.err();
    return r;
}

terminal_run run_on_terminal(const fs::path& cwd, const std::vector<std::string>& args, const env_list& env,
                             on_terminal which, const streams& s, std::chrono::seconds limit) {
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), args.begin(), args.end());
    const prepared_exec p = prepare(argv, env);
    int master = -1, slave = -1;
    winsize size{};
    // A fixed size keeps output that depends on the terminal's width the same on every machine.
    size.ws_row = 24;
    size.ws_col = 100;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("test: no pty");
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string dir = cwd.string();
    const pid_t pid = ::fork();
    // A new session has no controlling terminal, so the child can take the slave side as its own,
    // and it also leads a process group that can be killed whole. Each stream is the terminal if
    // chosen, else the caller's descriptor, else /dev/null.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(which.in ? slave : s.in >= 0 ? s.in : null, 0);
        ::dup2(which.out ? slave : s.out >= 0 ? s.out : null, 1);
        ::dup2(which.err ? slave : s.err >= 0 ? s.err : null, 2);
        exec_child(p.argv, p.envp, dir.c_str());
    }
    ::close(slave);
    ::close(null);
    // The parent's copy of the slave side is closed by now; while it stayed open, the loop below
    // would not see the terminal end with the child.
    terminal_run run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The terminal reads EIO once no process holds its other side.
    for (;;) {
        // Wakes at least every 100 milliseconds, so the deadline is noticed even when the child
        // prints nothing.
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.screen.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    ::close(master);
    // A child past the deadline is killed at once. One that merely let go of the terminal gets up
    // to 30 seconds to finish.
    const bool late = std::chrono::steady_clock::now() > deadline;
    run.end = wait_with_limit(pid, std::chrono::seconds(late ? 0 : 30));
    return run;
}

// Splits the file by position: bytes 1 to 512 are the wrapped key, 513 to 528 the IV, and the
// content starts at 529, as tail counts from 1. "-c 64" keeps the key's hex digits on one line,
// which xxd would otherwise break after 30 bytes. The working files lie in the current directory
// and are removed again, so tests that list it are not disturbed.
bytes openssl_decrypted(const fs::path& encrypted) {
    const std::string e = std::string("'").append(encrypted.string()).append("'");
    const std::string script = "set -e; head -c 512 " + e + " > ossl.wrapped; " + "openssl pkeyutl -decrypt -inkey '" +
                               key("a_private.pem").string() +
                               "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                               "-pkeyopt rsa_mgf1_md:sha256 -in ossl.wrapped -out ossl.key; "
                               "tail -c +513 " +
                               e + " | head -c 16 > ossl.iv; " + "tail -c +529 " + e + " > ossl.content; " +
                               "openssl enc -d -aes-256-cfb -K \"$(xxd -p -c 64 ossl.key)\" -iv \"$(xxd -p ossl.iv)\" "
                               "-in ossl.content -out ossl.plain; rm ossl.wrapped ossl.key ossl.iv ossl.content";
    if (run(script + " 2>&1") != 0) throw std::runtime_error("test: openssl could not decrypt " + encrypted.string());
    bytes plain = read_file("ossl.plain");
    fs::remove("ossl.plain");
    return plain;
}

}  // namespace cli_test
