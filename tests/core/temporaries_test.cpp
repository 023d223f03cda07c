// The table of named temporaries and its signal handlers, each case in a
// fresh process (tests/support/temporaries_child.cpp): whatever ends it, it
// ends by the signal it was sent, and leaves no tracked file behind; what
// it must not touch stays. These run in the sanitizer builds too, which is
// where a fault in the table's growth or a race with a cleanup shows.
#include <signal.h>
#include <sys/wait.h>

#include "test_util.hpp"

namespace {

using namespace test;

const std::string child_program = FILECRYPT_TEMPORARIES_CHILD;

struct scenario {
    const char* name;
    std::vector<std::string> args;
    int signal;                     // the one it must die of; 0: it must exit with status 0
    std::vector<std::string> left;  // the files it must leave
    bool under_sanitizers;          // false: a sanitizer takes the fault for its own
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class Temporaries : public scratch, public ::testing::WithParamInterface<scenario> {};

TEST_P(Temporaries, EndAsTheSignalSaysAndLeaveNothingTracked) {
    const scenario& s = GetParam();
#ifdef FILECRYPT_SANITIZED
    if (!s.under_sanitizers) GTEST_SKIP() << "the sanitizer reports this fault itself";
#endif
    std::vector<std::string> argv{child_program};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    // Freed memory is overwritten at once, so that a chunk of the table used
    // after it was freed shows in any build.
    child c = spawn(argv, {{"GLIBC_TUNABLES", "glibc.malloc.perturb=165"}}, dir);
    const int status = c.wait();
    if (s.signal != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << ": " << c.errors();
        EXPECT_EQ(WTERMSIG(status), s.signal) << sigabbrev_np(WTERMSIG(status));
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "died of " << sigabbrev_np(WTERMSIG(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.errors();
    }
    EXPECT_EQ(temporaries(dir), s.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Temporaries,
    ::testing::Values(
        // 320 files held at once by 8 threads: five chunks, linked while others look for free slots.
        scenario{"many_at_once_past_the_first_chunk", {"many", "8", "40"}, SIGTERM, {}, true},
        // The cleanup walks the table while other threads fill, make and free its entries.
        scenario{"while_the_table_changes", {"churn"}, SIGTERM, {}, true},
        // A call that makes a file and does not return holds the cleanup up for a moment only.
        scenario{"maker_that_does_not_return", {"stuck-maker"}, SIGTERM, {}, true},
        scenario{"stack_overrun_on_an_alternate_stack", {"alternate-stack"}, SIGSEGV, {}, false},
        scenario{"own_plain_handler_for_sigterm", {"chained", std::to_string(SIGTERM), "plain"}, 0, {}, true},
        scenario{"own_plain_handler_for_sigusr1", {"chained", std::to_string(SIGUSR1), "plain"}, 0, {}, true},
        scenario{"own_siginfo_handler_for_sigrtmin", {"chained", std::to_string(SIGRTMIN), "siginfo"}, 0, {}, true},
        scenario{"ignored_sighup_stays_ignored", {"ignored", std::to_string(SIGHUP)}, 0, {".fc-ignored.tmp"}, true},
        scenario{"ignored_sigusr2_stays_ignored", {"ignored", std::to_string(SIGUSR2)}, 0, {".fc-ignored.tmp"}, true},
        // The files of a child forked from the process are its parent's.
        scenario{"forked_child", {"forked"}, 0, {".fc-parent.tmp"}, true}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
