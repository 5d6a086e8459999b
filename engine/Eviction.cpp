// Eviction around the playhead.
#include "engine/Eviction.h"

#include "engine/LayerRestore.h"

#include <algorithm>

void EvictBlockAudioLocked(AudioEngine&, CacheBlock& block) {
    std::vector<float>().swap(block.left);
    std::vector<float>().swap(block.right);
    std::vector<std::vector<float>>().swap(block.sourceChannels);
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
    const double p = static_cast<double>(engine.playhead.load()) / rate;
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
            const bool overlaps = !(e <= p - W || s >= p + W);
            if (!overlaps) {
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
            b.evicted = 0;
            ++restored;
        }
    }
    engine.blocksRestored.fetch_add(static_cast<uint64_t>(restored));
    RecordEvictPass(engine, start, restored, static_cast<int32_t>(total) - restored);
}

void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results) {
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    const int32_t rate = std::max(1, engine.sampleRate.load());
    for (CacheBlock& b : engine.blocks) {
        if (!b.evicted || b.resultIndex < 0 || b.resultIndex >= static_cast<int32_t>(results.size())) continue;
        RestoreLayerAudio(engine, b, results[static_cast<size_t>(b.resultIndex)], rate, false);
        b.evicted = 0;
    }
}
