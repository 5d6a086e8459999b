// The engine's defaults, the global engine and the result memo.
#include "engine/AudioEngine.h"

#include "engine/PlaybackState.h"
#include "model/EditGuard.h"

#include <algorithm>
#include <cmath>

// Sets an engine's mixer defaults and holds the small operations that keep its blocks, preview,
// playhead and memo consistent. The block helpers keep each count in step with the vectors it
// describes, and answer how many channels can be played from the data a block holds. They take no
// lock themselves, whereas ClearResultMemo locks the memo's own mutex. SeekPlayhead works through
// atomics alone.
AudioEngine::AudioEngine() {
    static constexpr float kInitialTargets[3] = {-48.0f, -16.0f, -25.0f};
    for (int b = 0; b < 16; ++b) {
        busGain[b].store(1.0f);
        busMute[b].store(false);
        busSolo[b].store(false);
        busTargetLufs[b] = b < 3 ? kInitialTargets[b] : -24.0f;
    }
}

// The delegated constructor sets the defaults first, then the pointer leaves ownMutex for the
// shared one, which must outlive the engine.
AudioEngine::AudioEngine(std::recursive_mutex& sharedMutex) : AudioEngine() { mutex = &sharedMutex; }

AudioEngine gAudioEngine(gEngineMutex);
ResultMemo gResultMemo;

bool BlockPlaysStereo(const CacheBlock& block) {
    // A right channel shorter than the block counts as mono, so a mixer reading `frames` samples
    // cannot run past its end.
    return block.stereo != 0 && block.right.size() >= static_cast<size_t>(std::max(0, block.frames));
}

int32_t BlockSpeakerChannels(const CacheBlock& block) {
    if (!block.hasSourceChannels || block.sourceChannels.empty()) return 0;
    if (block.sourceChannels[0].size() < static_cast<size_t>(std::max(0, block.frames))) return 0;
    // Six channels with five roles give 0, not a partial layout.
    if (!block.sourceIsBFormat && block.sourceChannelRoles.size() < block.sourceChannels.size()) return 0;
    return std::min<int32_t>(12, static_cast<int32_t>(block.sourceChannels.size()));
}

void AddSpliceMark(CacheBlock& block, float time, float fade) {
    const size_t held = static_cast<size_t>(std::clamp(block.spliceCount, 0, kMaxSplices));
    if (held >= static_cast<size_t>(kMaxSplices)) return;
    // The count decides which marks are real: with a count of 3 and five stored times, both
    // vectors are cut to 3 before the new mark goes in at index 3, which keeps time and fade
    // paired.
    block.spliceTime.resize(held);
    block.spliceFade.resize(held);
    block.spliceTime.push_back(time);
    block.spliceFade.push_back(fade);
    block.spliceCount = static_cast<int32_t>(held + 1);
}

void ClearSpliceMarks(CacheBlock& block) {
    block.spliceTime.clear();
    block.spliceFade.clear();
    block.spliceCount = 0;
}

void AddFillChunk(CacheBlock& block, const FillChunk& chunk) {
    if (block.fillPlanDropped) return;
    if (block.fillChunks.size() >= static_cast<size_t>(kMaxFillChunks)) {
        // The swap frees the plan's memory, which clear() would keep. The flag then turns later
        // calls away until ClearFillChunks resets it.
        std::vector<FillChunk>().swap(block.fillChunks);
        block.fillChunkCount = 0;
        block.fillPlanDropped = 1;
        return;
    }
    block.fillChunks.push_back(chunk);
    block.fillChunkCount = static_cast<int32_t>(block.fillChunks.size());
}

void ClearFillChunks(CacheBlock& block) {
    block.fillChunks.clear();
    block.fillChunkCount = 0;
    block.fillPlanDropped = 0;
}

void DropPreviewBlocksLocked(AudioEngine& engine) {
    engine.previewActive = 0;
    engine.previewBlocks.clear();
    engine.previewFadeIns.clear();
    engine.previewFadeOuts.clear();
    engine.previewReplaced.clear();
}

void SeekPlayhead(AudioEngine& engine, double seconds) {
    const double frames = std::max(0.0, seconds) * static_cast<double>(engine.sampleRate.load());
    // While sound plays, the jump waits until the transport fade has reached
    // 0 (the audio thread applies it), so a stop or a seek never clicks.
    if (engine.playback && engine.playFade.load() > 0.0001f) {
        // The playhead still reads its old value after this return, and a second seek before the
        // jump replaces the first.
        engine.playback->pendingSeek.store(static_cast<int64_t>(frames));
        return;
    }
    // The position is stored before the flag, so a thread that sees seekPending set also finds the
    // new playhead.
    engine.playhead.exchange(static_cast<int64_t>(frames));
    engine.seekPending.store(true);
}

void ClearResultMemo() {
    std::lock_guard<std::mutex> lock(gResultMemo.mutex);
    gResultMemo.entries.clear();
}
