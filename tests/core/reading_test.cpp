// Reading inputs and key files: errors that last, and files that hold more
// than their size says.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "descriptors.hpp"
#include "test_util.hpp"

namespace {

using namespace test;

// A read error that lasts fails at once: only an interruption is tried
// again, and a loop on every error would spin for ever on this one. In a
// child with an alarm, so that such a loop fails the test instead of hanging it.
TEST(ReadFully, AnErrorThatLastsFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10);
            const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
            unsigned char buffer[16];
            try {
                filecrypt::read_fully(folder, buffer, "input \"x\"");
            } catch (const filecrypt::failure& e) {
                std::fputs(e.what(), stderr);
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "^Cannot read input \"x\": Is a directory$");
}

// A key file that holds more than its size says (a file of /proc says 0
// bytes) is read to its end, up to the limit and not a byte beyond it.
TEST(ReadSmallFile, ReadsPastTheSizeItReportsUpToTheLimit) {
    const char* path = "/proc/version";
    if (!fs::exists(path)) GTEST_SKIP() << "no /proc here";
    const bytes content = read_file(path);
    ASSERT_GT(content.size(), 2u);
    const filecrypt::secure_bytes read = filecrypt::read_small_file(path, "key file", content.size());
    EXPECT_EQ(bytes(read.begin(), read.end()), content);
    try {
        filecrypt::read_small_file(path, "key file", content.size() - 1);
        ADD_FAILURE() << "a file over the limit was read";
    } catch (const filecrypt::failure& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot use key file \"/proc/version\": it is larger than " +
                                             std::to_string(content.size() - 1) + " bytes, too large for a key file");
    }
}

}  // namespace
