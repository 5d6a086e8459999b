// The timeline's copy of the render cache (see CacheSnapshot.h).
#include "session/CacheSnapshot.h"

#include "engine/AudioEngine.h"
#include "engine/WaveformOverview.h"

#include <algorithm>
#include <mutex>

namespace {

// Also the stride of the envelopes array: block k owns the values from k * 128 on, whether it has
// an envelope or not.
constexpr size_t kEnvelopeValues = 128;

struct SnapshotPair {
    // False until a first full copy succeeds, which keeps an empty front set from passing as up to
    // date.
    bool taken = false;
    TimelineCacheSnapshot sets[2];
    int front = 0;  // the set the timeline reads
};
SnapshotPair gSnapshots;

// Sizes the arrays for n blocks, keeping their storage.
void BeginCopy(TimelineCacheSnapshot& s, size_t n) {
    // Fixed-size data is resized so that CopyBlock can write by index. The marks vary in number
    // per block, so their arrays are emptied and appended to.
    s.state.blockCount = static_cast<int32_t>(n);
    s.peakCount = kOverviewBins;
    s.resultIndex.resize(n);
    s.peakLevels.resize(n * kOverviewBins);
    s.peakLargest.resize(n);
    s.envelopes.resize(n * kEnvelopeValues);
    s.hasEnvelope.resize(n);
    s.markStart.resize(n);
    s.markCount.resize(n);
    s.markPos.clear();
    s.markWidth.clear();
}

void CopyBlock(TimelineCacheSnapshot& s, size_t k, const CacheBlock& b) {
    s.resultIndex[k] = b.resultIndex;
    std::copy_n(b.overviewPeak.level, kOverviewBins, s.peakLevels.begin() + static_cast<ptrdiff_t>(k * kOverviewBins));
    s.peakLargest[k] = b.overviewPeak.largest;
    s.hasEnvelope[k] = b.hasFillGain ? 1 : 0;
    // Without a fill gain, the block's stretch may still hold values from an earlier copy; readers
    // must go by hasEnvelope.
    if (b.hasFillGain)
        std::copy_n(b.fillGain, kEnvelopeValues, s.envelopes.begin() + static_cast<ptrdiff_t>(k * kEnvelopeValues));
    // Marks are limited by the shorter of the two arrays as well as by the count: a spliceCount of
    // 5 with 4 times and 3 fades gives at most 3.
    const size_t held = std::min(b.spliceTime.size(), b.spliceFade.size());
    const size_t marks = std::min(static_cast<size_t>(std::clamp(b.spliceCount, 0, kMaxSplices)), held);
    // Taken before the insert, so it is the index of this block's first mark in the shared arrays.
    // Blocks must therefore be copied in ascending order.
    s.markStart[k] = static_cast<uint32_t>(s.markPos.size());
    s.markCount[k] = static_cast<uint32_t>(marks);
    s.markPos.insert(s.markPos.end(), b.spliceTime.begin(), b.spliceTime.begin() + static_cast<ptrdiff_t>(marks));
    s.markWidth.insert(s.markWidth.end(), b.spliceFade.begin(), b.spliceFade.begin() + static_cast<ptrdiff_t>(marks));
}

} // namespace

// The pointers in out lead into this snapshot's own arrays and hold only until those are refilled
// or grown. On false, out is left untouched.
bool TimelineCacheSnapshot::Block(int32_t k, TimelineBlock& out) const {
    if (k < 0 || k >= state.blockCount || static_cast<size_t>(k) >= resultIndex.size())
        return false;
    const size_t i = static_cast<size_t>(k);
    out = TimelineBlock{};
    out.resultIndex = resultIndex[i];
    out.peakLevels = peakCount > 0 ? peakLevels.data() + i * static_cast<size_t>(peakCount) : nullptr;
    out.peakLargest = peakLargest[i];
    out.peakCount = peakCount;
    out.hasGainEnvelope = hasEnvelope[i] != 0;
    out.gainEnvelope = out.hasGainEnvelope ? envelopes.data() + i * kEnvelopeValues : nullptr;
    out.markCount = static_cast<int32_t>(markCount[i]);
    out.markPos = out.markCount ? markPos.data() + markStart[i] : nullptr;
    out.markWidth = out.markCount ? markWidth.data() + markStart[i] : nullptr;
    return true;
}

void TimelineCacheSnapshot::Append(int32_t result, const float* peakValues, int32_t peakValuesCount,
                                   const float* envelope, const float* marksPos, const float* marksWidth,
                                   int32_t marks) {
    // The first block fixes the bin count for all; later ones are padded with zeros or cut to it,
    // since Block finds peaks by that stride.
    if (resultIndex.empty())
        peakCount = peakValuesCount;
    resultIndex.push_back(result);
    std::vector<float> values(static_cast<size_t>(std::max(peakCount, 0)), 0.0f);
    for (int32_t p = 0; p < peakCount; ++p)
        if (peakValues && p < peakValuesCount) values[static_cast<size_t>(p)] = peakValues[p];
    const size_t at = peakLevels.size();
    peakLevels.resize(at + values.size());
    peakLargest.push_back(StorePeakLevels(values.data(), peakCount, peakLevels.data() + at));
    hasEnvelope.push_back(envelope ? 1 : 0);
    // A block without an envelope still takes its 128 places, filled with 1.0, to keep the stride.
    for (size_t v = 0; v < kEnvelopeValues; ++v)
        envelopes.push_back(envelope ? envelope[v] : 1.0f);
    marks = std::max(marks, 0);
    markStart.push_back(static_cast<uint32_t>(markPos.size()));
    markCount.push_back(static_cast<uint32_t>(marks));
    // Both mark arrays must hold at least this many values when marks is above zero.
    for (int32_t m = 0; m < marks; ++m) {
        markPos.push_back(marksPos[m]);
        markWidth.push_back(marksWidth[m]);
    }
    state.blockCount = static_cast<int32_t>(resultIndex.size());
    state.publishedBlockCount = state.blockCount;
}

float BlockPeak(const TimelineBlock& block, int32_t k) {
    return PeakLevelValue(block.peakLevels[k], block.peakLargest);
}

// The caller's buffer needs room for block.peakCount floats.
void ReadBlockPeaks(const TimelineBlock& block, float* out) {
    for (int32_t k = 0; k < block.peakCount; ++k) out[k] = BlockPeak(block, k);
}

const TimelineCacheSnapshot& RefreshCacheSnapshot() {
    constexpr size_t kBlocksPerHold = 48;
    AudioEngine& engine = gAudioEngine;
    SnapshotPair& s = gSnapshots;
    TimelineCacheSnapshot& front = s.sets[s.front];
    // Updated before the lock is tried, so render progress keeps moving even when the old copy is
    // returned.
    front.state.renderedBlockCount = static_cast<int32_t>(engine.renderProgress.load());
    // Never waits at this point: if another thread holds the engine, the timeline goes on with the
    // previous copy.
    std::unique_lock<std::recursive_mutex> lock(*engine.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return front;
    const bool ready = engine.cacheReady.load(std::memory_order_acquire);
    const uint32_t revision = engine.revision.load();
    const size_t count = engine.blocks.size();
    if (s.taken && front.state.cacheReady == ready && front.revision == revision &&
        static_cast<size_t>(front.state.blockCount) == count)
        return front;
    TimelineCacheSnapshot& back = s.sets[1 - s.front];
    BeginCopy(back, count);
    // Copies 48 blocks per hold and lets the engine in between: 100 blocks go as 48, 48 and 4,
    // with two releases. The break leaves with the lock held, so the last batch needs no further
    // check.
    for (size_t k = 0; k < count;) {
        const size_t end = std::min(count, k + kBlocksPerHold);
        for (; k < end; ++k)
            CopyBlock(back, k, engine.blocks[k]);
        if (k == count)
            break;
        lock.unlock();
        lock.lock();
        // The blocks changed during the gap, so the half-filled back set is dropped. The front set
        // wasn't touched, and the next call starts over.
        if (engine.blocks.size() != count || engine.revision.load() != revision)
            return front;
    }
    back.state.cacheReady = ready;
    back.state.publishedBlockCount = static_cast<int32_t>(count);
    back.state.cacheGeneration = static_cast<int32_t>(revision);
    back.state.renderedBlockCount = front.state.renderedBlockCount;
    back.revision = revision;
    // Flipped only after the copy is complete, so the timeline doesn't see a partial set.
    s.front = 1 - s.front;
    s.taken = true;
    return back;
}

// The predicate runs with the engine mutex held, and blocks with a negative eventIdx are never
// passed to it. The snapshot stores no start times, so it needs no new copy after a shift.
void ShiftCacheBlocks(const std::function<bool(int32_t)>& moved, float delta) {
    AudioEngine& engine = gAudioEngine;
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& b : engine.blocks) {
        if (b.eventIdx < 0 || !moved(b.eventIdx))
            continue;
        b.start += delta;
        b.startTime += delta;
    }
}

// Drops both sets and clears taken, so the next refresh that gets the lock copies everything anew.
// Pointers obtained through Block are invalid after this.
void ResetCacheSnapshot() { gSnapshots = SnapshotPair{}; }
