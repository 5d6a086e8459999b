// The sound read queue (see SoundReadQueue.h).
#include "library/SoundReadQueue.h"

// Keeps each path in two places: queue_ holds the ones still to start, pending_ also the one being
// read. Run takes a path off queue_ before reading and out of pending_ only afterwards, so a
// repeated request is refused throughout.
void SoundReadQueue::Ask(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.insert(path).second) return;
    queue_.push_back(path);
    if (!worker_.joinable()) {
        // Stop leaves the flag set; a new worker would otherwise return at once.
        stop_ = false;
        worker_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

bool SoundReadQueue::Pending(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(path) != 0;
}

bool SoundReadQueue::Busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
}

bool SoundReadQueue::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return pending_.empty(); });
}

void SoundReadQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // The path being read has already left queue_, so it stays pending.
        for (const std::string& path : queue_) pending_.erase(path);
        queue_.clear();
    }
    wake_.notify_all();
    // Joined without mutex_, which Run must retake after reader_ returns.
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    idle_.notify_all();
}

void SoundReadQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const std::string path = std::move(queue_.front());
        queue_.pop_front();
        // Lets other threads ask and look during a long read.
        lock.unlock();
        reader_(path);
        lock.lock();
        pending_.erase(path);
        if (pending_.empty()) idle_.notify_all();
    }
}
