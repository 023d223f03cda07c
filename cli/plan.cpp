#include "plan.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "console.hpp"

namespace filecrypt::cli {

closed_streams note_closed_streams() noexcept {
    const auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
    return {closed(0), closed(1), closed(2)};
}

namespace {

// Where a path leads, as output_file finds it: the directory by device and
// inode (so "a", "./a" and "d/../a" agree), and the name within it. A
// directory that cannot be looked at is compared by the path's text.
using place = std::tuple<bool, dev_t, ino_t, std::string>;

// Each folder of a run looked at once, however many of its files the run
// names: ten thousand files in one folder would otherwise have it looked
// up thirty thousand times, by one thread, before any work begins.
class folder_looks {
  public:
    // The folder's device and inode; nullopt where it cannot be looked at.
    const std::optional<std::pair<dev_t, ino_t>>& identity(const std::string& directory) {
        const auto [at, fresh] = identities_.try_emplace(directory);
        struct stat st {};
        if (fresh && ::stat(directory.c_str(), &st) == 0) at->second.emplace(st.st_dev, st.st_ino);
        return at->second;
    }
    bool in_proc(const std::string& directory) {
        const auto [at, fresh] = in_proc_.try_emplace(directory, false);
        struct statfs fs {};
        if (fresh) at->second = ::statfs(directory.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
        return at->second;
    }

  private:
    std::map<std::string, std::optional<std::pair<dev_t, ino_t>>> identities_;
    std::map<std::string, bool> in_proc_;
};

place place_of(const std::string& path, folder_looks& folders) {
    const auto [directory, name] = split_path(path);
    const auto& folder = folders.identity(directory);
    if (!folder) return {false, 0, 0, path};
    return {true, folder->first, folder->second, name};
}

std::string shown(const planned_file& f) { return f.input.fd >= 0 ? "standard input" : quoted(f.input.name); }

// Two outputs in one file would race for it, and an output that is another
// file's input would be read while it is replaced: either way the result
// would depend on which file came first.
void refuse_shared_files(const plan& p, folder_looks& folders) {
    std::map<place, const planned_file*> outputs;
    const planned_file* on_standard_output = nullptr;
    for (const planned_file& f : p.files) {
        if (f.output.fd >= 0) {
            // Only by a name that leads there (a.enc a link to /dev/stdout) can two get there.
            if (on_standard_output != nullptr) {
                throw usage_error(shown(*on_standard_output) + " and " + shown(f) +
                                  " would both be written to standard output");
            }
            on_standard_output = &f;
            continue;
        }
        const auto [at, fresh] = outputs.emplace(place_of(f.output.name, folders), &f);
        if (!fresh) {
            throw usage_error(shown(*at->second) + " and " + shown(f) + " would both be written to " +
                              quoted(f.output_name));
        }
    }
    for (const planned_file& f : p.files) {
        if (f.input.fd >= 0) continue;
        const auto at = outputs.find(place_of(f.input.name, folders));
        if (at != outputs.end() && at->second != &f) {
            throw usage_error(quoted(f.input.name) + " is an input and also the output of " + shown(*at->second) +
                              "; give them in separate runs");
        }
    }
}

// Whether `path` leads, through its links, to a name in /proc:
// /dev/stdout, /dev/fd/N and /proc/self/fd/N name an open descriptor, not
// a file of their own, and replacing the name would replace the link.
bool names_a_descriptor(const std::string& path, folder_looks& folders) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        if (at.rfind("/proc/", 0) == 0) return true;  // also where /proc is not mounted
        const std::string directory = split_path(at).folder;
        if (folders.in_proc(directory)) return true;
        char target[4096];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return false;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link[0] == '/') {
            at = link;
        } else {
            at = directory;
            at.append("/").append(link);
        }
    }
    return false;
}

// One file, a pipe or a device, whatever names lead to it.
struct node {
    dev_t device;
    ino_t inode;
    mode_t mode;
};

std::optional<node> node_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return node{st.st_dev, st.st_ino, st.st_mode};
}

std::optional<node> node_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return node{st.st_dev, st.st_ino, st.st_mode};
}

bool same(const std::optional<node>& a, const std::optional<node>& b) {
    return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

// What stands at an output's name decides how it is written. A FIFO or a
// character device is written through, as a shell's redirection would,
// and never replaced; a name that leads to standard output is standard
// output; what can be neither replaced nor written through is refused.
namespace {

// `look_error` is set where the look at the name failed for a reason the
// file output would not meet again (an I/O error, no kernel memory): what
// stands there is unknown, and a device or FIFO taken for a file would be
// refused for what it is not, so the output's work reports that error.
output_kind kind_of_output(const std::string& output, folder_looks& folders, int& look_error) {
    const bool descriptor = names_a_descriptor(output, folders);
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0) {
        const int error = errno;
        if (!descriptor) {
            // A new file, or a name the file output meets again and words
            // itself (a folder it cannot enter, a link it replaces).
            if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ELOOP && error != ENAMETOOLONG) {
                look_error = error;
            }
            return output_kind::file;
        }
        throw usage_error("cannot write to " + quoted(output) + ": " + system_error_text(error) +
                          "; use -o - for standard output");
    }
    if (descriptor && same(node{st.st_dev, st.st_ino, st.st_mode}, node_of(1))) return output_kind::standard_output;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return output_kind::stream;
    if (S_ISSOCK(st.st_mode)) {
        throw usage_error("cannot write to " + quoted(output) +
                          ": it is a socket, which cannot be opened as a file; name another output");
    }
    if (S_ISBLK(st.st_mode)) {
        throw usage_error("refusing to write to " + quoted(output) +
                          ": it is a block device, which is not replaced and not written; name a file");
    }
    if (descriptor && !S_ISDIR(st.st_mode)) {
        throw usage_error(quoted(output) +
                          " names an open descriptor's file, which is not replaced; name the file itself, or "
                          "use -o - and redirect standard output");
    }
    return output_kind::file;
}

}  // namespace

output_kind kind_of_output(const std::string& output) {
    folder_looks folders;
    int look_error = 0;
    const output_kind kind = kind_of_output(output, folders, look_error);
    if (look_error != 0) throw_system("Cannot write to", file_subject("", output), look_error);
    return kind;
}

namespace {

// A stream, or a file, named as the reader of a message knows it.
using named_node = std::pair<std::string, std::optional<node>>;

// The outputs written as they come: standard output and FIFOs or devices.
std::vector<named_node> streamed_outputs(const plan& p) {
    std::vector<named_node> outputs;
    if (p.data_on_standard_output) outputs.emplace_back("standard output", node_of(1));
    for (const planned_file& f : p.files) {
        if (f.output_is_stream) outputs.emplace_back("the output " + quoted(f.output_name), node_of(f.output_name));
    }
    return outputs;
}

// Everything the run reads: the inputs and the key.
std::vector<named_node> read_files(const plan& p, const invocation& inv) {
    std::vector<named_node> inputs;
    for (const planned_file& f : p.files) {
        inputs.emplace_back(f.input.fd >= 0 ? std::string("standard input") : "the input " + quoted(f.input.name),
                            f.input.fd >= 0 ? node_of(f.input.fd) : node_of(f.input.name));
    }
    for (const std::string& key : inv.keys) {
        inputs.emplace_back(key == "-" ? std::string("the key file (standard input)") : "the key file " + quoted(key),
                            key == "-" ? node_of(0) : node_of(key));
    }
    return inputs;
}

// Two writers of one pipe would mix their data.
void refuse_shared_pipe(const std::vector<named_node>& outputs) {
    for (auto a = outputs.begin(); a != outputs.end(); ++a) {
        for (auto b = std::next(a); b != outputs.end(); ++b) {
            if (a->second && S_ISFIFO(a->second->mode) && same(a->second, b->second)) {
                throw usage_error(a->first + " and " + b->first +
                                  " are the same pipe; both would be written to it at once");
            }
        }
    }
}

// An output that is also an input, or the key, would be read while it is
// written: standard output appended to the input grows it without end.
// Only a file or a pipe can be that: a device such as /dev/null is read
// and written apart, and a socket carries each way apart.
void refuse_reading_own_output(const plan& p, const invocation& inv) {
    const std::vector<named_node> outputs = streamed_outputs(p);
    if (outputs.empty()) return;  // file outputs are written beside, and take their names at the end
    const std::vector<named_node> inputs = read_files(p, inv);
    refuse_shared_pipe(outputs);
    for (const auto& [output, written] : outputs) {
        if (!written || !(S_ISREG(written->mode) || S_ISFIFO(written->mode))) continue;
        for (const auto& [input, read] : inputs) {
            if (!same(written, read)) continue;
            std::string reason = output;
            reason.append(" is ")
                .append(input)
                .append(" (the same file), which would be read while it is written; ")
                .append(output == "standard output" ? "send standard output elsewhere" : "name another output");
            throw usage_error(reason);
        }
    }
}

}  // namespace

unique_fd open_stream_output(const std::string& path, const char* what, const operation_control& control) {
    const failure_subject name = file_subject("", path);
    unique_fd out;
    // O_NONBLOCK: a FIFO with no reader refuses the open (ENXIO) instead of
    // holding it, so the wait for one can be stopped.
    while ((out.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno == ENXIO) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                if (control.stop.stop_requested()) throw operation_cancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
        }
        if (errno != EINTR) throw_system("Cannot open", name, errno);
    }
    struct stat st {};
    if (::fstat(out.fd, &st) != 0) throw_system("Cannot open", name, errno);
    // What stood at the name when the run was planned may have been replaced meanwhile.
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        throw failure(failure_kind::bad_input, "Cannot write to", name, "it is no longer a FIFO or a device");
    }
    if (::isatty(out.fd) == 1) {
        throw failure::worded(failure_kind::bad_input,
                              std::string("refusing to write ") + what + " data to a terminal (" + name.text +
                                  "); name a file, or redirect standard output (> FILE, or | COMMAND)",
                              {path});
    }
    const int flags = ::fcntl(out.fd, F_GETFL);
    if (flags < 0 || ::fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_system("Cannot open", name, errno);
    return out;
}

namespace {

// One input's entry: where it is read from, and where its output goes.
planned_file plan_file(const std::string& input, const invocation& inv, const char* arrow, folder_looks& folders,
                       plan& p) {
    planned_file f;
    const bool from_stdin = input == "-";
    f.input = from_stdin ? endpoint{"standard input", 0} : endpoint{input};
    const std::string output = inv.output ? *inv.output : from_stdin ? "-" : output_file_name(p.way, input);
    const output_kind kind =
        output == "-" ? output_kind::standard_output : kind_of_output(output, folders, f.output_look_error);
    if (kind == output_kind::standard_output) {
        f.output = {"standard output", 1};
        p.data_on_standard_output = true;
    } else {
        f.output = {output};
        f.output_name = output;
        f.output_is_stream = kind == output_kind::stream;
        // Where the output went, in the names the user gave: "Encrypted notes.txt → notes.txt.enc".
        f.result_line = std::string(p.way == direction::encrypt ? "Encrypted " : "Decrypted ") +
                        (from_stdin ? "standard input" : input) + " " + arrow + " " + output;
    }
    f.size = input_size(f.input);
    return f;
}

// Data is neither read from nor written to a terminal or a closed stream,
// and standard input carries the data or the key, not both.
void refuse_standard_streams(const plan& p, const invocation& inv, const closed_streams& closed,
                             bool data_from_standard_input) {
    const char* what = p.way == direction::encrypt ? "encrypted" : "decrypted";
    if (p.data_on_standard_output && inv.json) {
        throw usage_error(std::string("--json writes its lines to standard output, which cannot also carry the ") +
                          what + " data; name the output with -o FILE");
    }
    if (p.data_on_standard_output && closed.output) {
        throw usage_error("standard output is closed; name the output with -o FILE");
    }
    if (p.data_on_standard_output && ::isatty(1) == 1) {
        throw usage_error(std::string("refusing to write ") + what +
                          " data to a terminal; redirect standard output (> FILE, or | COMMAND), or name the "
                          "output with -o FILE");
    }
    if (data_from_standard_input && closed.input) throw usage_error("standard input is closed; name the FILE to read");
    if (data_from_standard_input && p.way == direction::decrypt && ::isatty(0) == 1) {
        throw usage_error(
            "refusing to read encrypted data from a terminal; redirect standard input (< FILE, or COMMAND |), or "
            "name the FILE");
    }
    for (const std::string& key : inv.keys) {
        if (key == "-" && closed.input) throw usage_error("standard input is closed; name the key file");
        if (key == "-" && ::isatty(0) == 1) {
            throw usage_error(
                "refusing to read the key from a terminal; redirect standard input (--key - < KEY_FILE), or name "
                "the key file");
        }
        if (data_from_standard_input && key != "-" && same(node_of(key), node_of(0))) {
            throw usage_error("the key cannot come from standard input (" + quoted(key) +
                              ") while the data does; name the key file");
        }
    }
}

}  // namespace

plan make_plan(const invocation& inv, const closed_streams& closed) {
    plan p;
    p.way = inv.command == command::encrypt ? direction::encrypt : direction::decrypt;
    p.existing = inv.force ? existing_output::replace : existing_output::keep;
    bool data_from_standard_input = false;
    const char* const arrow = result_arrow();
    folder_looks folders;
    for (const std::string& input : inv.inputs) {
        data_from_standard_input = data_from_standard_input || input == "-";
        p.files.push_back(plan_file(input, inv, arrow, folders, p));
    }
    refuse_standard_streams(p, inv, closed, data_from_standard_input);
    refuse_reading_own_output(p, inv);
    refuse_shared_files(p, folders);
    return p;
}

}  // namespace filecrypt::cli
