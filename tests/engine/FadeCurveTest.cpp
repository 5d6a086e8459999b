// The layer fade-in is one curve everywhere: the playback render and the
// offline bounce of the same block give the same samples, over the fade-in,
// the middle and the fade-out, bit for bit.
#include "engine/OfflineRender.h"
#include "engine/Playback.h"
#include "support/PlaybackFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A power-of-two rate: 1 / rate is exact in float and in double, so the
// playback (double seconds from the playhead) and the bounce (float seconds
// per frame) reach the same time at every frame, and any difference left is
// the gain arithmetic itself.
constexpr int32_t kRate = 32768;

float PeakOf(const std::vector<float>& v, int32_t from, int32_t to) {
    float m = 0.0f;
    for (int32_t j = from; j < to; ++j) m = std::max(m, std::fabs(v[static_cast<size_t>(j)]));
    return m;
}

TEST(FadeCurveTest, PlaybackAndTheBounceOfALayerAgreeSampleForSample) {
    const int32_t frames = kRate;  // one second
    const float fadeIn = 0.3f, fadeOut = 0.2f;
    auto engine = MakePlayingEngine(kRate);
    AddBlock(*engine, MakeBlock(SineSamples(frames, 440.0, 0.5, kRate), 0.0f, kRate), fadeIn, fadeOut);

    std::vector<float> playL(static_cast<size_t>(frames)), playR(static_cast<size_t>(frames));
    engine->Render(playL.data(), playR.data(), frames);

    std::vector<float> bounceL(static_cast<size_t>(frames)), bounceR(static_cast<size_t>(frames));
    float* outputs[2] = {bounceL.data(), bounceR.data()};
    float usedIn = 0.0f, usedOut = 0.0f;
    RenderBounceLayer(engine->blocks[0], 0, *engine, outputs, 2, frames, kRate, 1.0f, 0.0f, 0.0f, 0.0f, false, false,
                      &usedIn, &usedOut, false);
    ASSERT_EQ(usedIn, fadeIn) << "the fades are used as given";
    ASSERT_EQ(usedOut, fadeOut);

    // Not a vacuous match: the block sounds, and its start is faded.
    const int32_t fadeInFrames = static_cast<int32_t>(fadeIn * kRate);
    const float full = 0.5f * 0.70710677f;
    EXPECT_NEAR(PeakOf(playL, fadeInFrames, frames / 2), full, 1e-3f);
    EXPECT_LT(PeakOf(playL, 0, fadeInFrames / 8), 0.1f * full);

    int32_t differing = 0, firstDiffering = -1;
    for (int32_t j = 0; j < frames; ++j) {
        const size_t k = static_cast<size_t>(j);
        if (playL[k] != bounceL[k] || playR[k] != bounceR[k]) {
            if (firstDiffering < 0) firstDiffering = j;
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0) << "first at frame " << firstDiffering << "; the fade-in ends at frame " << fadeInFrames;
}

} // namespace
