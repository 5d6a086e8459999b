// Keeping memory bounded on long projects: blocks far from the playhead give
// up their samples and get them back, nearest first, when the playhead comes
// near; before an export every evicted block is restored.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Once per frame (UI thread, no busy task): evicts the blocks outside
// playhead ± evictWindow, restores at most six evicted blocks inside it
// (rendered without the lock, swapped in under it). Returns at once while
// the cache is not ready.
void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount);

// Releases a block's samples; it keeps every other field. Caller holds the
// engine's mutex.
void EvictBlockAudioLocked(AudioEngine& engine, CacheBlock& block);

// Restores every evicted block (before an export or a bounce).
void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results);

// Records a pass's duration and counts.
void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending);
