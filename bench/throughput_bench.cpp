// Throughput of the file operations next to the limits the machine sets:
// the core's content cipher alone in memory (what the file operations may
// not exceed by much, once reading and writing overlap it), OpenSSL's raw
// AES-256-CFB encryption (what the AES-instruction loop is held against),
// raw AES-256-ECB encryption (the ceiling for our CFB decryption), and a
// plain read+write copy of the same file (the I/O ceiling).
//
//   throughput_bench [--sizes=1M,64M,1G] [--keygen-runs=15] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filecrypt/operations.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "aes_cfb_multi.hpp"
#include "bench_util.hpp"
#include "encrypted_format.hpp"
#include "key_files.hpp"
#include "pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using filecrypt::stream_buffer_size;

std::string work_dir;

std::string input_for(std::size_t size) {
    const std::string path = work_dir + "/plain-" + bench::size_name(size);
    if (!fs::exists(path) || fs::file_size(path) != size) bench::make_file(path, size);
    return path;
}

// Standard output carries the benchmark's report; the console lines of the
// operations would only clutter it.
void silently(const std::function<void(const std::string&, const std::string&)>& operation, const std::string& a,
              const std::string& b) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    try {
        operation(a, b);
    } catch (...) {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        throw;
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
}

void encrypt_file(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string input = input_for(size);
    for (auto _ : state) {
        // Each run writes a new file, as the first run does: replacing one
        // would add the release of the old file's pages to the time.
        state.PauseTiming();
        fs::remove(input + ".enc");
        state.ResumeTiming();
        silently([](const std::string& f, const std::string& k) { filecrypt::encrypt_file(f, k); }, input,
                 work_dir + "/publicKey.txt");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void decrypt_file(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string input = input_for(size);
    silently([](const std::string& f, const std::string& k) { filecrypt::encrypt_file(f, k); }, input,
             work_dir + "/publicKey.txt");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(input + ".dec");
        state.ResumeTiming();
        silently([](const std::string& f, const std::string& k) { filecrypt::decrypt_file(f, k); }, input + ".enc",
                 work_dir + "/privateKey.txt");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    fs::remove(input + ".enc");
    fs::remove(input + ".dec");
}

// A plain copy through a buffer of the same size: what any tool that reads
// and writes the file must spend.
void copy_file(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string input = input_for(size);
    const std::string output = input + ".copy";
    std::vector<unsigned char> buffer(stream_buffer_size);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(output);
        state.ResumeTiming();
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) throw std::runtime_error("short write");
        }
        ::close(in);
        ::close(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    fs::remove(output);
}

// Raw OpenSSL on a buffer of the stream size, no files.
void openssl_cipher(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt) {
    std::vector<unsigned char> key(32, 7), iv(16, 9), in(stream_buffer_size, 1), out(stream_buffer_size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void openssl_cfb_encrypt(benchmark::State& state) { openssl_cipher(state, EVP_aes_256_cfb128(), true); }
void openssl_cfb_decrypt(benchmark::State& state) { openssl_cipher(state, EVP_aes_256_cfb128(), false); }
void openssl_ecb_encrypt(benchmark::State& state) { openssl_cipher(state, EVP_aes_256_ecb(), true); }

// The core's own content cipher on the same buffers: the AES-instruction
// loop where the processor has it, and the EVP route it replaces.
void core_content_encrypt_with(benchmark::State& state, filecrypt::cipher_engine engine) {
    const filecrypt::secure_bytes key(32, 7), iv(16, 9);
    std::vector<unsigned char> data(stream_buffer_size, 1);
    auto cipher = filecrypt::begin_content_encryption(key, iv, engine);
    for (auto _ : state) {
        filecrypt::encrypt_content(cipher, data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void core_content_encrypt(benchmark::State& state) { core_content_encrypt_with(state, filecrypt::cipher_engine::best); }
void core_content_encrypt_evp(benchmark::State& state) {
    core_content_encrypt_with(state, filecrypt::cipher_engine::evp);
}

// Several streams' content encrypted together, each with its own key and
// IV, on one core: range(0) streams of range(1) bytes each, the bytes of all
// of them counted. Set against core_content_encrypt (one chain), this is
// what a worker gains by taking several files' content at once; the
// `narrow` form takes the 128-bit loop where the processor has a wider one.
void core_content_encrypt_together_with(benchmark::State& state, filecrypt::interleaving loop) {
    if (!filecrypt::aes_cfb_hardware_available()) {
        state.SkipWithError("this processor has no AES instructions");
        return;
    }
    const auto streams = static_cast<std::size_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    std::vector<std::unique_ptr<filecrypt::aes256_cfb128_encryption>> ciphers;
    std::vector<std::vector<unsigned char>> data;
    std::vector<filecrypt::cfb_piece> pieces;
    for (std::size_t i = 0; i < streams; ++i) {
        const std::vector<unsigned char> key(32, static_cast<unsigned char>(i)), iv(16, 9);
        ciphers.push_back(std::make_unique<filecrypt::aes256_cfb128_encryption>(
            std::span<const unsigned char, 32>(key.data(), 32), std::span<const unsigned char, 16>(iv.data(), 16)));
        data.emplace_back(size, 1);
    }
    for (std::size_t i = 0; i < streams; ++i) pieces.push_back({ciphers[i].get(), data[i]});
    for (auto _ : state) {
        filecrypt::encrypt_together(pieces, loop);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streams * size));
}

void core_content_encrypt_together(benchmark::State& state) {
    core_content_encrypt_together_with(state, filecrypt::interleaving::widest);
}
void core_content_encrypt_together_narrow(benchmark::State& state) {
    core_content_encrypt_together_with(state, filecrypt::interleaving::narrow);
}

void core_content_decrypt(benchmark::State& state) {
    const filecrypt::secure_bytes key(32, 7), iv(16, 9);
    std::vector<unsigned char> data(stream_buffer_size, 1);
    auto decryption = filecrypt::begin_content_decryption(key, iv, "bench.enc");
    for (auto _ : state) {
        filecrypt::decrypt_content(decryption, data, data);  // in place, as the file operation does
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void generate_keys(benchmark::State& state) {
    const fs::path previous = fs::current_path();
    fs::current_path(work_dir + "/keygen");
    for (auto _ : state) {
        std::fflush(stdout);
        silently([](const std::string&, const std::string&) { filecrypt::generate_keys(); }, "", "");
    }
    fs::current_path(previous);
}

// What generate_keys adds to the key generation: encoding and writing both
// files. Measured apart because RSA key generation itself varies by a factor
// of several from run to run (the prime search is random).
void write_key_files(benchmark::State& state) {
    EVP_PKEY* key = EVP_RSA_gen(4096);
    const fs::path previous = fs::current_path();
    fs::current_path(work_dir + "/keygen");
    for (auto _ : state) filecrypt::write_key_files(*key);
    fs::current_path(previous);
    EVP_PKEY_free(key);
}

// The bare RSA-4096 key generation, without encoding or files.
void rsa4096_keygen(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 4096);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_generate(ctx, &key);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
    }
}

std::vector<std::size_t> split_sizes(const std::string& list) {
    std::vector<std::size_t> sizes;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        sizes.push_back(bench::parse_size(list.substr(from, comma - from)));
        from = comma + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1u << 20, 64u << 20, 1u << 30};
    int keygen_runs = 15;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0) {
            sizes = split_sizes(arg.substr(8));
        } else if (arg.rfind("--keygen-runs=", 0) == 0) {
            keygen_runs = std::stoi(arg.substr(14));
        } else {
            rest.push_back(argv[i]);
        }
    }

    work_dir = bench::ram_directory() + "/filecrypt-bench-" + std::to_string(::getpid());
    fs::create_directories(work_dir + "/keygen");
    fs::current_path(work_dir);
    silently([](const std::string&, const std::string&) { filecrypt::generate_keys(); }, "", "");

    for (const std::size_t size : sizes) {
        const auto arg = static_cast<int64_t>(size);
        // Repetitions come from --benchmark_repetitions (bench/report.py
        // interleaves them with every other benchmark's).
        using file_benchmark = void (*)(benchmark::State&);
        const std::pair<const char*, file_benchmark> file_benchmarks[] = {
            {"encrypt_file", encrypt_file}, {"decrypt_file", decrypt_file}, {"copy_file", copy_file}};
        for (const auto& [name, function] : file_benchmarks) {
            benchmark::RegisterBenchmark(name, function)->Arg(arg)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("openssl_aes256_cfb_encrypt", openssl_cfb_encrypt);
    benchmark::RegisterBenchmark("openssl_aes256_cfb_decrypt", openssl_cfb_decrypt);
    benchmark::RegisterBenchmark("openssl_aes256_ecb_encrypt", openssl_ecb_encrypt);
    benchmark::RegisterBenchmark("core_content_encrypt", core_content_encrypt);
    benchmark::RegisterBenchmark("core_content_encrypt_evp", core_content_encrypt_evp);
    benchmark::RegisterBenchmark("core_content_decrypt", core_content_decrypt);
    // 64 KiB a stream stays in the caches; 8 MiB a stream (64 MiB for eight) does not.
    for (const std::int64_t streams : {1, 2, 4, 6, 8}) {
        for (const std::int64_t size : {std::int64_t{64} << 10, std::int64_t{8} << 20}) {
            benchmark::RegisterBenchmark("core_content_encrypt_together", core_content_encrypt_together)
                ->Args({streams, size});
            benchmark::RegisterBenchmark("core_content_encrypt_together_narrow", core_content_encrypt_together_narrow)
                ->Args({streams, size});
        }
    }
    if (keygen_runs > 0) {
        benchmark::RegisterBenchmark("generate_keys", generate_keys)
            ->Iterations(1)
            ->Repetitions(keygen_runs)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("rsa4096_keygen", rsa4096_keygen)
            ->Iterations(1)
            ->Repetitions(keygen_runs)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("write_key_files", write_key_files)->Unit(benchmark::kMillisecond)->UseRealTime();
    }

    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work_dir);
    return 0;
}
