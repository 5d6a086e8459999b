// Joining the application's long-lived worker threads. Both joins block
// until the worker ends, so call them only after the worker was told to stop
// or has reported its end, and only from the UI thread (or teardown), never
// from the thread being joined.
#pragma once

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

// Joins worker when it is joinable and leaves it empty; otherwise nothing.
// Joining from worker itself throws std::system_error
// (resource_deadlock_would_occur), as std::thread::join does.
void JoinWorkerThread(std::thread& worker);
