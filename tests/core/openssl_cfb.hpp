// OpenSSL's own AES-CFB128, the reference the content cipher is held to.
#pragma once

#include "test_util.hpp"

namespace test {

enum class cfb_way { encrypt, decrypt };

// `data` through AES-CFB128 with a key of 16, 24 or 32 bytes; a call that
// OpenSSL refuses fails the test.
bytes openssl_cfb(cfb_way way, const bytes& key, const bytes& iv, const bytes& data);

}  // namespace test
