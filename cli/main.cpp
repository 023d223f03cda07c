// rsa-file-crypt-cli: the core's operations for scripts and terminals. The
// work is in the filecrypt_cli library; this only prepares the process and
// catches what nothing else could report.
#include <cstdio>
#include <exception>
#include <filecrypt/process.hpp>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "plan.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: which standard streams were closed,
    // then /dev/null on them, so no file the program opens becomes one.
    const filecrypt::cli::closed_streams closed = filecrypt::cli::note_closed_streams();
    if (const std::string_view problem = filecrypt::prepare_process(); !problem.empty()) {
        char text[160];
        std::snprintf(text, sizeof text, "%.*s; nothing was done", static_cast<int>(problem.size()), problem.data());
        if (!closed.error) filecrypt::cli::say(text);
        return 1;
    }
    // Whatever reaches here (no thread, no memory, anything) ends the run
    // with one line and status 1, never an abort. It comes before any work:
    // once the work has begun, each file reports its own failures, and what
    // follows the work cannot fail.
    try {
        return filecrypt::cli::run_program(std::vector<std::string>(argv + 1, argv + argc), closed);
    } catch (const std::bad_alloc&) {
        filecrypt::cli::say("not enough memory; nothing was done");
    } catch (const std::exception& e) {
        filecrypt::cli::say(e.what());
    } catch (...) {
        filecrypt::cli::say("unexpected failure");
    }
    return 1;
}
