// Joining worker threads (see ThreadJoin.h).
#include "model/ThreadJoin.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

void JoinThreadHandle(ThreadSlot& slot) {
    // started, not the thread object, decides whether there is anything to do, and it is cleared
    // last, so a second call on the same slot returns here.
    if (!slot.started)
        return;
    if (slot.thread.joinable())
        slot.thread.join();
    slot.thread = std::thread();
    slot.started = false;
}

void JoinWorkerThread(std::thread& worker) {
    if (worker.joinable())
        worker.join();
}

bool RunForAtMost(std::function<void()> work, std::chrono::steady_clock::time_point until) {
    // Shared with the working thread, which may outlive this call.
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    // The worker's lambda holds its own reference, so after a timeout the lock and flag still
    // exist when the late work ends.
    auto running = std::make_shared<Running>();
    std::thread worker;
    try {
        worker = std::thread([running, work] {
            work();
            std::lock_guard<std::mutex> lock(running->lock);
            running->done = true;
            running->ended.notify_all();
        });
    } catch (const std::system_error&) {
        work();
        return true;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(running->lock);
        // The predicate also covers work that finished before the wait began, whose notification
        // nobody heard.
        done = running->ended.wait_until(lock, until, [&] { return running->done; });
    }
    if (!done) {
        // Destroying a std::thread that is still joinable calls std::terminate, so the overdue
        // worker is let go first.
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}
