// The user's RSA key pair and the two PEM files that hold it.
#pragma once

#include <string>

#include "support.hpp"

namespace filecrypt {

inline constexpr const char* private_key_file_name = "privateKey.txt";
inline constexpr const char* public_key_file_name = "publicKey.txt";
inline constexpr int rsa_key_bits = 4096;
inline constexpr unsigned long rsa_public_exponent = 65537;

struct operation_control;

// Makes a new RSA-4096 pair and writes "privateKey.txt" (PKCS #1, owner
// only) and "publicKey.txt" (SubjectPublicKeyInfo) in the working directory;
// prints nothing. Either both files are replaced or, on failure, both stay
// as they were. A folder that cannot take the files (one removed since the
// program entered it among them) fails before the key is made. The pair
// replaced is the one that was there when the call began: if another
// program replaced it meanwhile, the call fails and leaves that pair. An
// install by another program in the same folder is waited for, at most
// pair_turn_limit_seconds (file_io.hpp), telling `control`'s status
// meanwhile; the call then fails, and changes nothing. A stop that
// `control` asks for ends it early (operation_cancelled, with no file
// touched), during the prime search as while it waits for another install.
// The prime search offers no measure of how far it has got, so there is no
// progress to report.
void generate_key_pair(const operation_control& control);

// The file half of generate_keys: writes `key` as the pair of key files,
// both or neither.
void write_key_files(EVP_PKEY& key);

// The name of a key file that stands in the working directory (a dangling
// symbolic link counts), or nullptr when neither does.
const char* existing_key_file();

// Reads an unencrypted PEM private key (PKCS #1 or PKCS #8). A key protected
// by a pass phrase is refused at once; no one is ever asked for one.
pkey_ptr load_private_key(const std::string& file_name);

// Reads a PEM public key (SubjectPublicKeyInfo).
pkey_ptr load_public_key(const std::string& public_key_file);

// The same from a key file that may also be a FIFO or a pipe, or from the
// open descriptor `fd` (standard input) when it is >= 0, which `file_name`
// then names in failures; see read_small_input for the stop.
pkey_ptr load_private_key_from(const std::string& file_name, int fd, const operation_control* control);
pkey_ptr load_public_key_from(const std::string& public_key_file, int fd, const operation_control* control);

}  // namespace filecrypt
