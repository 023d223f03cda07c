// rsa-file-crypt-cli: the core's operations for scripts and terminals. The
// work is in the filecrypt_cli library; this only prepares the process and
// catches what nothing else could report.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "console.hpp"
#include "plan.hpp"
#include "program.hpp"
#include "support.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: which standard streams were closed,
    // then /dev/null on them, so no file the program opens becomes one.
    const filecrypt::cli::closed_streams closed = filecrypt::cli::note_closed_streams();
    if (!filecrypt::prepare_process()) {
        if (!closed.error) filecrypt::cli::say("cannot open /dev/null for a closed standard stream");
        return 1;
    }
    // Whatever reaches here (no thread, no memory, anything) ends the run
    // with one line and status 1, never an abort.
    try {
        return filecrypt::cli::run_program(std::vector<std::string>(argv + 1, argv + argc), closed);
    } catch (const std::bad_alloc&) {
        filecrypt::cli::say("not enough memory");
    } catch (const std::exception& e) {
        filecrypt::cli::say(e.what());
    } catch (...) {
        filecrypt::cli::say("unexpected failure");
    }
    return 1;
}
