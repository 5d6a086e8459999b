// Joining the application's long-lived worker threads. Both joins block
// until the worker ends, so call them only after the worker was told to stop
// or has reported its end, and only from the UI thread (or teardown), never
// from the thread being joined.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// The export job's thread and whether it was started. The starter sets
// started only when the thread actually began.
struct ThreadSlot {
    std::thread thread;
    bool started = false;
};

// When the slot holds a started thread, waits for it to end and empties the
// slot; an empty slot is left alone.
void JoinThreadHandle(ThreadSlot& slot);

// Runs work on a thread of its own and waits for it until `until`: true when
// it ended in time. Work still running then (held in a volume that stopped
// answering, say) is left behind, detached, and false is returned; whatever
// it captures must outlive the process's end. Without a thread to be had,
// work runs here, unbounded.
bool RunForAtMost(std::function<void()> work, std::chrono::steady_clock::time_point until);

// Joins worker when it is joinable and leaves it empty; otherwise nothing.
// Joining from worker itself throws std::system_error
// (resource_deadlock_would_occur), as std::thread::join does.
void JoinWorkerThread(std::thread& worker);
