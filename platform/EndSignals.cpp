// Signals that ask the program to end (see EndSignals.h).
#include "platform/EndSignals.h"

#include "platform/LoopWake.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> gEndSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

void NoteEndSignal(int signal) {
    gEndSignal.store(signal);
    WakeFrameLoop();  // a write to an eventfd: safe in a handler
}

}  // namespace

void InstallEndSignalHandlers() {
    FrameLoopWakeFd();  // the descriptor is made here, never inside the handler
    struct sigaction action {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int EndSignalReceived() { return gEndSignal.load(); }
