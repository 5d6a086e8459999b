// What the timeline reads of the render engine's cache, as a small read-only view the engine fills at start-up.
// The timeline sits above neither: it reads the blocks through these slots,
// and tests fill them with synthetic blocks. An empty slot means "no cache".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// One rendered block as the timeline draws it. The pointers stay valid until
// the next structural change of the engine's block list (cacheGeneration or
// publishedBlockCount changes); the timeline reads them within one frame.
struct TimelineBlock {
    int32_t resultIndex = -1;             // the layer the block renders
    const float* peakOverview = nullptr;  // peak levels 0..1 over the whole layer
    int32_t peakCount = 0;                // 2048 from the engine
    const float* gainEnvelope = nullptr;  // 128 values over the event from the layer's start
    bool hasGainEnvelope = false;
    const float* markPos = nullptr;       // fractions of the block's length
    const float* markWidth = nullptr;
    int32_t markCount = 0;                // at most 256
};

// The cache's published state, read once per frame (atomics in the engine).
struct TimelineCacheState {
    bool cacheReady = false;
    int32_t publishedBlockCount = 0;
    int32_t cacheGeneration = 0;
    int32_t blockCount = 0;          // size of the block list
    int32_t renderedBlockCount = 0;  // layers a running full render has finished
};

struct TimelineCacheHooks {
    std::function<TimelineCacheState()> state;
    // Fills block k (0 <= k < blockCount); false when there is none.
    std::function<bool(int32_t k, TimelineBlock& out)> block;
    // Shifts the start of every cache block of the given events by delta
    // seconds (an event move); the engine takes its own mutex.
    std::function<void(const std::function<bool(int32_t eventIdx)>& moved, float delta)> shiftBlocks;
};

extern TimelineCacheHooks gTimelineCacheHooks;
