// Arbitrary bytes as the encrypted file, decrypted with a fixed private key:
// every input must end in a clean failure or a success.
#include <unistd.h>

#include <exception>
#include <filecrypt/operations.hpp>

#include "fuzz_util.hpp"

namespace {
std::string input;
std::string output;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string scratch = fuzz::prepare_scratch();
    input = scratch + "/input.enc";
    output = scratch + "/input.dec";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_input(input, data, size);
    try {
        filecrypt::decrypt_file(input, FILECRYPT_FUZZ_KEY);
    } catch (const std::exception&) {
        // A refusal is a correct answer to most inputs.
    }
    ::unlink(output.c_str());
    return 0;
}
