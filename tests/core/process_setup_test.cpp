// What linking the core does to a program, and what a program prepares
// first thing: the wiping allocator, standard streams that are closed,
// signals, core dumps.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"
#include "test_util.hpp"

namespace {

// SIGPIPE as this process had it before its first test: other tests in the
// same process set and restore it around their own work.
struct sigaction pipe_at_start {};

class take_pipe_at_start : public ::testing::Environment {
  public:
    void SetUp() override { ::sigaction(SIGPIPE, nullptr, &pipe_at_start); }
};

[[maybe_unused]] ::testing::Environment* const pipe_taken =
    ::testing::AddGlobalTestEnvironment(new take_pipe_at_start);  // NOLINT(cppcoreguidelines-owning-memory)

// The wiping allocator is there before main in every program that links the
// core; the rest is what a program asks for first thing, and only then: a
// library must not change how the programs it is linked into, or what they
// start, treat SIGPIPE.
TEST(ProcessSetup, WipingAllocatorAndWhatAProgramPreparesAtStart) {
    EXPECT_TRUE(filecrypt::wiping_allocator_installed());
    EXPECT_EQ(pipe_at_start.sa_handler, SIG_DFL) << "linking the core changed this process's SIGPIPE";

    const pid_t child = ::fork();
    if (child == 0) {
        // Standard output and error closed, as by `>&- 2>&-`.
        ::close(1);
        ::close(2);
        if (!filecrypt::prepare_process().empty()) ::_exit(10);
        struct stat null_device {
        }, out{}, err{};
        if (::stat("/dev/null", &null_device) != 0 || ::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) ::_exit(11);
        if (out.st_rdev != null_device.st_rdev || err.st_rdev != null_device.st_rdev) ::_exit(12);
        struct sigaction pipe_now {
        }, file_size{};
        ::sigaction(SIGPIPE, nullptr, &pipe_now);
        ::sigaction(SIGXFSZ, nullptr, &file_size);
        if (pipe_now.sa_handler != SIG_IGN || file_size.sa_handler != SIG_IGN) ::_exit(13);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 14);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 10-12: standard descriptors; 13: signals; 14: core dumps or attaching.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
