// What the core does when its own code breaks a rule it relies on.
#pragma once

namespace filecrypt {

// For what the code itself guarantees, never a file or the system: a broken
// invariant is a bug of a caller, and going on could give wrong bytes
// without a word, so the process ends at once, in every build, saying
// which one it was. Never a failure: its text would reach a person.
[[noreturn]] void invariant_broken(const char* what) noexcept;
inline void check_invariant(bool holds, const char* what) noexcept {
    if (!holds) invariant_broken(what);
}

}  // namespace filecrypt
