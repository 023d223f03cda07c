// What a caller may ask of a long operation: word of its progress and of
// what it waits for, and a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace filecrypt {

// `progress` is called on the operation's own thread after each piece of
// content with the bytes done and the total (0 when the total is not known
// in advance, as for a pipe), and never after a stop was requested. `stop`
// is checked between pieces and once more just before the output takes its
// name. `status` is called on the operation's own thread
// when it begins to wait for something outside its control, with a line for
// a person that says what for ("Waiting for another program to finish
// installing a key pair in \"/home/me/keys\""), and with "" once that wait
// is over, however it ended; a stop ends such a wait too.
struct operation_control {
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::function<void(const std::string& waiting_for)> status;
    std::stop_token stop;
};

}  // namespace filecrypt
