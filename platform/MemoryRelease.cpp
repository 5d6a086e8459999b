/*
 * Adds up the bytes freed in large blocks and, when the total crosses kTrimAfterBytes, wakes a
 * background thread that zeroes the total and trims the heap. The thread starts with the first
 * request, and its flags are guarded by the mutex.
 */
#include "platform/MemoryRelease.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// One thread, started the first time it is needed, that trims when woken.
// Requests that arrive while it trims fold into one more trim.
struct Trimmer {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false, stopping = false;
    std::atomic<uint64_t> done{0};
    std::thread thread;

    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wanted = true;
            if (!thread.joinable()) thread = std::thread([this] { Run(); });
        }
        wake.notify_one();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return wanted || stopping; });
            if (stopping) return;
            wanted = false;
            // Released during the trim so that Request need not wait for it; wanted is already
            // cleared, so a request made meanwhile survives to the next pass.
            lock.unlock();
            ReleaseFreedMemoryNow();
            done.fetch_add(1, std::memory_order_release);
            lock.lock();
        }
    }

    ~Trimmer() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }
};

Trimmer& TheTrimmer() {
    static Trimmer trimmer;
    return trimmer;
}

std::atomic<size_t> gFreedSinceTrim{0};

} // namespace

void NoteLargeFree(size_t bytes) {
    if (bytes == 0) return;
    const size_t before = gFreedSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
    // Just the call that crosses the limit asks: from 60 MiB, freeing 8 gives 68 and wakes the
    // thread; the next starts at 68 and stays quiet.
    if (before < kTrimAfterBytes && before + bytes >= kTrimAfterBytes) TheTrimmer().Request();
}

void ReleaseFreedMemoryNow() {
    // Zeroed before the trim, so bytes freed while it runs count towards the next one.
    gFreedSinceTrim.store(0, std::memory_order_relaxed);
    malloc_trim(0);
}

uint64_t FreedMemoryTrims() { return TheTrimmer().done.load(std::memory_order_acquire); }
