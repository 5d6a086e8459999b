// Files dropped on the window while a real job owns the document, taken in
// by the frame's own drop handling: during an export the delivery stays the
// one of the project as the export found it (every kind, every print) and
// the files are placed once it has ended; during a Build they go into the
// finished Build, in an undo step of their own; the status line says they
// wait. A dropped video opens as Import Video opens one, so the project
// takes over its frame rate and length.
#include "session/DroppedSounds.h"

#include "documents/Json.h"
#include "engine/AudioEngine.h"
#include "export/BwfWriters.h"
#include "export/EssenceFiles.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "platform/DropTarget.h"
#include "session/ExportCommands.h"
#include "session/ProjectCommands.h"
#include "session/RenderQueue.h"
#include "session/VideoRequests.h"
#include "support/DeliveryFixtures.h"
#include "support/ExportFixtures.h"
#include "support/LedgerFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"
#include "support/VideoFixtures.h"
#include "ui/MainFrame.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What the window does with a drop of paths on the timeline.
void DropOnTimeline(const std::vector<std::string>& paths, bool alt = false) {
    ClassifyDrop(paths, alt, gDroppedItems);
    ConsumeDrops(gDroppedItems, gUIState);
}

std::string FooterLine() { return ComputeFooterStatus(GatherFooterFacts(gUIState, gDocument)).text; }

// The peak of every channel of a WAV file between two times (seconds).
float PeakBetween(const std::string& path, double from, double to) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1.0f;
    std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    const auto first = static_cast<int64_t>(from * info.samplerate), last = static_cast<int64_t>(to * info.samplerate);
    float peak = 0.0f;
    for (int64_t f = std::max<int64_t>(0, first); f < std::min<int64_t>(info.frames, last); ++f)
        for (int c = 0; c < info.channels; ++c)
            peak = std::max(peak, std::fabs(frames[static_cast<size_t>(f * info.channels + c)]));
    return peak;
}

class DroppedSoundsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ClearWaitingDrops();
        gDroppedItems = DroppedItems{};
    }
    void TearDown() override {
        gHoldAafEssences.store(false);
        StopExportJob();
        gAafEssenceWriter = WriteBWFClipMono;
        ClearWaitingDrops();
        gDroppedItems = DroppedItems{};
        ClearEngineBlocks();
        SetLibraries(gLibraryManager, {});
        ProjectCommandTest::TearDown();
    }
};

} // namespace

TEST_F(DroppedSoundsTest, FilesDroppedDuringAnExportWaitForItsEndAndLeaveTheDeliveryWhole) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                               {"Creak.wav", 2.0f, 1.0, 550.0},
                                               {"Slam.wav", 3.5f, 1.0, 770.0}}));
    gDocument.totalDuration = 12.0f;
    ExportSettings& ex = gUIState.project.exportSettings;
    ex.exportFormatAAF = ex.exportFormatWAV = true;
    ex.exportWavMixdown = ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = true;
    ex.exportReverbStem = false;
    ex.exportAAFSourceChannels = false;
    const std::string toneA = dir / "drops/ToneA.wav", toneB = dir / "drops/ToneB.wav";
    fs::create_directories(dir / "drops");
    ASSERT_TRUE(WriteSine(toneA, 2.0, 2, 48000, 1000.0));
    ASSERT_TRUE(WriteSine(toneB, 2.0, 2, 48000, 1500.0));
    ClearUndoHistory();
    gUIState.transport.playheadTime = 9.0f;

    gAafEssenceWriter = HeldAafEssenceWriter;
    gHoldAafEssences.store(true);
    ASSERT_TRUE(StartExport(dir / "out/Reel"));
    ASSERT_TRUE(gUIState.workers.exportRunning.load());
    DropOnTimeline({toneA, toneB});

    // Nothing reached the project: the files wait, and the line says so.
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gDocument.results.size(), 3u);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_EQ(WaitingDropFiles(), 2);
    const std::string waits = "2 dropped files will be placed when the export finishes";
    EXPECT_EQ(gUIState.project.statusText, waits);
    EXPECT_NE(FooterLine().find(waits), std::string::npos) << FooterLine();
    EXPECT_EQ(PlaceWaitingDrops(gUIState), 0) << "not while the export runs";

    gHoldAafEssences.store(false);
    ASSERT_TRUE(ServeExportToEnd());
    ASSERT_FALSE(LastExportOutcome().failed) << LastExportOutcome().status;

    // The delivery is the project the export found: every print lists its
    // three events and layers, the AAF three clips, the clips folder three
    // files, and the mix is silent where the dropped tones now sit.
    size_t records = 0, aafClips = 0;
    for (const JsonValue& record : ReadPrintRecords(user.appData())) {
        ++records;
        EXPECT_EQ(record["events"].elements().size(), 3u) << GetJsonString(record, "operation");
        EXPECT_EQ(record["results"].elements().size(), 3u) << GetJsonString(record, "operation");
        if (GetJsonString(record, "operation") == "export_aaf") aafClips += record["deliveredClips"].elements().size();
    }
    EXPECT_EQ(records, PrintedFilesUnder(dir / "out"));
    EXPECT_GE(static_cast<size_t>(LastExportOutcome().fileCount), records) << "the status counts every delivered file";
    EXPECT_EQ(aafClips, 3u);
    size_t clipFiles = 0, mixes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
        if (entry.path().extension() != ".wav") continue;
        const std::string folder = entry.path().parent_path().filename().string();
        clipFiles += folder == "Clips";
        if (folder == "Clips" || folder == "Audio Files") continue;
        ++mixes;
        EXPECT_GT(PeakBetween(entry.path().string(), 1.0, 4.5), 0.01f) << entry.path();
        EXPECT_LT(PeakBetween(entry.path().string(), 9.0, 11.0), 1e-4f) << entry.path() << " carries a dropped tone";
    }
    EXPECT_EQ(clipFiles, 3u);
    EXPECT_GT(mixes, 0u);

    // The first frame after the export places them, in one undo step.
    EXPECT_EQ(PlaceWaitingDrops(gUIState), 2);
    EXPECT_EQ(WaitingDropFiles(), 0);
    ASSERT_EQ(gDocument.events.size(), 5u);
    EXPECT_FLOAT_EQ(gDocument.events[3].time, 9.0f);
    EXPECT_FLOAT_EQ(gDocument.events[4].time, 9.0f);
    EXPECT_EQ(gDocument.results.size(), 5u);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{3, 4}));
    EXPECT_TRUE(gUIState.project.projectDirty);
    ASSERT_EQ(gUndoHistory.undoStack.size(), 1u);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 3u);
}

TEST_F(DroppedSoundsTest, FilesDroppedDuringABuildArePlacedIntoTheFinishedBuild) {
    ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 12, .frames = 48000,
                                 .shapes = std::vector<ShapeType>(60, ShapeType::Spot), .spacing = 0.25f,
                                 .duration = 30.0f}));
    const std::string tone = dir / "drops/Tone.wav", alt = dir / "drops/Bed.wav";
    fs::create_directories(dir / "drops");
    ASSERT_TRUE(WriteSine(tone, 1.0, 2, 48000, 1000.0));
    ASSERT_TRUE(WriteNoise(alt, 1.0, 2, 48000, 3));
    gUIState.transport.playheadTime = 25.0f;
    ClearUndoHistory();

    ASSERT_TRUE(PressBuild(gDocument, false));
    ASSERT_TRUE(ServeRenderQueue(gUIState));
    ASSERT_TRUE(gUIState.workers.busy.load());
    bool dropped = false;
    size_t eventsAtDrop = 0;
    std::string statusAtDrop, footerAtDrop;
    ASSERT_TRUE(RunBusyTaskToEnd(180, [&] {
        if (dropped || !gUIState.workers.busyStarted) return;
        dropped = true;
        DropOnTimeline({tone});
        DropOnTimeline({alt}, true);
        eventsAtDrop = gDocument.events.size();
        statusAtDrop = gUIState.project.statusText;
        footerAtDrop = FooterLine();
    }));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(eventsAtDrop, 60u) << "placed into the half-built project";
    EXPECT_EQ(statusAtDrop, "2 dropped files will be placed when the Build finishes");
    EXPECT_NE(footerAtDrop.find(statusAtDrop), std::string::npos) << footerAtDrop;
    ASSERT_EQ(gDocument.events.size(), 60u);
    const std::vector<Result> built = gDocument.results;
    ASSERT_FALSE(built.empty());
    const size_t buildSteps = gUndoHistory.undoStack.size();

    // The next frame places them: a Clip and, with Alt, a Bed; each its own
    // step after the Build's.
    EXPECT_EQ(PlaceWaitingDrops(gUIState), 2);
    ASSERT_EQ(gDocument.events.size(), 62u);
    EXPECT_EQ(gDocument.events[60].shape, ShapeType::Clip);
    EXPECT_EQ(gDocument.events[61].shape, ShapeType::Bed);
    EXPECT_EQ(gUndoHistory.undoStack.size(), buildSteps + 2);
    PerformUndo();
    PerformUndo();
    ASSERT_EQ(gDocument.events.size(), 60u);
    EXPECT_TRUE(gDocument.results == built) << "the undo gives back the whole Build";
    std::set<int32_t> withLayers;
    for (const Result& r : gDocument.results) withLayers.insert(r.eventIdx);
    EXPECT_EQ(withLayers.size(), 60u) << "every event kept its layers";
    ClearRenderQueue();
}

// A video dropped on a new project opens on the open thread, as Import
// Video does: the project takes over its rate and length. While an export
// runs the opened video waits for it, since the export reads both.
TEST_F(DroppedSoundsTest, ADroppedVideoGivesTheProjectItsFrameRateAndLength) {
    if (!HaveFfmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    const std::string video = dir / "Picture.mp4";
    ASSERT_TRUE(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=96x64:rate=30000/1001:duration=60", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "300", video}));
    DoNewProject();
    ASSERT_NE(gDocument.fps, 30000.0f / 1001.0f);
    ASSERT_LT(gDocument.totalDuration, 59.0f);
    const float fps = gDocument.fps, duration = gDocument.totalDuration;

    // An export holds the opened video back.
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0}}));
    gDocument.totalDuration = duration;
    ExportSettings& ex = gUIState.project.exportSettings;
    ex.exportFormatAAF = true;
    ex.exportFormatWAV = ex.exportWavMixdown = ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = false;
    gAafEssenceWriter = HeldAafEssenceWriter;
    gHoldAafEssences.store(true);
    ASSERT_TRUE(StartExport(dir / "out/Reel"));
    DropOnTimeline({video});
    const auto serveUntil = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ServeVideoRequests(gUIState, gDocument);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(serveUntil([] { return gUIState.video.videoOpenState.load() == VideoOpenState::Opened; }));
    for (int frame = 0; frame < 5; ++frame) ServeVideoRequests(gUIState, gDocument);
    EXPECT_EQ(gDocument.fps, fps) << "changed under the export";
    EXPECT_EQ(gDocument.totalDuration, duration);
    gHoldAafEssences.store(false);
    ASSERT_TRUE(ServeExportToEnd());

    ASSERT_TRUE(serveUntil([] { return gUIState.video.videoOpenState.load() == VideoOpenState::Idle; }));
    EXPECT_EQ(gUIState.video.videoPath, video);
    EXPECT_NEAR(gDocument.fps, 30000.0 / 1001.0, 1e-3);
    EXPECT_NEAR(gDocument.totalDuration, 60.0f, 0.1f);
    VideoUnload(gLiveVideoPlayer);
    gUIState.video.videoPath.clear();
}
