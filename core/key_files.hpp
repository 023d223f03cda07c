// The user's RSA key pair and the two PEM files that hold it.
#pragma once

#include <filecrypt/keys.hpp>
#include <string>

#include "support.hpp"

namespace filecrypt {

// The file half of generate_keys: writes `key` as the pair of key files,
// both or neither.
void write_key_files(EVP_PKEY& key);

// Reads an unencrypted PEM private key (PKCS #1 or PKCS #8). A key protected
// by a pass phrase is refused at once; no one is ever asked for one.
pkey_ptr load_private_key(const std::string& file_name);

// Reads a PEM public key (SubjectPublicKeyInfo).
pkey_ptr load_public_key(const std::string& public_key_file);

// The same from a key file that may also be a FIFO or a pipe, or from the
// open descriptor `fd` (standard input) when it is >= 0, which `file_name`
// then names in failures; see read_small_input for the stop.
pkey_ptr load_private_key_from(const std::string& file_name, int fd, const operation_control& control);
pkey_ptr load_public_key_from(const std::string& public_key_file, int fd, const operation_control& control);

// Sets up the decoders of RSA keys, private or public, for the first key of
// that part read afterwards; false where that failed. For prepare_crypto():
// setting them up fetches what any key's reading needs.
bool prepare_key_decoder(bool private_part) noexcept;

}  // namespace filecrypt
