// Sample memory a render pass hands on to the layers it renders next.
//
// A pass starts by dropping the blocks of the last one, and the layers it
// renders then need about as much memory again. Freed, that memory goes back
// to the system (whole heaps of the workers' arenas are unmapped once
// empty), and every page of the new blocks is faulted in afresh, which costs
// more than resampling the audio. Recycled instead, the old blocks' sample
// vectors go to the layers of the new pass: the closing rebuild of a Build
// renders into the memory of the Build's first render, and a later Build
// into the memory of the one before. Only while a pass holds a
// SampleRecyclingScope is anything kept; whatever no layer takes is freed
// when the last scope ends.
#pragma once

#include "engine/AudioEngine.h"

#include <cstddef>
#include <vector>

// Held by a render pass (RenderAll, RebuildCache) for its whole length.
class SampleRecyclingScope {
public:
    SampleRecyclingScope();
    ~SampleRecyclingScope();
    SampleRecyclingScope(const SampleRecyclingScope&) = delete;
    SampleRecyclingScope& operator=(const SampleRecyclingScope&) = delete;
};

// Empties `blocks`' sample vectors (left and right). Inside a scope their
// memory is kept for reuse, after freeing what the pass's previous
// recycling left untaken; outside one it is simply freed.
void RecycleBlockSamples(std::vector<CacheBlock>& blocks);

// When `out` has room for fewer than `length` samples and a recycled vector
// with room for length to 9/8 length waits, swaps it into `out` (whose own
// memory is freed) and returns true. The vector still holds its old
// samples: only a writer that then overwrites every sample (or assigns the
// whole vector) may ask.
bool TakeRecycledSamples(std::vector<float>& out, size_t length);
