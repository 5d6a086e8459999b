// Offline renders: a Clip project bounced to stereo with the expected gains
// mid-clip, nothing past a layer's duration (even when the block holds more
// samples), the speaker-layout outputs, the reverb stem's length, silence
// past its tail and the master fader on it.
#include "engine/LayerRender.h"
#include "engine/OfflineRender.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/PlaybackFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <numbers>

namespace {

// Each side's gain for a mono sound in the centre: 1/sqrt(2), so the two squared gains add up to
// 1.
constexpr float kCentre = 0.70710677f;

// Peak of v over [from, to). `to` is clamped to the size, so the default reads to the end; an
// empty range gives 0, which an "is silent" check would accept.
float MaxAbs(std::span<const float> v, size_t from = 0, size_t to = SIZE_MAX) {
    float m = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(OfflineRender, ClipProjectBouncesWithItsGainsMidClip) {
    ScopedTempDir dir("qf-bounce");
    const std::string tone = dir / "tone.wav";
    ASSERT_TRUE(WriteSine(tone, 2.0, 1, 48000, 440.0));
    gUIState.project.projectSampleRate = 48000;
    // With no spatial amount the pan stays in the centre, which is what lets the expected level
    // below use kCentre on both sides.
    gUIState.project.spatialAmount = 0.0f;
    Document doc;
    doc.totalDuration = 10.0f;
    const int32_t e = AddEvent(doc, 1.0f, ShapeType::Clip, 0.3f);
    SetFixedText(doc.events[size_t(e)].pinnedFile, tone);
    LibraryManager library;
    AudioEngine engine;
    std::atomic<bool> cancel{false};
    // The job holds a pointer to this local flag, so it is cleared again right after the render,
    // before the flag goes out of scope.
    gRenderJob.cancel = &cancel;
    RenderAll(engine, doc, library, -1.0f, -1.0f);
    gRenderJob.cancel = nullptr;
    ASSERT_TRUE(engine.cacheReady.load());
    ASSERT_EQ(engine.blocks.size(), 1u);
    const CacheBlock& block = engine.blocks[0];

    const int64_t frames = 6 * 48000;
    std::vector<float> l(size_t(frames), 0.0f), r(size_t(frames), 0.0f);
    RenderBounce(block, 0, engine, l.data(), r.data(), frames, 48000, 1.0f, 0.0f);
    // The whole gain chain for a mid-clip sample: three gains kept in the block, then the centre
    // pan. The tone file is mono, so block.left is the source for both outputs.
    const float level = block.loudnessGain * block.gain * block.eventGain * kCentre;
    const int64_t startFrame = int64_t(double(block.start) * 48000.0);
    // Offsets from 0.5 s into the clip, away from its fades, where the gain is constant. A start
    // of 1.0 s puts the first one at output frame 48000 + 24000 = 72000.
    for (int64_t k : {int64_t(24000), int64_t(30001), int64_t(40000)}) {
        ASSERT_LT(k, block.frames);
        EXPECT_NEAR(l[size_t(startFrame + k)], block.left[size_t(k)] * level, 1e-5f) << k;
        EXPECT_NEAR(r[size_t(startFrame + k)], block.left[size_t(k)] * level, 1e-5f) << k;
    }
    // A bounce from one second on lands one second earlier.
    std::vector<float> l2(size_t(frames), 0.0f), r2(size_t(frames), 0.0f);
    // Only the last argument, the project time the bounce begins at, differs: source sample 30001
    // moves from startFrame + 30001 to 48000 frames before that.
    RenderBounce(block, 0, engine, l2.data(), r2.data(), frames, 48000, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(l2[size_t(startFrame - 48000 + 30001)], l[size_t(startFrame + 30001)]);
}

TEST(OfflineRender, NothingSoundsPastTheLayersDuration) {
    // The block holds 1 s of audio but the layer lasts 0.5 s: past its end
    // the fade-out would otherwise grow without bound.
    auto engine = MakePlayingEngine();
    CacheBlock block = MakeBlock(std::vector<float>(48000, 0.5f), 0.0f);
    block.duration = 0.5f;
    AddBlock(*engine, block, 0.015f, 0.05f);
    std::vector<float> l(96000, 0.0f), r(96000, 0.0f);
    RenderBounce(engine->blocks[0], 0, *engine, l.data(), r.data(), 96000, 48000, 1.0f, 0.0f);
    EXPECT_LE(MaxAbs(l), 0.5f * kCentre * 1.01f);  // the fade-in's shape overshoots by 0.026 dB
    // 0.5 s at 48 kHz is frame 24000; from there on the output must be exactly 0, although the
    // block still has 24000 samples left.
    EXPECT_EQ(MaxAbs(l, 24000), 0.0f);

    ReverbParams params;
    params.groupSends[0] = 1.0f;
    SampleBuffer sl, sr;
    ASSERT_TRUE(RenderReverbStem(*engine, params, 48000, 2.0f, 0.0f, sl, sr, nullptr));
    // A loose bound: it only has to catch a fade that keeps growing past the layer's end and feeds
    // the reverb.
    EXPECT_LT(MaxAbs(sl), 1.0f);
}

TEST(OfflineRender, SpeakerLayoutsByOutputCount) {
    auto engine = MakePlayingEngine();
    AddBlock(*engine, MakeBlock(SineSamples(4800, 300.0), 0.0f));
    struct Case {
        int32_t outputs;
        int32_t filled;  // how many leading outputs may receive sound
    };
    // Outputs beyond the largest layout that fits stay silent: 7 fills 6 and 14 fills 12. With 4
    // no layout applies and nothing sounds.
    for (Case c : {Case{4, 0}, Case{6, 6}, Case{7, 6}, Case{8, 8}, Case{12, 12}, Case{14, 12}}) {
        std::vector<std::vector<float>> buffers(size_t(c.outputs), std::vector<float>(4800, 0.0f));
        std::vector<float*> pointers;
        for (auto& b : buffers) pointers.push_back(b.data());
        // Both start at -1, so the 0.015 expected below shows that the call wrote the fade-in,
        // even for 4 outputs, where no sound is made.
        float fadeIn = -1.0f, fadeOut = -1.0f;
        RenderBounceLayer(engine->blocks[0], 0, *engine, pointers.data(), c.outputs, 4800, 48000, 1.0f, 0.0f, 1.0f,
                          0.0f, false, false, &fadeIn, &fadeOut, false);
        float total = 0.0f, beyond = 0.0f;
        // The conditional picks which sum to add to. With 7 outputs, 0 to 5 go to total and 6 goes
        // to beyond; total shows that some output sounds, not that each one does.
        for (int32_t j = 0; j < c.outputs; ++j) (j < c.filled ? total : beyond) += MaxAbs(buffers[size_t(j)]);
        EXPECT_EQ(beyond, 0.0f) << c.outputs;
        EXPECT_EQ(total > 0.0f, c.filled > 0) << c.outputs;
        EXPECT_NEAR(fadeIn, 0.015f, 1e-6f);
    }
}

class ReverbStemTest : public ::testing::Test {
protected:
    // The block sounds from 0.5 s to 1.0 s (frames 24000 to 48000). It sets no send of its own
    // here, so the send of group 0 feeds the reverb.
    void SetUp() override {
        engine_ = MakePlayingEngine();
        CacheBlock block = MakeBlock(SineSamples(24000, 500.0), 0.5f);
        AddBlock(*engine_, block);
        params_.groupSends[0] = 0.8f;
    }
    std::unique_ptr<AudioEngine> engine_;
    ReverbParams params_;
};

TEST_F(ReverbStemTest, HasTheAskedLengthAndFallsSilentPastItsTail) {
    SampleBuffer l, r;
    // Not empty at the start, so the size of 8 below shows that the old content is replaced, not
    // added to.
    std::vector<SampleBuffer> taps{{1.0f}};
    ASSERT_TRUE(RenderReverbStem(*engine_, params_, 48000, 8.0f, 0.0f, l, r, &taps));
    ASSERT_EQ(l.size(), 384000u);
    ASSERT_EQ(r.size(), 384000u);
    ASSERT_EQ(taps.size(), 8u);
    for (const auto& t : taps) EXPECT_EQ(t.size(), 384000u);
    const float peak = MaxAbs(l);
    EXPECT_GT(peak, 1e-3f);
    EXPECT_LT(MaxAbs(l, 0, 24000), 1e-6f);  // nothing before the block starts
    // Seven seconds on, the room has died away (below -80 dB of its peak).
    EXPECT_LT(MaxAbs(l, 7 * 48000), peak * 1e-4f);
}

TEST_F(ReverbStemTest, FollowsTheMasterFader) {
    SampleBuffer full, fr, half, hr;
    ASSERT_TRUE(RenderReverbStem(*engine_, params_, 48000, 2.0f, 0.0f, full, fr, nullptr));
    engine_->masterGain.store(0.5f);
    ASSERT_TRUE(RenderReverbStem(*engine_, params_, 48000, 2.0f, 0.0f, half, hr, nullptr));
    ASSERT_EQ(full.size(), half.size());
    // The two renders differ only in the fader, so the samples must scale by it. Checking one in
    // 997 is enough, and that step does not fall in with the tone's period of 96 frames.
    for (size_t i = 0; i < full.size(); i += 997) EXPECT_NEAR(half[i], 0.5f * full[i], 1e-6f);
}

TEST_F(ReverbStemTest, NoSendNoStemAndRefusalsLeaveTheOutputs) {
    // The group's send is still 0.8 from SetUp. Nothing to send is not a refusal: the call returns
    // true with a silent stem.
    engine_->blocks[0].reverbSend = 0.0f;  // the event's own send wins over the bus's
    SampleBuffer l, r;
    ASSERT_TRUE(RenderReverbStem(*engine_, params_, 48000, 2.0f, 0.0f, l, r, nullptr));
    EXPECT_EQ(MaxAbs(l), 0.0f);

    // Different sizes on the two sides, so a refused call that resized either one would show. The
    // first refusal is for a length of 0, the second for a cache that is not ready.
    SampleBuffer keepL{1.0f, 2.0f}, keepR{3.0f};
    EXPECT_FALSE(RenderReverbStem(*engine_, params_, 48000, 0.0f, 0.0f, keepL, keepR, nullptr));
    engine_->cacheReady.store(false);
    EXPECT_FALSE(RenderReverbStem(*engine_, params_, 48000, 2.0f, 0.0f, keepL, keepR, nullptr));
    EXPECT_EQ(keepL.size(), 2u);
    EXPECT_EQ(keepR.size(), 1u);
}

}  // namespace
