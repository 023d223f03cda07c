// Faults from outside the program: a disk that fills up, and a process
// killed in the middle of its work. Either way the output name must hold the
// old file or nothing, never a partial one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filecrypt/operations.hpp>
#include <fstream>

#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::decrypt_file;
using filecrypt::encrypt_file;

void quietly(void (*operation)(const std::string&, const std::string&), const std::string& a, const std::string& b) {
    printed_by([&] { operation(a, b); });
}

struct snapshot {
    std::vector<std::string> names;
    std::vector<bytes> contents;
};

snapshot take_snapshot(const fs::path& dir) {
    snapshot s;
    s.names = entries(dir);
    for (const auto& name : s.names) {
        s.contents.push_back(fs::is_regular_file(dir / name) ? read_file(dir / name) : bytes());
    }
    return s;
}

void expect_unchanged(const fs::path& dir, const snapshot& before) {
    const snapshot after = take_snapshot(dir);
    EXPECT_EQ(after.names, before.names);
    if (after.names == before.names) {
        for (std::size_t i = 0; i < before.names.size(); ++i) {
            EXPECT_EQ(after.contents[i], before.contents[i]) << before.names[i];
        }
    }
}

bool has_unnamed_temporaries(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class FullDisk : public scratch, public ::testing::WithParamInterface<bool> {};

TEST_P(FullDisk, FailsClearlyAndLeavesTheOldOutput) {
    const bool decrypting = GetParam();
    const fs::path disk = dir / "disk";
    // 48 KiB: room for the input and the old output, none for a new output.
    if (!mount_tmpfs(disk, 48)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    const bytes plaintext = pattern_bytes(20000);
    if (decrypting) {
        write_file(dir / "f.txt", plaintext);
        quietly(encrypt_file, (dir / "f.txt").string(), key("a_public.pem").string());
        fs::copy_file(dir / "f.txt.enc", disk / "f.txt.enc");
        write_file(disk / "f.txt.dec", pattern_bytes(20000, 2));
    } else {
        write_file(disk / "f.txt", plaintext);
        write_file(disk / "f.txt.enc", pattern_bytes(20528, 2));
    }
    const snapshot before = take_snapshot(disk);

    std::string message;
    try {
        if (decrypting) {
            quietly(decrypt_file, (disk / "f.txt.enc").string(), key("a_private.pem").string());
        } else {
            quietly(encrypt_file, (disk / "f.txt").string(), key("a_public.pem").string());
        }
        ADD_FAILURE() << "the operation succeeded on a full disk";
    } catch (const std::exception& e) {
        message = e.what();
    }
    // Refused before the work, with what it needs and what there is.
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_NE(message.find(decrypting ? "it needs 19.5 KiB, and only" : "it needs 20.0 KiB, and only"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(decrypting ? "f.txt.dec" : "f.txt.enc"), std::string::npos) << message;
    expect_unchanged(disk, before);
    unmount(disk);
}

INSTANTIATE_TEST_SUITE_P(Operations, FullDisk, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "decrypt" : "encrypt"; });

// The kill lands while the child is in the middle of its output: once it
// has read 8 MiB of a 256 MiB input, which takes it a good part of a second.
struct kill_case {
    bool decrypting;
    bool old_output;
};

void PrintTo(const kill_case& c, std::ostream* os) {
    *os << (c.decrypting ? "decrypt" : "encrypt") << (c.old_output ? " over an old output" : "");
}

class Killed : public scratch, public ::testing::WithParamInterface<kill_case> {};

// Bytes the process has read so far, from /proc/PID/io; -1 once it is gone.
long long bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string field; io >> field;) {
        long long value = 0;
        io >> value;
        if (field == "rchar:") return value;
    }
    return -1;
}

TEST_P(Killed, LeavesTheOldOutputOrNothing) {
    const kill_case c = GetParam();
    constexpr off_t size = off_t{256} << 20;
    const fs::path input = dir / (c.decrypting ? "in.enc" : "in");
    const fs::path output = dir / (c.decrypting ? "in.dec" : "in.enc");
    {
        std::FILE* f = std::fopen((dir / "in").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), size), 0);
        std::fclose(f);
    }
    if (c.decrypting) {
        quietly(encrypt_file, (dir / "in").string(), key("a_public.pem").string());
        fs::remove(dir / "in");
    }
    if (c.old_output) write_file(output, std::string("the old output"));
    const auto names_before = entries(dir);

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            if (c.decrypting) {
                decrypt_file(input.string(), key("a_private.pem").string());
            } else {
                encrypt_file(input.string(), key("a_public.pem").string());
            }
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    while (bytes_read_by(child) >= 0 && bytes_read_by(child) < (8 << 20)) ::usleep(200);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";

    if (has_unnamed_temporaries(dir)) {
        EXPECT_EQ(entries(dir), names_before);
    }
    // Else a named temporary may be left beside the output; the output name is still whole.
    if (c.old_output) {
        EXPECT_EQ(read_file(output), bytes({'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'}));
    } else {
        EXPECT_FALSE(fs::exists(output));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Killed,
                         ::testing::Values(kill_case{false, false}, kill_case{false, true}, kill_case{true, false},
                                           kill_case{true, true}),
                         [](const auto& instance) {
                             return std::string(instance.param.decrypting ? "decrypt" : "encrypt") +
                                    (instance.param.old_output ? "_over_old_output" : "_new_output");
                         });

}  // namespace
