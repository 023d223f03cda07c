// Sizes as the program's lines give them to a person.
#include <cstdint>
#include <utility>

#include "support.hpp"
#include "test_util.hpp"

namespace {

TEST(SizeText, ForAPerson) {
    // 1023 and 1024 stand on either side of the step from whole bytes to one decimal; the largest
    // 64-bit value, one short of 16 * 2^60, must round up to 16.0.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {std::uint64_t{600} << 20, "600.0 MiB"},
        {std::uint64_t{1} << 50, "1.0 PiB"},
        {std::uint64_t{3} << 60, "3.0 EiB"},
        {~std::uint64_t{0}, "16.0 EiB"},
    };
    // A mismatch does not end the loop, so one run reports each wrong size.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(filecrypt::size_text(bytes), text) << bytes;
}

}  // namespace
