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
    // order[i]: the new block that goes to firstBlock + i.
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return byResult(blocks[firstBlock + a], blocks[firstBlock + b]);
    });
    const bool fades = engine.blockFadeIns.size() == blocks.size() && engine.blockFadeOuts.size() == blocks.size();
    // Moved round each cycle of the permutation with one block held aside: a
    // whole pass's records (13 KB each) copied to a sorted vector would be
    // the Build's largest allocation, made just when its audio is at its peak.
    CacheBlock* const at = blocks.data() + firstBlock;
    float* const fadeIn = fades ? engine.blockFadeIns.data() + firstBlock : nullptr;
    float* const fadeOut = fades ? engine.blockFadeOuts.data() + firstBlock : nullptr;
    std::vector<uint8_t> placed(n, 0);
    for (size_t start = 0; start < n; ++start) {
        if (placed[start] || order[start] == start) continue;
        CacheBlock held = std::move(at[start]);
        const float heldIn = fades ? fadeIn[start] : 0.0f, heldOut = fades ? fadeOut[start] : 0.0f;
        size_t to = start;
        for (;;) {
            placed[to] = 1;
            const size_t from = order[to];
            if (from == start) break;
            at[to] = std::move(at[from]);
            if (fades) {
                fadeIn[to] = fadeIn[from];
                fadeOut[to] = fadeOut[from];
            }
            to = from;
        }
        at[to] = std::move(held);
        if (fades) {
            fadeIn[to] = heldIn;
            fadeOut[to] = heldOut;
        }
    }
}
