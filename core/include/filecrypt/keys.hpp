// The user's key pair in the working directory, as a front end sees it.
#pragma once

#include <filecrypt/control.hpp>
#include <string>

namespace filecrypt {

inline constexpr const char* private_key_file_name = "privateKey.txt";
inline constexpr const char* public_key_file_name = "publicKey.txt";
inline constexpr int rsa_key_bits = 4096;
inline constexpr unsigned long rsa_public_exponent = 65537;

// Makes a new RSA-4096 pair and writes "privateKey.txt" (PKCS #1, owner
// only) and "publicKey.txt" (SubjectPublicKeyInfo) in the working directory;
// prints nothing. Either both files are replaced or, on failure, both stay
// as they were. A folder that cannot take the files (one removed since the
// program entered it among them) fails before the key is made. The pair
// replaced is the one that was there when the call began: if another
// program replaced it meanwhile, the call fails and leaves that pair. An
// install by another program in the same folder is waited for, at most
// ten seconds, telling `control`'s status
// meanwhile; the call then fails, and changes nothing. A stop that
// `control` asks for ends it early (operation_cancelled, with no file
// touched), during the prime search as while it waits for another install.
// The prime search offers no measure of how far it has got, so there is no
// progress to report.
void generate_key_pair(const operation_control& control);

// The name of a key file that stands in the working directory (a dangling
// symbolic link counts), or nullptr when neither does.
const char* existing_key_file();

}  // namespace filecrypt
