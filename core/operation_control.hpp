// The core's side of a control: where an operation looks for a stop.
#pragma once

#include <filecrypt/control.hpp>
#include <filecrypt/failure.hpp>

namespace filecrypt {

inline bool stop_requested(const operation_control& control) { return control.stop.stop_requested(); }

// Throws operation_cancelled if the control asks for a stop.
inline void check_stop(const operation_control& control) {
    if (stop_requested(control)) throw operation_cancelled();
}

}  // namespace filecrypt
