// Sample memory handed from one render pass to the next: a rebuild renders
// into the memory of the blocks it dropped, the samples are exactly those of
// a render into fresh memory (longer or shorter layers than before included,
// so nothing of the old audio survives), and nothing is kept once the pass
// is over or when no pass is running. And an accumulator's zeros: every
// sample zero whatever the vector held before, cleared in place where it
// already had the room.
#include "engine/LayerRender.h"
#include "engine/RenderPass.h"
#include "engine/SampleRecycling.h"
#include "engine/SampleWriting.h"
#include "engine/SourceReading.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

class SampleRecyclingTest : public ::testing::Test {
protected:
    void SetUp() override {
        gUIState.project.projectSampleRate = 48000;
        ClearDecodedAudioCache();
        // 44.1 kHz sources, so a layer goes through the resampler, and
        // sources at the project's rate, which the channel fold writes into
        // the block itself; one mono, one stereo of each.
        ASSERT_TRUE(WriteNoise(mono_, 8.0, 1, 44100, 3));
        ASSERT_TRUE(WriteNoise(stereo_, 8.0, 2, 44100, 4));
        ASSERT_TRUE(WriteNoise(monoAtProjectRate_, 8.0, 1, 48000, 5));
        ASSERT_TRUE(WriteNoise(stereoAtProjectRate_, 8.0, 2, 48000, 6));
    }

    // Plain layers of the given lengths (seconds), alternating the sources.
    void SetLayers(const std::vector<float>& seconds, bool atProjectRate = false) {
        doc_.results.clear();
        for (size_t i = 0; i < seconds.size(); ++i) {
            Result r;
            r.filepath = atProjectRate ? (i % 2 ? stereoAtProjectRate_ : monoAtProjectRate_) : (i % 2 ? stereo_ : mono_);
            r.fmt = i % 2 ? 1 : 0;
            r.procMode = 2;
            r.sourceOffset = 0.25f * static_cast<float>(i);
            r.sourceDuration = r.duration = seconds[i];
            r.startTime = static_cast<float>(i);
            r.weight = 0.5f;
            r.serial = static_cast<uint32_t>(i + 1);
            doc_.results.push_back(r);
        }
        doc_.layerCount.store(static_cast<int32_t>(doc_.results.size()));
    }

    static std::vector<std::vector<float>> SamplesOf(const AudioEngine& engine) {
        std::vector<std::vector<float>> out;
        for (const CacheBlock& b : engine.blocks) {
            out.push_back(b.left);
            out.push_back(b.right);
        }
        return out;
    }

    static std::set<const float*> BuffersOf(const AudioEngine& engine) {
        std::set<const float*> out;
        for (const CacheBlock& b : engine.blocks)
            for (const std::vector<float>* v : {&b.left, &b.right})
                if (!v->empty()) out.insert(v->data());
        return out;
    }

    // The capacity of every block's sample vector.
    static std::vector<size_t> CapacitiesOf(const AudioEngine& engine) {
        std::vector<size_t> out;
        for (const CacheBlock& b : engine.blocks)
            for (const std::vector<float>* v : {&b.left, &b.right})
                if (v->capacity() > 0) out.push_back(v->capacity());
        return out;
    }

    // Whether memory of blocks with these capacities waits for reuse: asks
    // for each as a render would, and stops at the first one handed out.
    static bool AnyWaiting(const std::vector<size_t>& capacities) {
        for (size_t c : capacities) {
            std::vector<float> probe;
            if (TakeRecycledSamples(probe, c)) return true;
        }
        return false;
    }

    // The same layers rendered by a pass on an engine of its own.
    std::vector<std::vector<float>> FreshRender() {
        AudioEngine fresh;
        Document copy = doc_;
        RebuildCache(fresh, copy, false);
        return SamplesOf(fresh);
    }

    ScopedTempDir dir_{"qf-recycle"};
    std::string mono_ = dir_ / "mono.wav";
    std::string stereo_ = dir_ / "stereo.wav";
    std::string monoAtProjectRate_ = dir_ / "mono48.wav";
    std::string stereoAtProjectRate_ = dir_ / "stereo48.wav";
    Document doc_;
    AudioEngine engine_;
};

} // namespace

TEST_F(SampleRecyclingTest, ARebuildRendersIntoTheMemoryOfTheBlocksItDropped) {
    for (const bool atProjectRate : {false, true}) {
        AudioEngine engine;
        SetLayers({2.0f, 2.0f, 3.0f, 3.0f}, atProjectRate);
        RebuildCache(engine, doc_, false);
        ASSERT_EQ(engine.blocks.size(), 4u);
        const std::vector<std::vector<float>> first = SamplesOf(engine);
        const std::set<const float*> before = BuffersOf(engine);
        const std::vector<size_t> dropped = CapacitiesOf(engine);

        RebuildCache(engine, doc_, false);
        EXPECT_EQ(SamplesOf(engine), first) << atProjectRate;
        for (const float* p : BuffersOf(engine))
            EXPECT_TRUE(before.count(p)) << "a block took fresh memory, sources at the project rate: " << atProjectRate;
        EXPECT_FALSE(AnyWaiting(dropped)) << "the pass keeps nothing once it is over";
    }
}

TEST_F(SampleRecyclingTest, RecycledMemoryGivesExactlyTheFreshSamples) {
    // Each second pass renders layers longer or shorter than the blocks it
    // recycles: a recycled vector keeps the old audio until it is written,
    // and none of it may show.
    const struct {
        std::vector<float> firstPass, secondPass;
    } cases[] = {
        {{3.0f, 3.0f, 3.0f, 3.0f}, {2.7f, 2.75f, 2.8f, 2.9f}},  // shorter, within the reuse margin
        {{2.6f, 2.6f, 2.6f, 2.6f}, {3.0f, 3.0f, 3.0f, 3.0f}},  // longer than any recycled block
        {{2.0f, 3.0f, 2.0f, 3.0f}, {3.0f, 2.0f, 3.0f, 2.0f}},  // the same lengths on the other channel count
    };
    for (const bool atProjectRate : {false, true}) {
        for (const auto& c : cases) {
            AudioEngine engine;
            SetLayers(c.firstPass, atProjectRate);
            RebuildCache(engine, doc_, false);
            SetLayers(c.secondPass, atProjectRate);
            RebuildCache(engine, doc_, false);
            ClearDecodedAudioCache();
            EXPECT_EQ(SamplesOf(engine), FreshRender()) << c.secondPass[0] << " " << atProjectRate;
        }
    }
}

TEST_F(SampleRecyclingTest, NothingIsKeptOutsideARenderPass) {
    SetLayers({2.0f, 3.0f});
    RebuildCache(engine_, doc_, false);
    ASSERT_FALSE(engine_.blocks.empty());
    const std::vector<size_t> dropped = CapacitiesOf(engine_);
    BeginCache(engine_, 48000, 0);  // as a variation take or a preview bake drops its blocks
    EXPECT_FALSE(AnyWaiting(dropped));

    RebuildCache(engine_, doc_, false);
    const std::vector<size_t> droppedInPass = CapacitiesOf(engine_);
    {
        const SampleRecyclingScope pass;
        BeginCache(engine_, 48000, 0);
        EXPECT_TRUE(AnyWaiting(droppedInPass));
        std::vector<float> small;
        EXPECT_FALSE(TakeRecycledSamples(small, 1000)) << "buffers this small come from the allocator";
        std::vector<float> huge;
        EXPECT_FALSE(TakeRecycledSamples(huge, 48000 * 60)) << "no recycled block is that long";
    }
    EXPECT_FALSE(AnyWaiting(droppedInPass));
}

TEST(AssignZeroedTest, EverySampleIsZeroWhateverTheVectorHeld) {
    struct Case {
        const char* name;
        size_t before;    // samples held before (all 7.0)
        size_t capacity;  // room reserved before
        size_t total;
    };
    const Case cases[] = {
        {"empty, long", 0, 0, size_t(1) << 20},
        {"shorter than asked", 1000, 1000, 300000},
        {"longer than asked", 300000, 300000, 1000},
        {"room enough, fewer held", 10, 400000, 300000},
        {"nothing asked", 500, 500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> v;
        v.reserve(c.capacity);
        v.assign(c.before, 7.0f);
        const float* before = v.data();
        const bool hadRoom = v.capacity() >= c.total;
        AssignZeroed(v, c.total);
        ASSERT_EQ(v.size(), c.total);
        size_t nonZero = 0;
        for (float x : v) nonZero += x != 0.0f;
        EXPECT_EQ(nonZero, 0u);
        if (hadRoom) {
            EXPECT_EQ(v.data(), before) << "cleared in place";
        }
    }
}

