// The render's worker pool: every task runs once, a stop ends the round
// within one task per worker, a pass's new blocks are put in layer order in
// place, and a Build of a generated 500-layer project on several workers
// gives the single worker's cache bit for bit, block by block, in the same
// order.
#include "builder/BuildRandom.h"
#include "engine/RenderPass.h"
#include "engine/RenderWorkers.h"
#include "engine/SourceReading.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace {

TEST(RenderWorkerPoolTest, EveryTaskRunsOnceInEveryRound) {
    for (int32_t workers : {1, 3, 8}) {
        RenderWorkerPool pool(workers);
        EXPECT_EQ(pool.Workers(), workers);
        for (size_t count : {size_t(0), size_t(1), size_t(5), size_t(1000)}) {
            std::vector<std::atomic<int>> hits(count);
            const std::function<void(size_t)> task = [&](size_t i) { hits[i].fetch_add(1); };
            EXPECT_EQ(pool.Run(count, task, [] { return false; }), count) << workers;
            for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << workers << " " << i;
        }
    }
}

TEST(RenderWorkerPoolTest, StopEndsEveryWorkerWithinOneTask) {
    constexpr int32_t kWorkers = 4;
    constexpr size_t kStopAfter = 20;
    RenderWorkerPool pool(kWorkers);
    std::atomic<size_t> started{0};
    std::mutex mutex;
    std::set<size_t> ran;
    const std::function<void(size_t)> task = [&](size_t i) {
        started.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        ran.insert(i);
    };
    const size_t count = pool.Run(1000, task, [&] { return started.load() >= kStopAfter; });
    EXPECT_EQ(count, ran.size());
    EXPECT_GE(count, kStopAfter);
    // Each worker may finish the task it is in, no more.
    EXPECT_LT(count, kStopAfter + kWorkers);
    // What ran is a prefix of the list: a cancelled pass knows which layers it reached.
    EXPECT_EQ(*ran.rbegin(), count - 1);
}

TEST(LayerTasksTest, PairsOnlyWhileEveryWorkerStillHasATask) {
    // The tasks cover every layer once, in order, two at a time in front;
    // as many pairs as leave every worker a task of its own (no pairs when
    // the layers are no more than the workers), and a prefix of tasks
    // covers the layers LayersOf says.
    const struct {
        size_t layers;
        int32_t workers;
        size_t paired;
    } cases[] = {{0, 6, 0}, {1, 1, 0},   {2, 1, 1},   {3, 1, 1},   {5, 6, 0},     {6, 6, 0},  {7, 6, 1},
                 {11, 6, 5}, {12, 6, 6}, {13, 6, 6}, {40, 8, 20}, {1000, 6, 500}, {9, 0, 4}};
    for (const auto& c : cases) {
        const LayerTasks tasks = LayerTasksFor(c.layers, c.workers);
        EXPECT_EQ(tasks.paired, c.paired) << c.layers << " layers, " << c.workers << " workers";
        EXPECT_GE(tasks.Count(), std::min<size_t>(c.layers, static_cast<size_t>(std::max(1, c.workers))));
        size_t next = 0;
        for (size_t t = 0; t < tasks.Count(); ++t) {
            const LayerTask task = tasks.At(t);
            ASSERT_EQ(task.first, next) << c.layers << " layers, task " << t;
            ASSERT_EQ(task.count, t < tasks.paired ? 2u : 1u);
            EXPECT_EQ(tasks.LayersOf(t), next);
            next += task.count;
        }
        EXPECT_EQ(next, c.layers);
        EXPECT_EQ(tasks.LayersOf(tasks.Count()), c.layers);
    }
}

TEST(RenderWorkerCountTest, FollowsThePreferenceAndTheLayers) {
    struct Case {
        size_t layers;
        int32_t preference;
        int32_t workers;
    } cases[] = {{500, 1, 1}, {500, 6, 6}, {3, 6, 3}, {0, 6, 1}, {0, 0, 1}};
    for (const Case& c : cases) EXPECT_EQ(RenderWorkerCount(c.layers, c.preference), c.workers) << c.layers;
    EXPECT_GE(RenderWorkerCount(100000, 0), 1);
}

// The blocks a pass appended, in whatever order its workers finished them,
// are put in the order of their layers in place: each keeps its samples,
// records and fades, and the blocks before the pass stay where they were.
TEST(OrderNewBlocksTest, PutsEachNewBlockWithItsSamplesAndFadesInLayerOrder) {
    struct Case {
        size_t firstBlock;
        std::vector<int32_t> resultIndices;  // of the blocks from firstBlock on, as appended
        bool fades;
    } cases[] = {
        {0, {0, 1, 2, 3}, true},                // already in order
        {0, {3, 2, 1, 0}, true},                // reversed: two swaps
        {0, {1, 2, 3, 4, 5, 0}, true},          // one cycle through every block
        {2, {7, 5, 6, 3, 4}, true},             // two cycles after blocks of an earlier pass
        {1, {9, 8, 8, 7}, false},               // equal indices keep their order; no fades
        {3, {}, true},                          // nothing new
    };
    for (const Case& c : cases) {
        AudioEngine engine;
        const size_t total = c.firstBlock + c.resultIndices.size();
        engine.blocks.resize(total);
        for (size_t k = 0; k < total; ++k) {
            CacheBlock& b = engine.blocks[k];
            b.resultIndex = k < c.firstBlock ? -100 + static_cast<int32_t>(k) : c.resultIndices[k - c.firstBlock];
            b.left.assign(3 + k, static_cast<float>(k));
            b.overviewPeak.largest = static_cast<float>(k);
            b.start = static_cast<float>(k) * 2.0f;
            if (c.fades) {
                engine.blockFadeIns.push_back(static_cast<float>(k) * 0.25f);
                engine.blockFadeOuts.push_back(static_cast<float>(k) * 0.5f);
            }
        }
        OrderNewBlocksLocked(engine, c.firstBlock);

        ASSERT_EQ(engine.blocks.size(), total);
        std::set<float> seen;
        for (size_t k = 0; k < total; ++k) {
            const CacheBlock& b = engine.blocks[k];
            // Where the block was appended, read back from what it carries.
            const float was = b.overviewPeak.largest;
            const size_t from = static_cast<size_t>(was);
            seen.insert(was);
            if (k < c.firstBlock) {
                EXPECT_EQ(from, k) << "an earlier pass's block moved";
            }
            if (k > c.firstBlock) {
                EXPECT_LE(engine.blocks[k - 1].resultIndex, b.resultIndex) << k;
            }
            EXPECT_EQ(b.left, SampleBuffer(3 + from, was)) << k;
            EXPECT_EQ(b.start, was * 2.0f) << k;
            if (c.fades) {
                EXPECT_EQ(engine.blockFadeIns[k], was * 0.25f) << k;
                EXPECT_EQ(engine.blockFadeOuts[k], was * 0.5f) << k;
            }
        }
        EXPECT_EQ(seen.size(), total) << "every block once";
        if (c.resultIndices.size() == 4 && c.firstBlock == 1) {
            // The two blocks of layer 8 in the order they were appended.
            EXPECT_EQ(engine.blocks[2].overviewPeak.largest, 2.0f);
            EXPECT_EQ(engine.blocks[3].overviewPeak.largest, 3.0f);
        }
    }
}

// What a block holds, for comparing two renders bit for bit.
struct BlockImage {
    std::vector<float> left, right;
    std::vector<float> scalars;
    std::vector<float> overview;
    int32_t frames = 0, stereo = 0, resultIndex = -1, eventIdx = -1;
};

BlockImage ImageOf(const CacheBlock& b, float fadeIn, float fadeOut) {
    BlockImage i;
    i.left.assign(b.left.begin(), b.left.end());
    i.right.assign(b.right.begin(), b.right.end());
    i.scalars = {b.start, b.duration, b.gain, b.baseGain, b.loudnessGain, b.lufs, b.peak, b.eventGain, fadeIn, fadeOut};
    i.overview.assign(std::begin(b.overviewPeak.level), std::end(b.overviewPeak.level));
    i.overview.push_back(b.overviewPeak.largest);
    i.overview.insert(i.overview.end(), std::begin(b.overviewRms), std::end(b.overviewRms));
    i.frames = b.frames;
    i.stereo = b.stereo;
    i.resultIndex = b.resultIndex;
    i.eventIdx = b.eventIdx;
    return i;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class ParallelBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        gUIState.project.projectSampleRate = 48000;
        gUIState.transport.playheadTime = 0.0f;
        gRenderJob.cancel = &cancel_;
        // A fixed seed: two Builds of the project pick the same layers.
        SetBuildSeedSource([] { return 20261214u; });
        // Sources of every kind the render converts: 44.1, 48 and 96 kHz,
        // mono and stereo.
        const struct {
            int rate, channels;
        } kinds[] = {{44100, 2}, {48000, 1}, {96000, 2}, {44100, 1}, {48000, 2}, {22050, 1}};
        std::vector<std::string> paths;
        for (size_t k = 0; k < 12; ++k) {
            const std::string path = dir_ / ("src" + std::to_string(k) + ".wav");
            ASSERT_TRUE(WriteNoise(path, 3.0, kinds[k % 6].channels, kinds[k % 6].rate));
            paths.push_back(path);
        }
        SfxLibrary lib = MakeSyntheticLibrary("Gen", 240, 7);
        for (size_t i = 0; i < lib.files.size(); ++i) {
            lib.files[i].path = paths[i % paths.size()];
            lib.files[i].duration = 3.0f;
            lib.files[i].sampleRate = kinds[i % paths.size() % 6].rate;
            lib.files[i].channels = kinds[i % paths.size() % 6].channels;
        }
        std::vector<SfxLibrary> libs;
        libs.push_back(std::move(lib));
        SetLibraries(library_, std::move(libs));
    }
    void TearDown() override {
        gRenderJob.cancel = nullptr;
        SetBuildSeedSource(nullptr);
        gRenderSettings.renderWorkers.store(0);
    }

    // A project of Spot, Bloom, Fill, Scatter and Bed events.
    static Document MakeProject(int32_t events) {
        Document doc;
        doc.totalDuration = 2.5f * static_cast<float>(events) + 10.0f;
        const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                    ShapeType::Bed};
        for (int32_t n = 0; n < events; ++n) {
            const int32_t e = AddEvent(doc, 1.0f + 2.5f * static_cast<float>(n), shapes[n % 5],
                                       0.2f + 0.15f * static_cast<float>(n % 5));
            TimelineEvent& event = doc.events[static_cast<size_t>(e)];
            event.duration = 1.2f;  // short layers keep the test quick
            event.alloy = n % 20 == 0;  // one Spot in four
        }
        doc.alloyAlgorithm = 0;  // the spectral merge, whose buffers each worker keeps
        return doc;
    }

    struct Render {
        std::vector<BlockImage> blocks;
        size_t layers = 0;
        std::set<int32_t> procModes;  // of the layers built
    };
    Render Build(Document doc, int32_t workers) {
        ClearDecodedAudioCache();
        gRenderSettings.renderWorkers.store(workers);
        AudioEngine engine;
        RenderAll(engine, doc, library_, -1.0f, -1.0f);
        EXPECT_TRUE(engine.cacheReady.load());
        Render out;
        out.layers = doc.results.size();
        for (const Result& r : doc.results) out.procModes.insert(r.procMode);
        for (size_t k = 0; k < engine.blocks.size(); ++k)
            out.blocks.push_back(ImageOf(engine.blocks[k], engine.blockFadeIns[k], engine.blockFadeOuts[k]));
        return out;
    }

    ScopedTempDir dir_{"qf-parallel"};
    LibraryManager library_;
    std::atomic<bool> cancel_{false};
};

TEST_F(ParallelBuildTest, ManyWorkersRenderTheSingleWorkersCacheBitForBit) {
    const Document project = MakeProject(155);  // about 520 layers
    const Render single = Build(project, 1);
    const Render parallel = Build(project, 8);
    ASSERT_GE(single.layers, 500u);
    ASSERT_EQ(parallel.layers, single.layers);
    // Plain reads, fills and alloys all took part.
    for (int32_t mode : {1, 2, 3}) EXPECT_TRUE(single.procModes.count(mode)) << mode;
    const std::vector<BlockImage>& one = single.blocks;
    const std::vector<BlockImage>& many = parallel.blocks;
    ASSERT_EQ(many.size(), one.size());
    size_t sounding = 0;
    for (size_t k = 0; k < one.size(); ++k) {
        const BlockImage& a = one[k];
        const BlockImage& b = many[k];
        ASSERT_EQ(b.resultIndex, a.resultIndex) << k;
        ASSERT_EQ(b.eventIdx, a.eventIdx) << k;
        ASSERT_EQ(b.frames, a.frames) << k;
        ASSERT_EQ(b.stereo, a.stereo) << k;
        ASSERT_TRUE(SameBits(b.left, a.left)) << "block " << k;
        ASSERT_TRUE(SameBits(b.right, a.right)) << "block " << k;
        ASSERT_TRUE(SameBits(b.scalars, a.scalars)) << "block " << k;
        ASSERT_TRUE(SameBits(b.overview, a.overview)) << "block " << k;
        sounding += !a.overview.empty() && *std::max_element(a.overview.begin(), a.overview.end()) > 0.0f;
    }
    // The project really rendered audio, not placeholders.
    EXPECT_GT(sounding, one.size() / 2);
}

} // namespace
