// Keeping memory bounded on long projects: blocks far from the playhead give
// up their samples (as a render makes them, and on every idle frame) and get
// them back, nearest first, when the playhead comes near. A delivery makes
// each evicted block's audio again as it takes the block; a bounce restores
// the blocks of the events it bounces.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

// The one eviction rule: a block of [start, start + duration) seconds
// keeps its samples while it overlaps playhead ± window (its end after
// playhead - window and its start before playhead + window).
bool FarFromPlayhead(double start, double duration, double playhead, double window);

// Whether a block just rendered into `engine` gives up its samples at once
// (evictAsRendered and far from the playhead).
bool EvictsAsRendered(const AudioEngine& engine, const CacheBlock& block);

// Once per frame (UI thread, no busy task): evicts the blocks outside
// playhead ± evictWindow, restores at most six evicted blocks inside it
// (rendered without the lock, swapped in under it). Returns at once while
// the cache is not ready.
void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount);

// Releases a block's samples; it keeps every other field. Caller holds the
// engine's mutex.
void EvictBlockAudioLocked(AudioEngine& engine, CacheBlock& block);
// The same for a block not in the engine yet.
void EvictBlockAudio(CacheBlock& block);

// Restores every evicted block, or with events only those events' blocks
// (with its source channels, as its render made it). Renders without the
// engine mutex and swaps each block's samples in under it, so playback goes
// on meanwhile. Not to be called with the mutex held (the audio thread would
// wait for the whole call).
void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results,
                          const std::set<int32_t>* events = nullptr);

// engine.blocks[index] with its samples, for a reader that takes blocks
// one at a time and changes none (a delivery, a bounce): the block itself
// while it holds them; else `scratch`, made a copy of it whose audio (and
// source channels) are rendered again from layers[resultIndex], sample for
// sample as its render made them. Such a reader holds one block's audio,
// not the film's. A block whose layer is not in `layers` comes back as it
// is. Takes no lock: the caller keeps the blocks from changing.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, size_t index, const std::vector<Result>& layers,
                                 CacheBlock& scratch);
// The same for a block of the engine found by its reader.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, const CacheBlock& block,
                                 const std::vector<Result>& layers, CacheBlock& scratch);

// Whether a block has a second channel, holding its samples or not (an
// evicted block keeps its stereo flag).
bool BlockHasSecondChannel(const CacheBlock& block);

// Test seam, called on the respawning thread, without the engine mutex, just
// before each evicted block is rendered (block index at the time of the
// call). Null in the program; tests hold a render here to watch the lock.
using RespawnProbe = std::function<void(AudioEngine& engine, size_t blockIndex)>;
extern RespawnProbe gRespawnProbe;

// Records a pass's duration and counts.
void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending);
