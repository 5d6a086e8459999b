// Render passes into a private engine over small projects of Clip events on
// generated tones: the cache becomes ready, blocks hold the source with the
// expected gains and fades, the integrity check, eviction around the
// playhead, a one-event rebuild, cancel keeping unreached layers, gains after
// undo equal to a full render, the timing line, B-format channel order and
// the decoded-audio cache's byte budget.
#include "builder/BuildPass.h"
#include "builder/BuildRandom.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/IncrementalRebuild.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "engine/SampleBuffer.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace {

class RenderPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        gUIState.project.projectSampleRate = 48000;
        gUIState.transport.playheadTime = 0.0f;
        gRenderJob.cancel = &cancel_;
        ClearDecodedAudioCache();
    }
    void TearDown() override { gRenderJob.cancel = nullptr; }

    int32_t AddClip(const std::string& path, float time) {
        const int32_t e = AddEvent(doc_, time, ShapeType::Clip, 0.3f);
        SetFixedText(doc_.events[static_cast<size_t>(e)].pinnedFile, path);
        return e;
    }
    std::string Tone(const std::string& name, double seconds, int rate = 48000, double hz = 440.0) {
        const std::string path = dir_ / name;
        EXPECT_TRUE(WriteSine(path, seconds, 1, rate, hz));
        return path;
    }
    void Render() { RenderAll(engine_, doc_, library_, -1.0f, -1.0f); }

    ScopedTempDir dir_{"qf-render"};
    Document doc_;
    LibraryManager library_;
    AudioEngine engine_;
    std::atomic<bool> cancel_{false};
};

TEST_F(RenderPassTest, ClipsRenderIntoAReadyCacheWithTheirSourceSamples) {
    doc_.totalDuration = 60.0f;
    const std::string a = Tone("a.wav", 2.0);
    AddClip(a, 1.0f);
    AddClip(Tone("b.wav", 1.5, 44100, 1000.0), 5.0f);
    Render();
    ASSERT_TRUE(engine_.cacheReady.load());
    ASSERT_EQ(engine_.blocks.size(), doc_.results.size());
    ASSERT_EQ(engine_.blocks.size(), 2u);
    EXPECT_TRUE(ValidateRenderCache(engine_, doc_));
    for (const CacheBlock& b : engine_.blocks) {
        const Result& r = doc_.results[static_cast<size_t>(b.resultIndex)];
        EXPECT_EQ(b.resultSerial, r.serial);
        EXPECT_EQ(b.frames, static_cast<int32_t>(b.left.size()));
        EXPECT_NEAR(b.frames, std::lround(r.sourceDuration * 48000.0), 2);  // 44.1 kHz read at 48 kHz
    }
    // The 48 kHz block holds the file's samples unchanged.
    SampleBuffer src, right;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceCached(a, 0.0f, 2.0f, 48000, false, src, right, rate, stereo));
    const CacheBlock* blockA = nullptr;
    for (const CacheBlock& b : engine_.blocks)
        if (doc_.results[static_cast<size_t>(b.resultIndex)].filepath == a) blockA = &b;
    ASSERT_NE(blockA, nullptr);
    for (size_t i = 0; i < 1000; i += 37) EXPECT_FLOAT_EQ(blockA->left[i], src[i]);

    // Gains over time: fades, then nothing past the layer's end.
    const size_t idx = static_cast<size_t>(blockA - engine_.blocks.data());
    const LayerLevels L = PrepareLayerLevels(*blockA, static_cast<int32_t>(idx), engine_, 1.0f, 48000, 0.0f);
    ASSERT_TRUE(L.active);
    const float full = blockA->loudnessGain * blockA->gain * blockA->eventGain;
    EXPECT_FLOAT_EQ(L.gain, full);
    const int64_t mid = static_cast<int64_t>(blockA->duration * 0.5f * 48000);
    EXPECT_NEAR(BlockGainAt(*blockA, L, mid) / (full * blockA->intGain[127]), 1.0f, 0.05f);
    EXPECT_NEAR(BlockGainAt(*blockA, L, 0), 0.0f, 1e-6f);
    const int64_t end = static_cast<int64_t>(blockA->duration * 48000);
    for (int64_t past : {end, end + 4800, end + 24000}) EXPECT_EQ(BlockGainAt(*blockA, L, past), 0.0f);
}

TEST_F(RenderPassTest, IntegrityCheckFailsForAStaleBlockAndAnOrphan) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    AddClip(Tone("b.wav", 1.0), 3.0f);
    Render();
    ASSERT_TRUE(ValidateRenderCache(engine_, doc_));
    gUIState.workers.deferredRebuild.store(false);
    doc_.results[0].serial = TakeLayerSerial();  // the layer was replaced without a sync
    EXPECT_FALSE(ValidateRenderCache(engine_, doc_));
    EXPECT_TRUE(gUIState.workers.deferredRebuild.load());
    RemapEngineEvents(engine_, doc_);
    EXPECT_FALSE(ValidateRenderCache(engine_, doc_));
}

// A broken cache is reported once, when the rebuild is asked for: checks
// while that rebuild waits find the same state and say nothing, and once
// the rebuild was taken up a cache still broken is reported again.
TEST_F(RenderPassTest, ABrokenCacheIsReportedOncePerRebuildAskedFor) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    AddClip(Tone("b.wav", 1.0), 3.0f);
    Render();
    gUIState.workers.deferredRebuild.store(false);
    doc_.results[0].serial = TakeLayerSerial();
    const auto checks = [&](int n) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i) EXPECT_FALSE(ValidateRenderCache(engine_, doc_));
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(checks(3), "[Cache] Integrity check failed at block 0, deferring rebuild\n");
    EXPECT_TRUE(gUIState.workers.deferredRebuild.load());
    gUIState.workers.deferredRebuild.store(false);  // the frame took the request up
    EXPECT_EQ(checks(2), "[Cache] Integrity check failed at block 0, deferring rebuild\n");

    // The same for layers without a block.
    RemapEngineEvents(engine_, doc_);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine_.mutex);
        engine_.blocks.erase(engine_.blocks.begin());
        engine_.blockFadeIns.erase(engine_.blockFadeIns.begin());
        engine_.blockFadeOuts.erase(engine_.blockFadeOuts.begin());
    }
    gUIState.workers.deferredRebuild.store(false);
    EXPECT_EQ(checks(2), "[Cache] 1 orphaned results, deferring rebuild\n");
    gUIState.workers.deferredRebuild.store(false);
}

TEST_F(RenderPassTest, EvictionReleasesAndRestoresAroundThePlayhead) {
    doc_.totalDuration = 300.0f;
    for (int i = 0; i < 10; ++i) AddClip(Tone("t" + std::to_string(i) + ".wav", 1.0), 200.0f + i * 2.0f);
    AddClip(Tone("far.wav", 1.0), 10.0f);
    Render();
    ASSERT_TRUE(engine_.cacheReady.load());
    std::vector<PeakOverview> peaks;
    std::vector<SampleBuffer> rms;
    for (const CacheBlock& b : engine_.blocks) {
        peaks.push_back(b.overviewPeak);
        rms.push_back(b.overviewRms);
        ASSERT_EQ(b.overviewRms.size(), static_cast<size_t>(kOverviewBins));
    }
    engine_.playhead.store(static_cast<int64_t>(100.0 * 48000));
    RunEvictPass(engine_, doc_.results, static_cast<int32_t>(doc_.results.size()));
    for (size_t i = 0; i < engine_.blocks.size(); ++i) {
        const CacheBlock& b = engine_.blocks[i];
        EXPECT_TRUE(b.evicted);
        EXPECT_TRUE(b.left.empty());
        EXPECT_TRUE(b.overviewRms.empty()) << "only the timeline's peak overview outlives the samples";
        EXPECT_TRUE(b.overviewPeak == peaks[i]) << i;
    }
    // Restored near the playhead (a pass at a time) and everywhere else
    // (before a delivery), each block's overview is what its render made.
    const auto sameOverviews = [&] {
        for (size_t i = 0; i < engine_.blocks.size(); ++i) {
            const CacheBlock& b = engine_.blocks[i];
            if (b.evicted) continue;
            EXPECT_EQ(b.overviewRms, rms[i]) << i;
            EXPECT_TRUE(b.overviewPeak == peaks[i]) << i;
        }
    };
    // The frames' passes hand the ten blocks near the playhead to the
    // restorer's thread, which brings them back while the frames go on.
    engine_.playhead.store(static_cast<int64_t>(205.0 * 48000));
    uint64_t restored = engine_.blocksRestored.load();
    ASSERT_TRUE(WaitFor(60.0, [&] {
        RunEvictPass(engine_, doc_.results, static_cast<int32_t>(doc_.results.size()));
        return engine_.lastEvictPending == 0 && RestoresSettled(engine_);
    }, std::chrono::milliseconds(16)));
    EXPECT_EQ(engine_.blocksRestored.load() - restored, 10u);
    for (const CacheBlock& b : engine_.blocks) {
        const bool near = b.start > 150.0f;
        EXPECT_EQ(b.evicted != 0, !near);
        if (near) {
            EXPECT_EQ(static_cast<int32_t>(b.left.size()), b.frames);
        }
    }
    sameOverviews();
    RespawnEvictedBlocks(engine_, doc_.results);
    for (const CacheBlock& b : engine_.blocks) EXPECT_FALSE(b.evicted);
    sameOverviews();
}

// Evicted audio goes back to the sample pool (freed off the window's
// thread, by the restorer's), for the next render or restore to take, and
// from there to the system once the program has held far less than that
// for a while.
TEST_F(RenderPassTest, EvictedAudioGoesBackToThePoolAndThenToTheSystem) {
    ReturnIdleSampleMemory();
    engine_.cacheReady.store(true);
    engine_.playhead.store(0);
    engine_.blocks.clear();
    constexpr size_t kFrames = size_t(1) << 19;
    for (int i = 0; i < 40; ++i) {  // 160 MB
        CacheBlock b;
        b.start = 1000.0f + static_cast<float>(i);
        b.duration = 1.0f;
        b.left.assign(kFrames, 0.25f);
        b.right.assign(kFrames, 0.25f);
        b.frames = static_cast<int32_t>(kFrames);
        engine_.blocks.push_back(std::move(b));
    }
    const SampleMemoryUse held = SampleMemoryNow();
    RunEvictPass(engine_, doc_.results, 0);
    for (const CacheBlock& b : engine_.blocks) EXPECT_TRUE(b.evicted);
    ASSERT_TRUE(WaitFor(60.0, [&] { return RestoresSettled(engine_); }));
    const size_t bytes = 40 * 2 * kFrames * sizeof(float);
    const SampleMemoryUse evicted = SampleMemoryNow();
    EXPECT_LE(evicted.inUse + bytes, held.inUse);
    EXPECT_GE(evicted.idle, bytes) << "kept for the next render";
    for (int i = 0; i <= kSampleMemoryNeedPasses; ++i) KeepSampleMemory();
    EXPECT_LE(SampleMemoryNow().idle, kSampleMemorySlack);
    EXPECT_GE(SampleMemoryNow().returned, bytes - kSampleMemorySlack);
}

TEST_F(RenderPassTest, RespawnRendersOutsideTheLockAndRestoresEveryBlock) {
    doc_.totalDuration = 300.0f;
    for (int i = 0; i < 4; ++i) AddClip(Tone("r" + std::to_string(i) + ".wav", 1.0, 48000, 300.0 + 100.0 * i), 200.0f + i * 2.0f);
    Render();
    ASSERT_EQ(engine_.blocks.size(), 4u);
    std::vector<SampleBuffer> fresh;
    for (const CacheBlock& b : engine_.blocks) fresh.push_back(b.left);

    engine_.playhead.store(static_cast<int64_t>(100.0 * 48000));
    RunEvictPass(engine_, doc_.results, static_cast<int32_t>(doc_.results.size()));
    for (const CacheBlock& b : engine_.blocks) ASSERT_TRUE(b.evicted);

    // Playing meanwhile: each render is held in the probe while another
    // thread runs a device buffer and try-locks like the audio thread.
    InitMixerReverb(engine_);
    engine_.playing.store(true);
    engine_.playFade.store(1.0f);
    int probes = 0, lockedOut = 0;
    const uint64_t dropoutsBefore = engine_.dropouts.load();
    gRespawnProbe = [&](AudioEngine& e, size_t index) {
        ++probes;
        std::thread audio([&] {
            if (e.mutex->try_lock()) e.mutex->unlock();
            else ++lockedOut;
            std::vector<float> l(512), r(512);
            e.Render(l.data(), r.data(), 512);
        });
        audio.join();
        if (probes == 1) {
            // While the first block renders: the second is re-rendered by
            // someone else, and a new block is put in front, moving them all.
            std::lock_guard<std::recursive_mutex> lock(*e.mutex);
            ASSERT_EQ(index, 0u);
            CacheBlock& refilled = e.blocks[1];
            refilled.left.assign(static_cast<size_t>(refilled.frames), 0.25f);
            refilled.evicted = 0;
            CacheBlock resident;
            resident.left.assign(10, 0.5f);
            resident.frames = 10;
            e.blocks.insert(e.blocks.begin(), std::move(resident));
        }
    };
    RespawnEvictedBlocks(engine_, doc_.results);
    gRespawnProbe = nullptr;

    EXPECT_EQ(probes, 4);
    EXPECT_EQ(lockedOut, 0) << "the lock was held while a block rendered";
    EXPECT_EQ(engine_.dropouts.load(), dropoutsBefore);
    ASSERT_EQ(engine_.blocks.size(), 5u);
    EXPECT_EQ(engine_.blocks[0].left, SampleBuffer(10, 0.5f));
    for (size_t i = 1; i < engine_.blocks.size(); ++i) {
        const CacheBlock& b = engine_.blocks[i];
        EXPECT_FALSE(b.evicted) << i;
        ASSERT_EQ(static_cast<int32_t>(b.left.size()), b.frames) << i;
        if (i == 2)
            EXPECT_EQ(b.left[100], 0.25f) << "a block refilled meanwhile keeps its own samples";
        else
            EXPECT_EQ(b.left, fresh[i - 1]) << i;
    }
}

TEST_F(RenderPassTest, OneEventRebuildChangesOnlyItsBlocks) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    const int32_t e = AddClip(Tone("b.wav", 1.0), 3.0f);
    AddClip(Tone("c.wav", 1.0), 5.0f);
    Render();
    std::vector<std::pair<uint32_t, float>> before;
    for (const CacheBlock& b : engine_.blocks)
        if (b.eventIdx != e) before.emplace_back(b.resultSerial, b.left[100]);
    for (Result& r : doc_.results)
        if (r.eventIdx == e) r.userVolume = 0.5f;
    IncrementalRebuild(engine_, doc_, e);
    ASSERT_TRUE(ValidateRenderCache(engine_, doc_));
    ASSERT_EQ(engine_.blocks.size(), 3u);
    EXPECT_EQ(engine_.blocks.back().eventIdx, e);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(engine_.blocks[i].resultSerial, before[i].first);
        EXPECT_EQ(engine_.blocks[i].left[100], before[i].second);
    }
}

TEST_F(RenderPassTest, GainsAfterUndoSyncEqualAFullRender) {
    doc_.totalDuration = 60.0f;
    // Loud, overlapping layers: the peak limit and the mix limit both act.
    for (int i = 0; i < 4; ++i) {
        const std::string p = dir_ / ("loud" + std::to_string(i) + ".wav");
        SoundFixtureSpec spec;
        spec.frames = 96000;
        spec.amplitude = 0.95f;
        spec.frequencyHz = 200.0 + 100 * i;
        ASSERT_TRUE(WriteSoundFixture(p, spec));
        AddClip(p, 1.0f + 0.2f * i);
    }
    Render();
    std::vector<float> full;
    for (const CacheBlock& b : engine_.blocks) full.push_back(b.gain);
    SyncEngineAll(engine_, doc_);
    ASSERT_EQ(engine_.blocks.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) EXPECT_NEAR(engine_.blocks[i].gain, full[i], 1e-6f);
    const int32_t e = engine_.blocks[0].eventIdx;
    IncrementalRebuild(engine_, doc_, e);
    float sum = 0, sumFull = 0;
    for (const CacheBlock& b : engine_.blocks) sum += b.gain;
    for (float g : full) sumFull += g;
    EXPECT_NEAR(sum, sumFull, 1e-5f);
}

TEST_F(RenderPassTest, CancelledBuildKeepsTheLayersOfEventsItDidNotReach) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    Render();  // the Clip has its layer
    const int32_t spot = AddEvent(doc_, 4.0f, ShapeType::Spot, 0.3f);
    Result old;
    old.filepath = Tone("old.wav", 1.0);
    old.sourceDuration = 1.0f;
    old.duration = 1.0f;
    old.startTime = 4.0f;
    old.eventIdx = spot;
    old.procMode = 2;
    doc_.results.push_back(old);
    cancel_.store(true);
    Render();
    bool kept = false;
    int clipLayers = 0;
    for (const Result& r : doc_.results) {
        kept |= r.serial == old.serial;
        clipLayers += r.eventIdx == 0;
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(clipLayers, 1);
    EXPECT_TRUE(gRenderJob.builtEvents.empty());
    EXPECT_TRUE(engine_.cacheReady.load());
}

TEST_F(RenderPassTest, TimingLineFormat) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    for (bool single : {false, true}) {
        setenv("QF_RENDER_TIMING", "1", 1);
        if (single) setenv("QF_SINGLE_PASS", "1", 1);
        testing::internal::CaptureStderr();
        Render();
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("QF_RENDER_TIMING");
        unsetenv("QF_SINGLE_PASS");
        const std::regex line(single ? R"(\[RenderTiming\] SINGLE-PASS \| stream\(render\)=\d+ms  postproc=\d+ms  rebuild=\d+ms  TOTAL=\d+ms  \(1 blocks\)\n)"
                                     : R"(\[RenderTiming\] double-pass \| stream\(render\+cache\)=\d+ms  postproc=\d+ms  rebuild=\d+ms  TOTAL=\d+ms  \(1 blocks\)\n)");
        EXPECT_TRUE(std::regex_search(err, line)) << err;
    }
}

TEST_F(RenderPassTest, BFormatFileIsReadInWYZXOrder) {
    // Labelled W, X, Y, Z: a hard-left source (W = Y) folds to the left only.
    // CAF carries the labels as its B-format layout (W, X, Y, Z); WAVEX has
    // no per-channel B-format labels.
    const std::string p = dir_ / "bformat.caf";
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    spec.channels = 4;
    spec.channelGains = {1.0f, 0.0f, 1.0f, 0.0f};
    spec.channelMap = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X, SF_CHANNEL_MAP_AMBISONIC_B_Y,
                       SF_CHANNEL_MAP_AMBISONIC_B_Z};
    if (!WriteSoundFixture(p, spec)) GTEST_SKIP() << "libsndfile writes no B-format channel labels here";
    SampleBuffer l, r;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceCached(p, 0.0f, 1.0f, 48000, true, l, r, rate, stereo));
    ASSERT_EQ(stereo, 1);
    float peakL = 0, peakR = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        peakL = std::max(peakL, std::fabs(l[i]));
        peakR = std::max(peakR, std::fabs(r[i]));
    }
    EXPECT_NEAR(peakL, 0.5f * 1.41421356f, 0.01f);
    EXPECT_LT(peakR, 1e-4f);
}

TEST_F(RenderPassTest, DecodedAudioCacheStaysWithinItsByteBudget) {
    SetDecodedAudioCacheBudget(3 * 48000 * sizeof(float));
    SampleBuffer l, r;
    int32_t rate = 0;
    uint8_t stereo = 0;
    const std::string a = Tone("a.wav", 1.0), b = Tone("b.wav", 1.0), c = Tone("c.wav", 1.0), d = Tone("d.wav", 1.0);
    for (const std::string& p : {a, b, c}) ASSERT_TRUE(ReadSourceCached(p, 0, 1, 48000, false, l, r, rate, stereo));
    EXPECT_EQ(DecodedAudioCacheEntries(), 3u);
    ASSERT_TRUE(ReadSourceCached(a, 0, 1, 48000, false, l, r, rate, stereo));  // a becomes the most recent
    ASSERT_TRUE(ReadSourceCached(d, 0, 1, 48000, false, l, r, rate, stereo));  // b, least recent, goes
    EXPECT_EQ(DecodedAudioCacheEntries(), 3u);
    EXPECT_LE(DecodedAudioCacheBytes(), 3 * 48000 * sizeof(float));
    std::filesystem::remove(a);
    EXPECT_TRUE(ReadSourceCached(a, 0, 1, 48000, false, l, r, rate, stereo));   // still cached
    std::filesystem::remove(b);
    EXPECT_FALSE(ReadSourceCached(b, 0, 1, 48000, false, l, r, rate, stereo));  // evicted
    SetDecodedAudioCacheBudget(size_t(1536) << 20);
}

TEST_F(RenderPassTest, ALayersOwnRangeIsKeptFromItsSecondRead) {
    // A Build reads most layers' ranges once: copying them into the cache
    // would cost as much as the layer. A range read again is kept.
    const std::string a = Tone("a.wav", 1.0, 44100);
    SampleBuffer first, second, third, r;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceCached(a, 0, 1, 48000, false, first, r, rate, stereo, DecodedKeep::OnSecondRead));
    EXPECT_EQ(DecodedAudioCacheEntries(), 0u);
    ASSERT_TRUE(ReadSourceCached(a, 0, 1, 48000, false, second, r, rate, stereo, DecodedKeep::OnSecondRead));
    EXPECT_EQ(DecodedAudioCacheEntries(), 1u);
    std::filesystem::remove(a);
    ASSERT_TRUE(ReadSourceCached(a, 0, 1, 48000, false, third, r, rate, stereo, DecodedKeep::OnSecondRead));
    EXPECT_EQ(first.size(), 48000u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    // A layer render reads its range that way: a Build's render and its
    // closing rebuild leave one entry per layer, not one per read.
    ClearDecodedAudioCache();
    doc_.totalDuration = 60.0f;
    AddClip(Tone("b.wav", 1.0, 44100), 1.0f);
    Render();
    EXPECT_EQ(DecodedAudioCacheEntries(), 1u);
}

TEST_F(RenderPassTest, SpotEventsFromASyntheticLibraryRenderAsPlaceholders) {
    // The synthetic sounds have no files: every layer is built, reported
    // missing, becomes a placeholder and still gets a silent block.
    std::vector<SfxLibrary> libs;
    libs.push_back(MakeSyntheticLibrary("Synth", 200, 3));
    SetLibraries(library_, std::move(libs));
    doc_.totalDuration = 60.0f;
    AddEvent(doc_, 2.0f, ShapeType::Spot, 0.4f);
    AddEvent(doc_, 6.0f, ShapeType::Spot, 0.6f);
    Render();
    ASSERT_FALSE(doc_.results.empty());
    EXPECT_TRUE(engine_.cacheReady.load());
    EXPECT_EQ(engine_.blocks.size(), doc_.results.size());
    EXPECT_TRUE(ValidateRenderCache(engine_, doc_));
    // The first render reported them; the closing rebuild finds placeholders.
    for (const Result& r : doc_.results) EXPECT_TRUE(r.isSketch);
    for (const CacheBlock& b : engine_.blocks) EXPECT_EQ(b.frames, std::max(1, static_cast<int32_t>(48000 * b.duration)));
    EXPECT_EQ(gRenderJob.builtEvents, (std::vector<int32_t>{0, 1}));
}

// A digest of everything a Build decides about the layers, in their order
// (FNV-1a over texts, numbers' bits and curves' points; not the serial, new
// in every run, nor a fill's chunks, which the render draws anew each time).
class LayerDigest {
public:
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ p[i]) * 0x100000001B3ull;
    }
    template <typename T>
    void Value(T v) { Bytes(&v, sizeof v); }
    void Text(std::string_view text) {
        Value(text.size());
        Bytes(text.data(), text.size());
    }
    template <size_t N>
    void Curve(const LayerCurve<N>& curve) { Bytes(curve.data(), N * sizeof(float)); }
    // Paths are taken below folder, which differs from run to run.
    void Path(std::string_view path, std::string_view folder) {
        Text(path.substr(0, folder.size()) == folder ? path.substr(folder.size()) : path);
    }
    void Layer(const Result& r, std::string_view folder) {
        Text(r.name), Path(r.filepath, folder), Text(r.fileId);
        for (float v : {r.sourceOffset, r.sourceDuration, r.startTime, r.duration, r.weight, r.fadeIn, r.fadeOut,
                        r.audioSyncOffset, r.layerGain, r.userVolume, r.normGain, r.deconOffset, r.pitchShift,
                        r.pitchVarShift, r.scaleShift, r.diffuseness, r.alloyMorph})
            Value(std::bit_cast<uint32_t>(v));
        for (int32_t v : {r.eventIdx, r.track, r.group, r.groupTrack, r.procMode, r.fmt, r.srcFmt, r.alloyAlgo})
            Value(v);
        for (bool v : {r.syncAligned, r.muted, r.isSketch, r.hasFillGain, r.hasDeconGain, r.hasIntGain, r.fillLoop,
                       r.hasAlloyCurves})
            Value(v);
        Curve(r.fillGain), Curve(r.deconGain), Curve(r.intGain), Curve(r.alloyWeightCurve), Curve(r.alloyIntensityCurve);
        for (const AlloySource* a : {&r.alloyMid, &r.alloyHigh, &r.alloyEnv})
            Path(a->filepath, folder), Value(std::bit_cast<uint32_t>(a->offset)), Value(std::bit_cast<uint32_t>(a->duration));
    }
    std::string Hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

private:
    uint64_t hash_ = 0xCBF29CE484222325ull;
};

// The cache's blocks in their order: the layer and event each plays, where
// and how long, and but for a Bed's (whose samples, and so the gains
// measured from them, are not the same from run to run) its gains.
std::string DigestOfBlocks(const AudioEngine& engine, const Document& doc) {
    LayerDigest digest;
    digest.Value(engine.blocks.size());
    for (const CacheBlock& b : engine.blocks) {
        for (int32_t v : {b.resultIndex, b.eventIdx, b.frames, b.track, b.group, b.stereo}) digest.Value(v);
        for (float v : {b.start, b.duration}) digest.Value(std::bit_cast<uint32_t>(v));
        const bool bed = b.eventIdx >= 0 && static_cast<size_t>(b.eventIdx) < doc.events.size() &&
                         doc.events[static_cast<size_t>(b.eventIdx)].shape == ShapeType::Bed;
        if (!bed)
            for (float v : {b.gain, b.baseGain}) digest.Value(std::bit_cast<uint32_t>(v));
    }
    return digest.Hex();
}

std::string DigestOfLayers(const Document& doc, const std::string& folder) {
    LayerDigest digest;
    digest.Value(doc.results.size());
    for (const Result& r : doc.results) digest.Layer(r, folder);
    for (int32_t g = 0; g < kMaxBusses; ++g) digest.Value(doc.trackLayout.groups[g].tracksInUse);
    return digest.Hex();
}

// A film of every shape, events 1.5 s apart crowding each other (Clips and
// Beds on the three tones, hero, alloy and keyword events).
Document CrowdedFilm(const std::string (&tones)[3]) {
    Document film;
    film.totalDuration = 200.0f;
    const ShapeType shapes[] = {ShapeType::Spot,    ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                ShapeType::Scatter, ShapeType::Clip,  ShapeType::Bed};
    for (int i = 0; i < 42; ++i) {
        const int32_t index = AddEvent(film, 2.0f + 1.5f * static_cast<float>(i), shapes[i % 7],
                                       0.1f + 0.8f * static_cast<float>(i % 9) / 8.0f);
        TimelineEvent& e = film.events[static_cast<size_t>(index)];
        e.hero = i % 11 == 4;
        e.alloy = i % 13 == 1;
        if (i % 3 == 0) SetFixedText(e.keywords, "door");
        if (e.shape == ShapeType::Clip) {
            SetFixedText(e.pinnedFile, tones[i % 3]);
        } else if (e.shape == ShapeType::Bed) {
            e.pinnedFiles = {tones[i % 3], tones[(i + 1) % 3]};
            e.bedLayerLoop = {1, 0};
        }
    }
    return film;
}

// A seeded Build of a film of every shape (Clips and Beds on tones among
// them, hero, alloy and keyword events, events crowding each other) gives
// the very layers it gave before the Build's upkeep of Clips, Beds, uses
// and tracks was made to grow with the events: a whole render pass, a
// one-call pass over every event, and the Build button's job over every
// event, on a new film and over the layers of an earlier Build (where each
// event's old layers stay until its turn), with the cache's blocks it leaves.
// (A fill's plan, made by its first render, is left out: like a Bed's
// samples, it is not the same from run to run.)
TEST_F(RenderPassTest, ASeededBuildGivesTheSameLayersBitForBit) {
    std::vector<SfxLibrary> libs;
    libs.push_back(MakeSyntheticLibrary("Synth", 120, 11));
    SetLibraries(library_, std::move(libs));
    const std::string tones[] = {Tone("t0.wav", 3.0), Tone("t1.wav", 2.0, 44100, 660.0), Tone("t2.wav", 5.0, 48000, 220.0)};
    SetBuildSeedSource([] { return 20261217u; });
    const Document film = CrowdedFilm(tones);
    const auto button = [this] {
        RenderRequest request;
        request.mode = 4;
        for (int32_t i = 0; i < static_cast<int32_t>(doc_.events.size()); ++i) request.events.push_back(i);
        RunRenderJob(engine_, doc_, library_, request);
    };
    const struct {
        const char* build;
        std::string digest;
        std::string blocks;  // the cache the Build button's job leaves
    } cases[] = {{"whole Build", "5124fc1abd74ae4e", ""},
                 {"one pass over every event", "cf74e9d0bf94f8a3", ""},
                 {"the Build button's job", "5124fc1abd74ae4e", "5c47c7629946e43f"},
                 {"the Build button's job over built layers", "1a26b0f2288eab15", "cb5b376ce33d9557"}};
    // Each also into an engine that lets the samples of blocks far from the
    // playhead go as it renders (the program's): the same layers and blocks.
    for (const bool evicting : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(evicting ? "evicting as it renders" : "keeping every block");
        engine_.evictAsRendered = evicting;
        engine_.evictWindow = 10.0f;
        gUIState.transport.playheadTime = 30.0f;  // where every pass leaves the engine's playhead
        engine_.playhead.store(30 * 48000);
        doc_ = film;
        engine_.blocks.clear();
        const std::string_view build = c.build;
        if (build == "whole Build") {
            Render();
        } else if (build == "one pass over every event") {
            BuildEventLayers(doc_, library_, -1, -1.0f, -1.0f, false, false, 0);
        } else {
            if (build != "the Build button's job") Render();
            button();
        }
        EXPECT_GT(doc_.results.size(), 150u) << c.build;
        EXPECT_EQ(DigestOfLayers(doc_, dir_.path().string()), c.digest) << c.build;
        if (!c.blocks.empty()) {
            EXPECT_EQ(DigestOfBlocks(engine_, doc_), c.blocks) << c.build;
        }
        if (build == "one pass over every event") continue;  // renders nothing
        size_t far = 0;
        for (const CacheBlock& b : engine_.blocks) {
            const bool away = FarFromPlayhead(b.start, b.duration, 30.0, 10.0);
            far += away;
            EXPECT_EQ(b.evicted != 0, evicting && away) << c.build << " at " << b.start;
            EXPECT_EQ(b.left.empty(), evicting && away) << c.build << " at " << b.start;
        }
        EXPECT_GT(far, engine_.blocks.size() / 3) << c.build;
    }
    engine_.evictAsRendered = false;
    gUIState.transport.playheadTime = 0.0f;
    SetBuildSeedSource(nullptr);
}

// A render that lets its block's samples go keeps no copy of the block's
// source range either, however often it reads it: the decoded ranges kept
// are those of the blocks near the playhead, not the film's.
TEST_F(RenderPassTest, ABlockEvictedAsItRendersKeepsNoDecodedRange) {
    doc_.totalDuration = 300.0f;
    AddClip(Tone("near.wav", 2.0), 5.0f);
    AddClip(Tone("far.wav", 2.0, 48000, 880.0), 200.0f);
    engine_.evictAsRendered = true;
    for (int pass = 0; pass < 3; ++pass) Render();
    engine_.evictAsRendered = false;
    ASSERT_EQ(engine_.blocks.size(), 2u);
    for (const CacheBlock& b : engine_.blocks) EXPECT_EQ(b.evicted != 0, b.start > 100.0f);
    EXPECT_EQ(DecodedAudioCacheEntries(), 1u) << "only the near block's range is kept for its next read";
}

// A block's audio made again after its eviction (by a delivery's writer as
// it takes the block, or by the restore before a bounce) is, sample for
// sample and channel for channel, what the render made: on a film of every
// shape (fills replayed from their plans, alloys, Clips and Beds, pitched
// and EQ'd layers) and a six-channel source with its own channels.
TEST_F(RenderPassTest, AnEvictedBlocksAudioMadeAgainIsWhatItsRenderMade) {
    std::vector<SfxLibrary> libs;
    libs.push_back(MakeSyntheticLibrary("Synth", 120, 11));
    SetLibraries(library_, std::move(libs));
    const std::string tones[] = {Tone("t0.wav", 3.0), Tone("t1.wav", 2.0, 44100, 660.0), Tone("t2.wav", 5.0, 48000, 220.0)};
    SetBuildSeedSource([] { return 20261217u; });
    doc_ = CrowdedFilm(tones);
    const std::string six = dir_ / "six.wav";
    ASSERT_TRUE(WriteSine(six, 2.0, 6, 48000, 500.0));
    AddClip(six, 70.0f);
    Render();
    SetBuildSeedSource(nullptr);
    ASSERT_GT(engine_.blocks.size(), 150u);
    const std::vector<CacheBlock> rendered = engine_.blocks;
    size_t withChannels = 0;
    for (const CacheBlock& b : rendered) withChannels += b.hasSourceChannels;
    EXPECT_GE(withChannels, 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine_.mutex);
        for (CacheBlock& b : engine_.blocks) EvictBlockAudioLocked(engine_, b);
    }
    const auto same = [&](const CacheBlock& is, const CacheBlock& was, size_t i) {
        EXPECT_EQ(is.frames, was.frames) << i;
        EXPECT_EQ(is.stereo, was.stereo) << i;
        EXPECT_TRUE(is.left == was.left) << i << " event " << was.eventIdx;
        EXPECT_TRUE(is.right == was.right) << i << " event " << was.eventIdx;
        EXPECT_EQ(is.hasSourceChannels, was.hasSourceChannels) << i;
        EXPECT_TRUE(is.sourceChannels == was.sourceChannels) << i;
        EXPECT_EQ(is.sourceChannelRoles, was.sourceChannelRoles) << i;
        EXPECT_EQ(is.duration, was.duration) << i;
    };
    CacheBlock scratch;
    for (size_t i = 0; i < rendered.size(); ++i) {
        const CacheBlock& made = BlockWithAudio(engine_, i, doc_.results, scratch);
        EXPECT_FALSE(made.evicted);
        same(made, rendered[i], i);
        EXPECT_TRUE(engine_.blocks[i].evicted) << "the block itself stays evicted";
    }
    RespawnEvictedBlocks(engine_, doc_.results);
    for (size_t i = 0; i < rendered.size(); ++i) {
        EXPECT_FALSE(engine_.blocks[i].evicted);
        same(engine_.blocks[i], rendered[i], i);
    }
}

TEST_F(RenderPassTest, ListJobWithOnlyInvalidEventsStillChecksAndTimes) {
    doc_.totalDuration = 60.0f;
    AddClip(Tone("a.wav", 1.0), 1.0f);
    Render();
    setenv("QF_RENDER_TIMING", "1", 1);
    testing::internal::CaptureStderr();
    RenderRequest request;
    request.mode = 4;
    request.events = {7, -2, 99};
    RunRenderJob(engine_, doc_, library_, request);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("QF_RENDER_TIMING");
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[RenderTiming\] INCREMENTAL \| 3 event\(s\) re-rendered, 1 total blocks, TOTAL=\d+ms\n)")))
        << err;
    EXPECT_TRUE(engine_.cacheReady.load());
    EXPECT_EQ(engine_.blocks.size(), 1u);
}

} // namespace
