#include "file_operations.hpp"

#include "encrypted_format.hpp"
#include "file_io.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace filecrypt {

std::string encrypted_file_name(const std::string& input_file) { return input_file + ".enc"; }

std::string decrypted_file_name(const std::string& encrypted_file) {
    const auto slash = encrypted_file.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::string result = encrypted_file.substr(0, name_start);
    const std::string name = encrypted_file.substr(name_start);
    std::size_t from = 0;
    for (std::size_t at; (at = name.find(".enc", from)) != std::string::npos; from = at + 4) {
        result.append(name, from, at - from).append(".dec");
    }
    if (from == 0) return encrypted_file + ".dec";
    return result.append(name, from, std::string::npos);
}

namespace {

// A file written for any other size could not be read back: the reader
// takes exactly 512 bytes for the wrapped key.
void require_4096_bit_rsa(EVP_PKEY& key, const std::string& public_key_file) {
    if (EVP_PKEY_is_a(&key, "RSA") != 1) return;  // wrap_key says what is wrong with it
    if (const int bits = EVP_PKEY_get_bits(&key); bits != rsa_key_bits) {
        throw std::runtime_error("Cannot use public key file " + quoted(public_key_file) + ": it is a " +
                                 std::to_string(bits) + "-bit RSA key, and files are encrypted for " +
                                 std::to_string(rsa_key_bits) + "-bit keys");
    }
}

std::uint64_t size_of(const unique_fd& file, const std::string& path, std::string_view role) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw_system("Cannot read " + std::string(role) + " " + quoted(path), errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void encrypt_file_unguarded(const std::string& input_file, const std::string& public_key_file,
                            const operation_control* control) {
    const openssl_error_scope errors;
    const pkey_ptr public_key = load_public_key(public_key_file);
    require_4096_bit_rsa(*public_key, public_key_file);
    const secure_bytes symmetric_key = random_bytes(symmetric_key_size);
    const std::vector<unsigned char> encrypted_symmetric_key = wrap_key(*public_key, symmetric_key, public_key_file);

    constexpr std::string_view role = "file to encrypt";
    const unique_fd input = open_for_reading(input_file, role);
    const std::uint64_t size = size_of(input, input_file, role);
    const secure_bytes iv = random_bytes(iv_size);
    content_encryption cipher = begin_content_encryption(symmetric_key, iv);

    output_file output(encrypted_file_name(input_file), "encrypted file", output_access::usual);
    output.reserve(header_size + size);
    secure_bytes header(encrypted_symmetric_key.begin(), encrypted_symmetric_key.end());
    header.insert(header.end(), iv.begin(), iv.end());
    stream_content({input, input_file, role, size}, output, header,
                   [&](std::span<unsigned char> piece) { cipher.encrypt(piece); }, control);
    check_stop(control);
    output.commit();
}

void decrypt_file_unguarded(const std::string& encrypted_file, const std::string& private_key_file,
                            const operation_control* control) {
    const openssl_error_scope errors;
    const pkey_ptr private_key = load_private_key(private_key_file);

    constexpr std::string_view role = "encrypted file";
    const unique_fd input = open_for_reading(encrypted_file, role);
    const std::uint64_t size = size_of(input, encrypted_file, role);
    unsigned char header[header_size];
    const std::size_t header_read = read_fully(input, header, encrypted_file, role);
    if (header_read < wrapped_key_size) {
        throw std::runtime_error("Cannot decrypt " + quoted(encrypted_file) + ": it is too short to be an encrypted file (" +
                                 std::to_string(header_read) + " bytes; an encrypted file has at least " +
                                 std::to_string(header_size) + ")");
    }
    const secure_bytes symmetric_key =
        unwrap_key(*private_key, std::span(header, wrapped_key_size), encrypted_file, private_key_file);
    if (header_read < header_size) {
        throw std::runtime_error("Cannot decrypt " + quoted(encrypted_file) + ": the file is cut short; it ends within its IV (" +
                                 std::to_string(header_read) + " bytes; an encrypted file has at least " +
                                 std::to_string(header_size) + ")");
    }
    content_decryption content =
        begin_content_decryption(symmetric_key, std::span(header + wrapped_key_size, iv_size), encrypted_file);

    const std::uint64_t content_size = size > header_size ? size - header_size : 0;
    output_file output(decrypted_file_name(encrypted_file), "decrypted file", output_access::usual);
    output.reserve(content_size);
    stream_content({input, encrypted_file, role, content_size}, output, {},
                   [&](std::span<unsigned char> piece) { decrypt_content(content, piece, piece); }, control);
    check_stop(control);
    output.commit();
}

}  // namespace

void encrypt_file(const std::string& input_file, const std::string& public_key_file) {
    encrypt_file(input_file, public_key_file, nullptr);
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file) {
    decrypt_file(encrypted_file, private_key_file, nullptr);
}

void encrypt_file(const std::string& input_file, const std::string& public_key_file,
                  const operation_control* control) {
    try {
        encrypt_file_unguarded(input_file, public_key_file, control);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory("Cannot encrypt " + quoted(input_file));
    }
    // Only once the output is in place under its name.
    print_line("File " + input_file + " encrypted successfully!");
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control* control) {
    try {
        decrypt_file_unguarded(encrypted_file, private_key_file, control);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory("Cannot decrypt " + quoted(encrypted_file));
    }
    print_line("File " + encrypted_file + " decrypted successfully!");
}

}  // namespace filecrypt
