#include "program.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filecrypt/group_commit.hpp>
#include <filecrypt/keys.hpp>
#include <filecrypt/process.hpp>
#include <filecrypt/text.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "console.hpp"
#include "file_pool.hpp"
#include "interruption.hpp"
#include "json_line.hpp"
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
    // Unsafe only beside setenv or putenv, which nothing here calls.
    const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe)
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

// The tasks run under the interruption: a signal stops every worker, and
// the group commit of their outputs, if any, which has settled every file
// handed on to it when this returns.
pool_result run_pool(file_pool& pool, interruption& interrupt, group_commit* commit = nullptr) {
    const interruption::hook stop = interrupt.on_signal([&pool, commit] {
        pool.request_stop();
        if (commit != nullptr) commit->request_stop();
    });
    pool.run();
    if (commit != nullptr) commit->finish();
    return pool.result();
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
struct out_of_memory_text {
    char text[4200];
    out_of_memory_text(const char* verb, const std::string& name) noexcept {
        std::snprintf(text, sizeof text, "Cannot %s \"%s\": not enough memory", verb, name.c_str());
    }
};

// "encrypt", or "decrypt" ("-ed" for the data).
const char* verb(direction way) { return way == direction::encrypt ? "encrypt" : "decrypt"; }
const char* done_word(direction way) { return way == direction::encrypt ? "encrypted" : "decrypted"; }

// A failure's kind as a script reads it: the name it has in the core.
const char* kind_name(failure_kind kind) noexcept {
    switch (kind) {
        case failure_kind::cancelled:
            return "cancelled";
        case failure_kind::output_exists:
            return "output_exists";
        case failure_kind::stopping:
            return "stopping";
        case failure_kind::no_memory:
            return "no_memory";
        case failure_kind::system:
            return "system";
        case failure_kind::random:
            return "random";
        case failure_kind::bad_key:
            return "bad_key";
        case failure_kind::bad_input:
            return "bad_input";
        case failure_kind::changed_while_read:
            return "changed_while_read";
        case failure_kind::in_the_way:
            return "in_the_way";
        case failure_kind::partly_done:
            return "partly_done";
        case failure_kind::library:
            return "library";
        case failure_kind::internal:
            return "internal";
    }
    return "internal";
}

// What one file's JSON line tells besides its names.
struct file_record {
    const char* status = "done";  // "failed", "stopped"
    const char* error = nullptr;  // the failure's kind; nullptr for none
    int error_number = 0;         // the errno of a system failure
    std::string_view message;     // the failure's words; "" for none
    const std::string* key = nullptr;
};

// The keys of a run, each loaded once, and how the user named them ("-").
struct run_keys {
    std::vector<loaded_key> loaded;
    const std::vector<std::string>* given = nullptr;
};

// What every file's work shares.
struct run_context {
    const plan& p;
    const run_keys& keys;
    console& out;
    job_options options;
    bool json;
    std::vector<char>& recorded;  // per file: its JSON line was written
    // Where there is one, every file's lines are said through it, in the
    // order handed in, and its outputs are committed there.
    group_commit* commit = nullptr;
    file_pool* pool = nullptr;  // which settles the files handed on
};

void write_record(console& out, const planned_file& f, const file_record& r) noexcept {
    out.exclusive([&] {
        json_line line(1);
        line.text("input", f.input.fd >= 0 ? std::string_view("-") : std::string_view(f.input.name));
        line.text("output", f.output_name);
        if (r.key != nullptr) {
            line.text("key", *r.key);
        } else {
            line.null("key");
        }
        line.text("status", r.status);
        if (r.error != nullptr) {
            line.text("error", r.error);
        } else {
            line.null("error");
        }
        const char* errno_name = r.error_number != 0 ? ::strerrorname_np(r.error_number) : nullptr;
        if (errno_name != nullptr) {
            line.text("errno", errno_name);
        } else {
            line.null("errno");
        }
        if (!r.message.empty()) {
            line.text("message", r.message);
        } else {
            line.null("message");
        }
        line.end();
    });
}

// Encrypting, the key is known whatever happened; decrypting, it is the
// one that opened the file, known only once the file is done.
const std::string* known_key(const run_context& run) noexcept {
    return run.p.way == direction::encrypt ? &run.keys.given->front() : nullptr;
}

// One file's failure: its message, and its JSON line when asked for.
outcome failed(const run_context& run, std::size_t index, const char* kind, int error_number,
               std::string_view message) noexcept {
    run.out.message(message);
    if (run.json) {
        write_record(run.out, run.p.files[index], {"failed", kind, error_number, message, known_key(run)});
        run.recorded[index] = 1;
    }
    return outcome::failed;
}

// The work on one file, to its output; the index of the key that opened
// it. Given `written`, a file output is left there for the group commit.
std::size_t work_on_file(const run_context& run, const planned_file& f, const operation_control& control,
                         pending_output* written) {
    const plan& p = run.p;
    if (f.output_look_error != 0) throw_system("Cannot write to", file_subject("", f.output_name), f.output_look_error);
    std::size_t opened_by = 0;
    const auto run_with_keys = [&](const endpoint& output) {
        const job work{p.way, f.input, output, p.existing};
        if (p.way == direction::encrypt && written != nullptr) {
            run_job(work, run.keys.loaded.front(), *written, control, run.options);
        } else if (p.way == direction::encrypt) {
            run_job(work, run.keys.loaded.front(), control, run.options);
        } else if (written != nullptr) {
            opened_by = run_job(work, run.keys.loaded, *written, control, run.options);
        } else {
            opened_by = run_job(work, run.keys.loaded, control, run.options);
        }
    };
    if (!f.output_is_stream) {
        run_with_keys(f.output);
        return opened_by;
    }
    unique_fd stream = open_stream_output(f.output_name, done_word(p.way), control);
    const endpoint output{quoted(f.output_name), stream.fd};
    run_with_keys(output);
    // A device may report at the close what it could not write.
    if (stream.close() != 0) {
        const int error = errno;
        if (error != EINTR) throw_system("Cannot write to", {output.name, f.output_name}, error);
    }
    return opened_by;
}

// A file whose work is done: its result line, and its JSON line. A line
// that cannot be made for lack of memory is said without the key, and the
// file counts as done.
outcome file_done(const run_context& run, std::size_t index, std::size_t opened_by) {
    const planned_file& f = run.p.files[index];
    const std::string& key_used = (*run.keys.given)[opened_by];
    if (!f.result_line.empty()) {
        if (run.keys.loaded.size() > 1 && run.p.way == direction::decrypt) {
            try {
                run.out.result(f.result_line + " (key " + quoted(run.keys.loaded[opened_by].file) + ")");
            } catch (const std::bad_alloc&) {
                run.out.result(f.result_line);
            }
        } else {
            run.out.result(f.result_line);
        }
    }
    if (run.json) {
        write_record(run.out, f, {"done", nullptr, 0, {}, &key_used});
        run.recorded[index] = 1;
    }
    return outcome::done;
}

// A file whose work failed or was stopped: its message, and its JSON line.
outcome file_failed(const run_context& run, std::size_t index, const std::exception_ptr& error) noexcept {
    const plan& p = run.p;
    const planned_file& f = p.files[index];
    try {
        std::rethrow_exception(error);
    } catch (const operation_cancelled&) {
        if (run.json) {
            write_record(run.out, f, {"stopped", kind_name(failure_kind::cancelled), 0, {}, known_key(run)});
            run.recorded[index] = 1;
        }
        return outcome::stopped;
    } catch (const output_exists& e) {
        try {
            return failed(run, index, kind_name(e.kind()), 0, f.output_name + " exists; use --force to replace it");
        } catch (const std::bad_alloc&) {
            return failed(run, index, kind_name(failure_kind::no_memory), 0,
                          out_of_memory_text(verb(p.way), f.input.name).text);
        }
    } catch (const failure& e) {
        return failed(run, index, kind_name(e.kind()), e.error(), e.what());
    } catch (const std::bad_alloc&) {
        return failed(run, index, kind_name(failure_kind::no_memory), 0,
                      out_of_memory_text(verb(p.way), f.input.name).text);
    } catch (const std::exception& e) {
        return failed(run, index, kind_name(failure_kind::internal), 0, e.what());
    } catch (...) {
    }
    return outcome::failed;
}

// Hands a file's output, or only its lines, to the group commit, which
// says them in their turn.
outcome hand_on(const run_context& run, std::size_t index, pending_output written, std::size_t opened_by,
                const std::exception_ptr& error) {
    try {
        const auto said_done = [&run, index, opened_by] { run.pool->settle(file_done(run, index, opened_by)); };
        const auto said_failed = [&run, index](const std::exception_ptr& e) {
            run.pool->settle(file_failed(run, index, e));
        };
        if (error) {
            run.commit->hand_in([said_failed, error] { said_failed(error); });
        } else if (written) {
            run.commit->hand_in(std::move(written), {said_done, said_failed});
        } else {
            run.commit->hand_in(said_done);
        }
    } catch (const std::bad_alloc&) {
        // No room to hand it on: said now, out of turn, its output discarded.
        return file_failed(run, index, error ? error : std::current_exception());
    }
    return outcome::handed_on;
}

outcome run_file(const run_context& run, std::size_t index, const operation_control& control) {
    std::size_t opened_by = 0;
    pending_output written;
    std::exception_ptr error;
    try {
        opened_by = work_on_file(run, run.p.files[index], control, run.commit != nullptr ? &written : nullptr);
    } catch (...) {
        error = std::current_exception();
    }
    if (run.commit != nullptr) return hand_on(run, index, std::move(written), opened_by, error);
    if (error) return file_failed(run, index, error);
    return file_done(run, index, opened_by);
}

// Files by name, encrypted on one worker `width` at a time.
void run_files_together(const run_context& run, std::size_t width, const operation_control& control,
                        const take_file& take, const file_finished& finished) {
    const plan& p = run.p;
    jobs_together jobs;
    jobs.take = take;
    jobs.job_of = [&](std::size_t index) {
        const planned_file& f = p.files[index];
        return job{p.way, f.input, f.output, p.existing};
    };
    jobs.finished = [&](std::size_t index, const std::exception_ptr& failure) {
        finished(index, failure ? file_failed(run, index, failure) : file_done(run, index, 0));
    };
    run_jobs_together(jobs, run.keys.loaded.front(), width, control);
}

// How many files a worker encrypts together: 1 (each alone) but where
// every file is a file by name, of a known size, there are more than
// workers, the files hold a megabyte each on average, and the processor
// can run several chains in one loop. Small files gain nothing: their time
// goes to the key's wrapping and their outputs' commits, not to the chain
// (measured, 3,000 files of 1 KiB: 1.28 the time of each alone).
std::size_t together_width(const plan& p, unsigned jobs) {
    if (p.way != direction::encrypt || !encrypts_together()) return 1;
    constexpr std::uint64_t least_mean_size = std::uint64_t{1} << 20;
    std::uint64_t total = 0;
    for (const planned_file& f : p.files) {
        if (f.input.fd >= 0 || f.output.fd >= 0 || f.output_is_stream || !f.size) return 1;
        total += *f.size;
    }
    if (total / std::max<std::size_t>(1, p.files.size()) < least_mean_size) return 1;
    return files_at_once(p.files.size(), jobs);
}

std::optional<std::uint64_t> total_size(const plan& p) {
    std::uint64_t total = 0;
    for (const planned_file& f : p.files) {
        if (!f.size) return std::nullopt;
        total += *f.size;
    }
    return total;
}

// Each key file read once, in the order given, while a signal can stop the wait for one.
run_keys read_keys(const invocation& inv, const plan& p, interruption& interrupt) {
    run_keys keys;
    keys.given = &inv.keys;
    std::stop_source stop;
    operation_control control;
    control.stop = stop.get_token();
    const interruption::hook hook = interrupt.on_signal([&stop] { stop.request_stop(); });
    for (const std::string& name : inv.keys) {
        const endpoint key_file = name == "-" ? endpoint{"standard input", 0} : endpoint{name};
        keys.loaded.push_back(load_key_from(p.way, key_file, control));
    }
    if (keys.loaded.size() > 1) {
        for (const loaded_key& key : keys.loaded) check_decryption_key(key);
    }
    return keys;
}

// The keys of a run, for every file and worker: each key file is read
// once, in the order given. A pipe may keep one waiting for its writer,
// which a signal ends, and with it the run. Of several keys, each must be
// one that could open a file. Without the keys, `end` says how the run
// ends, and every file has its JSON line when asked for.
std::optional<run_keys> load_keys(const invocation& inv, const plan& p, console& out, interruption& interrupt,
                                  ending& end) {
    const char* nothing_done = p.way == direction::encrypt ? "no file was encrypted" : "no file was decrypted";
    const auto record_every_file = [&](const file_record& r) {
        if (!inv.json) return;
        for (const planned_file& f : p.files) write_record(out, f, r);
    };
    try {
        return read_keys(inv, p, interrupt);
    } catch (const operation_cancelled&) {
        record_every_file({"stopped", kind_name(failure_kind::cancelled), 0, {}, nullptr});
        end = report(out, interrupt, pool_result{0, 0, 1}, 1, nothing_done);
    } catch (const std::bad_alloc&) {
        // Between the keys, where the core names no key file.
        char message[64];
        std::snprintf(message, sizeof message, "not enough memory; %s", nothing_done);
        out.message(message);
        record_every_file({"failed", kind_name(failure_kind::no_memory), 0, message, nullptr});
        end.status = 1;
    } catch (const std::exception& e) {
        const std::string message = std::string(e.what()) + "; " + nothing_done;
        out.message(message);
        const auto* known = dynamic_cast<const failure*>(&e);
        record_every_file({"failed", kind_name(known != nullptr ? known->kind() : failure_kind::internal),
                           known != nullptr ? known->error() : 0, message, nullptr});
        end.status = 1;
    }
    if (end.signal == 0) end.status = 1;
    return std::nullopt;
}

// Many files are committed together; one alone, or where the committer's
// thread cannot be had, by its worker.
std::unique_ptr<group_commit> committer_for(std::size_t files) noexcept {
    if (files < 2) return nullptr;
    try {
        return std::make_unique<group_commit>();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The pool of workers for the run's files, and the group commit of their
// outputs where there is one. Files encrypted together commit each its own
// output, as a file alone does: large files have few flushes to share.
void make_pool(run_context& run, unsigned jobs, progress_line* shown, std::optional<file_pool>& pool,
               std::unique_ptr<group_commit>& commit) {
    const plan& p = run.p;
    if (const std::size_t width = together_width(p, jobs); width > 1) {
        pool.emplace(
            p.files.size(),
            [&run, width](const operation_control& control, const take_file& take, const file_finished& finished) {
                run_files_together(run, width, control, take, finished);
            },
            jobs, shown);
        return;
    }
    std::vector<file_task> tasks;
    tasks.reserve(p.files.size());
    for (std::size_t i = 0; i < p.files.size(); ++i) {
        tasks.emplace_back([&run, i](const operation_control& control) { return run_file(run, i, control); });
    }
    pool.emplace(std::move(tasks), jobs, shown);
    commit = committer_for(p.files.size());
    if (commit) {
        run.commit = commit.get();
        run.pool = &*pool;
    }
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
        // While standard output carries data, result lines go with the
        // messages; with --json it carries the JSON lines alone.
        console out(p.data_on_standard_output ? 2 : 1, inv.quiet || inv.json, shows_progress);
        interruption interrupt(out);
        const std::optional<run_keys> keys = load_keys(inv, p, out, interrupt, end);
        if (keys) {
            const unsigned jobs = inv.jobs != 0 ? inv.jobs : std::max(1u, std::thread::hardware_concurrency());
            std::vector<char> recorded(p.files.size(), 0);
            run_context run{p, *keys, out, scheduling_for(p.files.size(), jobs), inv.json, recorded};
            progress_line progress(out, p.files.size(), total_size(p));
            progress_line* const shown = shows_progress ? &progress : nullptr;
            std::optional<file_pool> pool;
            std::unique_ptr<group_commit> commit;
            make_pool(run, jobs, shown, pool, commit);
            if (shows_progress) progress.start();
            const pool_result r = run_pool(*pool, interrupt, run.commit);
            progress.stop();
            // A stop leaves files that were never begun: they have a line too.
            if (inv.json) {
                for (std::size_t i = 0; i < p.files.size(); ++i) {
                    if (recorded[i] == 0) {
                        write_record(out, p.files[i],
                                     {"stopped", kind_name(failure_kind::cancelled), 0, {}, known_key(run)});
                    }
                }
            }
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
            const int error = errno;
            say("cannot change to directory " + quoted(dir) + ": " + system_error_text(error));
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
