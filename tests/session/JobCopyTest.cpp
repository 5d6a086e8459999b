// A running job reads only the copy of the document it took when it
// started. Real exports (the session's export command, held inside the AAF
// step) of a rendered project whose frame rate, start, scale and events are
// changed while they run, written into gDocument under the edit lock the
// way a racing caller would: the print records, the export's snapshot, the
// AAF and every bext keep what the export started with, and the delivered
// audio is that of an export nobody disturbed. A Build started by the
// session keeps the project length it started with.
#include "session/ExportCommands.h"

#include "documents/Json.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "export/BwfWriters.h"
#include "export/EssenceFiles.h"
#include "interchange/AafSessionReader.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "support/DeliveryFixtures.h"
#include "support/ExportFixtures.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectCommandFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;

std::vector<uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The bext chunk's time reference (samples since midnight), -1 without one.
int64_t BextTimeReference(const std::vector<uint8_t>& file) {
    const std::vector<uint8_t> bext = RiffChunkBytes(file, "bext");
    constexpr size_t kAt = 256 + 32 + 32 + 10 + 8;
    if (bext.size() < kAt + 8) return -1;
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t(bext[kAt + i]) << (8 * i);
    return static_cast<int64_t>(value);
}

std::vector<fs::path> FilesUnder(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Every print record whose file lies under folder.
std::vector<JsonValue> RecordsUnder(const std::string& appData, const fs::path& folder) {
    std::vector<JsonValue> out;
    for (JsonValue& record : ReadPrintRecords(appData))
        if (GetJsonString(record, "outputPath").rfind(folder.string(), 0) == 0) out.push_back(std::move(record));
    return out;
}

class JobCopyTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                                   {"Creak.wav", 2.0f, 1.0, 550.0},
                                                   {"Slam.wav", 3.5f, 1.0, 770.0}}));
        gDocument.totalDuration = 6.0f;
        gDocument.fps = 24.0f;
        gDocument.startTC = 3600.0f;  // 01:00:00:00
        ExportSettings& ex = gUIState.project.exportSettings;
        ex.exportFormatAAF = true;
        ex.exportFormatWAV = true;
        ex.exportWavMixdown = ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = true;
        ex.exportReverbStem = false;
        ex.exportAAFSourceChannels = false;
    }
    void TearDown() override {
        gUIState.video.videoOpenState.store(VideoOpenState::Idle);
        EndHeldExport();
        ClearEngineBlocks();
        ProjectCommandTest::TearDown();
    }

    // Exports to out/`name`, held inside the AAF step while `during` runs.
    void ExportWhile(const std::string& name, const std::function<void()>& during) {
        gAafEssenceWriter = HeldAafEssenceWriter;
        gHoldAafEssences.store(true);
        testing::internal::CaptureStdout();
        const bool started = StartExport(dir / ("out/" + name + "/Reel"));
        if (started && during) during();
        gHoldAafEssences.store(false);
        const bool ended = started && ServeExportToEnd();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started && ended);
        ASSERT_FALSE(LastExportOutcome().failed) << LastExportOutcome().status;
    }
};

// The values an export delivers with, changed while it runs as a racing
// writer would change them: every record, the snapshot, the AAF and every
// WAV's bext keep the ones it started with.
TEST_F(JobCopyTest, ValuesChangedDuringAnExportReachNoneOfItsFiles) {
    struct Change {
        const char* name;
        void (*apply)(Document&);
    };
    const Change changes[] = {
        {"frame rate", [](Document& d) { d.fps = 29.97f; }},
        {"start", [](Document& d) { d.startTC = 7200.0f; }},
        {"scale", [](Document& d) {
             d.scaleType = 3;
             d.scaleRoot = 7;
         }},
        {"length", [](Document& d) { d.totalDuration = 40.0f; }},
    };
    ExportWhile("Changed", [&] {
        std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
        for (const Change& c : changes) c.apply(gDocument);
    });
    const fs::path out = dir.path() / "out/Changed";
    const int64_t zero = StartTimecodeSamples(3600.0, 24.0, kRate);

    const std::vector<fs::path> aafs = FilesUnder(out, ".aaf");
    ASSERT_EQ(aafs.size(), 1u);
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(aafs[0].string(), "", session));
    EXPECT_NEAR(session.startSeconds, StartTimecodeSeconds(3600.0, 24.0), 1e-6) << "the AAF's timecode";

    const std::vector<JsonValue> records = RecordsUnder(user.appData(), out);
    ASSERT_EQ(records.size(), PrintedFilesUnder(out.string()));
    size_t wavs = 0;
    for (const JsonValue& record : records) {
        const std::string path = GetJsonString(record, "outputPath");
        SCOPED_TRACE(path);
        EXPECT_FLOAT_EQ(static_cast<float>(record["fps"].number()), 24.0f);
        EXPECT_EQ(GetJsonInt(record["session"], "scaleType", -1), 0);
        EXPECT_EQ(GetJsonInt(record["session"], "scaleRoot", -1), 0);
        EXPECT_EQ(record["events"].elements().size(), 3u);
        if (fs::path(path).extension() != ".wav") continue;
        ++wavs;
        // The bext places the file where the record says, from the start
        // the export began with.
        const double start = record["startTC"].number();
        EXPECT_NEAR(static_cast<double>(BextTimeReference(FileBytes(path)) - zero), start * kRate, 2.0);
    }
    EXPECT_GE(wavs, 4u) << "a mixdown, stems, tracks and clips";
    EXPECT_EQ(gDocument.fps, 29.97f) << "the project keeps what it was changed to";
}

// An export started while a dropped video is still opening delivers the
// frame rate the project has when it starts, and says so; the video's rate
// comes after.
TEST_F(JobCopyTest, AnExportStartedWhileAVideoOpensSaysWhichRateItDelivers) {
    gUIState.video.videoOpenState.store(VideoOpenState::Opening);
    ExportWhile("Opening", [] {
        EXPECT_EQ(gUIState.project.statusText,
                  "Exporting at 24 fps - the video still loading applies after the export");
        // The open finishes while the export runs and gives its rate.
        std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
        gDocument.fps = 25.0f;
    });
    gUIState.video.videoOpenState.store(VideoOpenState::Idle);
    const std::vector<JsonValue> records = RecordsUnder(user.appData(), dir.path() / "out/Opening");
    ASSERT_FALSE(records.empty());
    for (const JsonValue& record : records) EXPECT_FLOAT_EQ(static_cast<float>(record["fps"].number()), 24.0f);

    // Without a video opening the status line stays the export's own.
    gUIState.project.statusText.clear();
    ExportWhile("Idle", [] { EXPECT_EQ(gUIState.project.statusText, ""); });
}

// Events added to the project while an export runs, enough to move the
// event list's storage: the export's snapshot lists the events it started
// with, and its files are those of an export nobody disturbed.
TEST_F(JobCopyTest, EventsAddedDuringAnExportLeaveItsSnapshotAndFilesAsTheyStarted) {
    ExportWhile("Quiet", nullptr);
    const std::vector<TimelineEvent> started = gDocument.events;
    const std::vector<Result> layers = gDocument.results;
    ExportWhile("Busy", [] {
        for (int i = 0; i < 64; ++i) {
            std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
            AddEvent(gDocument, 0.25f * static_cast<float>(i), ShapeType::Spot, 0.3f);
        }
    });
    ASSERT_EQ(gDocument.events.size(), started.size() + 64);

    const fs::path quiet = dir.path() / "out/Quiet", busy = dir.path() / "out/Busy";
    for (const JsonValue& record : RecordsUnder(user.appData(), busy)) {
        SCOPED_TRACE(GetJsonString(record, "outputPath"));
        ASSERT_EQ(record["events"].elements().size(), started.size());
        for (size_t i = 0; i < started.size(); ++i)
            EXPECT_FLOAT_EQ(static_cast<float>(record["events"][i]["time"].number()), started[i].time);
        EXPECT_EQ(record["results"].elements().size(), layers.size());
    }
    // Each file by its name without the print token, which every export
    // mints anew.
    const auto filesOf = [](const fs::path& folder) {
        std::map<std::string, std::vector<uint8_t>> files;
        const std::regex token(" ~QF[0-9A-Z]+");
        for (const fs::path& p : FilesUnder(folder, ".wav"))
            files[std::regex_replace(fs::relative(p, folder).string(), token, "")] = FileBytes(p);
        return files;
    };
    const auto quietFiles = filesOf(quiet), busyFiles = filesOf(busy);
    ASSERT_GE(quietFiles.size(), 4u);
    ASSERT_EQ(quietFiles.size(), busyFiles.size());
    for (const auto& [name, bytes] : quietFiles) {
        SCOPED_TRACE(name);
        const auto it = busyFiles.find(name);
        ASSERT_NE(it, busyFiles.end());
        EXPECT_TRUE(RiffChunkBytes(bytes, "data") == RiffChunkBytes(it->second, "data")) << "the same audio";
        EXPECT_EQ(RiffChunkBytes(bytes, "iXML").size(), RiffChunkBytes(it->second, "iXML").size()) << "the same events";
    }
}

// A Build reads the project length it started with: a Clip that runs past
// the end is cut there even when the length grows while the Build runs.
TEST_F(JobCopyTest, ABuildKeepsTheLengthItStartedWith) {
    gDocument.totalDuration = 1.5f;  // the Clip at 1 s keeps half a second
    for (TimelineEvent& e : gDocument.events) e.locked = false;
    BuildOptions options;
    options.kind = RenderRequestKind::FullBuild;
    options.lockBuiltEvents = false;
    testing::internal::CaptureStdout();
    StartRenderJob(options);
    {
        std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
        gDocument.totalDuration = 30.0f;
    }
    const bool ended = RunBusyTaskToEnd(120);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    bool found = false;
    for (const Result& layer : gDocument.results) {
        if (layer.eventIdx != 0) continue;
        found = true;
        EXPECT_NEAR(layer.duration, 0.5f, 1e-4f);
    }
    EXPECT_TRUE(found);
}

} // namespace
