#include "plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <tuple>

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

place place_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return {false, 0, 0, path};
    return {true, st.st_dev, st.st_ino, name};
}

std::optional<std::uint64_t> size_of(const endpoint& input) {
    struct stat st {};
    const int status = input.fd >= 0 ? ::fstat(input.fd, &st) : ::stat(input.name.c_str(), &st);
    if (status != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const off_t at = input.fd >= 0 ? ::lseek(input.fd, 0, SEEK_CUR) : 0;
    if (at < 0 || at > st.st_size) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size - at);
}

std::string shown(const planned_file& f) { return f.input.fd >= 0 ? "standard input" : "\"" + f.input.name + "\""; }

// Two outputs in one file would race for it, and an output that is another
// file's input would be read while it is replaced: either way the result
// would depend on which file came first.
void refuse_shared_files(const plan& p) {
    std::map<place, const planned_file*> outputs;
    for (const planned_file& f : p.files) {
        if (f.output.fd >= 0) continue;
        const auto [at, fresh] = outputs.emplace(place_of(f.output.name), &f);
        if (!fresh) {
            throw usage_error(shown(*at->second) + " and " + shown(f) + " would both be written to \"" + f.output_name +
                              "\"");
        }
    }
    for (const planned_file& f : p.files) {
        if (f.input.fd >= 0) continue;
        const auto at = outputs.find(place_of(f.input.name));
        if (at != outputs.end() && at->second != &f) {
            throw usage_error("\"" + f.input.name + "\" is an input and also the output of " + shown(*at->second) +
                              "; give them in separate runs");
        }
    }
}

}  // namespace

plan make_plan(const invocation& inv, const closed_streams& closed) {
    const bool encrypting = inv.command == command::encrypt;
    const std::string done = encrypting ? " encrypted successfully!" : " decrypted successfully!";
    plan p;
    bool data_from_standard_input = false;
    for (const std::string& input : inv.inputs) {
        planned_file f;
        const bool from_stdin = input == "-";
        data_from_standard_input = data_from_standard_input || from_stdin;
        f.input = from_stdin ? endpoint{"standard input", 0} : endpoint{input};
        const std::string output = inv.output   ? *inv.output
                                   : from_stdin ? "-"
                                   : encrypting ? encrypted_file_name(input)
                                                : decrypted_file_name(input);
        if (output == "-") {
            f.output = {"standard output", 1};
            p.data_on_standard_output = true;
        } else {
            f.output = {output};
            f.output_name = output;
            f.result_line = (from_stdin ? "Standard input" : "File " + input) + done;
        }
        f.size = size_of(f.input);
        p.files.push_back(std::move(f));
    }

    const char* what = encrypting ? "encrypted" : "decrypted";
    if (p.data_on_standard_output && closed.output) {
        throw usage_error("standard output is closed; name the output with -o FILE");
    }
    if (p.data_on_standard_output && ::isatty(1) == 1) {
        throw usage_error(std::string("refusing to write ") + what +
                          " data to a terminal; redirect standard output (> FILE, or | COMMAND), or name the "
                          "output with -o FILE");
    }
    if (data_from_standard_input && closed.input) throw usage_error("standard input is closed; name the FILE to read");
    if (data_from_standard_input && !encrypting && ::isatty(0) == 1) {
        throw usage_error(
            "refusing to read encrypted data from a terminal; redirect standard input (< FILE, or COMMAND |), or "
            "name the FILE");
    }
    refuse_shared_files(p);
    return p;
}

}  // namespace filecrypt::cli
