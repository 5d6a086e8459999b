// The fill render on generated sounds: the three paths (one excerpt, a
// crossfaded loop, a stitched texture) with their chunk plans and splice
// marks, determinism from the seed, seamless joins, and replay of a plan at
// the pitched length after an eviction.
#include "engine/AlloyFillEntry.h"
#include "engine/LayerRender.h"
#include "engine/LayerRestore.h"
#include "engine/SourceReading.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

float LargestStep(const SampleBuffer& x) {
    float m = 0.0f;
    for (size_t i = 1; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

class FillRenderTest : public ::testing::Test {
protected:
    void SetUp() override { ClearDecodedAudioCache(); }
    std::string Tone(const std::string& name, double seconds, double hz = 220.0) {
        const std::string path = dir_ / name;
        EXPECT_TRUE(WriteSine(path, seconds, 1, 48000, hz));
        return path;
    }
    SampleBuffer Source(const std::string& path) {
        SampleBuffer l, r;
        int32_t rate = 0;
        uint8_t st = 0;
        EXPECT_TRUE(ReadSourceCached(path, 0.0f, 600.0f, 48000, false, l, r, rate, st));
        return l;
    }
    ScopedTempDir dir_{"qf-fill"};
};

TEST_F(FillRenderTest, LongSustainIsOneExcerpt) {
    const std::string path = Tone("long.wav", 10.0);
    CacheBlock block;
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 2.0f, 48000, false, block, 0, false));
    EXPECT_EQ(block.frames, 96000);
    ASSERT_EQ(block.fillChunkCount, 1);
    EXPECT_EQ(block.fillChunks[0].l, 96000);
    EXPECT_EQ(block.fillChunks[0].x, 0);
    EXPECT_EQ(block.spliceCount, 0);
}

TEST_F(FillRenderTest, LoopPathCrossfadesTheRegion) {
    // fillLoop with a 1 s region: xf = 12,000 frames, copies every 36,000.
    const std::string path = Tone("one.wav", 1.0);
    CacheBlock block;
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 4.0f, 48000, false, block, 0, true));
    ASSERT_GE(block.fillChunkCount, 2);
    EXPECT_EQ(block.fillChunks[1].x, 12000);
    EXPECT_NEAR(block.spliceTime[0], 36000.0 / 192000.0, 1e-6);
    // A 0.1 s sound (shorter than a 0.5 s sustain) loops whole.
    CacheBlock shortBlock;
    ASSERT_TRUE(LoadAudioFill(Tone("short.wav", 0.1), 0.0f, 1.0f, 48000, false, shortBlock, 0, false));
    EXPECT_EQ(shortBlock.frames, 48000);
    EXPECT_EQ(shortBlock.fillChunks[0].s, 0);
    EXPECT_EQ(shortBlock.fillChunks[1].x, 960 / 4 * 4 > 1200 ? 960 : std::min(4800 / 4, 960));
}

TEST_F(FillRenderTest, TextureIsDeterministicAndSeamless) {
    const std::string path = Tone("mid.wav", 2.0);
    const float own = LargestStep(Source(path));
    CacheBlock a, b, other;
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 12.0f, 48000, false, a, 1, false));
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 12.0f, 48000, false, b, 1, false));
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 12.0f, 48000, false, other, 0, false));
    EXPECT_EQ(a.left, b.left);
    ASSERT_EQ(a.fillChunkCount, b.fillChunkCount);
    for (int i = 0; i < a.fillChunkCount; ++i) EXPECT_EQ(a.fillChunks[i], b.fillChunks[i]);
    EXPECT_NE(a.fillChunks[0].s, other.fillChunks[0].s);  // variations start at other quarters
    EXPECT_GT(a.fillChunkCount, 3);
    EXPECT_GT(a.spliceCount, 2);
    // Equal-power joins of aligned material never step further than the
    // sound itself by more than the crossfade's 3 dB.
    EXPECT_LE(LargestStep(a.left), own * 1.42f);
    // The whole length sounds: no silent stretch at a join or at the end.
    for (size_t i = 0; i + 480 <= a.left.size(); i += 480) {
        float peak = 0.0f;
        for (size_t k = i; k < i + 480; ++k) peak = std::max(peak, std::fabs(a.left[k]));
        ASSERT_GT(peak, 0.1f) << "silent at frame " << i;
    }
}

TEST_F(FillRenderTest, TextureJoinsOfATonePutBothSidesInPhase) {
    // The seed comes from the path, so each name draws other jumps; chunks
    // that start at the region's start or run to its end are among them.
    // Joined out of phase, two halves of a tone cancel in the crossfade's
    // middle and the fill dips towards silence there.
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "f.wav"}) {
        SCOPED_TRACE(name);
        const std::string path = Tone(name, 2.0);
        CacheBlock block;
        ASSERT_TRUE(LoadAudioFill(path, 0.0f, 12.0f, 48000, false, block, 1, false));
        float lowest = 1.0f;
        for (size_t i = 0; i + 480 <= block.left.size(); i += 480) {
            float peak = 0.0f;
            for (size_t k = i; k < i + 480; ++k) peak = std::max(peak, std::fabs(block.left[k]));
            lowest = std::min(lowest, peak);
        }
        const SampleBuffer src = Source(path);
        const float srcPeak = std::fabs(*std::max_element(src.begin(), src.end(),
                                                           [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
        EXPECT_GT(lowest, srcPeak * 0.9f);
    }
}

TEST_F(FillRenderTest, NoiseTextureJoinsStayWithinTheSourcesRange) {
    const std::string path = dir_ / "noise.wav";
    ASSERT_TRUE(WriteNoise(path, 1.5));
    const SampleBuffer src = Source(path);
    const float range = *std::max_element(src.begin(), src.end()) - *std::min_element(src.begin(), src.end());
    CacheBlock block;
    ASSERT_TRUE(LoadAudioFill(path, 0.0f, 8.0f, 48000, false, block, 0, false));
    // Uncorrelated noise crossfaded at equal power keeps its power, so its
    // samples may reach sqrt(2) of the source's range inside a crossfade,
    // never a jump beyond that.
    EXPECT_LE(LargestStep(block.left), range * 1.4143f);
    for (float v : block.left) ASSERT_TRUE(std::isfinite(v));
}

// A fill's plan, saved with its layer, brings back the very samples its
// render wrote: when the layer is rendered again (a project opened again),
// when its evicted audio is restored for playback or a delivery, and when
// its source has moved (a fill drawn anew would take another seed from the
// new path). The cases are the plans that end awkwardly or run long.
TEST_F(FillRenderTest, ASavedPlanBringsBackTheSamplesItsRenderWrote) {
    struct Case {
        const char* what;
        const char* file;
        bool noise;
        double seconds;  // of the source
        float duration;  // of the layer
        bool loop;
    };
    // A 1 s loop crossfades 12,000 frames every 36,000, so 82,000 and 76,800
    // frames end on a copy of 10,000 and 4,800 frames.
    const Case cases[] = {
        {"a loop whose last copy is a little shorter than its crossfade", "loop-a.wav", false, 1.0, 82000.0f / 48000.0f, true},
        {"a loop whose last copy is far shorter than its crossfade", "loop-b.wav", false, 1.0, 1.6f, true},
        {"a texture whose one chunk runs past the fill's end", "short-a.wav", true, 0.35, 0.2f, false},
        {"the same, from another seed", "short-b.wav", true, 0.35, 0.2f, false},
        {"a texture of more than 65 chunks", "long.wav", true, 1.0, 80.0f, false},
        {"a loop of more than 65 copies", "loop-c.wav", false, 0.5, 40.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / c.file;
        ASSERT_TRUE(c.noise ? WriteNoise(path, c.seconds) : WriteSine(path, c.seconds, 1, 48000, 220.0));
        Result layer;
        layer.procMode = 1;
        layer.filepath = path;
        layer.duration = c.duration;
        layer.fillLoop = c.loop;
        AudioEngine engine;
        CacheLayerRender(engine, layer, 0, 48000, nullptr, 0, nullptr, 0, 0, false);
        ASSERT_EQ(engine.blocks.size(), 1u);
        ASSERT_FALSE(layer.fillChunks.empty());
        const SampleBuffer built = engine.blocks[0].left;
        ASSERT_EQ(built.size(), static_cast<size_t>(48000.0 * c.duration));

        Result reopened = layer;
        CacheLayerRender(engine, reopened, 1, 48000, nullptr, 0, nullptr, 0, 0, false);
        EXPECT_TRUE(engine.blocks[1].left == built) << "rendered again";
        EXPECT_EQ(reopened.fillChunks, layer.fillChunks);

        CacheBlock restored = engine.blocks[0];
        restored.left.clear();
        RestoreLayerAudio(engine, restored, layer, 48000, false);
        EXPECT_TRUE(restored.left == built) << "restored after an eviction";

        const std::string moved = dir_ / (std::string("moved-") + c.file);
        std::filesystem::copy_file(path, moved);
        Result elsewhere = layer;
        elsewhere.filepath = moved;
        CacheLayerRender(engine, elsewhere, 2, 48000, nullptr, 0, nullptr, 0, 0, false);
        EXPECT_TRUE(engine.blocks[2].left == built) << "its source moved";
    }
}

TEST_F(FillRenderTest, UnreadableSourceFails) {
    CacheBlock block;
    EXPECT_FALSE(LoadAudioFill(dir_ / "missing.wav", 0.0f, 2.0f, 48000, false, block, 0, false));
}

TEST_F(FillRenderTest, RestoredPitchedFillKeepsItsFirstLength) {
    Result layer;
    layer.procMode = 1;
    layer.filepath = Tone("base.wav", 2.0);
    layer.duration = 4.0f;
    layer.pitchShift = -5.0f;
    AudioEngine engine;
    CacheLayerRender(engine, layer, 0, 48000, nullptr, 0, nullptr, 0, 0, false);
    ASSERT_EQ(engine.blocks.size(), 1u);
    ASSERT_FALSE(layer.fillChunks.empty());
    const int32_t firstFrames = engine.blocks[0].frames;
    const float firstDuration = engine.blocks[0].duration;

    CacheBlock restored = engine.blocks[0];
    restored.left.clear();
    restored.right.clear();
    RestoreLayerAudio(engine, restored, layer, 48000, false);
    EXPECT_EQ(restored.frames, firstFrames);
    EXPECT_NEAR(restored.duration, firstDuration, 1e-4f);
}

}  // namespace
