// The two operations a user runs on files.
#pragma once

#include <cstddef>
#include <string>

namespace filecrypt {

struct operation_control;

// Content moves through buffers of this size, so memory stays flat for any file size.
inline constexpr std::size_t stream_buffer_size = 1024 * 1024;

// Encrypts `input_file` for the holder of the key in `public_key_file` into
// `input_file` + ".enc", and prints "File <input_file> encrypted successfully!".
void encrypt_file(const std::string& input_file, const std::string& public_key_file);

// Decrypts `encrypted_file` with the key in `private_key_file` into the file
// named by decrypted_file_name, and prints "File <encrypted_file> decrypted successfully!".
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file);

// The same, reporting progress and stopping early when `control` asks
// (operation_cancelled, with nothing written); nullptr for neither.
void encrypt_file(const std::string& input_file, const std::string& public_key_file,
                  const operation_control* control);
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control* control);

// "notes.txt" -> "notes.txt.enc"; a name ending in ".enc" gets a second one.
std::string encrypted_file_name(const std::string& input_file);

// Every ".enc" in the file's own name becomes ".dec", left to right:
// "d/x.encoded.enc" -> "d/x.decoded.dec". A name without ".enc" would give
// the encrypted file's own name; ".dec" is appended to it instead.
std::string decrypted_file_name(const std::string& encrypted_file);

}  // namespace filecrypt
