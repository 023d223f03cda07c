// The two operations a user runs on files, and their forms for programs
// that work on many files or on streams.
#pragma once

#include <string>

#include "file_io.hpp"
#include "support.hpp"

namespace filecrypt {

struct operation_control;

// Encrypts `input_file` for the holder of the key in `public_key_file` into
// `input_file` + ".enc", and prints "File <input_file> encrypted successfully!".
void encrypt_file(const std::string& input_file, const std::string& public_key_file);

// Decrypts `encrypted_file` with the key in `private_key_file` into the file
// named by decrypted_file_name, and prints "File <encrypted_file> decrypted successfully!".
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file);

// The same, reporting progress and stopping early when `control` asks
// (operation_cancelled, with nothing written); nullptr for neither.
void encrypt_file(const std::string& input_file, const std::string& public_key_file, const operation_control* control);
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control* control);

// A key read once, for any number of operations at once on any threads:
// OpenSSL's keys may be shared for reading, and each operation makes its
// own context from it.
struct loaded_key {
    pkey_ptr key;
    std::string file;  // the key file it came from, for messages
};

// Reads a public key to encrypt for; anything but a 4096-bit RSA key is
// refused here, since a file written for any other size could not be
// decrypted.
loaded_key load_encryption_key(const std::string& public_key_file);

// Reads a private key to decrypt with.
loaded_key load_decryption_key(const std::string& private_key_file);

// The file forms with a loaded key; they print the same lines.
void encrypt_file(const std::string& input_file, const loaded_key& public_key, const operation_control* control);
void decrypt_file(const std::string& encrypted_file, const loaded_key& private_key, const operation_control* control);

// One side of an operation: a file by its path, or an open descriptor (a
// pipe, standard input or output), which `name` then only names in
// messages ("standard input").
struct endpoint {
    std::string name;
    int fd = -1;
};

// The key loaders for a key file that may also be a FIFO or a pipe, or an
// open descriptor (standard input): read to its end, and a stop that
// `control` asks for while the key is awaited ends it (operation_cancelled).
loaded_key load_encryption_key_from(const endpoint& public_key_file, const operation_control* control);
loaded_key load_decryption_key_from(const endpoint& private_key_file, const operation_control* control);

// The general forms, which print nothing. A file output holds its old
// content or the complete new one, never a part (`existing` says whether it
// may replace a file). A descriptor output is written as the content comes:
// a failure part-way leaves what was written, and the reader must heed the
// failure. A descriptor input is read until it ends.
void encrypt(const endpoint& input, const endpoint& output, const loaded_key& public_key,
             const operation_control* control, existing_output existing = existing_output::replace);
void decrypt(const endpoint& input, const endpoint& output, const loaded_key& private_key,
             const operation_control* control, existing_output existing = existing_output::replace);

// "notes.txt" -> "notes.txt.enc"; a name ending in ".enc" gets a second one.
std::string encrypted_file_name(const std::string& input_file);

// Every ".enc" in the file's own name becomes ".dec", left to right:
// "d/x.encoded.enc" -> "d/x.decoded.dec". A name without ".enc" would give
// the encrypted file's own name; ".dec" is appended to it instead.
std::string decrypted_file_name(const std::string& encrypted_file);

}  // namespace filecrypt
