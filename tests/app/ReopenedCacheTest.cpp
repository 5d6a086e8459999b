// A built project opened again, driven through the window's own frames
// (headless): the render cache it rebuilds in the background keeps step with
// the layers while the frames go on, also when the weights of its Bed and
// Clip sounds are measured only after the open, and the log says nothing of
// a broken cache.
#include "app/DrawUI.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "library/BrightnessQueue.h"
#include "model/Document.h"
#include "model/EngineHooks.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "session/ClipBedEdits.h"
#include "session/EventUpkeep.h"
#include "session/ProjectCommands.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "support/ImGuiHeadless.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class ReopenedCacheTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ResetFrameDriver();
        InstallBuildHooks();
        gUIState.project.projectPath.clear();
    }
    void TearDown() override {
        ShutdownWorkers(gUIState);
        ClearRenderQueue();
        gBrightnessQueue.nextRequestTime = 0.0;
        gBrightnessQueue.cache.clear();
        gBrightnessQueue.requested.clear();
        ProjectCommandTest::TearDown();
    }

    void Frame() {
        imgui.Frame([] { EXPECT_TRUE(DrawUIGuarded()); });
        gUIState.workers.captureRequested = false; // the renderer's backdrop capture
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Frames until done() holds with nothing busy or waiting, at most
    // `seconds` of wall time. True when it held.
    bool FramesUntil(const std::function<bool()>& done, int seconds = 40) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            Frame();
            const UIState& ui = gUIState;
            if (!ui.workers.busy.load() && !ui.workers.deferredRebuild.load() && !RenderQueued() && done())
                return true;
        }
        const UIState& ui = gUIState;
        std::printf("frames gave up: busy %d (%s) deferred %d queued %d cache ready %d status \"%s\"\n",
                    ui.workers.busy.load(), ui.workers.busyLabel, ui.workers.deferredRebuild.load(), RenderQueued(),
                    gAudioEngine.cacheReady.load(), ui.project.statusText.c_str());
        return false;
    }

    void BuildBedsAndClip();

    HeadlessImGui imgui;
};

bool WeightsMeasured(const Document& d) {
    for (const TimelineEvent& e : d.events) {
        if (e.shape == ShapeType::Clip && e.clipWeight < 0.0f) return false;
        if (e.shape == ShapeType::Bed)
            for (float w : e.bedLayerWeight)
                if (w < 0.0f) return false;
    }
    return true;
}

// Every layer has its block, at its own index, with the layer's event,
// place, length and weight; the faults found, one a line.
std::string CacheOutOfStep(const Document& d, AudioEngine& engine) {
    std::ostringstream out;
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    if (engine.blocks.size() != d.results.size())
        out << engine.blocks.size() << " blocks for " << d.results.size() << " layers\n";
    for (size_t k = 0; k < d.results.size(); ++k) {
        const Result& r = d.results[k];
        const auto b = std::find_if(engine.blocks.begin(), engine.blocks.end(),
                                    [&](const CacheBlock& c) { return c.resultSerial == r.serial; });
        if (b == engine.blocks.end()) {
            out << "layer " << k << " (" << r.name << ") has no block\n";
            continue;
        }
        if (b->resultIndex != static_cast<int32_t>(k)) out << "layer " << k << ": block says index " << b->resultIndex << "\n";
        if (b->eventIdx != r.eventIdx) out << "layer " << k << ": block says event " << b->eventIdx << "\n";
        if (std::fabs(b->start - (r.startTime + r.deconOffset)) > 1e-4f) out << "layer " << k << ": start " << b->start << "\n";
        if (std::fabs(b->duration - r.duration) > 0.02f) out << "layer " << k << ": duration " << b->duration << " for " << r.duration << "\n";
        if (std::fabs(b->weight - std::clamp(r.weight, 0.0f, 1.0f)) > 1e-6f)
            out << "layer " << k << " (" << r.name << "): weight " << b->weight << " for " << r.weight << "\n";
    }
    return out.str();
}

} // namespace

// Two Beds (one first, so its layers lead the cache) and a trimmed, faded
// Clip, all of sounds in no library, built through the window with the
// weights not measured yet.
void ReopenedCacheTest::BuildBedsAndClip() {
    const std::string sounds = dir / "Elsewhere";
    const std::string hiss = sounds + "/hiss.wav", hum = sounds + "/hum.wav", rain = sounds + "/rain.wav",
                      door = sounds + "/door.wav";
    std::filesystem::create_directories(sounds);
    ASSERT_TRUE(WriteNoise(hiss, 1.5));
    ASSERT_TRUE(WriteSine(hum, 2.0, 1, 48000, 110.0));
    ASSERT_TRUE(WriteNoise(rain, 3.0, 2));
    ASSERT_TRUE(WriteSine(door, 2.0, 1, 48000, 880.0));

    // No weight is measured until the test says so.
    gBrightnessQueue.nextRequestTime = 1e12;
    Document& d = gDocument;
    d.totalDuration = 20.0f;
    const int32_t bed = AddEvent(d, 0.5f, ShapeType::Bed, 0.4f);
    ASSERT_EQ(bed, 0);
    d.events[static_cast<size_t>(bed)].duration = 4.0f;
    ASSERT_EQ(AddBedSounds(d, bed, {hiss, hum}, nullptr), 2);
    const int32_t clip = AddEvent(d, 6.0f, ShapeType::Clip, 0.4f);
    {
        TimelineEvent& e = d.events[static_cast<size_t>(clip)];
        SetFixedText(e.pinnedFile, door);
        e.usePinned = true;
        e.clipWeight = -1.0f;
        e.clipSourceOffset = 0.3f;
        e.clipSourceDuration = 1.2f;
        e.clipFadeIn = 0.05f;
        e.clipFadeOut = 0.2f;
        e.duration = 1.2f;
        ASSERT_TRUE(UpdateClipLayer(d, clip));
    }
    const int32_t bed2 = AddEvent(d, 9.0f, ShapeType::Bed, 0.4f);
    d.events[static_cast<size_t>(bed2)].duration = 3.0f;
    ASSERT_EQ(AddBedSounds(d, bed2, {rain}, nullptr), 1);
    ASSERT_FALSE(WeightsMeasured(d));

    ASSERT_TRUE(PressBuild(d, false));
    ASSERT_TRUE(FramesUntil([] { return gAudioEngine.cacheReady.load(); }));
    ASSERT_EQ(d.results.size(), 4u);
    ASSERT_FALSE(WeightsMeasured(d)) << "a weight was measured before the test asked";
    ASSERT_EQ(CacheOutOfStep(d, gAudioEngine), "");
}

// The project is built and saved before any weight arrives, then opened
// again; the weights arrive after the open.
TEST_F(ReopenedCacheTest, WeightsArrivingAfterTheOpenKeepTheCacheInStep) {
    ASSERT_NO_FATAL_FAILURE(BuildBedsAndClip());
    Document& d = gDocument;
    ASSERT_TRUE(DoSaveProject(dir / "Reel"));
    const std::string path = gUIState.project.projectPath;
    DoNewProject();
    ASSERT_TRUE(FramesUntil([] { return true; }));

    // Open it again the way a second start hands it over, and let the
    // frames run until every weight is in.
    testing::internal::CaptureStderr();
    gUIState.shell.pendingProjectPath = path;
    const bool opened = FramesUntil([&] { return !d.results.empty() && gAudioEngine.cacheReady.load(); });
    gBrightnessQueue.nextRequestTime = 0.0;
    const bool measured = opened && FramesUntil([&] { return WeightsMeasured(d); });
    // A few more frames for whatever the weights set going.
    const bool settled = measured && FramesUntil([] { return true; });
    const bool valid = ValidateRenderCache();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << log;
    ASSERT_TRUE(measured) << log;
    ASSERT_TRUE(settled) << log;

    EXPECT_TRUE(valid) << log;
    EXPECT_EQ(log.find("[Cache]"), std::string::npos) << log;
    EXPECT_EQ(CacheOutOfStep(d, gAudioEngine), "");
}

// A weight that arrives while the left button is down (a drag under way,
// during which the Beds are not laid out) lays out the Bed it belongs to;
// the cache follows the Bed's new length at once, and nothing is left for
// the frames after the button is let go.
TEST_F(ReopenedCacheTest, AWeightArrivingDuringADragKeepsTheCacheInStep) {
    ASSERT_NO_FATAL_FAILURE(BuildBedsAndClip());
    Document& d = gDocument;
    testing::internal::CaptureStderr();
    ImGui::GetIO().MouseDown[0] = true;
    d.events[0].duration = 5.0f;  // the drag stretched the first Bed
    gBrightnessQueue.nextRequestTime = 0.0;
    const bool measured = FramesUntil([&] { return WeightsMeasured(d); });
    const std::string during = CacheOutOfStep(d, gAudioEngine);
    ImGui::GetIO().MouseDown[0] = false;
    const bool settled = measured && FramesUntil([] { return true; });
    const bool valid = ValidateRenderCache();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(measured) << log;
    ASSERT_TRUE(settled) << log;
    EXPECT_EQ(during, "");
    EXPECT_TRUE(valid) << log;
    EXPECT_EQ(log.find("[Cache]"), std::string::npos) << log;
    EXPECT_EQ(CacheOutOfStep(d, gAudioEngine), "");
    for (const Result& r : d.results) {
        if (r.eventIdx == 0) {
            EXPECT_NEAR(r.duration, 5.0f + 1.0f / d.fps, 1e-3f) << r.name;
        }
    }
}

// The Bed card's edits lay the Bed out at once and leave its rendering to
// the frames ("Loading bed…"): after a sound is added, the Bed's first layer
// removed and the rest reordered, the cache holds the Bed's layers as they
// are, and its check finds nothing to report.
TEST_F(ReopenedCacheTest, BedCardEditsAreRenderedByTheFrames) {
    ASSERT_NO_FATAL_FAILURE(BuildBedsAndClip());
    Document& d = gDocument;
    const std::string drone = dir / "Elsewhere/drone.wav";
    ASSERT_TRUE(WriteSine(drone, 2.5, 1, 48000, 220.0));
    testing::internal::CaptureStderr();
    struct Step {
        const char* what;
        std::function<bool()> edit;
    };
    const Step steps[] = {
        {"add a sound", [&] { return AddBedLayer(0, drone); }},
        {"remove the first sound", [] { return RemoveBedLayer(0, 0); }},
        {"move the last sound first", [] { return MoveBedLayer(0, 1, 0); }},
    };
    std::string faults;
    for (const Step& step : steps) {
        if (!step.edit()) {
            faults += std::string(step.what) + ": refused\n";
            continue;
        }
        if (!FramesUntil([] { return QueuedLayersRender() < 0; }))
            faults += std::string(step.what) + ": the frames never settled\n";
        const std::string out = CacheOutOfStep(d, gAudioEngine);
        if (!out.empty()) faults += std::string(step.what) + ":\n" + out;
        if (!ValidateRenderCache()) faults += std::string(step.what) + ": the cache check failed\n";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(faults, "") << log;
    EXPECT_EQ(log.find("[Cache]"), std::string::npos) << log;
}

// While an export reads the layers and blocks on its thread, no weight is
// asked for or applied, so neither changes under it; once it is done the
// weights come and the cache follows them.
TEST_F(ReopenedCacheTest, WeightsWaitForARunningExport) {
    ASSERT_NO_FATAL_FAILURE(BuildBedsAndClip());
    Document& d = gDocument;
    UIState& ui = gUIState;
    const std::vector<Result> before = d.results;
    gBrightnessQueue.nextRequestTime = 0.0;
    ui.workers.exportRunning.store(true);
    for (int i = 0; i < 4; ++i) {
        ui.shell.uiClock += 3.0;
        EXPECT_TRUE(FollowMeasuredWeights(d, ui).empty());
        EXPECT_FALSE(gBrightnessQueue.workerRunning.load());
    }
    ui.workers.exportRunning.store(false);
    EXPECT_FALSE(WeightsMeasured(d));
    ASSERT_EQ(d.results.size(), before.size());
    for (size_t k = 0; k < before.size(); ++k) {
        EXPECT_EQ(d.results[k].serial, before[k].serial);
        EXPECT_EQ(d.results[k].weight, before[k].weight);
    }

    ASSERT_TRUE(FramesUntil([&] { return WeightsMeasured(d); }));
    ASSERT_TRUE(FramesUntil([] { return true; }));
    EXPECT_EQ(CacheOutOfStep(d, gAudioEngine), "");
}


// The fills of a Bed sound as they were built when the project is opened
// again, both as the open renders them and as the eviction brings them back
// once the playhead comes near: a long Bed of a short sound (a fill of more
// chunks than a short plan holds) and a Bed shorter than its sound's first
// chunk (a plan whose one chunk ran past the fill's end).
TEST_F(ReopenedCacheTest, AReopenedProjectsBedsSoundAsBuilt) {
    const std::string sounds = dir / "Elsewhere";
    const std::string drone = sounds + "/drone.wav", tick = sounds + "/tick.wav";
    std::filesystem::create_directories(sounds);
    ASSERT_TRUE(WriteNoise(drone, 1.0));
    ASSERT_TRUE(WriteNoise(tick, 0.35, 1, 48000, 7));
    Document& d = gDocument;
    d.totalDuration = 300.0f;
    const int32_t longBed = AddEvent(d, 100.0f, ShapeType::Bed, 0.4f);
    d.events[static_cast<size_t>(longBed)].duration = 80.0f;
    ASSERT_EQ(AddBedSounds(d, longBed, {drone}, nullptr), 1);
    const int32_t shortBed = AddEvent(d, 135.0f, ShapeType::Bed, 0.4f);
    d.events[static_cast<size_t>(shortBed)].duration = 0.2f;
    ASSERT_EQ(AddBedSounds(d, shortBed, {tick}, nullptr), 1);

    // The playhead where a user parks it.
    auto park = [](float seconds) {
        gUIState.transport.playheadTime = seconds;
        StopEngineAt(seconds);
    };
    // Built with the playhead between them, so both stay in memory.
    park(140.0f);
    ASSERT_TRUE(PressBuild(d, false));
    ASSERT_TRUE(FramesUntil([] { return gAudioEngine.cacheReady.load(); }));
    ASSERT_EQ(d.results.size(), 2u);
    auto samples = [] {
        std::vector<SampleBuffer> out(gDocument.results.size());
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& b : gAudioEngine.blocks)
            if (b.resultIndex >= 0 && static_cast<size_t>(b.resultIndex) < out.size() && !b.evicted)
                out[static_cast<size_t>(b.resultIndex)] = b.left;
        return out;
    };
    const std::vector<SampleBuffer> built = samples();
    for (const SampleBuffer& layer : built) ASSERT_FALSE(layer.empty());
    ASSERT_TRUE(DoSaveProject(dir / "Reel"));
    const std::string path = gUIState.project.projectPath;

    for (const bool fromAfar : {false, true}) {
        SCOPED_TRACE(fromAfar ? "restored as the playhead comes near" : "rendered by the open");
        DoNewProject();
        ASSERT_TRUE(FramesUntil([] { return true; }));
        park(fromAfar ? 0.0f : 140.0f);
        gUIState.shell.pendingProjectPath = path;
        ASSERT_TRUE(FramesUntil([&] { return d.results.size() == 2u && gAudioEngine.cacheReady.load(); }));
        if (fromAfar) {
            const std::vector<SampleBuffer> away = samples();
            ASSERT_TRUE(away[0].empty() && away[1].empty()) << "the Beds were not let go far from the playhead";
        }
        park(140.0f);
        ASSERT_TRUE(FramesUntil([&] {
            const std::vector<SampleBuffer> now = samples();
            return !now[0].empty() && !now[1].empty();
        }));
        const std::vector<SampleBuffer> now = samples();
        for (size_t k = 0; k < built.size(); ++k)
            EXPECT_TRUE(now[k] == built[k]) << d.results[k].name << ": " << now[k].size() << " frames for "
                                            << built[k].size();
    }
}

// A built project saved once its Build is done stays saved while the frames
// run on with nobody touching it: no frame upkeep (the Beds laid out again,
// the weights polled, the cache kept) marks it changed, and none changes
// what the file holds without marking it: a second save writes the same
// bytes.
TEST_F(ReopenedCacheTest, ABuiltProjectSavedStaysSavedWhileTheFramesRun) {
    ASSERT_NO_FATAL_FAILURE(BuildBedsAndClip());
    Document& d = gDocument;
    UIState& ui = gUIState;
    gBrightnessQueue.nextRequestTime = 0.0;
    ASSERT_TRUE(FramesUntil([&] { return WeightsMeasured(d); }));
    const std::string path = dir / "Reel/Reel.qfproj";
    struct Round {
        const char* what;
        std::function<bool()> before;  // what the user did before the save
    };
    const Round rounds[] = {
        {"the weights came after the Build", [] { return true; }},
        {"Build again", [&] { return PressBuild(d, ui.workers.busy.load()); }},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        ASSERT_TRUE(round.before());
        // Saved at the first frame with no busy task, as soon as a user could.
        Frame();
        for (int frame = 0; frame < 20000 && ui.workers.busy.load(); ++frame)
            Frame();
        ASSERT_FALSE(ui.workers.busy.load());
        ASSERT_TRUE(DoSaveProject(path));
        const std::string saved = ReadTextFile(path);
        int firstDirty = -1;
        for (int frame = 0; frame < 400 && firstDirty < 0; ++frame) {
            Frame();
            if (ui.project.projectDirty) firstDirty = frame;
        }
        ASSERT_TRUE(FramesUntil([] { return true; }));
        EXPECT_EQ(firstDirty, -1) << "marked changed at frame " << firstDirty;
        EXPECT_FALSE(ui.project.projectDirty);
        ASSERT_TRUE(DoSaveProject(path));
        EXPECT_EQ(ReadTextFile(path), saved) << "the project changed after its save without being marked";
    }
}
