// Eviction around the playhead.
#include "engine/Eviction.h"

#include "engine/LayerRender.h"
#include "engine/LayerRestore.h"
#include "engine/Playback.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>

bool FarFromPlayhead(double start, double duration, double playhead, double window) {
    return start + duration <= playhead - window || start >= playhead + window;
}

bool EvictsAsRendered(const AudioEngine& engine, const CacheBlock& block) {
    return engine.evictAsRendered &&
           FarFromPlayhead(block.start, block.duration, PlayheadSeconds(engine), engine.evictWindow);
}

void EvictBlockAudioLocked(AudioEngine&, CacheBlock& block) { EvictBlockAudio(block); }

void EvictBlockAudio(CacheBlock& block) {
    // The samples go back to the pool, for the next render to reuse.
    SampleBuffer().swap(block.left);
    SampleBuffer().swap(block.right);
    std::vector<SampleBuffer>().swap(block.sourceChannels);
    // Nothing reads the RMS overview of a block without samples; the peak
    // overview stays for the timeline.
    SampleBuffer().swap(block.overviewRms);
    block.hasSourceChannels = 0;
    block.evicted = 1;
}

void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    engine.lastEvictMs = ms;
    engine.longestEvictMs = std::max(engine.longestEvictMs, ms);
    engine.lastEvictRestored = restored;
    engine.lastEvictPending = pending;
}

void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount) {
    if (!engine.cacheReady.load()) return;
    const auto start = std::chrono::steady_clock::now();
    const int32_t rate = std::max(1, engine.sampleRate.load());
    const double p = PlayheadSeconds(engine);
    const double W = engine.evictWindow;
    resultCount = std::min<int32_t>(resultCount, static_cast<int32_t>(results.size()));

    struct Candidate {
        int32_t block, result;
        double distance;
        float duration;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            CacheBlock& b = engine.blocks[i];
            const double s = b.start, e = static_cast<double>(b.start) + b.duration;
            if (FarFromPlayhead(b.start, b.duration, p, W)) {
                if (!b.evicted) EvictBlockAudioLocked(engine, b);
            } else if (b.evicted && b.resultIndex >= 0 && b.resultIndex < resultCount) {
                const double d = s > p ? s - p : (e < p ? p - e : 0.0);
                candidates.push_back({static_cast<int32_t>(i), b.resultIndex, d, b.duration});
            }
        }
    }
    if (candidates.empty()) {
        RecordEvictPass(engine, start, 0, 0);
        return;
    }
    const size_t total = candidates.size();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    if (candidates.size() > 6) candidates.resize(6);

    std::vector<CacheBlock> scratch(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
        scratch[c].duration = candidates[c].duration;
        RestoreLayerAudio(engine, scratch[c], results[static_cast<size_t>(candidates[c].result)], rate, true);
        BuildWaveformOverview(scratch[c]);
    }
    int32_t restored = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        for (size_t c = 0; c < candidates.size(); ++c) {
            const size_t i = static_cast<size_t>(candidates[c].block);
            if (i >= engine.blocks.size()) continue;
            CacheBlock& b = engine.blocks[i];
            if (!b.evicted || b.resultIndex != candidates[c].result) continue;
            CacheBlock& s = scratch[c];
            b.left = std::move(s.left);
            b.right = std::move(s.right);
            b.sourceChannels = std::move(s.sourceChannels);
            b.sourceChannelRoles = std::move(s.sourceChannelRoles);
            b.frames = s.frames;
            b.duration = s.duration;
            b.stereo = s.stereo;
            b.hasSourceChannels = s.hasSourceChannels;
            b.sourceIsBFormat = s.sourceIsBFormat;
            b.overviewRms = std::move(s.overviewRms);
            b.evicted = 0;
            ++restored;
        }
    }
    engine.blocksRestored.fetch_add(static_cast<uint64_t>(restored));
    RecordEvictPass(engine, start, restored, static_cast<int32_t>(total) - restored);
}

const CacheBlock& BlockWithAudio(const AudioEngine& engine, size_t index, const std::vector<Result>& layers,
                                 CacheBlock& scratch) {
    return BlockWithAudio(engine, engine.blocks[index], layers, scratch);
}

const CacheBlock& BlockWithAudio(const AudioEngine& engine, const CacheBlock& block,
                                 const std::vector<Result>& layers, CacheBlock& scratch) {
    if (!block.evicted || block.resultIndex < 0 || static_cast<size_t>(block.resultIndex) >= layers.size())
        return block;
    scratch = block;
    // Each block is taken once per file: its range is not worth keeping.
    RestoreLayerAudio(engine, scratch, layers[static_cast<size_t>(block.resultIndex)],
                      std::max(1, engine.sampleRate.load()), true, DecodedKeep::Never);
    // What the block plays by stays the block's own.
    scratch.duration = block.duration;
    scratch.evicted = 0;
    return scratch;
}

bool BlockHasSecondChannel(const CacheBlock& block) {
    return block.evicted ? block.stereo != 0 : !block.right.empty();
}

RespawnProbe gRespawnProbe;

namespace {

// The block that was at `index` when its render began, if it is still
// there (or `shift` places on, where the last one was found) and still
// waiting for samples; otherwise the evicted block of that layer wherever it
// has moved. Null when it was removed, re-rendered or refilled. A found
// block updates `shift`, so blocks moved together are found at once.
CacheBlock* FindWaitingBlockLocked(AudioEngine& engine, size_t index, int32_t result, uint32_t serial,
                                   std::ptrdiff_t& shift) {
    auto same = [&](const CacheBlock& b) { return b.evicted && b.resultIndex == result && b.resultSerial == serial; };
    const std::ptrdiff_t guesses[2] = {static_cast<std::ptrdiff_t>(index) + shift, static_cast<std::ptrdiff_t>(index)};
    for (std::ptrdiff_t g : guesses)
        if (g >= 0 && static_cast<size_t>(g) < engine.blocks.size() && same(engine.blocks[static_cast<size_t>(g)])) {
            shift = g - static_cast<std::ptrdiff_t>(index);
            return &engine.blocks[static_cast<size_t>(g)];
        }
    for (size_t k = 0; k < engine.blocks.size(); ++k)
        if (same(engine.blocks[k])) {
            shift = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(index);
            return &engine.blocks[k];
        }
    return nullptr;
}

} // namespace

void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results, const std::set<int32_t>* events) {
    // What each render needs is copied under the lock; the render runs
    // without it (the audio thread keeps playing the resident blocks), and
    // each result is swapped in under the lock, one block at a time, so the
    // audio thread never waits longer than a few moves.
    struct Waiting {
        size_t index;
        int32_t result;
        uint32_t serial;
        float duration;
    };
    std::vector<Waiting> waiting;
    int32_t rate = 1;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        rate = std::max(1, engine.sampleRate.load());
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            const CacheBlock& b = engine.blocks[i];
            if (!b.evicted || b.resultIndex < 0 || b.resultIndex >= static_cast<int32_t>(results.size())) continue;
            if (events && !events->count(b.eventIdx)) continue;
            waiting.push_back({i, b.resultIndex, b.resultSerial, b.duration});
        }
    }
    if (waiting.empty()) return;
    auto scratch = std::make_unique<CacheBlock>();  // large: kept off the stack and reused
    std::ptrdiff_t shift = 0;
    for (const Waiting& w : waiting) {
        if (gRespawnProbe) gRespawnProbe(engine, w.index);
        scratch->left.clear();
        scratch->right.clear();
        scratch->sourceChannels.clear();
        scratch->sourceChannelRoles.clear();
        scratch->hasSourceChannels = 0;
        scratch->sourceIsBFormat = 0;
        scratch->stereo = 0;
        scratch->frames = 0;
        scratch->duration = w.duration;
        RestoreLayerAudio(engine, *scratch, results[static_cast<size_t>(w.result)], rate, true);
        BuildWaveformOverview(*scratch);
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        CacheBlock* b = FindWaitingBlockLocked(engine, w.index, w.result, w.serial, shift);
        if (!b) continue;  // removed or re-rendered meanwhile: its own samples stand
        b->left = std::move(scratch->left);
        b->right = std::move(scratch->right);
        b->sourceChannels = std::move(scratch->sourceChannels);
        b->sourceChannelRoles = std::move(scratch->sourceChannelRoles);
        b->hasSourceChannels = scratch->hasSourceChannels;
        b->sourceIsBFormat = scratch->sourceIsBFormat;
        b->frames = scratch->frames;
        b->duration = scratch->duration;
        b->stereo = scratch->stereo;
        b->overviewRms = std::move(scratch->overviewRms);
        b->evicted = 0;
    }
}
