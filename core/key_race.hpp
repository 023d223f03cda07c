// A new RSA key pair, its two primes each found by a race of searches.
#pragma once

#include <filecrypt/keys.hpp>

#include "operation_control.hpp"
#include "support.hpp"

namespace filecrypt {

// An RSA key of rsa_key_bits bits with the exponent rsa_public_exponent,
// checked before it is handed out. A stop ends every search and raises
// operation_cancelled.
pkey_ptr generate_rsa_key(const operation_control& control);

}  // namespace filecrypt
