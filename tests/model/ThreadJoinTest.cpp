/*
 * Runs real threads through the two join helpers: JoinThreadHandle, which works on a slot with a
 * started flag, and JoinWorkerThread, which takes a bare std::thread. Both must accept a call with
 * nothing left to join.
 */
#include "model/ThreadJoin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

namespace {

TEST(JoinThreadHandle, JoinsStartedThreadAndEmptiesSlot) {
    std::atomic<bool> ran{false};
    ThreadSlot slot;
    slot.thread = std::thread([&] { ran = true; });
    slot.started = true;
    JoinThreadHandle(slot);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(slot.started);
    EXPECT_FALSE(slot.thread.joinable());
    JoinThreadHandle(slot); // an empty slot is left alone
    EXPECT_FALSE(slot.started);
}

TEST(JoinThreadHandle, StartedFlagWithoutThreadIsCleared) {
    ThreadSlot slot;
    slot.started = true;
    JoinThreadHandle(slot);
    EXPECT_FALSE(slot.started);
}

TEST(JoinWorkerThread, JoinsOnceAndIgnoresEmpty) {
    std::atomic<int> runs{0};
    std::thread worker([&] { ++runs; });
    JoinWorkerThread(worker);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(worker.joinable());
    JoinWorkerThread(worker);
    std::thread empty;
    JoinWorkerThread(empty);
}

TEST(JoinWorkerThread, JoiningItselfThrows) {
    std::thread worker;
    std::atomic<bool> threw{false};
    std::atomic<bool> go{false};
    worker = std::thread([&] {
        // Holds the worker until the assignment to `worker` has finished, because the lambda reads
        // that same object.
        while (!go)
            std::this_thread::yield();
        try {
            JoinWorkerThread(worker);
        } catch (const std::system_error& e) {
            threw = e.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    go = true;
    // The failed self-join leaves the thread joinable, and destroying a joinable std::thread ends
    // the program.
    worker.join();
    EXPECT_TRUE(threw);
}

} // namespace
