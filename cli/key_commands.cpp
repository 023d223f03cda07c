/*
 * Carries out the two commands that handle keys alone: printing fingerprints and writing out the
 * public half of a private key. Both check the streams and names first, so a usage error comes
 * before any output, then do the work and turn exceptions into a message and an exit status.
 * Fingerprints go on past a key that fails, while writing the public key is one piece of work that
 * a signal can stop.
 */
#include "key_commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filecrypt/failure.hpp>
#include <filecrypt/keys.hpp>
#include <filecrypt/text.hpp>
#include <new>
#include <stop_token>

#include "console.hpp"
#include "interruption.hpp"
#include "program.hpp"

namespace filecrypt::cli {

namespace {

// A file really called "-" has to be given as ./- to be opened by its path, since the bare name
// becomes descriptor 0.
endpoint key_input(const std::string& name) { return name == "-" ? endpoint{"standard input", 0} : endpoint{name}; }

// A key from standard input needs one that can give it.
void check_key_from_standard_input(const closed_streams& closed, const char* option) {
    // main has put /dev/null on a closed descriptor 0, so it looks open by now and would read as
    // an empty key; only the note taken at the start still tells.
    if (closed.input) throw usage_error("standard input is closed; name the key file");
    if (::isatty(0) == 1) {
        throw usage_error(std::string("refusing to read the key from a terminal; redirect standard input (") + option +
                          " < KEY_FILE), or name the key file");
    }
}

// Whether the file `key` (or standard input, for "-") is the file at `output`.
bool is_the_key_file(const std::string& key, const std::string& output) {
    struct stat k {
    }, o{};
    const int read = key == "-" ? ::fstat(0, &k) : ::stat(key.c_str(), &k);
    // Device and inode are compared, not names, so a link to the key file or another path to it is
    // caught too. A failed stat, as for an output that does not exist yet, counts as a different
    // file.
    return read == 0 && ::stat(output.c_str(), &o) == 0 && S_ISREG(o.st_mode) && k.st_dev == o.st_dev &&
           k.st_ino == o.st_ino;
}

}  // namespace

int print_fingerprints(const invocation& inv, const closed_streams& closed) {
    try {
        if (closed.output) throw usage_error("standard output is closed; the fingerprints would be lost");
        // Every name is checked before the first line is printed, so a refused "-" late in the
        // list leaves no partial output.
        for (const std::string& name : inv.inputs) {
            if (name == "-") check_key_from_standard_input(closed, "-");
        }
    } catch (const usage_error& e) {
        return usage_failure(e.what());
    }
    // The lines are what the command gives: one that cannot be written is a
    // failure. A terminal takes them through the console, which shows the
    // control characters of a name escaped.
    const bool terminal = ::isatty(1) == 1;
    console out(1, false, false);
    int status = 0;
    for (const std::string& name : inv.inputs) {
        try {
            const std::string line = fingerprint_text(fingerprint_of_key_file(key_input(name)), inv.hex) + " " + name;
            if (terminal) {
                out.result(line);
            } else if (!write_all(1, line + "\n")) {
                // errno is saved first because building the message may change it. A failed write
                // ends the command at once, while a key that cannot be read only sets the status
                // and the loop goes on.
                const int error = errno;
                out.message("cannot write to standard output: " + system_error_text(error));
                return 1;
            }
        } catch (const std::bad_alloc&) {
            out.message("not enough memory for the fingerprint of " + name);
            status = 1;
        } catch (const std::exception& e) {
            out.message(e.what());
            status = 1;
        }
    }
    return status;
}

namespace {

// Where the public key goes, refused (usage_error) where it cannot go.
output_kind public_key_output(const invocation& inv, const closed_streams& closed, const std::string& output) {
    const output_kind kind = output == "-" ? output_kind::standard_output : kind_of_output(output);
    // take_operands has refused public-key without --key, so the optional holds a value here.
    if (*inv.key == "-") check_key_from_standard_input(closed, "--key -");
    if (kind == output_kind::standard_output && closed.output) {
        throw usage_error("standard output is closed; name the output with -o FILE");
    }
    // Replaced by its own public half, the private key would be lost.
    if (kind == output_kind::file && is_the_key_file(*inv.key, output)) {
        throw usage_error("the output " + quoted(output) + " is the key file; name another output");
    }
    return kind;
}

void write_public_key_to(output_kind kind, const std::string& output, const endpoint& key, existing_output existing,
                         const operation_control& control) {
    if (kind == output_kind::stream) {
        unique_fd stream = open_stream_output(output, "public key", control);
        const endpoint to{quoted(output), stream.fd};
        write_public_key_file(key, to, existing, control);
        // Some write errors show up only at close, so its result is checked as well; EINTR alone
        // is not counted as a failure.
        if (stream.close() != 0 && errno != EINTR) throw_system("Cannot write to", {to.name, output}, errno);
    } else if (kind == output_kind::standard_output) {
        write_public_key_file(key, {"standard output", 1}, existing, control);
    } else {
        write_public_key_file(key, {output}, existing, control);
    }
}

}  // namespace

int write_public_key(const invocation& inv, const closed_streams& closed) {
    const std::string output = inv.output.value_or(public_key_file_name);
    output_kind kind = output_kind::standard_output;
    try {
        kind = public_key_output(inv, closed, output);
    } catch (const usage_error& e) {
        return usage_failure(e.what());
    }

    // Declared outside the block so that the console, the signal handling and the stop source are
    // gone before die_of ends the process.
    int signal = 0;
    {
        // While standard output carries the key, the result line would go
        // with the messages; but then the key itself is the result.
        console out(1, inv.quiet, false);
        interruption interrupt(out);
        std::stop_source stop;
        operation_control control;
        control.stop = stop.get_token();
        // The hook holds a reference to stop, so it is declared later and thereby destroyed
        // earlier.
        const interruption::hook hook = interrupt.on_signal([&stop] { stop.request_stop(); });
        const existing_output existing = inv.force ? existing_output::replace : existing_output::keep;
        try {
            write_public_key_to(kind, output, key_input(*inv.key), existing, control);
        } catch (const operation_cancelled&) {
            signal = interrupt.signal();
            if (signal == 0) return 1;  // only a signal asks for a stop
            out.message(std::string(signal == SIGINT   ? "interrupted"
                                    : signal == SIGHUP ? "hung up"
                                                       : "terminated") +
                        "; no public key file was written");
        } catch (const output_exists&) {
            out.message(output + " exists; use --force to replace it");
            return 1;
        } catch (const std::bad_alloc&) {
            out.message("not enough memory; no public key file was written");
            return 1;
        } catch (const std::exception& e) {
            out.message(e.what());
            return 1;
        }
        if (signal == 0 && kind != output_kind::standard_output) {
            // The key file is already written here, so a lack of memory for the result line must
            // not turn success into a failure.
            try {
                out.result("Wrote the public key of " + (*inv.key == "-" ? std::string("standard input") : *inv.key) +
                           " " + result_arrow() + " " + output);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (signal != 0) interruption::die_of(signal);
    return 0;
}

}  // namespace filecrypt::cli
