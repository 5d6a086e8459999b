// Filling sample vectors whose every sample is about to be written.
//
// std::vector clears what it grows by, and a layer's megabytes of fresh
// samples are then written twice: once with zeros (each page faulting in on
// its own), once with the audio. These writers size a vector without that:
// a vector that is already long enough (a reused buffer) is written in
// place; one with too little room first takes memory a render pass recycled,
// if some fits; otherwise its pages are mapped in one call and it grows a
// chunk at a time from the stack. Either way each sample is written once,
// in order, by `fill`.
#pragma once

#include "engine/SampleRecycling.h"
#include "platform/MemoryPrefault.h"

#include <algorithm>
#include <cstddef>
#include <vector>

inline constexpr size_t kSampleWriteChunk = 2048;

// Empties `out` and gives it room for `total` samples in fresh memory, its
// pages mapped in one call.
inline void ReserveMapped(std::vector<float>& out, size_t total) {
    out.clear();
    out.reserve(total);
    PrefaultForWrite(out.data(), total * sizeof(float));
}

// Readies `out` for `total` samples; true when they are then written in
// place, false when they are appended chunk by chunk.
inline bool ReadyForWriting(std::vector<float>& out, size_t total) {
    if (out.size() < total) TakeRecycledSamples(out, total);
    if (out.size() >= total) {
        out.resize(total);
        return true;
    }
    ReserveMapped(out, total);
    return false;
}

// Sets `out` to `total` zeros, for an accumulator that sums into it. Memory
// too small for them is replaced by fresh memory mapped in one call, rather
// than faulted in page by page as the zeros are written; memory large
// enough is cleared in place.
inline void AssignZeroed(std::vector<float>& out, size_t total) {
    if (out.capacity() < total) ReserveMapped(out, total);
    out.assign(total, 0.0f);
}

// Sets `out` to `total` samples written by fill(dst, first, count): samples
// [first, first + count) into dst, the spans in order.
template <typename Fill>
void WriteSamples(std::vector<float>& out, size_t total, Fill&& fill) {
    if (ReadyForWriting(out, total)) {
        fill(out.data(), size_t(0), total);
        return;
    }
    float chunk[kSampleWriteChunk];
    for (size_t at = 0; at < total; at += kSampleWriteChunk) {
        const size_t m = std::min(kSampleWriteChunk, total - at);
        fill(chunk, at, m);
        out.insert(out.end(), chunk, chunk + m);
    }
}

// The same for two vectors written side by side (a stereo pair):
// fill(dstA, dstB, first, count).
template <typename Fill>
void WriteSamplePair(std::vector<float>& a, std::vector<float>& b, size_t total, Fill&& fill) {
    const bool inPlaceA = ReadyForWriting(a, total), inPlaceB = ReadyForWriting(b, total);
    float chunkA[kSampleWriteChunk], chunkB[kSampleWriteChunk];
    for (size_t at = 0; at < total; at += kSampleWriteChunk) {
        const size_t m = std::min(kSampleWriteChunk, total - at);
        float* dstA = inPlaceA ? a.data() + at : chunkA;
        float* dstB = inPlaceB ? b.data() + at : chunkB;
        fill(dstA, dstB, at, m);
        if (!inPlaceA) a.insert(a.end(), chunkA, chunkA + m);
        if (!inPlaceB) b.insert(b.end(), chunkB, chunkB + m);
    }
}
