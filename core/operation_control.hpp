// What a caller may ask of a long operation: word of its progress, and a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "support.hpp"

namespace filecrypt {

// `progress` is called on the operation's own thread after each piece of
// content with the bytes done and the total (0 when the total is not known
// in advance, as for a pipe), and never after a stop was requested. `stop`
// is checked between pieces and once more just before the output takes its
// name. `one_thread` keeps the reading, the cipher and the writing on the
// operation's own thread: for a caller that runs enough operations at once
// to keep every core busy, where two more threads per operation only move
// the data between cores.
struct operation_control {
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::stop_token stop;
    bool one_thread = false;
};

// Raised by an operation stopped through its stop token. Nothing it would
// have written is left anywhere.
class operation_cancelled : public failure {
  public:
    operation_cancelled() : failure("The operation was cancelled") {}
};

// Throws operation_cancelled if the control asks for a stop.
void check_stop(const operation_control* control);

inline bool stop_requested(const operation_control* control) {
    return control != nullptr && control->stop.stop_requested();
}

}  // namespace filecrypt
