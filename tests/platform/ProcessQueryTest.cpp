// The lock holder check: a live process of this program counts as the
// owner, a stranger (another program, or an id nothing holds) does not.
#include "platform/ProcessQuery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A child that sleeps until killed: this program's own image when `exec`
// is null, otherwise the program at that path.
pid_t StartChild(const char* exec) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (exec) execl(exec, exec, "30", static_cast<char*>(nullptr));
        for (;;) pause();
    }
    return pid;
}

void StopChild(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(ProcessQueryTest, TellsALiveProcessOfThisProgramFromAStranger) {
    EXPECT_TRUE(IsSameProgramRunning(CurrentProcessId()));
    EXPECT_FALSE(IsSameProgramRunning(0));
    EXPECT_FALSE(IsSameProgramRunning(-1));

    const pid_t same = StartChild(nullptr);
    ASSERT_GT(same, 0);
    EXPECT_TRUE(IsSameProgramRunning(same));
    StopChild(same);
    EXPECT_FALSE(IsSameProgramRunning(same)) << "a reaped process holds nothing";

    if (access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no /bin/sleep for a stranger";
    const pid_t stranger = StartChild("/bin/sleep");
    ASSERT_GT(stranger, 0);
    // The exec replaces the child's name; wait until it has.
    bool strange = false;
    for (int i = 0; i < 500 && !strange; ++i) {
        strange = !IsSameProgramRunning(stranger);
        if (!strange) usleep(2000);
    }
    EXPECT_TRUE(strange) << "sleep counted as this program";
    StopChild(stranger);
}

} // namespace
