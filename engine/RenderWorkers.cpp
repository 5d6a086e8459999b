// The render's worker pool.
//
// Run announces a round (count, task, stop) under the pool's mutex and wakes
// the threads; every worker, the caller included, takes the next index from
// an atomic counter until the counter passes the count or `stop` answers
// true, then reports itself idle. Run returns once every thread has left the
// round, so the task and stop functions (the caller's locals) outlive every
// use. A worker asks `stop` before each task (a render pass's task is a
// layer or two), so a cancel stops every worker within the task it is on.
//
// Layer renders append their block under the engine's mutex as they finish
// (the interface sees blocks appear while the pass runs; the audio thread
// only try-locks that mutex, as always). Finishing order depends on the
// workers, so the pass restores the order one worker would have produced
// with OrderNewBlocksLocked: what every later step reads is then the same,
// block by block, whatever the number of workers.
#include "engine/RenderWorkers.h"

#include <algorithm>
#include <numeric>

int32_t RenderWorkerCount(size_t layers, int32_t preference) {
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t wanted = preference >= 1 ? preference : cores;
    return static_cast<int32_t>(std::clamp<size_t>(layers, 1, static_cast<size_t>(std::max(1, wanted))));
}

LayerTasks LayerTasksFor(size_t layers, int32_t workers) {
    const size_t w = static_cast<size_t>(std::max(1, workers));
    return LayerTasks{layers, std::min(layers / 2, layers > w ? layers - w : 0)};
}

RenderWorkerPool::RenderWorkerPool(int32_t workers) {
    const int32_t extra = std::max(0, workers - 1);
    threads_.reserve(static_cast<size_t>(extra));
    for (int32_t i = 0; i < extra; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

RenderWorkerPool::~RenderWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void RenderWorkerPool::Work() {
    while (!stopped_.load(std::memory_order_relaxed)) {
        if ((*stop_)()) {
            stopped_.store(true, std::memory_order_relaxed);
            break;
        }
        const size_t i = next_.fetch_add(1);
        if (i >= count_) break;
        (*task_)(i);
        ran_.fetch_add(1);
    }
}

void RenderWorkerPool::WorkerLoop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) return;
            seen = round_;
        }
        Work();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        done_.notify_all();
    }
}

size_t RenderWorkerPool::Run(size_t count, const std::function<void(size_t)>& task,
                             const std::function<bool()>& stop) {
    if (count == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        task_ = &task;
        stop_ = &stop;
        next_.store(0);
        ran_.store(0);
        stopped_.store(false);
        busy_ = static_cast<int32_t>(threads_.size());
        ++round_;
    }
    wake_.notify_all();
    Work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    stop_ = nullptr;
    return ran_.load();
}

void OrderNewBlocksLocked(AudioEngine& engine, size_t firstBlock) {
    std::vector<CacheBlock>& blocks = engine.blocks;
    if (firstBlock >= blocks.size()) return;
    const auto byResult = [](const CacheBlock& a, const CacheBlock& b) { return a.resultIndex < b.resultIndex; };
    if (std::is_sorted(blocks.begin() + static_cast<std::ptrdiff_t>(firstBlock), blocks.end(), byResult)) return;
    const size_t n = blocks.size() - firstBlock;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), firstBlock);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byResult(blocks[a], blocks[b]); });
    const bool fades = engine.blockFadeIns.size() == blocks.size() && engine.blockFadeOuts.size() == blocks.size();
    std::vector<CacheBlock> sorted;
    sorted.reserve(n);
    std::vector<float> fadeIns, fadeOuts;
    for (size_t k : order) {
        sorted.push_back(std::move(blocks[k]));
        if (fades) {
            fadeIns.push_back(engine.blockFadeIns[k]);
            fadeOuts.push_back(engine.blockFadeOuts[k]);
        }
    }
    std::move(sorted.begin(), sorted.end(), blocks.begin() + static_cast<std::ptrdiff_t>(firstBlock));
    if (fades) {
        std::copy(fadeIns.begin(), fadeIns.end(), engine.blockFadeIns.begin() + static_cast<std::ptrdiff_t>(firstBlock));
        std::copy(fadeOuts.begin(), fadeOuts.end(),
                  engine.blockFadeOuts.begin() + static_cast<std::ptrdiff_t>(firstBlock));
    }
}
