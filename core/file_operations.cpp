#include "file_operations.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include "encrypted_format.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"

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

// An input ready to read: opened by name (regular files only), or the
// descriptor given, whose size is known only when it is a regular file.
struct opened_input {
    unique_fd owned;
    content_source source;
};

// The kernel's file systems whose files are made as they are read: each
// reports a size that is not its length (0 in /proc, a page in /sys,
// whatever the content), so it is read to its end as a pipe is. Telling
// them by their file system, not by a size of 0 or no blocks on disk,
// keeps the size, and the checks against it, for every file that merely
// looks alike: an empty file, a sparse one, one whose data sits in its
// inode, one on a network or FUSE file system that counts no blocks.
bool made_as_read(int fd) {
    constexpr decltype(statfs::f_type) configfs_magic = 0x62656570;  // not in <linux/magic.h>
    struct statfs fs {};
    // One that cannot be told is taken at its size: a wrong guess then
    // fails as a change while it was read, and never reads wrong bytes.
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (fs.f_type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC:
        case configfs_magic:
            return true;
        default:
            return false;
    }
}

opened_input open_input(const endpoint& input, std::string_view role) {
    opened_input opened{unique_fd(), {input.fd, input.name, std::nullopt}};
    if (input.fd < 0) {
        opened.owned = open_for_reading(input.name, role);
        opened.source.fd = opened.owned.fd;
        opened.source.description = file_subject(std::string(role), input.name);
    }
    struct stat st {};
    if (::fstat(opened.source.fd, &st) != 0) throw_system("Cannot read", opened.source.description, errno);
    if (S_ISREG(st.st_mode) && !made_as_read(opened.source.fd)) {
        const off_t at = input.fd < 0 ? 0 : ::lseek(input.fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size) opened.source.size = static_cast<std::uint64_t>(st.st_size - at);
    }
    return opened;
}

// Where the content goes: a file written whole or not at all, or a descriptor.
class opened_output {
  public:
    opened_output(const endpoint& output, std::string_view role, existing_output existing)
        : fd_(output.fd), name_(output.name) {
        if (fd_ < 0)
            file_.emplace(output.name, file_subject(std::string(role), output.name), output_access::usual, existing);
    }
    void reserve(std::uint64_t size) {
        if (file_) file_->reserve(size);
    }
    content_sink sink() {
        if (file_) return [this](std::span<const unsigned char> bytes) { file_->write(bytes); };
        return [this](std::span<const unsigned char> bytes) { write_fully(fd_, bytes, name_); };
    }
    void commit(const operation_control* control) {
        if (file_) file_->commit(control);
    }

  private:
    int fd_;
    std::string name_;
    std::optional<output_file> file_;
};

void encrypt_unguarded(const endpoint& input, const endpoint& output, const loaded_key& public_key,
                       const operation_control* control, existing_output existing) {
    const openssl_error_scope errors;
    const secure_bytes symmetric_key = random_bytes(symmetric_key_size);
    const std::vector<unsigned char> encrypted_symmetric_key =
        wrap_key(*public_key.key, symmetric_key, public_key.file);

    opened_input in = open_input(input, "file to encrypt");
    const secure_bytes iv = random_bytes(iv_size);
    content_encryption cipher = begin_content_encryption(symmetric_key, iv);

    opened_output out(output, "encrypted file", existing);
    if (in.source.size) out.reserve(header_size + *in.source.size);
    secure_bytes header(encrypted_symmetric_key.begin(), encrypted_symmetric_key.end());
    header.insert(header.end(), iv.begin(), iv.end());
    stream_content(
        in.source, out.sink(), header, [&](std::span<unsigned char> piece) { cipher.encrypt(piece); }, control);
    out.commit(control);
}

void decrypt_unguarded(const endpoint& input, const endpoint& output, const loaded_key& private_key,
                       const operation_control* control, existing_output existing) {
    const openssl_error_scope errors;
    opened_input in = open_input(input, "encrypted file");
    unsigned char header[header_size];
    const std::size_t header_read = read_header(in.source, header);
    if (header_read < wrapped_key_size) {
        throw failure(failure_kind::bad_input, "Cannot decrypt", file_subject("", input.name),
                      "it is too short to be an encrypted file (" + std::to_string(header_read) +
                          " bytes; an encrypted file has at least " + std::to_string(header_size) + ")");
    }
    const secure_bytes symmetric_key =
        unwrap_key(*private_key.key, std::span(header, wrapped_key_size), input.name, private_key.file);
    if (header_read < header_size) {
        throw failure(failure_kind::bad_input, "Cannot decrypt", file_subject("", input.name),
                      "the file is cut short; it ends within its IV (" + std::to_string(header_read) +
                          " bytes; an encrypted file has at least " + std::to_string(header_size) + ")");
    }
    content_decryption content =
        begin_content_decryption(symmetric_key, std::span(header + wrapped_key_size, iv_size), input.name);

    opened_output out(output, "decrypted file", existing);
    if (in.source.size) out.reserve(*in.source.size);
    stream_content(
        in.source, out.sink(), {}, [&](std::span<unsigned char> piece) { decrypt_content(content, piece, piece); },
        control);
    out.commit(control);
}

}  // namespace

namespace {

// Loads with `load` and refuses what could not be decrypted afterwards.
template <class Load>
loaded_key encryption_key(const std::string& public_key_file, Load&& load) {
    loaded_key loaded{pkey_ptr(), public_key_file};
    naming_failures("Cannot load public key from", public_key_file, [&] {
        const openssl_error_scope errors;
        loaded.key = load();
        // A file written for any other size could not be read back: the
        // reader takes exactly 512 bytes for the wrapped key. A key that is
        // not RSA at all is refused by wrap_key, which says what it is.
        if (EVP_PKEY_is_a(loaded.key.get(), "RSA") != 1) return;
        if (const int bits = EVP_PKEY_get_bits(loaded.key.get()); bits != rsa_key_bits) {
            if (bits <= 0 && openssl_out_of_memory()) throw std::bad_alloc();
            throw failure(failure_kind::bad_key, "Cannot use", file_subject("public key file", public_key_file),
                          "it is a " + std::to_string(bits) + "-bit RSA key, and files are encrypted for " +
                              std::to_string(rsa_key_bits) + "-bit keys");
        }
    });
    return loaded;
}

template <class Load>
loaded_key decryption_key(const std::string& private_key_file, Load&& load) {
    loaded_key loaded{pkey_ptr(), private_key_file};
    naming_failures("Cannot load private key from", private_key_file, [&] {
        const openssl_error_scope errors;
        loaded.key = load();
    });
    return loaded;
}

}  // namespace

loaded_key load_encryption_key(const std::string& public_key_file) {
    return encryption_key(public_key_file, [&] { return load_public_key(public_key_file); });
}

loaded_key load_decryption_key(const std::string& private_key_file) {
    return decryption_key(private_key_file, [&] { return load_private_key(private_key_file); });
}

loaded_key load_encryption_key_from(const endpoint& public_key_file, const operation_control* control) {
    return encryption_key(public_key_file.name,
                          [&] { return load_public_key_from(public_key_file.name, public_key_file.fd, control); });
}

loaded_key load_decryption_key_from(const endpoint& private_key_file, const operation_control* control) {
    return decryption_key(private_key_file.name,
                          [&] { return load_private_key_from(private_key_file.name, private_key_file.fd, control); });
}

void encrypt(const endpoint& input, const endpoint& output, const loaded_key& public_key,
             const operation_control* control, existing_output existing) {
    naming_failures("Cannot encrypt", input.name,
                    [&] { encrypt_unguarded(input, output, public_key, control, existing); });
}

void decrypt(const endpoint& input, const endpoint& output, const loaded_key& private_key,
             const operation_control* control, existing_output existing) {
    naming_failures("Cannot decrypt", input.name,
                    [&] { decrypt_unguarded(input, output, private_key, control, existing); });
}

void encrypt_file(const std::string& input_file, const loaded_key& public_key, const operation_control* control) {
    std::string line;
    naming_failures("Cannot encrypt", input_file, [&] {
        // Made before the output takes its name: once it has, nothing may
        // turn the success into a failure.
        line = "File " + input_file + " encrypted successfully!";
        encrypt_unguarded({input_file}, {encrypted_file_name(input_file)}, public_key, control,
                          existing_output::replace);
    });
    print_line(line);
}

void decrypt_file(const std::string& encrypted_file, const loaded_key& private_key, const operation_control* control) {
    std::string line;
    naming_failures("Cannot decrypt", encrypted_file, [&] {
        line = "File " + encrypted_file + " decrypted successfully!";
        decrypt_unguarded({encrypted_file}, {decrypted_file_name(encrypted_file)}, private_key, control,
                          existing_output::replace);
    });
    print_line(line);
}

void encrypt_file(const std::string& input_file, const std::string& public_key_file, const operation_control* control) {
    encrypt_file(input_file, load_encryption_key(public_key_file), control);
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control* control) {
    decrypt_file(encrypted_file, load_decryption_key(private_key_file), control);
}

void encrypt_file(const std::string& input_file, const std::string& public_key_file) {
    encrypt_file(input_file, public_key_file, nullptr);
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file) {
    decrypt_file(encrypted_file, private_key_file, nullptr);
}

}  // namespace filecrypt
