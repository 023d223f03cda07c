// The core's side of a control: where an operation looks for a stop.
#pragma once

#include <filecrypt/control.hpp>
#include <filecrypt/failure.hpp>

namespace filecrypt {

// Throws operation_cancelled if the control asks for a stop.
void check_stop(const operation_control* control);

inline bool stop_requested(const operation_control* control) {
    return control != nullptr && control->stop.stop_requested();
}

}  // namespace filecrypt
