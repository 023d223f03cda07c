/*
 * Turns the exception being handled into a failure that names the action and its file, by throwing
 * it again and sorting it by type. The order of the tests matters: a stop or an output in the way
 * passes first, then a failed allocation overrides the stated reason, and only then does a subject
 * the failure already has let it through unchanged.
 */
#include "naming.hpp"

#include <filecrypt/process.hpp>
#include <new>
#include <system_error>

namespace filecrypt {

namespace {

// A stop, and an output in the way, are what they say whatever else happened.
bool is_pass_through(const failure& e) {
    return e.kind() == failure_kind::cancelled || e.kind() == failure_kind::output_exists;
}

[[noreturn]] void throw_out_of_memory(const std::string& action, const failure_subject& subject) {
    throw failure(failure_kind::no_memory, action, subject, "not enough memory");
}

}  // namespace

namespace detail {

// Call this only from within a catch handler: with no exception being handled, the bare throw
// below would end the program.
void rethrow_naming(std::string_view what, std::string_view name, unsigned long failed_allocations_before) {
    const std::string action(what);
    const failure_subject subject = file_subject("", name.empty() ? current_directory() : std::string(name));
    try {
        throw;
    } catch (const failure& e) {
        if (is_pass_through(e)) throw;
        if (allocation_failures() != failed_allocations_before) throw_out_of_memory(action, subject);
        if (e.attributed()) throw;
        throw e.attributed_to(action, subject);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(action, subject);
    } catch (const std::system_error& e) {
        throw failure(failure_kind::system, action, subject, e.code().message(), {}, e.code().value());
    } catch (...) {
        throw failure(failure_kind::internal, action, subject, "an internal error in the program");
    }
}

}  // namespace detail

}  // namespace filecrypt
