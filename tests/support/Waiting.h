// Waiting in a test for something another process or thread does, with a
// limit: the test goes on as soon as it is done, never after a fixed sleep.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

// How many times slower than a plain build the program under test runs: a
// sanitizer build several times (QF_TEST_SLOWNESS overrides). Deadlines of
// waits for the program are multiplied by it, so a loaded machine slows a
// test down rather than failing it.
inline double BuildSlowness() {
    if (const char* forced = std::getenv("QF_TEST_SLOWNESS"))
        if (const double v = std::atof(forced); v >= 1.0)
            return v;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 4.0;
#else
    return 1.0;
#endif
}

// seconds, scaled to the build (BuildSlowness).
inline double ScaledSeconds(double seconds) { return seconds * BuildSlowness(); }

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
