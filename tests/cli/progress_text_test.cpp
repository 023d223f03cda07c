// The progress line's text: what is done, of how much, and how fast.
#include <optional>

#include "../core/test_util.hpp"
#include "progress.hpp"

namespace {

using namespace filecrypt::cli;

// Gives progress_text fixed counts and a width and compares the whole line, so rounding, units,
// punctuation and the cut are all pinned down.
struct progress_text_case {
    const char* name;
    progress_counts counts;
    std::size_t width;
    const char* text;
};

void PrintTo(const progress_text_case& c, std::ostream* os) { *os << c.name; }

class ProgressText : public ::testing::TestWithParam<progress_text_case> {};

TEST_P(ProgressText, SaysWhatIsDone) {
    const progress_text_case& c = GetParam();
    EXPECT_EQ(progress_text(c.counts, c.width), c.text);
}

constexpr std::uint64_t MiB = 1 << 20;

// In the first row 300 MiB in 2.0 seconds gives 150.0 MiB/s, and 1200 MiB is shown as 1.2 GiB.
// Without a total, both total and percentage are left out. 5 of 4 MiB would be 125%, but the
// percentage stops at 100. The last row keeps exactly the first 20 characters, even in the middle
// of a phrase.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    ::testing::Values(
        progress_text_case{
            "one_file", {1, 0, 0, 300 * MiB, 1200 * MiB, 2.0}, 99, "300.0 MiB of 1.2 GiB (25%), 150.0 MiB/s"},
        progress_text_case{"files_and_a_failure",
                           {4, 2, 1, 3 * MiB, 4 * MiB, 1.0},
                           99,
                           "2 of 4 files done, 1 failed, 3.0 MiB of 4.0 MiB (75%), 3.0 MiB/s"},
        progress_text_case{"from_a_pipe", {1, 0, 0, 5 * MiB, std::nullopt, 2.0}, 99, "5.0 MiB, 2.5 MiB/s"},
        progress_text_case{
            "more_than_the_total", {1, 0, 0, 5 * MiB, 4 * MiB, 1.0}, 99, "5.0 MiB of 4.0 MiB (100%), 5.0 MiB/s"},
        progress_text_case{"cut_to_the_terminal", {4, 2, 1, 3 * MiB, 4 * MiB, 1.0}, 20, "2 of 4 files done, 1"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
