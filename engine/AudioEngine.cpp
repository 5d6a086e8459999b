// The engine's defaults, the global engine and the result memo.
#include "engine/AudioEngine.h"

#include "model/EditGuard.h"

#include <algorithm>
#include <cmath>

AudioEngine::AudioEngine() {
    static constexpr float kInitialTargets[3] = {-48.0f, -16.0f, -25.0f};
    for (int b = 0; b < 16; ++b) {
        busGain[b].store(1.0f);
        busMute[b].store(false);
        busSolo[b].store(false);
        busTargetLufs[b] = b < 3 ? kInitialTargets[b] : -24.0f;
    }
}

AudioEngine::AudioEngine(std::recursive_mutex& sharedMutex) : AudioEngine() { mutex = &sharedMutex; }

AudioEngine gAudioEngine(gEngineMutex);
ResultMemo gResultMemo;

void DropPreviewBlocksLocked(AudioEngine& engine) {
    engine.previewActive = 0;
    engine.previewBlocks.clear();
    engine.previewFadeIns.clear();
    engine.previewFadeOuts.clear();
    engine.previewReplaced.clear();
}

void SeekPlayhead(AudioEngine& engine, double seconds) {
    const double frames = std::max(0.0, seconds) * static_cast<double>(engine.sampleRate.load());
    engine.playhead.exchange(static_cast<int64_t>(frames));
    engine.seekPending.store(true);
}

void ClearResultMemo() {
    std::lock_guard<std::mutex> lock(gResultMemo.mutex);
    gResultMemo.entries.clear();
}
