// The commands about keys that read no data: a key file's fingerprint, and
// the public key file written again from a private key.
#pragma once

#include "options.hpp"
#include "plan.hpp"

namespace filecrypt::cli {

// fingerprint: one line per key file on standard output; a file that
// cannot be read is told of on standard error, and the others go on.
// Returns 0, or 1 when any failed.
int print_fingerprints(const invocation& inv, const closed_streams& closed);

// public-key: the public key file of the private key --key, at --output
// (publicKey.txt by default). Returns 0, 1 or 2 as run_program does.
int write_public_key(const invocation& inv, const closed_streams& closed);

}  // namespace filecrypt::cli
