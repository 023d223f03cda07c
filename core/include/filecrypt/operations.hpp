// The core's operations for a front end: keys loaded once, jobs that
// encrypt or decrypt from an endpoint to an endpoint, and the three
// operations a user runs, which say on standard output what they did.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <exception>
#include <filecrypt/control.hpp>
#include <filecrypt/failure.hpp>
#include <filecrypt/group_commit.hpp>
#include <filecrypt/job.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace filecrypt {

// A key read once, for any number of jobs at once on any threads:
// OpenSSL's keys may be shared for reading, and each job makes its own
// context from it.
struct loaded_key {
    std::shared_ptr<EVP_PKEY> key;
    std::string file;  // the key file it came from, for messages
};

// Reads the key file (a regular file) a job of direction `way` takes: the
// public key to encrypt for (anything but a 4096-bit RSA key is refused
// here, since a file written for any other size could not be decrypted),
// or the private key to decrypt with.
loaded_key load_key(direction way, const std::string& key_file);

// The same from a key file that may also be a FIFO or a pipe, or from an
// open descriptor (standard input): it is read to its end, and a stop that
// `control` asks for while the key is awaited ends it (operation_cancelled).
loaded_key load_key_from(direction way, const endpoint& key_input, const operation_control& control = {});

// Runs `work` with `key` (loaded for its direction), reporting progress and
// stopping early when `control` asks (operation_cancelled, with nothing
// written to a file output). Prints nothing.
void run_job(const job& work, const loaded_key& key, const operation_control& control = {},
             const job_options& options = {});

// Refuses (bad_key, naming its file) a private key that could open no
// file: one that is not RSA, or not of rsa_key_bits. For a caller with
// several keys, which would otherwise hear of it only as a file none opens.
void check_decryption_key(const loaded_key& private_key);

// Runs a decryption `work` with the first of `keys` that opens its input,
// tried in the order given, and returns that key's index. The input is
// read once, whatever the number of keys. One key fails as run_job does;
// with several, a file none opens fails with one refusal that names the
// file and every key (bad_input), in the same words whatever did not hold
// within each key's unwrap. A key that could open no file fails every file
// it is tried on: check each with check_decryption_key first.
std::size_t run_job(const job& work, std::span<const loaded_key> keys, const operation_control& control = {},
                    const job_options& options = {});

// The same two, for a group commit: a file output is left in `written`,
// written to its end and unnamed, instead of being committed (a descriptor
// output is finished as above, and `written` stays empty). A stop asked
// for by the end of the work is operation_cancelled, as above.
void run_job(const job& work, const loaded_key& key, pending_output& written, const operation_control& control = {},
             const job_options& options = {});
std::size_t run_job(const job& work, std::span<const loaded_key> keys, pending_output& written,
                    const operation_control& control = {}, const job_options& options = {});

// A job made ready to run: its input open and checked against its key. To
// decrypt, the header is read and the content key unwrapped; to encrypt, a
// content key is drawn and wrapped for the key. A front end that asks
// anything about the output prepares first, so that a file the key does not
// open, or an input that cannot be read, fails before the question. It
// holds the open input and the content key until it is run or destroyed.
class prepared_job {
  public:
    prepared_job(prepared_job&&) noexcept;
    prepared_job& operator=(prepared_job&&) noexcept;
    ~prepared_job();

    // What happens to a file that stands at the output's name, decided
    // after the preparation (the job's own choice until then).
    void set_existing(existing_output existing);

    struct state;

  private:
    explicit prepared_job(std::unique_ptr<state> prepared);
    std::unique_ptr<state> state_;

    friend prepared_job prepare_job(const job& work, const loaded_key& key);
    friend void run_job(prepared_job&& prepared, const operation_control& control, const job_options& options);
};

// Opens the input of `work` and tries `key` on it, failing as run_job would
// (with its messages), before anything is written.
prepared_job prepare_job(const job& work, const loaded_key& key);

// Runs a prepared job, as run_job above runs one from the start.
void run_job(prepared_job&& prepared, const operation_control& control = {}, const job_options& options = {});

// Whether run_jobs_together can interleave several files' chains here: only
// with the processor's AES instructions. Without them a caller runs each job alone.
bool encrypts_together();

// Encryptions by file name, run on the calling thread `width` at a time,
// their content encrypted together; each output is the one run_job would
// write, with its checks, its commit and its failures.
struct jobs_together {
    // The index of the next file, or none once every file is taken (or a
    // stop was asked for).
    std::function<std::optional<std::size_t>()> take;
    // Its job: to encrypt, from a file by name to a file by name.
    std::function<job(std::size_t)> job_of;
    // Its end, once for every file taken: null once its output is in
    // place, else its failure as run_job raises it (operation_cancelled
    // for a stop). Must not throw.
    std::function<void(std::size_t, std::exception_ptr)> finished;
};

// Runs the jobs `jobs` gives until it gives no more. A stop that `control`
// asks for ends every file under way, none of them committed, and returns.
// Progress is the bytes of content encrypted by this call in all, without a total.
void run_jobs_together(const jobs_together& jobs, const loaded_key& key, std::size_t width,
                       const operation_control& control = {});

// The bytes a job will read from `input`, when they are known before it
// reads them: for a regular file, from where a descriptor stands; never
// for a pipe, nor for a file of the kernel's that is made as it is read
// (in /proc or /sys), whose size is no measure of its length.
std::optional<std::uint64_t> input_size(const endpoint& input);

// "notes.txt" -> "notes.txt.enc"; a name ending in ".enc" gets a second one.
std::string encrypted_file_name(const std::string& input_file);

// Every ".enc" in the file's own name becomes ".dec", left to right:
// "d/x.encoded.enc" -> "d/x.decoded.dec". A name without ".enc" would give
// the encrypted file's own name; ".dec" is appended to it instead.
std::string decrypted_file_name(const std::string& encrypted_file);

// The output a job of direction `way` writes for `input_file` by default.
std::string output_file_name(direction way, const std::string& input_file);

// The line an operation prints once its output is in place: "File
// <input_file> encrypted successfully!".
std::string success_line(direction way, const std::string& input_file);

// The operations a user runs. Each prints its line once its work is done.

// Makes a new RSA-4096 pair in the working directory (see
// generate_key_pair) and prints "Keys generated successfully!".
void generate_keys(const operation_control& control = {});

// Encrypts `input_file` for the holder of the key in `public_key_file` into
// encrypted_file_name(input_file), replacing a file there, and prints
// "File <input_file> encrypted successfully!".
void encrypt_file(const std::string& input_file, const std::string& public_key_file);

// Decrypts `encrypted_file` with the key in `private_key_file` into
// decrypted_file_name(encrypted_file), and prints "File <encrypted_file>
// decrypted successfully!".
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file);

// The same, reporting progress and stopping early when `control` asks.
void encrypt_file(const std::string& input_file, const std::string& public_key_file, const operation_control& control,
                  const job_options& options = {});
void decrypt_file(const std::string& encrypted_file, const std::string& private_key_file,
                  const operation_control& control, const job_options& options = {});

// The same with a key loaded once, for many files.
void encrypt_file(const std::string& input_file, const loaded_key& public_key, const operation_control& control = {},
                  const job_options& options = {});
void decrypt_file(const std::string& encrypted_file, const loaded_key& private_key,
                  const operation_control& control = {}, const job_options& options = {});

}  // namespace filecrypt
