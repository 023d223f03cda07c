// rsa-file-crypt-cli: the core's three operations for scripts and terminals.
// Results go to standard output (the core's console lines), messages to
// standard error; several files are worked on in parallel.
#include "file_operations.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"
#include "support.hpp"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* program = "rsa-file-crypt-cli";

constexpr const char* usage_text =
    "Usage:\n"
    "  rsa-file-crypt-cli generate-keys [--force]\n"
    "  rsa-file-crypt-cli encrypt --key PUBLIC_KEY [--jobs N] FILE...\n"
    "  rsa-file-crypt-cli decrypt --key PRIVATE_KEY [--jobs N] FILE...\n"
    "  rsa-file-crypt-cli --help | --version\n";

constexpr const char* help_text =
    "\n"
    "generate-keys    write a new RSA-4096 key pair to privateKey.txt (owner only) and\n"
    "                 publicKey.txt in the current directory; refuses to replace an\n"
    "                 existing pair unless --force is given\n"
    "encrypt          encrypt each FILE for the holder of PUBLIC_KEY into FILE.enc\n"
    "decrypt          decrypt each FILE with PRIVATE_KEY, \".enc\" in its name becoming \".dec\"\n"
    "\n"
    "  -k, --key FILE   the key file\n"
    "  -j, --jobs N     files worked on at once (default: one per processor core)\n"
    "  -f, --force      generate-keys: replace an existing pair\n"
    "  -h, --help       show this help\n"
    "  -V, --version    show the version\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error,\n"
    "130 or 143 when stopped by SIGINT or SIGTERM (unfinished outputs are discarded).\n";

void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", program, text.c_str()); }

int usage_error(const std::string& text) {
    say(text);
    std::fputs(usage_text, stderr);
    return 2;
}

// SIGINT and SIGTERM are blocked in every thread and taken by this one, which
// asks all work to stop at its next buffer: the core then discards its
// temporaries, and no unfinished output ever appears.
class interruption {
public:
    interruption() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);  // from the destructor: time to go
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        waiter_ = std::thread([this] {
            int taken = 0;
            while (sigwait(&signals_, &taken) == 0 && taken != SIGUSR1) {
                if (signal_ == 0) {
                    signal_ = taken;
                    stop_.request_stop();
                }
            }
        });
    }
    ~interruption() {
        pthread_kill(waiter_.native_handle(), SIGUSR1);
        waiter_.join();
    }
    interruption(const interruption&) = delete;
    interruption& operator=(const interruption&) = delete;
    std::stop_token token() const { return stop_.get_token(); }
    int signal() const { return signal_; }

private:
    sigset_t signals_{};
    std::stop_source stop_;
    std::atomic<int> signal_{0};
    std::thread waiter_;
};

std::string size_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) bytes /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

// A line on a terminal for work that lasts: files done, bytes done of the
// total, and the rate. Nothing when standard error is redirected.
class progress_line {
public:
    progress_line(std::size_t files, std::uint64_t total) : files_(files), total_(total) {
        if (::isatty(2) == 0) return;
        painter_ = std::jthread([this](std::stop_token done) {
            const auto start = std::chrono::steady_clock::now();
            bool shown = false;
            while (!done.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (seconds < 1.0) continue;
                const auto bytes = static_cast<double>(bytes_.load());
                std::fprintf(stderr, "\r\033[K%zu of %zu files, %s of %s, %s/s", files_done_.load(), files_,
                             size_text(bytes).c_str(), size_text(static_cast<double>(total_)).c_str(),
                             size_text(bytes / seconds).c_str());
                shown = true;
            }
            if (shown) std::fputs("\r\033[K", stderr);
        });
    }
    void add_bytes(std::uint64_t n) { bytes_ += n; }
    void file_done() { ++files_done_; }

private:
    std::size_t files_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> files_done_{0};
    std::jthread painter_;  // last: ends before the counters go
};

using file_operation = void (*)(const std::string&, const std::string&, const filecrypt::operation_control*);

// Each file exactly as the window does it; a file that fails does not stop
// the others. CFB encryption is serial within a file, so files are the
// unit of parallel work.
int run_files(file_operation operation, const std::string& key, const std::vector<std::string>& files,
              unsigned jobs, const interruption& interrupt) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    progress_line progress(files.size(), total);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> any_failed{false};
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < std::min<std::size_t>(jobs, files.size()); ++i) {
            workers.emplace_back([&] {
                for (std::size_t index; (index = next++) < files.size();) {
                    if (interrupt.token().stop_requested()) return;
                    std::uint64_t reported = 0;
                    filecrypt::operation_control control;
                    control.stop = interrupt.token();
                    control.progress = [&](std::uint64_t done, std::uint64_t) {
                        progress.add_bytes(done - reported);
                        reported = done;
                    };
                    try {
                        operation(files[index], key, &control);
                    } catch (const filecrypt::operation_cancelled&) {
                        return;
                    } catch (const std::exception& failure) {
                        say(failure.what());
                        any_failed = true;
                    }
                    progress.file_done();
                }
            });
        }
    }
    return any_failed ? 1 : 0;
}

bool exists(const char* name) {
    struct stat st {};
    return ::lstat(name, &st) == 0;
}

int generate(bool force, const interruption& interrupt) {
    if (!force) {
        for (const char* name : {filecrypt::private_key_file_name, filecrypt::public_key_file_name}) {
            if (exists(name)) {
                say(std::string(name) +
                    " already exists here; a new pair would replace the current one, and files encrypted for the "
                    "current public key could then only be decrypted with a copy of the current private key. "
                    "Use --force to replace it.");
                return 1;
            }
        }
    }
    filecrypt::operation_control control;
    control.stop = interrupt.token();
    try {
        filecrypt::generate_keys(&control);
    } catch (const filecrypt::operation_cancelled&) {
        return 0;  // the caller turns the signal into the exit status
    } catch (const std::exception& failure) {
        say(failure.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    filecrypt::prepare_process();
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(usage_text, stdout);
        std::fputs(help_text, stdout);
        return 0;
    }
    if (command == "-V" || command == "--version") {
        std::printf("%s %s\n", program, FILECRYPT_VERSION);
        return 0;
    }
    if (command != "generate-keys" && command != "encrypt" && command != "decrypt") {
        return usage_error("unknown command \"" + command + "\"");
    }

    const option options[] = {{"key", required_argument, nullptr, 'k'}, {"jobs", required_argument, nullptr, 'j'},
                              {"force", no_argument, nullptr, 'f'},     {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},   {nullptr, 0, nullptr, 0}};
    std::string key;
    bool force = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    opterr = 0;  // our own messages, with the usage
    optind = 1;
    const int sub_argc = argc - 1;
    char** sub_argv = argv + 1;
    for (int c; (c = getopt_long(sub_argc, sub_argv, ":k:j:fhV", options, nullptr)) != -1;) {
        switch (c) {
            case 'k': key = optarg; break;
            case 'j': {
                char* end = nullptr;
                const long n = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || n < 1 || n > 1024) {
                    return usage_error("--jobs takes a number from 1 to 1024, not \"" + std::string(optarg) + "\"");
                }
                jobs = static_cast<unsigned>(n);
                break;
            }
            case 'f': force = true; break;
            case 'h':
                std::fputs(usage_text, stdout);
                std::fputs(help_text, stdout);
                return 0;
            case 'V': std::printf("%s %s\n", program, FILECRYPT_VERSION); return 0;
            case ':': return usage_error(std::string("option ") + sub_argv[optind - 1] + " needs a value");
            default: return usage_error(std::string("unknown option ") + sub_argv[optind - 1]);
        }
    }
    const std::vector<std::string> files(sub_argv + optind, sub_argv + sub_argc);

    if (command == "generate-keys") {
        if (!files.empty()) return usage_error("generate-keys takes no files");
        if (!key.empty()) return usage_error("generate-keys takes no --key");
    } else {
        if (force) return usage_error("--force belongs to generate-keys");
        if (key.empty()) return usage_error(command + " needs --key " + (command == "encrypt" ? "PUBLIC_KEY" : "PRIVATE_KEY"));
        if (files.empty()) return usage_error(command + " needs at least one file");
    }

    const interruption interrupt;
    int status = 0;
    if (command == "generate-keys") {
        status = generate(force, interrupt);
    } else {
        status = run_files(command == "encrypt" ? static_cast<file_operation>(filecrypt::encrypt_file)
                                                : static_cast<file_operation>(filecrypt::decrypt_file),
                           key, files, jobs, interrupt);
    }
    if (const int signal = interrupt.signal(); signal != 0) {
        say(signal == SIGINT ? "interrupted; unfinished outputs were discarded"
                             : "terminated; unfinished outputs were discarded");
        return 128 + signal;
    }
    return status;
}
