// Signals that ask the program to end (see EndSignals.h).
#include "platform/EndSignals.h"

#include "platform/LoopWake.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace {

std::atomic<int> gEndSignal{0};
std::atomic<int> gLaterSignal{0};
std::atomic<bool> gEndAtOnce{false};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch a lock-free atomic");

void NoteEndSignal(int signal) {
    int none = 0;
    if (!gEndSignal.compare_exchange_strong(none, signal)) {
        // A repeat: noted first, so that AllowEndAtOnce sees it should the
        // end become free between the two lines below.
        gLaterSignal.store(signal);
        if (gEndAtOnce.load()) _exit(128 + signal);
    }
    WakeFrameLoop();  // a write to an eventfd: safe in a handler
}

}  // namespace

void InstallEndSignalHandlers() {
    FrameLoopWakeFd();  // the descriptor is made here, never inside the handler
    struct sigaction action {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int EndSignalReceived() { return gEndSignal.load(); }

void AllowEndAtOnce() {
    gEndAtOnce.store(true);
    if (const int signal = gLaterSignal.load()) {
        std::printf("[Exit] a second signal: ending at once\n");
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(128 + signal);
    }
}
