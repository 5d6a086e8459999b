// A libpulse main loop of our own, run for a bounded time by the thread
// that owns it: nothing here waits on the server longer than its deadline,
// whatever the server does (a stopped server answers nothing at all).
#pragma once

#include <pulse/mainloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

// A thread may name a flag that ends its waits on the server early once it
// is raised (the device recovery's thread, ended at exit): each wait then
// answers false within one slice.
inline thread_local const std::atomic<bool>* tPulseWaitCancel = nullptr;

// Runs the loop until done() or the deadline, in slices of 50 ms at most;
// false at the deadline, when the loop fails or the thread's wait is
// cancelled.
template <typename Done>
bool RunPulseLoopUntil(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (tPulseWaitCancel && tPulseWaitCancel->load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left.count(), 50000))) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}
