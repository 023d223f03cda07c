#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <filecrypt/operations.hpp>
#include <new>
#include <optional>
#include <system_error>

#include "aes_cfb.hpp"
#include "descriptors.hpp"
#include "encrypted_format.hpp"
#include "grouped_encryption.hpp"
#include "key_files.hpp"
#include "output_file.hpp"
#include "pipeline.hpp"
#include "written_output.hpp"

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
bool made_as_read(decltype(statfs::f_type) type) {
    constexpr decltype(statfs::f_type) configfs_magic = 0x62656570;  // not in <linux/magic.h>
    switch (type) {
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
    opened.source.size = input_size({input.name, opened.source.fd});
    return opened;
}

// Where the content goes: a file written whole or not at all, or a descriptor.
class opened_output {
  public:
    opened_output(const endpoint& output, std::string_view role, existing_output existing,
                  std::optional<std::uint64_t> size)
        : fd_(output.fd), name_(output.name) {
        if (fd_ < 0) {
            file_ = std::make_unique<output_file>(output.name, file_subject(std::string(role), output.name),
                                                  output_access::usual, existing, size);
        }
    }
    void reserve(std::uint64_t size) {
        if (file_) file_->reserve(size);
    }
    content_sink sink() {
        if (file_) return [this](std::span<const unsigned char> bytes) { file_->write(bytes); };
        return [this](std::span<const unsigned char> bytes) { write_fully(fd_, bytes, name_); };
    }
    // Commits a file output, or, given `deferred`, leaves it written and
    // unnamed there for a group commit.
    void finish(const operation_control& control, pending_output* deferred, const char* action,
                const std::string& input_name) {
        if (!file_) return;
        // Where a flush costs nothing (memory), a batch would only put the
        // outputs' naming on one thread: each is committed here, and only
        // its lines wait their turn.
        if (deferred == nullptr || file_->flushes_are_free()) return file_->commit(control);
        check_stop(control);
        deferred->reset(new written_output{std::move(file_), action, input_name});
    }

  private:
    int fd_;
    std::string name_;
    std::unique_ptr<output_file> file_;
};

}  // namespace

// Between the preparation and the run: the open input, and what the output
// starts with. To encrypt, the header to write (the wrapped key and the IV);
// to decrypt, the header read. The content key either way.
struct prepared_job::state {
    job work;
    loaded_key key;             // to encrypt, the key; to decrypt, the one that opened the input
    std::size_t opened_by = 0;  // and its index among the keys tried
    opened_input in;
    secure_bytes symmetric_key;
    secure_bytes header;
};

namespace {

void prepare_encryption(prepared_job::state& p) {
    const openssl_error_scope errors;
    p.symmetric_key = random_bytes(symmetric_key_size);
    const std::vector<unsigned char> encrypted_symmetric_key = wrap_key(*p.key.key, p.symmetric_key, p.key.file);
    p.in = open_input(p.work.input, "file to encrypt");
    const secure_bytes iv = random_bytes(iv_size);
    p.header.assign(encrypted_symmetric_key.begin(), encrypted_symmetric_key.end());
    p.header.insert(p.header.end(), iv.begin(), iv.end());
}

// The content key of an input, with the first of `keys` that opens it, and that key's index.
std::pair<secure_bytes, std::size_t> unwrap_with_first(std::span<const loaded_key> keys,
                                                       std::span<const unsigned char> wrapped,
                                                       const std::string& input_name) {
    if (keys.size() == 1) return {unwrap_key(*keys[0].key, wrapped, input_name, keys[0].file), 0};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (std::optional<secure_bytes> opened = try_unwrap_key(*keys[i].key, wrapped, input_name, keys[i].file)) {
            return {std::move(*opened), i};
        }
    }
    std::string tried;
    std::vector<std::string> subjects{input_name};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        tried += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + quoted(keys[i].file);
        subjects.push_back(keys[i].file);
    }
    throw failure::worded(
        failure_kind::bad_input,
        "Cannot decrypt " + quoted(input_name) + " with any of the keys in " + tried + ": " + refused_unwrap,
        std::move(subjects));
}

void prepare_decryption(prepared_job::state& p, std::span<const loaded_key> keys) {
    const endpoint& input = p.work.input;
    const openssl_error_scope errors;
    p.in = open_input(input, "encrypted file");
    p.header.resize(header_size);
    const std::size_t header_read = read_header(p.in.source, p.header);
    if (header_read < wrapped_key_size) {
        throw failure(failure_kind::bad_input, "Cannot decrypt", file_subject("", input.name),
                      "it is too short to be an encrypted file (" + std::to_string(header_read) +
                          " bytes; an encrypted file has at least " + std::to_string(header_size) + ")");
    }
    auto [symmetric_key, opened_by] = unwrap_with_first(keys, std::span(p.header.data(), wrapped_key_size), input.name);
    p.symmetric_key = std::move(symmetric_key);
    p.opened_by = opened_by;
    p.key = keys[opened_by];
    if (header_read < header_size) {
        throw failure(failure_kind::bad_input, "Cannot decrypt", file_subject("", input.name),
                      "the file is cut short; it ends within its IV (" + std::to_string(header_read) +
                          " bytes; an encrypted file has at least " + std::to_string(header_size) + ")");
    }
}

const char* action_of(direction way) { return way == direction::encrypt ? "Cannot encrypt" : "Cannot decrypt"; }

void encrypt_prepared(prepared_job::state& p, const operation_control& control, const job_options& options,
                      pending_output* deferred) {
    const openssl_error_scope errors;
    content_encryption cipher =
        begin_content_encryption(p.symmetric_key, std::span(p.header).subspan(wrapped_key_size, iv_size));
    const std::optional<std::uint64_t> size =
        p.in.source.size ? std::optional(header_size + *p.in.source.size) : std::nullopt;
    opened_output out(p.work.output, "encrypted file", p.work.existing, size);
    if (size) out.reserve(*size);
    stream_content(
        p.in.source, out.sink(), p.header, [&](std::span<unsigned char> piece) { cipher.encrypt(piece); }, control,
        options);
    out.finish(control, deferred, action_of(p.work.way), p.work.input.name);
}

void decrypt_prepared(prepared_job::state& p, const operation_control& control, const job_options& options,
                      pending_output* deferred) {
    const openssl_error_scope errors;
    content_decryption content = begin_content_decryption(
        p.symmetric_key, std::span(p.header).subspan(wrapped_key_size, iv_size), p.work.input.name);
    opened_output out(p.work.output, "decrypted file", p.work.existing, p.in.source.size);
    if (p.in.source.size) out.reserve(*p.in.source.size);
    stream_content(
        p.in.source, out.sink(), {}, [&](std::span<unsigned char> piece) { decrypt_content(content, piece, piece); },
        control, options);
    out.finish(control, deferred, action_of(p.work.way), p.work.input.name);
}

// Loads with `load` the public key to encrypt for, refused when what it
// encrypts could not be decrypted.
template <class Load>
loaded_key encryption_key(const std::string& key_file, Load&& load) {
    loaded_key loaded{nullptr, key_file};
    naming_failures("Cannot load public key from", key_file, [&] {
        const openssl_error_scope errors;
        loaded.key = load();
        // A file written for any other size could not be read back: the
        // reader takes exactly 512 bytes for the wrapped key. A key that is
        // not RSA at all is refused by wrap_key, which says what it is.
        if (EVP_PKEY_is_a(loaded.key.get(), "RSA") != 1) return;
        if (const int bits = EVP_PKEY_get_bits(loaded.key.get()); bits != rsa_key_bits) {
            if (bits <= 0 && openssl_out_of_memory()) throw std::bad_alloc();
            throw failure(failure_kind::bad_key, "Cannot use", file_subject("public key file", key_file),
                          "it is a " + std::to_string(bits) + "-bit RSA key, and files are encrypted for " +
                              std::to_string(rsa_key_bits) + "-bit keys");
        }
    });
    return loaded;
}

template <class Load>
loaded_key decryption_key(const std::string& key_file, Load&& load) {
    loaded_key loaded{nullptr, key_file};
    naming_failures("Cannot load private key from", key_file, [&] {
        const openssl_error_scope errors;
        loaded.key = load();
    });
    return loaded;
}

// `keys` is one key, or to decrypt several, tried in turn.
prepared_job::state prepare_unguarded(const job& work, std::span<const loaded_key> keys) {
    prepared_job::state p{work, keys.front(), 0, {}, {}, {}};
    if (work.way == direction::encrypt) {
        prepare_encryption(p);
    } else {
        prepare_decryption(p, keys);
    }
    return p;
}

void run_prepared(prepared_job::state& p, const operation_control& control, const job_options& options,
                  pending_output* deferred = nullptr) {
    if (p.work.way == direction::encrypt) {
        encrypt_prepared(p, control, options, deferred);
    } else {
        decrypt_prepared(p, control, options, deferred);
    }
}

std::size_t run_unguarded(const job& work, std::span<const loaded_key> keys, const operation_control& control,
                          const job_options& options, pending_output* deferred = nullptr) {
    prepared_job::state p = prepare_unguarded(work, keys);
    run_prepared(p, control, options, deferred);
    return p.opened_by;
}

// A job on files by name that says so once its output is in place.
void run_file_job(direction way, const std::string& input_file, const loaded_key& key, const operation_control& control,
                  const job_options& options) {
    std::string line;
    naming_failures(action_of(way), input_file, [&] {
        // Made before the output takes its name: once it has, nothing may
        // turn the success into a failure.
        line = success_line(way, input_file);
        run_unguarded({way, {input_file}, {output_file_name(way, input_file)}}, std::span(&key, 1), control, options);
    });
    print_line(line);
}

// Pieces of a quarter megabyte: from 64 KiB to 1 MiB measured alike, and
// this keeps a worker's eight buffers at 2 MiB.
constexpr std::size_t together_piece_size = std::size_t{256} * 1024;

// An encryption in a group: what encrypt_prepared does, step by step.
class grouped_job final : public grouped_file {
  public:
    grouped_job(std::size_t index, prepared_job::state prepared)
        : index_(index),
          p_(std::move(prepared)),
          cipher_(begin_content_encryption(p_.symmetric_key, std::span(p_.header).subspan(wrapped_key_size, iv_size))),
          size_(p_.in.source.size ? std::optional(header_size + *p_.in.source.size) : std::nullopt),
          out_(p_.work.output, "encrypted file", p_.work.existing, size_) {
        if (size_) out_.reserve(*size_);
        sink_ = out_.sink();
    }

    std::size_t index() const { return index_; }
    const content_source& source() const override { return p_.in.source; }
    std::span<const unsigned char> prefix() const override { return p_.header; }
    aes256_cfb128_encryption* chain() override { return cipher_.chain(); }
    void encrypt(std::span<unsigned char> piece) override { cipher_.encrypt(piece); }
    void write(std::span<const unsigned char> bytes) override { sink_(bytes); }
    void commit(const operation_control& control) override { out_.finish(control, nullptr, nullptr, {}); }
    void step(const std::function<void()>& body) override {
        naming_failures(action_of(p_.work.way), p_.work.input.name, [&] {
            const openssl_error_scope errors;
            body();
        });
    }

  private:
    std::size_t index_;
    prepared_job::state p_;
    content_encryption cipher_;
    std::optional<std::uint64_t> size_;
    opened_output out_;
    content_sink sink_;
};

}  // namespace

bool encrypts_together() { return aes_cfb_hardware_available(); }

void run_jobs_together(const jobs_together& jobs, const loaded_key& key, std::size_t width,
                       const operation_control& control) {
    const auto next = [&]() -> std::unique_ptr<grouped_file> {
        for (;;) {
            const std::optional<std::size_t> index = jobs.take();
            if (!index) return nullptr;
            try {
                const job work = jobs.job_of(*index);
                std::unique_ptr<grouped_file> made;
                naming_failures(action_of(work.way), work.input.name, [&] {
                    made = std::make_unique<grouped_job>(*index, prepare_unguarded(work, std::span(&key, 1)));
                });
                return made;
            } catch (...) {
                jobs.finished(*index, std::current_exception());
            }
        }
    };
    const auto ended = [&](grouped_file& f, std::exception_ptr failure) {
        // Said of its file, as that file's own failure: the group's loop
        // may fail for all of them (its memory).
        if (failure) {
            try {
                f.step([&] { std::rethrow_exception(failure); });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        jobs.finished(static_cast<grouped_job&>(f).index(), std::move(failure));
    };
    const group_feed feed{next, ended};
    encrypt_grouped(feed, width, together_piece_size, control);
}

std::optional<std::uint64_t> input_size(const endpoint& input) {
    const bool open = input.fd >= 0;
    struct stat st {};
    if ((open ? ::fstat(input.fd, &st) : ::stat(input.name.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // One whose file system cannot be told is taken at its size: a wrong
    // guess then fails as a change while it was read, and never reads
    // wrong bytes.
    struct statfs fs {};
    if ((open ? ::fstatfs(input.fd, &fs) : ::statfs(input.name.c_str(), &fs)) == 0 && made_as_read(fs.f_type)) {
        return std::nullopt;
    }
    const off_t at = open ? ::lseek(input.fd, 0, SEEK_CUR) : 0;
    if (at < 0 || at > st.st_size) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size - at);
}

std::string output_file_name(direction way, const std::string& input_file) {
    return way == direction::encrypt ? encrypted_file_name(input_file) : decrypted_file_name(input_file);
}

std::string success_line(direction way, const std::string& input_file) {
    return "File " + input_file + (way == direction::encrypt ? " encrypted" : " decrypted") + " successfully!";
}

loaded_key load_key(direction way, const std::string& key_file) {
    if (way == direction::encrypt) return encryption_key(key_file, [&] { return load_public_key(key_file); });
    return decryption_key(key_file, [&] { return load_private_key(key_file); });
}

loaded_key load_key_from(direction way, const endpoint& key_input, const operation_control& control) {
    if (way == direction::encrypt) {
        return encryption_key(key_input.name,
                              [&] { return load_public_key_from(key_input.name, key_input.fd, control); });
    }
    return decryption_key(key_input.name, [&] { return load_private_key_from(key_input.name, key_input.fd, control); });
}

void run_job(const job& work, const loaded_key& key, const operation_control& control, const job_options& options) {
    naming_failures(action_of(work.way), work.input.name,
                    [&] { run_unguarded(work, std::span(&key, 1), control, options); });
}

void run_job(const job& work, const loaded_key& key, pending_output& written, const operation_control& control,
             const job_options& options) {
    naming_failures(action_of(work.way), work.input.name,
                    [&] { run_unguarded(work, std::span(&key, 1), control, options, &written); });
}

std::size_t run_job(const job& work, std::span<const loaded_key> keys, pending_output& written,
                    const operation_control& control, const job_options& options) {
    check_invariant(work.way == direction::decrypt && !keys.empty(), "only a decryption tries several keys");
    std::size_t opened_by = 0;
    naming_failures(action_of(work.way), work.input.name,
                    [&] { opened_by = run_unguarded(work, keys, control, options, &written); });
    return opened_by;
}

void check_decryption_key(const loaded_key& private_key) {
    naming_failures("Cannot use private key file", private_key.file, [&] {
        const openssl_error_scope errors;
        EVP_PKEY& key = *private_key.key;
        const failure_subject subject = file_subject("private key file", private_key.file);
        if (EVP_PKEY_is_a(&key, "RSA") != 1) {
            const char* name = EVP_PKEY_get0_type_name(&key);
            if (openssl_out_of_memory() || name == nullptr) throw std::bad_alloc();
            throw failure(failure_kind::bad_key, "Cannot use", subject,
                          "it holds a key of type " + std::string(name) + ", not an RSA key");
        }
        if (const int bits = EVP_PKEY_get_bits(&key); bits != rsa_key_bits) {
            if (bits <= 0) throw std::bad_alloc();  // every RSA key has bits; it could not say
            throw failure(failure_kind::bad_key, "Cannot use", subject,
                          "it is a " + std::to_string(bits) + "-bit RSA key, and files are encrypted for " +
                              std::to_string(rsa_key_bits) + "-bit keys");
        }
    });
}

std::size_t run_job(const job& work, std::span<const loaded_key> keys, const operation_control& control,
                    const job_options& options) {
    check_invariant(work.way == direction::decrypt && !keys.empty(), "only a decryption tries several keys");
    std::size_t opened_by = 0;
    naming_failures(action_of(work.way), work.input.name,
                    [&] { opened_by = run_unguarded(work, keys, control, options); });
    return opened_by;
}

prepared_job::prepared_job(std::unique_ptr<state> prepared) : state_(std::move(prepared)) {}
prepared_job::prepared_job(prepared_job&&) noexcept = default;
prepared_job& prepared_job::operator=(prepared_job&&) noexcept = default;
prepared_job::~prepared_job() = default;

void prepared_job::set_existing(existing_output existing) { state_->work.existing = existing; }

prepared_job prepare_job(const job& work, const loaded_key& key) {
    std::unique_ptr<prepared_job::state> prepared;
    naming_failures(action_of(work.way), work.input.name, [&] {
        prepared = std::make_unique<prepared_job::state>(prepare_unguarded(work, std::span(&key, 1)));
    });
    return prepared_job(std::move(prepared));
}

void run_job(prepared_job&& prepared, const operation_control& control, const job_options& options) {
    // Taken over: a job runs once, and its input and key go with the run.
    const std::unique_ptr<prepared_job::state> p = std::move(prepared.state_);
    naming_failures(action_of(p->work.way), p->work.input.name, [&] { run_prepared(*p, control, options); });
}

void generate_keys(const operation_control& control) {
    generate_key_pair(control);
    print_line("Keys generated successfully!");
}

void encrypt_file(const std::string& input_file, const loaded_key& public_key, const operation_control& control,
                  const job_options& options) {
    run_file_job(direction::encrypt, input_file, public_key, control, options);
}

void decrypt_file(const std::string& encrypted_file, const loaded_key& private_key, const operation_control& control,
                  const job_options& options) {
    run_file_job(direction::decrypt, encrypted_file, private_key, control, options);
}

void encrypt_file(const std::string& input_file, const std::string& public_key_file) {
    encrypt_file(input_file, public_key_file, {});
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file) {
    decrypt_file(encrypted_file, private_key_file, {});
}

void encrypt_file(const std::string& input_file, const std::string& public_key_file, const operation_control& control,
                  const job_options& options) {
    encrypt_file(input_file, load_key(direction::encrypt, public_key_file), control, options);
}

void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control& control, const job_options& options) {
    decrypt_file(encrypted_file, load_key(direction::decrypt, private_key_file), control, options);
}

}  // namespace filecrypt
