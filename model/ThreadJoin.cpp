// Joining worker threads (see ThreadJoin.h).
#include "model/ThreadJoin.h"

void JoinThreadHandle(ThreadSlot& slot) {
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
