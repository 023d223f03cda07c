// Arbitrary bytes as the encrypted file, decrypted with a fixed private key:
// every input must end in a clean failure or a success.
#include "file_operations.hpp"
#include "fuzz_util.hpp"

#include <unistd.h>

#include <exception>

namespace {
std::string private_key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    private_key = FILECRYPT_FUZZ_KEY;
    fuzz::prepare_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_input("input.enc", data, size);
    try {
        filecrypt::decrypt_file("input.enc", private_key);
    } catch (const std::exception&) {
        // A refusal is a correct answer to most inputs.
    }
    ::unlink("input.dec");
    return 0;
}
