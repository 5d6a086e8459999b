// Waiting in a test for something another process or thread does, with a
// limit: the test goes on as soon as it is done, never after a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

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
