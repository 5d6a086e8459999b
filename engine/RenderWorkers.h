// The render's worker pool: a pass's layers rendered on every core. The
// calling thread works too; the pool's other threads live as long as the
// pool, so a Build that renders event by event starts its threads once.
// How work is handed out and how the blocks keep their order is at the top of
// RenderWorkers.cpp.
#pragma once

#include "engine/AudioEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Workers a pass uses for `layers` layers: the preference when set (>= 1),
// else one per core; never more than the layers, never fewer than 1.
int32_t RenderWorkerCount(size_t layers, int32_t preference);

// How a pass hands its layers to the workers: task t renders layers
// [At(t).first, At(t).first + At(t).count). The first `paired` tasks take
// two layers each, rendered together (their loudness measured side by
// side), the rest one; pairs are made only while every worker still has a
// task of its own, so a pass of few layers (a Build renders event by event)
// keeps every worker on one layer.
struct LayerTask {
    size_t first = 0, count = 0;
};
struct LayerTasks {
    size_t layers = 0, paired = 0;

    size_t Count() const { return layers - paired; }
    LayerTask At(size_t task) const {
        return task < paired ? LayerTask{2 * task, 2} : LayerTask{task + paired, 1};
    }
    // The layers the first `tasks` tasks cover.
    size_t LayersOf(size_t tasks) const { return std::min(layers, tasks + std::min(tasks, paired)); }
};
LayerTasks LayerTasksFor(size_t layers, int32_t workers);

class RenderWorkerPool {
public:
    // `workers` threads in all, the caller of Run counted as one.
    explicit RenderWorkerPool(int32_t workers);
    ~RenderWorkerPool();
    RenderWorkerPool(const RenderWorkerPool&) = delete;
    RenderWorkerPool& operator=(const RenderWorkerPool&) = delete;

    int32_t Workers() const { return static_cast<int32_t>(threads_.size()) + 1; }

    // Calls task(i) once for every i in [0, count), spread over the workers,
    // and returns when all have run. Each worker asks `stop` before taking
    // the next i; once it answers true no further task starts. Returns how
    // many tasks ran. One Run at a time.
    size_t Run(size_t count, const std::function<void(size_t)>& task, const std::function<bool()>& stop);

private:
    void WorkerLoop();
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    uint64_t round_ = 0;  // under mutex_: +1 per Run
    bool quit_ = false;   // under mutex_
    int32_t busy_ = 0;    // under mutex_: workers inside the current round
    // The current round, set under mutex_ before it is announced.
    size_t count_ = 0;
    const std::function<void(size_t)>* task_ = nullptr;
    const std::function<bool()>* stop_ = nullptr;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> ran_{0};
    std::atomic<bool> stopped_{false};
};

// Puts the blocks appended since `firstBlock` (with their fades) in the
// order of their result index, the order one worker appends them in. Caller
// holds *engine.mutex.
void OrderNewBlocksLocked(AudioEngine& engine, size_t firstBlock);
