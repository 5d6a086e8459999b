// Keeping memory bounded on long projects: blocks far from the playhead give
// up their samples and get them back, nearest first, when the playhead comes
// near; before an export every evicted block is restored.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Once per frame (UI thread, no busy task): evicts the blocks outside
// playhead ± evictWindow, restores at most six evicted blocks inside it
// (rendered without the lock, swapped in under it). Returns at once while
// the cache is not ready.
void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount);

// Releases a block's samples; it keeps every other field. Caller holds the
// engine's mutex.
void EvictBlockAudioLocked(AudioEngine& engine, CacheBlock& block);

// Restores every evicted block (before an export or a bounce). Renders
// without the engine mutex and swaps each block's samples in under it, so
// playback goes on meanwhile. Not to be called with the mutex held (the
// audio thread would wait for the whole call).
void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results);

// Test seam, called on the respawning thread, without the engine mutex, just
// before each evicted block is rendered (block index at the time of the
// call). Null in the program; tests hold a render here to watch the lock.
using RespawnProbe = std::function<void(AudioEngine& engine, size_t blockIndex)>;
extern RespawnProbe gRespawnProbe;

// Records a pass's duration and counts.
void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending);
