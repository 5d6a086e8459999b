// Waking the frame loop: a wait on the descriptor ends as soon as another
// thread wakes it, wakes that came before the wait are not lost (the drain
// counts every one), and a drained descriptor waits again.
#include "platform/LoopWake.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

namespace {

// Waits on the descriptor as the frame loop does; true when it became
// readable within timeoutMs.
bool Wait(int timeoutMs) {
    pollfd p{FrameLoopWakeFd(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

} // namespace

TEST(LoopWakeTest, AWakeFromAnotherThreadEndsTheWait) {
    ASSERT_GE(FrameLoopWakeFd(), 0);
    DrainFrameLoopWake();
    EXPECT_FALSE(Wait(0)) << "nothing woke it yet";
    EXPECT_EQ(DrainFrameLoopWake(), 0u);

    // Woken while it waits: the wait ends long before its timeout.
    const auto start = std::chrono::steady_clock::now();
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WakeFrameLoop();
    });
    const bool woken = Wait(30000);
    const auto waited = std::chrono::steady_clock::now() - start;
    waker.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(DrainFrameLoopWake(), 1u) << "the one wake";
    EXPECT_FALSE(Wait(0)) << "a drained descriptor waits again";

    // Wakes before the wait fold into one and are not lost.
    for (int i = 0; i < 3; ++i) WakeFrameLoop();
    EXPECT_TRUE(Wait(0));
    EXPECT_EQ(DrainFrameLoopWake(), 3u);
    EXPECT_EQ(DrainFrameLoopWake(), 0u);
}
