// Arbitrary bytes as a key file, read by both loaders.
#include <exception>
#include <string>

#include "fuzz_util.hpp"
#include "key_files.hpp"

namespace {
std::string key_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    key_file = fuzz::prepare_scratch() + "/key.pem";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_input(key_file, data, size);
    for (const bool private_part : {true, false}) {
        try {
            const auto key =
                private_part ? filecrypt::load_private_key(key_file) : filecrypt::load_public_key(key_file);
            if (!key) __builtin_trap();  // a loader returns a key or raises
        } catch (const std::exception&) {
        }
    }
    return 0;
}
