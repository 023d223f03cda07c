// The user's key pair in the working directory, as a front end sees it.
#pragma once

#include <array>
#include <filecrypt/control.hpp>
#include <filecrypt/job.hpp>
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
// progress to report. Returns the new key's fingerprint.
using key_fingerprint = std::array<unsigned char, 32>;
key_fingerprint generate_key_pair(const operation_control& control);

// The name of a key file that stands in the working directory (a dangling
// symbolic link counts), or nullptr when neither does.
const char* existing_key_file();

// A key's fingerprint is the SHA-256 of its public half in DER (the
// SubjectPublicKeyInfo), the same for a public key file and the private
// key file of its pair, so that two people can compare a shared key.
// This is the fingerprint of the key in `key_file`, which holds either
// half (a private key protected by a pass phrase is refused): a file, a
// FIFO or a pipe, or an open descriptor (standard input) read from where
// it stands. A stop that `control` asks for while the key is awaited ends
// it (operation_cancelled).
key_fingerprint fingerprint_of_key_file(const endpoint& key_file, const operation_control& control = {});

// "SHA256:" and the base64 of `fingerprint` without its "=" padding, or
// with `hex` its 64 lower-case hex digits, as `openssl dgst -sha256` shows it.
std::string fingerprint_text(const key_fingerprint& fingerprint, bool hex);

// Writes the public key file of the private key in `private_key_file` (read
// as fingerprint_of_key_file reads) to `output`: the bytes that
// generate_key_pair writes as publicKey.txt for that key. A file output is
// written whole or not at all, and a file at its name is kept
// (output_exists) unless `existing` says replace; a descriptor output is
// written as it comes.
void write_public_key_file(const endpoint& private_key_file, const endpoint& output, existing_output existing,
                           const operation_control& control = {});

}  // namespace filecrypt
