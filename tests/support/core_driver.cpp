// The core's three operations as a command, for tests that need a separate
// process: one to kill, to signal, or to run with a fault library preloaded.
//   core_driver generate
//   core_driver encrypt FILE PUBLIC_KEY
//   core_driver decrypt FILE PRIVATE_KEY
//   core_driver decrypt-scan FILE PRIVATE_KEY   decrypt, then print how many freed
//                                                heap blocks held private-key bytes
//   core_driver encrypt-many PUBLIC_KEY FILE...  every file at once, a thread each
//   core_driver encrypt-in-turn PUBLIC_KEY FILE...  one file after the other
// Before the command, "--memory-headroom KIB" limits the address space to
// what the process uses at that point and KIB more.
// Failures go to standard error with exit status 1.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filecrypt/operations.hpp>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "key_files.hpp"
#include "support.hpp"

namespace {

using scan_function = long (*)(const unsigned char* const*, const size_t*, int);

// Pieces of the private key that no freed block may hold: a base64 line
// from the middle of its PEM text and 32 bytes from the middle of each prime.
std::vector<std::string> key_pieces(const std::string& key_file) {
    std::ifstream in(key_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> pieces;
    const auto middle = pem.find('\n', pem.size() / 2);
    pieces.push_back(pem.substr(middle + 1, 64));
    const auto key = filecrypt::load_private_key(key_file);
    for (const char* factor : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        BIGNUM* prime = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), factor, &prime) != 1) continue;
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(prime)), '\0');
        BN_bn2bin(prime, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_clear_free(prime);
        pieces.push_back(bytes.substr(bytes.size() / 2 - 16, 32));
    }
    return pieces;
}

int decrypt_and_scan(const std::string& file, const std::string& key_file) {
    const auto scan = reinterpret_cast<scan_function>(dlsym(RTLD_DEFAULT, "filecrypt_scan_freed_blocks"));
    if (scan == nullptr) {
        std::fprintf(stderr, "error: the fault library is not preloaded\n");
        return 1;
    }
    const std::vector<std::string> pieces = key_pieces(key_file);
    std::vector<const unsigned char*> strings;
    std::vector<size_t> sizes;
    for (const auto& p : pieces) {
        strings.push_back(reinterpret_cast<const unsigned char*>(p.data()));
        sizes.push_back(p.size());
    }
    // The scan itself must see a plain free of such bytes, or it proves nothing.
    scan(strings.data(), sizes.data(), static_cast<int>(strings.size()));
    // Called through volatile pointers, so the compiler cannot drop the pair.
    static void* (*volatile allocate)(std::size_t) = std::malloc;
    static void (*volatile release)(void*) = std::free;
    char* control = static_cast<char*>(allocate(256));
    std::memcpy(control + 100, pieces[0].data(), pieces[0].size());
    release(control);
    const long control_found = scan(strings.data(), sizes.data(), static_cast<int>(strings.size()));
    filecrypt::decrypt_file(file, key_file);
    const long found = scan(nullptr, nullptr, 0);
    std::printf("control %ld, freed blocks holding private-key bytes %ld\n", control_found, found);
    return 0;
}

}  // namespace

// Every file at once, as a program with many workers does; the first
// failure is reported once all have ended.
void encrypt_many(const std::string& key_file, const std::vector<std::string>& files) {
    const filecrypt::loaded_key key = filecrypt::load_key(filecrypt::direction::encrypt, key_file);
    std::vector<std::exception_ptr> failures(files.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < files.size(); ++i) {
            workers.emplace_back([&, i] {
                try {
                    filecrypt::encrypt_file(files[i], key);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        }
    }
    for (const auto& f : failures) {
        if (f) std::rethrow_exception(f);
    }
}

void limit_memory(long headroom_kib) {
    long long virtual_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string field; status >> field;) {
        if (field == "VmSize:") status >> virtual_kib;
    }
    const rlimit limit{static_cast<rlim_t>((virtual_kib + headroom_kib) * 1024), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
}

int main(int argc, char** argv) {
    if (const std::string_view problem = filecrypt::prepare_process(); !problem.empty()) {
        std::fprintf(stderr, "error: %.*s; nothing was done\n", static_cast<int>(problem.size()), problem.data());
        return 1;
    }
    std::vector<std::string> args;
    try {
        args.assign(argv + 1, argv + argc);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "error: not enough memory; nothing was done\n");
        return 1;
    }
    // prepare NEEDS: the cryptographic library's set-up for NEEDS (a number,
    // crypto_needs combined) and nothing else.
    if (args.size() == 2 && args[0] == "prepare") {
        const std::string_view problem = filecrypt::prepare_crypto(static_cast<unsigned>(std::stoul(args[1])));
        if (problem.empty()) return 0;
        std::fprintf(stderr, "error: %.*s; nothing was done\n", static_cast<int>(problem.size()), problem.data());
        return 1;
    }
    if (const std::string_view problem = filecrypt::prepare_crypto(filecrypt::needs_everything); !problem.empty()) {
        std::fprintf(stderr, "error: %.*s; nothing was done\n", static_cast<int>(problem.size()), problem.data());
        return 1;
    }
    if (args.size() >= 2 && args[0] == "--memory-headroom") {
        limit_memory(std::stol(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    try {
        if (args.size() >= 3 && args[0] == "encrypt-many") {
            encrypt_many(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
            return 0;
        }
        if (args.size() >= 3 && args[0] == "encrypt-in-turn") {
            const filecrypt::loaded_key key = filecrypt::load_key(filecrypt::direction::encrypt, args[1]);
            for (std::size_t i = 2; i < args.size(); ++i) filecrypt::encrypt_file(args[i], key);
            return 0;
        }
        if (args.size() == 1 && args[0] == "generate") {
            filecrypt::generate_keys();
        } else if (args.size() == 3 && args[0] == "encrypt") {
            filecrypt::encrypt_file(args[1], args[2]);
        } else if (args.size() == 3 && args[0] == "decrypt") {
            filecrypt::decrypt_file(args[1], args[2]);
        } else if (args.size() == 3 && args[0] == "decrypt-scan") {
            return decrypt_and_scan(args[1], args[2]);
        } else {
            std::fprintf(
                stderr,
                "usage: core_driver [--memory-headroom KIB] generate | encrypt|decrypt|decrypt-scan FILE KEY | "
                "encrypt-many|encrypt-in-turn KEY FILE...\n");
            return 2;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "error: %s\n", failure.what());
        return 1;
    }
    return 0;
}
