// The output type on its own: what it refuses, and how it counts space.
#include "output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A small output that must take a free name does not look at the name
// before its work: a name taken by then is found when the output takes it,
// and refused in the words the early look (kept for a large output, which
// fails before its work) uses, saying what is there. Whatever stands there
// is left as it is, and nothing is left beside it.
TEST_F(OutputFile, ATakenNameIsRefusedAlikeBeforeAndAfterTheWork) {
    struct taken_case {
        const char* name;
        std::function<bool()> take;  // takes "out"; false where this process cannot
    };
    const taken_case cases[] = {
        {"file", [] { return ::close(::open("out", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)) == 0; }},
        {"directory", [] { return ::mkdir("out", 0700) == 0; }},
        {"fifo", [] { return ::mkfifo("out", 0600) == 0; }},
        {"link to /dev/null", [] { return ::symlink("/dev/null", "out") == 0; }},
        {"dangling link", [] { return ::symlink("nowhere", "out") == 0; }},
    };
    const std::uint64_t large = std::uint64_t{4} << 20;
    for (const taken_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : entries(dir)) fs::remove_all(dir / name);
        if (!c.take()) {
            std::cout << "skipped \"" << c.name << "\": " << std::strerror(errno) << "\n";
            continue;
        }
        std::string early;
        bool early_exists = false;
        try {
            output_file out("out", "output \"out\"", output_access::usual, existing_output::keep, large);
            ADD_FAILURE() << "a large output was begun at a taken name";
        } catch (const filecrypt::failure& e) {
            early = e.what();
            early_exists = e.kind() == filecrypt::failure_kind::output_exists;
        }

        for (const auto& name : entries(dir)) fs::remove_all(dir / name);
        output_file out("out", "output \"out\"", output_access::usual, existing_output::keep, some_bytes.size());
        out.write(some_bytes);
        ASSERT_TRUE(c.take());
        struct stat before {};
        ASSERT_EQ(::lstat("out", &before), 0);
        const auto names = entries(dir);
        try {
            out.commit();
            ADD_FAILURE() << "the output took a name that was taken";
        } catch (const filecrypt::failure& e) {
            EXPECT_EQ(std::string(e.what()), early);
            EXPECT_EQ(e.kind() == filecrypt::failure_kind::output_exists, early_exists);
        }
        struct stat after {};
        ASSERT_EQ(::lstat("out", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(entries(dir), names);
    }
}

// A device, FIFO or socket at an output's name, or a link to one, is never
// replaced, with leave to replace or without: the output fails at once,
// saying what is there, and leaves it as it is. So does one that takes the
// name while the output is written.
TEST_F(OutputFile, NeverReplacesADeviceFifoOrSocket) {
    struct special {
        const char* name;
        const char* kind;            // as the message says it
        std::function<bool()> make;  // makes it at "out"; false where this process cannot
    };
    const special cases[] = {
        {"fifo", "a FIFO", [] { return ::mkfifo("out", 0600) == 0; }},
        {"socket", "a socket",
         [] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, "out");
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
        {"character device", "a character device", [] { return ::mknod("out", S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
        {"block device", "a block device", [] { return ::mknod("out", S_IFBLK | 0600, ::makedev(7, 200)) == 0; }},
        {"link to /dev/null", "a symbolic link to a character device",
         [] { return ::symlink("/dev/null", "out") == 0; }},
        {"link to a FIFO", "a symbolic link to a FIFO",
         [] { return ::mkfifo("fifo", 0600) == 0 && ::symlink("fifo", "out") == 0; }},
    };
    for (const special& c : cases) {
        for (const existing_output existing : {existing_output::replace, existing_output::keep}) {
            SCOPED_TRACE(std::string(c.name) + (existing == existing_output::keep ? ", keeping" : ", replacing"));
            for (const auto& name : entries(dir)) fs::remove(dir / name);
            if (!c.make()) {
                std::cout << "skipped \"" << c.name << "\": " << std::strerror(errno) << "\n";
                break;
            }
            struct stat before {};
            ASSERT_EQ(::lstat("out", &before), 0);
            const auto names = entries(dir);
            try {
                output_file out("out", "output \"out\"", output_access::usual, existing);
                ADD_FAILURE() << "the output was begun";
            } catch (const filecrypt::output_exists&) {
                ADD_FAILURE() << "refused as an existing file, which leave to replace would replace";
            } catch (const filecrypt::failure& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Cannot write output \"out\": it is ") + c.kind +
                                                     ", not a regular file; it is left as it is");
            }
            struct stat after {};
            ASSERT_EQ(::lstat("out", &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(entries(dir), names);
        }
    }

    for (const auto& name : entries(dir)) fs::remove(dir / name);
    {
        output_file late("late", "output \"late\"", output_access::usual);
        late.write(some_bytes);
        ASSERT_EQ(::mkfifo("late", 0600), 0);
        try {
            late.commit();
            ADD_FAILURE() << "a FIFO that took the name meanwhile was replaced";
        } catch (const filecrypt::failure& e) {
            EXPECT_NE(std::string(e.what()).find("it is a FIFO, not a regular file"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_fifo("late"));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"late"});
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
            // Front ends tell a full disk by its errno, not by these words.
            EXPECT_EQ(e.kind(), filecrypt::failure_kind::system);
            EXPECT_EQ(e.error(), ENOSPC);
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

}  // namespace
