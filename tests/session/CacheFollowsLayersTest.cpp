// The render cache and the layers it plays stay in step through the upkeep
// that runs after a Build and through undo and redo, driven the way the
// window drives them: a Build pressed and served, the frame's event upkeep
// run frame after frame, undo and redo through the edit commands.
#include "engine/AudioEngine.h"
#include "engine/Eviction.h"
#include "engine/RenderPass.h"
#include "engine/WaveformOverview.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Recipes.h"
#include "session/CacheSnapshot.h"
#include "session/ClipBedEdits.h"
#include "session/EditCommands.h"
#include "session/InspectorEdits.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/EventUpkeep.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

class CacheFollowsLayersTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gUIState.project.projectSampleRate = 48000;
        gRenderSettings.protectSilence.store(true);
        ASSERT_TRUE(WriteNoise(dir / "hiss.wav", 2.0, 1, 48000, 3));
        ASSERT_TRUE(WriteSine(dir / "hum.wav", 2.0, 1, 48000, 110.0));
        ASSERT_TRUE(WriteSine(dir / "door.wav", 1.5, 1, 48000, 880.0));
    }
    void TearDown() override {
        ClearEngineBlocks();
        ProjectCommandTest::TearDown();
    }

    // A Bed of two sounds with their weights known (nothing left to measure).
    // A new 10 s project at 25 fps, with no history, blocks or rebuild asked.
    static void StartEmptyProject() {
        gDocument = Document();
        ClearUndoHistory();
        ClearEngineBlocks();
        gUIState.workers.deferredRebuild = false;
        gDocument.totalDuration = 10.0f;
        gDocument.fps = 25.0f;
    }
    int32_t AddBed(float time, float duration) {
        const int32_t e = AddEvent(gDocument, time, ShapeType::Bed, 0.4f);
        TimelineEvent& bed = gDocument.events[static_cast<size_t>(e)];
        bed.duration = duration;
        bed.pinnedFiles = {dir / "hiss.wav", dir / "hum.wav"};
        bed.bedLayerWeight = {0.3f, 0.6f};
        bed.usePinned = true;
        return e;
    }
    int32_t AddClip(float time) {
        const int32_t e = AddEvent(gDocument, time, ShapeType::Clip, 0.4f);
        TimelineEvent& clip = gDocument.events[static_cast<size_t>(e)];
        SetFixedText(clip.pinnedFile, dir / "door.wav");
        clip.usePinned = true;
        clip.clipWeight = 0.4f;
        clip.duration = 1.5f;
        return e;
    }

    // Build pressed and the queued render served and run to its end, then
    // the frame that follows it (the built events are locked).
    static void Build() {
        ASSERT_TRUE(PressBuild(gDocument, false));
        ASSERT_TRUE(ServeRenderQueue(gUIState));
        ASSERT_TRUE(RunBusyTaskToEnd(120));
        ASSERT_FALSE(gDocument.results.empty());
        TickEngineFrame(gUIState, gDocument, 0.016f);
        ASSERT_TRUE(gAudioEngine.cacheReady.load());
    }

    // A frame's event upkeep and the render it asks for, in the frame's
    // order, with nothing pressed. True when it asked for the cache to be
    // rendered again.
    static bool UpkeepFrame() {
        FollowSceneLinks(gDocument);
        const bool laidOut = KeepBedLayers(gDocument, gUIState, false);
        TickEngineFrame(gUIState, gDocument, 0.016f);
        const bool asked = laidOut || gUIState.workers.deferredRebuild.load();
        ServeDeferredRebuild(gUIState);
        EXPECT_TRUE(RunBusyTaskToEnd(120));
        return asked;
    }
};

struct LayerShape {
    uint32_t serial;
    float start, duration, fadeIn, fadeOut;
    bool muted;
};

// What a block takes from its layer's weight: the weight itself, the base
// gain and the default placement made from it.
struct BlockWeight {
    float weight, baseGain, azimuth, width, elevation;
    bool operator==(const BlockWeight& o) const {
        return weight == o.weight && std::fabs(baseGain - o.baseGain) < 1e-5f && azimuth == o.azimuth &&
               width == o.width && elevation == o.elevation;
    }
};

void PrintTo(const BlockWeight& b, std::ostream* os) {
    *os << "{weight " << b.weight << ", base gain " << b.baseGain << ", azimuth " << b.azimuth << ", width "
        << b.width << ", elevation " << b.elevation << "}";
}

std::map<uint32_t, BlockWeight> BlockWeights() {
    std::map<uint32_t, BlockWeight> out;
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    for (const CacheBlock& b : gAudioEngine.blocks)
        out[b.resultSerial] = {b.weight, b.baseGain, b.azimuth, b.width, b.elevation};
    return out;
}

std::vector<float> LayerWeights(int32_t event) {
    std::vector<float> out;
    for (const Result& r : gDocument.results)
        if (r.eventIdx == event) out.push_back(r.weight);
    return out;
}

std::vector<LayerShape> Shapes(const Document& d) {
    std::vector<LayerShape> out;
    for (const Result& r : d.results) out.push_back({r.serial, r.startTime, r.duration, r.fadeIn, r.fadeOut, r.muted});
    return out;
}

}  // namespace

// A Build of Beds with silence after them (and, for comparison, one that
// runs into the next event): the Build leaves each Bed's layers as the
// frames lay them out, so the frames after it change nothing, ask for no
// render and leave the saved project saved. The Bed's cross-fade tail plays.
TEST_F(CacheFollowsLayersTest, ABuiltBedBeforeASilenceKeepsItsLayersThroughTheFrames) {
    struct Case {
        const char* name;
        float bedTime, bedDuration;
        int32_t sceneFrames;  // -1: not linked to a scene
        float clipTime;       // the event after the Bed
        float tail;           // how far the Bed's layers run past its end
    };
    const Case cases[] = {
        {"silence after the Bed", 0.5f, 3.0f, -1, 5.0f, 0.04f},
        {"silence after a scene's Bed", 0.5f, 3.0f, 4, 5.0f, 0.16f},
        {"the next event right after the Bed", 0.5f, 3.0f, -1, 3.5f, 0.04f},
        {"a scene's Bed without a cross-fade", 0.5f, 3.0f, 0, 5.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartEmptyProject();
        const int32_t bed = AddBed(c.bedTime, c.bedDuration);
        if (c.sceneFrames >= 0) {
            Scene scene;
            SetFixedText(scene.name, "Hall");
            scene.inTime = c.bedTime;
            scene.outTime = c.bedTime + c.bedDuration;
            gDocument.scenes.push_back(scene);
            gDocument.events[static_cast<size_t>(bed)].sceneLink = 0;
            gDocument.events[static_cast<size_t>(bed)].sceneCrossfade = c.sceneFrames;
        }
        AddClip(c.clipTime);
        Build();

        const float end = c.bedTime + c.bedDuration;
        int bedLayers = 0;
        for (const Result& r : gDocument.results) {
            if (r.eventIdx != bed) continue;
            ++bedLayers;
            EXPECT_FALSE(r.muted);
            EXPECT_NEAR(r.startTime + r.duration, std::max(c.bedTime + 0.05f, end + c.tail), 0.001f);
            EXPECT_NEAR(r.fadeOut, c.tail, 0.0001f);
        }
        EXPECT_EQ(bedLayers, 2);

        // Saved here; nothing the user does follows.
        ASSERT_TRUE(DoSaveProject(dir / "Bed.qfproj"));
        ASSERT_FALSE(gUIState.project.projectDirty);
        const std::vector<LayerShape> built = Shapes(gDocument);
        const uint32_t generation = gDocument.layersGeneration;
        const uint32_t revision = gAudioEngine.revision.load();
        for (int frame = 0; frame < 5; ++frame) EXPECT_FALSE(UpkeepFrame()) << "frame " << frame;
        EXPECT_EQ(gDocument.layersGeneration, generation);
        EXPECT_EQ(gAudioEngine.revision.load(), revision);
        EXPECT_FALSE(gUIState.project.projectDirty);
        const std::vector<LayerShape> after = Shapes(gDocument);
        ASSERT_EQ(after.size(), built.size());
        for (size_t i = 0; i < built.size(); ++i) {
            EXPECT_EQ(after[i].serial, built[i].serial) << i;
            EXPECT_EQ(after[i].duration, built[i].duration) << i;
            EXPECT_EQ(after[i].fadeIn, built[i].fadeIn) << i;
            EXPECT_EQ(after[i].fadeOut, built[i].fadeOut) << i;
            EXPECT_EQ(after[i].muted, built[i].muted) << i;
        }
        // The blocks play the layers as they are.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& b : gAudioEngine.blocks) {
            ASSERT_GE(b.resultIndex, 0);
            const Result& r = gDocument.results[static_cast<size_t>(b.resultIndex)];
            EXPECT_EQ(b.resultSerial, r.serial);
            EXPECT_NEAR(b.duration, r.duration, 0.001f);
        }
    }
}

// A recipe that gives a built Bed or Clip other weights for the same sounds
// keeps their layers (and blocks) and renders them again. Undo gives the
// layers their old weights back, and the blocks follow them: each block
// carries what a render of the restored layers gives it. Redo the same.
TEST_F(CacheFollowsLayersTest, UndoAndRedoGiveTheBlocksTheRestoredWeights) {
    struct Case {
        const char* name;
        bool bed;
    };
    for (const Case& c : {Case{"a Bed's sounds", true}, Case{"a Clip's sound", false}}) {
        SCOPED_TRACE(c.name);
        StartEmptyProject();
        const int32_t event = c.bed ? AddBed(1.0f, 3.0f) : AddClip(1.0f);
        Build();
        const std::vector<float> before = LayerWeights(event);
        const std::map<uint32_t, BlockWeight> builtBlocks = BlockWeights();
        ASSERT_EQ(builtBlocks.size(), gDocument.results.size());

        EventPreset recipe = MakePresetFromEvent(gDocument.events[static_cast<size_t>(event)]);
        if (c.bed)
            recipe.bedLayerWeight = {0.95f, 0.1f};
        else
            recipe.clipWeight = 0.95f;
        ASSERT_TRUE(ApplyRecipeToEvent(event, recipe));
        ServeRenderQueue(gUIState);
        ASSERT_TRUE(RunBusyTaskToEnd(60));
        const std::vector<float> edited = LayerWeights(event);
        ASSERT_NE(edited, before);
        const std::map<uint32_t, BlockWeight> editedBlocks = BlockWeights();
        ASSERT_EQ(editedBlocks.size(), builtBlocks.size()) << "the same layers, rendered again";
        ASSERT_NE(editedBlocks, builtBlocks);

        ASSERT_TRUE(UndoEdit());
        EXPECT_EQ(LayerWeights(event), before);
        EXPECT_EQ(BlockWeights(), builtBlocks) << "undo";
        ASSERT_TRUE(RedoEdit());
        EXPECT_EQ(LayerWeights(event), edited);
        EXPECT_EQ(BlockWeights(), editedBlocks) << "redo";
    }
}

// A Clip given another file keeps its layer (and its block, rendered again).
// Undo gives the layer its first file back and the cache plays that file
// again, as a render of the restored layer would; redo the second file.
TEST_F(CacheFollowsLayersTest, UndoAndRedoOfAClipsFileGiveTheBlockItsSoundBack) {
    gDocument.totalDuration = 10.0f;
    gDocument.fps = 25.0f;
    AddBed(5.0f, 2.0f);
    const int32_t clip = AddClip(1.0f);
    Build();
    struct Sound {
        std::string path;
        SampleBuffer samples;
        float fadeIn, fadeOut;
        bool operator==(const Sound&) const = default;
    };
    // Each layer's file, and what its block plays.
    auto sounds = [] {
        std::map<uint32_t, Sound> out;
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (size_t i = 0; i < gAudioEngine.blocks.size(); ++i) {
            const CacheBlock& b = gAudioEngine.blocks[i];
            const Result& r = gDocument.results.at(static_cast<size_t>(b.resultIndex));
            EXPECT_EQ(r.serial, b.resultSerial);
            out[b.resultSerial] = {r.filepath, b.left, gAudioEngine.blockFadeIns.at(i), gAudioEngine.blockFadeOuts.at(i)};
        }
        return out;
    };
    const std::map<uint32_t, Sound> built = sounds();
    ASSERT_EQ(built.size(), 3u);

    ASSERT_TRUE(ReplaceClipFile(clip, dir / "hiss.wav"));
    const std::map<uint32_t, Sound> replaced = sounds();
    ASSERT_EQ(replaced.size(), built.size()) << "the Clip keeps its layer";
    ASSERT_NE(replaced, built);

    ASSERT_TRUE(UndoEdit());
    EXPECT_EQ(sounds(), built) << "undo";
    ASSERT_TRUE(RedoEdit());
    EXPECT_EQ(sounds(), replaced) << "redo";
}

namespace {

// How each block shapes its sound with its event's intensity: the curve it
// reads, that curve's points as heard, the scale and whether it is used
// unchanged (a Bed) or lifted (a Fill).
struct HeardIntensity {
    const float* curve;
    std::vector<float> points;
    float scale;
    uint8_t raw;
    bool operator==(const HeardIntensity&) const = default;
};

void PrintTo(const HeardIntensity& h, std::ostream* os) {
    *os << "{curve " << h.curve << ", point 128 " << (h.points.size() > 128 ? h.points[128] : -1.0f) << ", scale "
        << h.scale << ", raw " << int(h.raw) << "}";
}

std::map<uint32_t, HeardIntensity> HeardIntensities() {
    std::map<uint32_t, HeardIntensity> out;
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    for (const CacheBlock& b : gAudioEngine.blocks) {
        HeardIntensity h{b.eventCurve, {}, b.eventIntensityScale, b.eventCurveRaw};
        if (b.eventCurve) h.points.assign(b.eventCurve, b.eventCurve + b.eventCurveLength);
        out[b.resultSerial] = std::move(h);
    }
    return out;
}

// What a render of each layer as the document stands gives its block: a
// Bed's layer reads its event's curve, scaled by the event's scale, as it is.
std::map<uint32_t, HeardIntensity> IntensitiesOfTheDocument() {
    std::map<uint32_t, HeardIntensity> out;
    for (const Result& r : gDocument.results) {
        const TimelineEvent& e = gDocument.events.at(static_cast<size_t>(r.eventIdx));
        EXPECT_EQ(e.shape, ShapeType::Bed);
        out[r.serial] = {e.intensity, std::vector<float>(e.intensity, e.intensity + kCurvePoints), e.intensityScale, 1};
    }
    return out;
}

// A recipe that gives the Bed another intensity scale, and the render of the
// Bed it asks for.
void ApplyRecipeScale(int32_t bed, float scale) {
    EventPreset recipe = MakePresetFromEvent(gDocument.events[static_cast<size_t>(bed)]);
    recipe.intensityScale = scale;
    ASSERT_TRUE(ApplyRecipeToEvent(bed, recipe));
    ServeRenderQueue(gUIState);
    ASSERT_TRUE(RunBusyTaskToEnd(60));
}

}  // namespace

// Edits that keep a built Bed's layers (and so its blocks) while they change
// what the Bed's intensity is: a recipe's scale, the scale reset or dragged
// (heard at once, as a painted curve is), a painted curve, an event deleted
// before it (the Bed's record moves). Each block hears its event's curve and
// scale as a render of it would, after the edit and after undo and redo,
// which keep the blocks.
TEST_F(CacheFollowsLayersTest, UndoAndRedoGiveTheBlocksTheRestoredIntensity) {
    struct Case {
        const char* name;
        void (*edit)(int32_t bed, int32_t before);
    };
    const Case cases[] = {
        {"a recipe's intensity scale", [](int32_t bed, int32_t) { ApplyRecipeScale(bed, 0.5f); }},
        {"the scale reset on a Bed rendered at another",
         [](int32_t bed, int32_t) {
             ApplyRecipeScale(bed, 0.5f);
             if (!testing::Test::HasFatalFailure()) ResetIntensityScale(bed);
         }},
        {"the scale dragged on a Bed rendered at another",
         [](int32_t bed, int32_t) {
             ApplyRecipeScale(bed, 0.5f);
             if (!testing::Test::HasFatalFailure()) DragIntensityScale(bed, 1.5f);
         }},
        {"a painted curve",
         [](int32_t bed, int32_t) {
             // As the inspector paints: one step for the stroke, the curve
             // changed in place on the stroke's frames.
             BeginGesture("Paint curve", {bed});
             EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {bed}, EditLocks::Engine);
             ASSERT_TRUE(edit.Held());
             float* curve = gDocument.events[static_cast<size_t>(bed)].intensity;
             for (int k = 64; k < 192; ++k) curve[k] = 0.2f;
         }},
        {"an event deleted before the Bed", [](int32_t, int32_t before) { ASSERT_TRUE(DeleteEventsWithUndo({before})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartEmptyProject();
        const int32_t before = AddBed(0.5f, 1.0f);
        const int32_t bed = AddBed(3.0f, 3.0f);
        Build();
        const std::map<uint32_t, HeardIntensity> built = HeardIntensities();
        ASSERT_EQ(built.size(), 4u);
        ASSERT_EQ(built, IntensitiesOfTheDocument());

        c.edit(bed, before);
        if (HasFatalFailure()) return;
        const std::map<uint32_t, HeardIntensity> edited = HeardIntensities();
        ASSERT_EQ(edited, IntensitiesOfTheDocument()) << "the edit";

        ASSERT_TRUE(UndoEdit());
        EXPECT_EQ(HeardIntensities(), IntensitiesOfTheDocument()) << "undo";
        EXPECT_EQ(HeardIntensities().size(), built.size());
        ASSERT_TRUE(RedoEdit());
        EXPECT_EQ(HeardIntensities(), IntensitiesOfTheDocument()) << "redo";
        EXPECT_EQ(HeardIntensities().size(), edited.size());
    }
}

// The Build button's job over a film longer than the window around the
// playhead keeps each block's peak overview compact, evicted or not: it is
// exactly the compaction of the peaks the block's audio measures, with the
// largest peak (which the gain rules read) bit for bit, and the timeline's
// copy reads those peaks within a hair. Only stitched blocks carry splice
// marks; the others' records hold none.
TEST_F(CacheFollowsLayersTest, ABuildKeepsEachBlocksOverviewAsItsAudioMeasuresIt) {
    OpenNullDevice(48000);
    ASSERT_TRUE(gAudioEngine.evictAsRendered);
    DoNewProject();
    ClearEngineBlocks();
    ASSERT_TRUE(MakeHitsProject({.folder = dir / "film-lib", .sounds = 8, .frames = 72000,
                                 .shapes = {ShapeType::Spot, ShapeType::Fill, ShapeType::Bloom, ShapeType::Contour,
                                            ShapeType::Spot, ShapeType::Fill, ShapeType::Scatter},
                                 .spacing = 15.0f, .duration = 110.0f}));
    gUIState.transport.playheadTime = 0.0f;
    Build();
    ResetCacheSnapshot();
    const TimelineCacheSnapshot& snapshot = RefreshCacheSnapshot();
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    ASSERT_EQ(static_cast<size_t>(snapshot.state.blockCount), gAudioEngine.blocks.size());
    size_t evicted = 0, stitched = 0;
    for (size_t k = 0; k < gAudioEngine.blocks.size(); ++k) {
        const CacheBlock& block = gAudioEngine.blocks[k];
        evicted += block.evicted;
        CacheBlock scratch;
        CacheBlock measured = BlockWithAudio(gAudioEngine, k, gDocument.results, scratch);
        ASSERT_FALSE(measured.left.empty()) << k;
        const int64_t frames = std::min<int64_t>(measured.frames, static_cast<int64_t>(measured.left.size()));
        const bool stereo = measured.stereo && !measured.right.empty();
        std::vector<float> peaks(kOverviewBins), rms(kOverviewBins);
        FillWaveformOverview(measured.left.data(), measured.right.data(), frames,
                             stereo ? static_cast<int64_t>(measured.right.size()) : 0, peaks.data(), rms.data());
        PeakOverview kept;
        StorePeakOverview(peaks.data(), kept);
        EXPECT_EQ(kept.largest, *std::max_element(peaks.begin(), peaks.end())) << k;
        EXPECT_TRUE(block.overviewPeak == kept) << "block " << k << (block.evicted ? ", evicted" : "");
        TimelineBlock drawn;
        ASSERT_TRUE(snapshot.Block(static_cast<int32_t>(k), drawn));
        ASSERT_EQ(drawn.peakCount, kOverviewBins);
        for (int b = 0; b < kOverviewBins; ++b)
            ASSERT_LE(std::fabs(BlockPeak(drawn, b) - peaks[static_cast<size_t>(b)]), kept.largest * 8e-6f)
                << "block " << k << ", bin " << b;
        EXPECT_EQ(block.spliceTime.size(), static_cast<size_t>(block.spliceCount)) << k;
        EXPECT_EQ(block.spliceFade.size(), static_cast<size_t>(block.spliceCount)) << k;
        if (block.spliceCount > 0) ++stitched;
        else EXPECT_EQ(block.spliceTime.capacity() + block.spliceFade.capacity(), 0u) << k;
    }
    EXPECT_GE(evicted, 3u) << "the film reaches beyond the playhead's window";
    EXPECT_GE(stitched, 1u) << "the Fills are stitched";
    SetLibraries(gLibraryManager, {});
}
