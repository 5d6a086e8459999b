// The timeline's view of the render engine's cache: a plain record of the
// rendered blocks' overviews, envelopes and splice marks. A block's peaks
// are kept as the engine keeps them, in 16 bits each as fractions of its
// largest peak (BlockPeak reads one back), so the two copies of a film's
// cache take half what floats would.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// One rendered block as the timeline draws it. The pointers point into a
// TimelineCacheSnapshot and stay valid while it does.
struct TimelineBlock {
    int32_t resultIndex = -1;             // the layer the block renders
    const uint16_t* peakLevels = nullptr;  // peaks over the whole layer, in 65,535ths of peakLargest
    float peakLargest = 0.0f;
    int32_t peakCount = 0;                 // 2048 from the engine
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

// What the timeline draws of the render cache, copied out of the engine
// into flat arrays once per change of the cache (RefreshCacheSnapshot), so
// the timeline never reads a block list that a render job is growing. A
// plain record: DrawTimeline receives it, tests fill it by hand.
struct TimelineCacheSnapshot {
    TimelineCacheState state;
    uint32_t revision = 0;
    std::vector<int32_t> resultIndex;
    std::vector<uint16_t> peakLevels;  // blockCount x peakCount
    std::vector<float> peakLargest;    // blockCount
    int32_t peakCount = 0;
    std::vector<float> envelopes;  // blockCount x 128
    std::vector<uint8_t> hasEnvelope;
    std::vector<uint32_t> markStart, markCount;
    std::vector<float> markPos, markWidth;

    // Block k as the timeline draws it, pointing into this record; false
    // when there is none.
    bool Block(int32_t k, TimelineBlock& out) const;
    // Appends one block (tests and the engine copy).
    void Append(int32_t result, const float* peakValues, int32_t peakValuesCount, const float* envelope,
                const float* marksPos, const float* marksWidth, int32_t marks);
};

// Peak k of a block (0 .. peakCount - 1), 0..1 for a block at full scale:
// what the render measured, within 1/131,070 of the block's largest peak.
float BlockPeak(const TimelineBlock& block, int32_t k);
// Every peak of a block into out[block.peakCount].
void ReadBlockPeaks(const TimelineBlock& block, float* out);

// The timeline's snapshot of the playback engine's cache, refreshed when the
// cache changed. The copy is made a few dozen blocks at a time, letting go of
// the engine mutex in between, so the audio thread's try-lock never misses a
// buffer for it; while a render job holds the mutex the last copy stays.
// Two copies take turns and keep their storage. UI thread.
const TimelineCacheSnapshot& RefreshCacheSnapshot();

// Shifts the start of every cache block of the events `moved` accepts by
// delta seconds (an event move). Takes the engine mutex.
void ShiftCacheBlocks(const std::function<bool(int32_t eventIdx)>& moved, float delta);

// Forgets both copies (tests, a fresh start).
void ResetCacheSnapshot();
