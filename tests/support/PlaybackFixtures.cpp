// Playback fixtures.
#include "support/PlaybackFixtures.h"

#include "engine/Playback.h"

#include <cmath>
#include <mutex>
#include <numbers>

std::unique_ptr<AudioEngine> MakePlayingEngine(int32_t rate, bool reverb) {
    auto engine = std::make_unique<AudioEngine>();
    engine->sampleRate.store(rate);
    InitMixerReverb(*engine);
    engine->playback->reverbParams.enabled = reverb;
    engine->cacheReady.store(true);
    engine->playing.store(true);
    engine->playFade.store(1.0f);
    return engine;
}

// The frame count and duration come from samples alone, so a non-empty right must be as long as
// samples. For example, 24000 samples at 48000 give a duration of 0.5 s.
CacheBlock MakeBlock(const std::vector<float>& samples, float start, int32_t rate, const std::vector<float>& right) {
    CacheBlock b;
    b.frames = static_cast<int32_t>(samples.size());
    b.duration = static_cast<float>(samples.size()) / static_cast<float>(rate);
    b.left.assign(samples.begin(), samples.end());
    if (!right.empty()) {
        b.right.assign(right.begin(), right.end());
        b.stereo = 1;
    }
    b.start = b.startTime = start;
    b.spatialAmount = 0.0f;  // centred: a mono block at 0.7071 on both sides
    return b;
}

std::vector<float> SineSamples(int64_t n, double hz, double amp, int32_t rate) {
    std::vector<float> s(static_cast<size_t>(n));
    // The phase is worked out from the index each time, not summed, so rounding does not build up
    // over a long sound. At 1000 Hz and 48000, sample 12 is a quarter cycle and equals amp.
    for (int64_t i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * i / rate));
    return s;
}

void AddBlock(AudioEngine& engine, CacheBlock block, float fadeIn, float fadeOut) {
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    // The three lists share one index, so they grow together under the one lock.
    engine.blocks.push_back(std::move(block));
    engine.blockFadeIns.push_back(fadeIn);
    engine.blockFadeOuts.push_back(fadeOut);
}
