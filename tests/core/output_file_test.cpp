// The output type on its own: what it refuses, and how it counts space.
#include <signal.h>
#include <sys/resource.h>

#include "file_io.hpp"
#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::existing_output;
using filecrypt::output_access;
using filecrypt::output_file;

using OutputFile = scratch;

const bytes some_bytes = pattern_bytes(8192);

// A caller that caught a write error and commits anyway must not install a
// partial file: the failed write latches.
TEST_F(OutputFile, CommitAfterAFailedWriteIsRefused) {
    write_file("out", std::string("old"));
    // The file-size limit makes the write fail (EFBIG) without a full disk.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    {
        output_file out("out", "test output \"out\"", output_access::usual);
        const rlimit small{4096, old_limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        EXPECT_THROW(out.write(some_bytes), filecrypt::failure);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        try {
            out.commit();
            ADD_FAILURE() << "a partial output was committed";
        } catch (const filecrypt::failure& e) {
            EXPECT_NE(std::string(e.what()).find("an earlier write to it failed"), std::string::npos) << e.what();
        }
    }
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(read_file("out"), bytes({'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out"});
}

// Keeping an existing file: refused before the work, and also when the name
// is taken while the output is written.
TEST_F(OutputFile, KeepingAnExistingFile) {
    write_file("taken", std::string("mine"));
    EXPECT_THROW(output_file("taken", "output \"taken\"", output_access::usual, existing_output::keep),
                 filecrypt::output_exists);

    output_file out("late", "output \"late\"", output_access::usual, existing_output::keep);
    out.write(some_bytes);
    write_file("late", std::string("someone else's"));
    EXPECT_THROW(out.commit(), filecrypt::output_exists);
    EXPECT_EQ(read_file("late"), bytes({'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e', '\'', 's'}));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"late", "taken"}));

    output_file fresh("free", "output \"free\"", output_access::usual, existing_output::keep);
    fresh.write(some_bytes);
    fresh.commit();
    EXPECT_EQ(read_file("free"), some_bytes);
}

// On tmpfs, where space is checked rather than reserved, outputs in flight
// count against each other: two that each fit but not together do not both
// start.
TEST_F(OutputFile, OutputsInFlightShareTheFreeSpace) {
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    if (!mount_tmpfs(disk, 1024)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    {
        output_file first((disk / "a").string(), "output \"a\"", output_access::usual);
        first.reserve(700 * 1024);
        output_file second((disk / "b").string(), "output \"b\"", output_access::usual);
        try {
            second.reserve(700 * 1024);
            ADD_FAILURE() << "both outputs were let through";
        } catch (const filecrypt::failure& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
        }
        // What the first has written no longer counts as promised: it is used.
        const bytes half(350 * 1024, 'x');
        first.write(half);
        first.commit();
    }
    {
        output_file third((disk / "c").string(), "output \"c\"", output_access::usual);
        third.reserve(300 * 1024);
    }
    unmount(disk);
}

TEST(SizeText, ForAPerson) {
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
    for (const auto& [bytes, text] : cases) EXPECT_EQ(filecrypt::size_text(bytes), text) << bytes;
}

}  // namespace
