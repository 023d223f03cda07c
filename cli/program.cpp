#include "program.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filecrypt/keys.hpp>
#include <filecrypt/process.hpp>
#include <filecrypt/text.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "console.hpp"
#include "file_pool.hpp"
#include "interruption.hpp"
#include "key_commands.hpp"
#include "options.hpp"
#include "progress.hpp"

namespace filecrypt::cli {

int usage_failure(const std::string& reason) {
    say(reason);
    write_all(2, std::string("Try '") + program_name + " --help' for more information.\n");
    return 2;
}

namespace {

bool terminal_shows_progress(bool quiet) {
    if (quiet || ::isatty(2) != 1) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

const char* signal_word(int signal) {
    switch (signal) {
        case SIGINT:
            return "interrupted";
        case SIGTERM:
            return "terminated";
        case SIGHUP:
            return "hung up";
        default:
            return "stopped";
    }
}

// How a run ends: its status, or the signal that stopped it.
struct ending {
    int status = 0;
    int signal = 0;
};

// The tasks run under the interruption: a signal stops every worker.
pool_result run_pool(file_pool& pool, interruption& interrupt) {
    const interruption::hook stop = interrupt.on_signal([&pool] { pool.request_stop(); });
    return pool.run();
}

// A signal that stopped nothing (it came when every file was finished)
// changes nothing: the run reports what it did.
// The work is done by now: nothing here may change how the run ends, so a
// line that cannot be made for lack of memory is left out.
ending report(console& out, const interruption& interrupt, const pool_result& r, std::size_t files,
              const char* discarded) noexcept {
    ending end{r.failed > 0 ? 1 : 0, 0};
    try {
        if (files > 1 && !out.quiet()) {
            std::string summary = std::to_string(r.done) + " of " + std::to_string(files) + " files done";
            if (r.failed > 0) summary += ", " + std::to_string(r.failed) + " failed";
            if (r.unfinished > 0) summary += ", " + std::to_string(r.unfinished) + " stopped";
            out.result(summary);
        }
    } catch (const std::bad_alloc&) {
    }
    if (const int signal = interrupt.signal(); signal != 0 && r.unfinished > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "%s; %s", signal_word(signal), discarded);
        out.message(text);
        end.signal = signal;
    }
    return end;
}

int finish(const ending& end) {
    if (end.signal != 0) interruption::die_of(end.signal);
    return end.status;
}

int generate(const invocation& inv) {
    ending end;
    {
        // Nothing to count while the key is made; the line tells only of a wait.
        const bool shows_progress = terminal_shows_progress(inv.quiet);
        console out(1, inv.quiet, shows_progress);
        if (const char* existing = existing_key_file(); existing != nullptr && !inv.force) {
            out.message(quoted(current_directory()) + " already holds a key pair (" + existing +
                        "); a new pair would replace it, and files encrypted for its public key could then only be "
                        "decrypted with a copy of its private key. Use --force to replace it.");
            return 1;
        }
        interruption interrupt(out);
        std::vector<file_task> tasks{[&out, shows_progress](const operation_control& worker) {
            key_fingerprint made{};
            try {
                operation_control control = worker;
                if (shows_progress) control.status = [&out](const std::string& text) { show_status(out, text); };
                made = generate_key_pair(control);
            } catch (const operation_cancelled&) {
                return outcome::stopped;
            } catch (const std::bad_alloc&) {
                out.message("Cannot generate a key pair: not enough memory; no key pair was written");
                return outcome::failed;
            } catch (const std::exception& e) {
                out.message(e.what());
                return outcome::failed;
            }
            // The pair is in place: a line that cannot be made is only left out.
            try {
                out.result(std::string("Generated a key pair ") + result_arrow() + " " + current_directory());
                if (!out.quiet()) out.message("the new key's fingerprint is " + fingerprint_text(made, false));
            } catch (const std::bad_alloc&) {
            }
            return outcome::done;
        }};
        file_pool pool(std::move(tasks), 1, nullptr);
        end = report(out, interrupt, run_pool(pool, interrupt), 1, "no key pair was written");
    }
    return finish(end);
}

// The last word when even the message cannot be made: no allocation.
void say_out_of_memory(console& out, const char* verb, const std::string& name) noexcept {
    char text[4200];
    std::snprintf(text, sizeof text, "Cannot %s \"%s\": not enough memory", verb, name.c_str());
    out.message(text);
}

// "encrypt", or "decrypt" ("-ed" for the data).
const char* verb(direction way) { return way == direction::encrypt ? "encrypt" : "decrypt"; }
const char* done_word(direction way) { return way == direction::encrypt ? "encrypted" : "decrypted"; }

outcome run_file(const planned_file& f, const plan& p, const loaded_key& key, console& out,
                 const operation_control& control, const job_options& options) {
    try {
        if (f.output_is_stream) {
            unique_fd stream = open_stream_output(f.output_name, done_word(p.way), control);
            const endpoint output{quoted(f.output_name), stream.fd};
            run_job({p.way, f.input, output, p.existing}, key, control, options);
            // A device may report at the close what it could not write.
            if (stream.close() != 0) {
                const int error = errno;
                if (error != EINTR) throw_system("Cannot write to", {output.name, f.output_name}, error);
            }
        } else {
            run_job({p.way, f.input, f.output, p.existing}, key, control, options);
        }
    } catch (const operation_cancelled&) {
        return outcome::stopped;
    } catch (const output_exists&) {
        try {
            out.message(f.output_name + " exists; use --force to replace it");
        } catch (const std::bad_alloc&) {
            say_out_of_memory(out, verb(p.way), f.input.name);
        }
        return outcome::failed;
    } catch (const std::bad_alloc&) {
        say_out_of_memory(out, verb(p.way), f.input.name);
        return outcome::failed;
    } catch (const std::exception& e) {
        out.message(e.what());
        return outcome::failed;
    }
    if (!f.result_line.empty()) out.result(f.result_line);
    return outcome::done;
}

std::optional<std::uint64_t> total_size(const plan& p) {
    std::uint64_t total = 0;
    for (const planned_file& f : p.files) {
        if (!f.size) return std::nullopt;
        total += *f.size;
    }
    return total;
}

// The one key of a run, for every file and worker: the key file is read
// once. A pipe may keep it waiting for its writer, which a signal ends, and
// with it the run. Without a key, `end` says how the run ends.
std::optional<loaded_key> load_key(const invocation& inv, direction way, console& out, interruption& interrupt,
                                   ending& end) {
    const char* nothing_done = way == direction::encrypt ? "no file was encrypted" : "no file was decrypted";
    const endpoint key_file = *inv.key == "-" ? endpoint{"standard input", 0} : endpoint{*inv.key};
    try {
        std::stop_source stop;
        operation_control control;
        control.stop = stop.get_token();
        const interruption::hook hook = interrupt.on_signal([&stop] { stop.request_stop(); });
        return load_key_from(way, key_file, control);
    } catch (const operation_cancelled&) {
        end = report(out, interrupt, pool_result{0, 0, 1}, 1, nothing_done);
    } catch (const std::exception& e) {
        out.message(std::string(e.what()) + "; " + nothing_done);
        end.status = 1;
    }
    if (end.signal == 0) end.status = 1;
    return std::nullopt;
}

int work_on_files(const invocation& inv, const closed_streams& closed) {
    plan p;
    try {
        p = make_plan(inv, closed);
    } catch (const usage_error& e) {
        return usage_failure(e.what());
    }
    const bool shows_progress = terminal_shows_progress(inv.quiet);
    ending end;
    {
        // While standard output carries data, result lines go with the messages.
        console out(p.data_on_standard_output ? 2 : 1, inv.quiet, shows_progress);
        interruption interrupt(out);
        const std::optional<loaded_key> key = load_key(inv, p.way, out, interrupt, end);
        if (key) {
            const unsigned jobs = inv.jobs != 0 ? inv.jobs : std::max(1u, std::thread::hardware_concurrency());
            const job_options options = scheduling_for(p.files.size(), jobs);
            std::vector<file_task> tasks;
            tasks.reserve(p.files.size());
            for (const planned_file& f : p.files) {
                tasks.emplace_back([&f, &p, &key, &out, options](const operation_control& control) {
                    return run_file(f, p, *key, out, control, options);
                });
            }
            progress_line progress(out, p.files.size(), total_size(p));
            file_pool pool(std::move(tasks), jobs, shows_progress ? &progress : nullptr);
            if (shows_progress) progress.start();
            const pool_result r = run_pool(pool, interrupt);
            progress.stop();
            end = report(out, interrupt, r, p.files.size(), "unfinished outputs were discarded");
        }
    }
    return finish(end);
}

}  // namespace

namespace {

// What each command uses of the cryptographic library. Key generation takes
// seconds, so it simply gets all of it.
unsigned crypto_needs_of(command c) {
    switch (c) {
        case command::help:
        case command::version:
            return needs_nothing;
        case command::encrypt:
            return needs_public_key | needs_key_wrap;
        case command::decrypt:
            return needs_private_key | needs_key_wrap;
        case command::fingerprint:
        case command::public_key:
            return needs_public_key | needs_private_key | needs_key_encoding;
        case command::generate_keys:
            break;
    }
    return needs_everything;
}

}  // namespace

int run_program(const std::vector<std::string>& args, const closed_streams& closed) {
    invocation inv;
    try {
        inv = parse_command_line(args);
    } catch (const usage_error& e) {
        return usage_failure(e.what());
    }
    switch (inv.command) {
        case command::help:
            write_all(1, help_text(inv.help_topic));
            return 0;
        case command::version:
            write_all(1, version_text());
            return 0;
        default:
            break;
    }
    // Before any work, and only what this command uses: the rest would only
    // make every run slower to start.
    if (const std::string_view problem = filecrypt::prepare_crypto(crypto_needs_of(inv.command)); !problem.empty()) {
        say(std::string(problem) + "; nothing was done");
        return 1;
    }
    for (const std::string& dir : inv.directories) {
        if (::chdir(dir.c_str()) != 0) {
            say("cannot change to directory " + quoted(dir) + ": " + std::strerror(errno));
            return 1;
        }
    }
    switch (inv.command) {
        case command::generate_keys:
            return generate(inv);
        case command::fingerprint:
            return print_fingerprints(inv, closed);
        case command::public_key:
            return write_public_key(inv, closed);
        default:
            return work_on_files(inv, closed);
    }
}

}  // namespace filecrypt::cli
