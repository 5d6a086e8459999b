// Waiting in a test for something another process or thread does, with a
// limit: the test goes on as soon as it is done, never after a fixed sleep.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

// The share of a core a busy thread of this process gets now: the processor
// time a short busy loop was given over the wall time it ran. Near 1 on an
// idle machine; near cores / (load + 1) on a loaded one.
inline double MeasuredCpuShare(std::chrono::milliseconds span = std::chrono::milliseconds(200)) {
    const auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cpuStart = cpuNow();
    volatile unsigned long spin = 0;
    while (Clock::now() - start < span)
        for (int i = 0; i < 10000; ++i)
            spin = spin + 1;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return std::clamp((cpuNow() - cpuStart) / wall, 0.01, 1.0);
}

// How many times slower than a plain build on an idle machine the program
// under test runs now: a sanitizer build several times, and a loaded machine
// by as much as it keeps a busy thread from a core (MeasuredCpuShare, asked
// again when the last answer is older than half a minute, so a load that
// comes later is seen). QF_TEST_SLOWNESS overrides it. Deadlines of waits
// for the program are multiplied by it, so a loaded machine slows a test
// down rather than failing it.
inline double MachineSlowness() {
    if (const char* forced = std::getenv("QF_TEST_SLOWNESS"))
        if (const double v = std::atof(forced); v >= 1.0)
            return v;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double build = 4.0;
#else
    constexpr double build = 1.0;
#endif
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static Clock::time_point measuredAt;
    static double load = 0.0;
    const std::lock_guard<std::mutex> lock(mutex);
    if (load == 0.0 || Clock::now() - measuredAt > std::chrono::seconds(30)) {
        load = std::min(1.0 / MeasuredCpuShare(), 16.0);
        measuredAt = Clock::now();
    }
    return build * load;
}

// seconds, scaled to the build and to the machine's load now (MachineSlowness).
inline double ScaledSeconds(double seconds) { return seconds * MachineSlowness(); }

// Asks done() every `poll` until it holds or `seconds` have passed; its
// last answer.
template <typename Done>
bool WaitFor(double seconds, Done done, std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(poll);
    return done();
}
