// Lowering a thread's priority: only the calling thread steps back, by the
// steps asked (up to the system's lowest level).
#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

int NiceOfThisThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(ThreadPriorityTest, OnlyTheCallingThreadStepsBack) {
    const int before = NiceOfThisThread();
    int inside = before, after = before;
    bool lowered = false;
    std::thread worker([&] {
        const int start = NiceOfThisThread();
        lowered = LowerThisThreadPriority(4);
        inside = NiceOfThisThread() - start;
    });
    worker.join();
    after = NiceOfThisThread();
    EXPECT_TRUE(lowered);
    EXPECT_EQ(inside, std::min(4, 19 - before));
    EXPECT_EQ(after, before);  // the thread that made the worker is untouched
}

} // namespace
