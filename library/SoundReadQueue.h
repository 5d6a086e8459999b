// A queue of sound files to read whole, off the window thread: one worker
// takes the paths in the order asked and hands each to the queue's reader
// (a waveform overview, a recipe and print lookup). Reading a long file
// costs seconds on a cold disk; the window asks, draws on and looks again on
// a later frame.
//
// A path asked again while it waits or is being read is not read twice. The
// worker starts on the first request and ends when stopped; the next
// request starts it again. Any thread may ask and look; only the thread
// that owns the queue stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class SoundReadQueue {
public:
    using Reader = std::function<void(const std::string& path)>;

    explicit SoundReadQueue(Reader reader) : reader_(std::move(reader)) {}
    ~SoundReadQueue() { Stop(); }
    SoundReadQueue(const SoundReadQueue&) = delete;
    SoundReadQueue& operator=(const SoundReadQueue&) = delete;

    // Queues path unless it waits or is being read already; returns at once.
    void Ask(const std::string& path);
    // Whether path waits or is being read.
    bool Pending(const std::string& path) const;
    // Whether any path waits or is being read.
    bool Busy() const;
    // Waits up to timeout for every path asked to be read; true when none is
    // left.
    bool Wait(std::chrono::milliseconds timeout);
    // Drops the paths still waiting, lets the one being read finish, and
    // joins the worker.
    void Stop();

private:
    void Run();

    Reader reader_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_; // under mutex_
    std::set<std::string> pending_; // waiting or being read; under mutex_
    bool stop_ = false;             // under mutex_
    std::thread worker_;
};
