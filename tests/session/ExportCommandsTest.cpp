// The export job started the way the export tab and the scripted run start
// it, on projects built and rendered by the real engines: the final status
// texts with their plurals, the delivery report beside the AAF file and
// never counted, the provenance set for the ledger and cleared, every
// delivered file recorded as a print and nothing else, a failure in the
// stems (a file-size limit in a child process) reported with its reason,
// a job whose thread cannot start (a process limit in a child process), and
// every editing path refused while the export runs.
#include "session/ExportCommands.h"

#include "builder/BuildRandom.h"
#include "builder/SourceRegion.h"
#include "engine/AudioEngine.h"
#include "engine/Eviction.h"
#include "engine/SourceReading.h"
#include "documents/Json.h"
#include "support/LedgerFixtures.h"
#include "support/SoundFixtures.h"
#include "support/Waiting.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/EventDeletion.h"
#include "library/LibraryManager.h"
#include "library/FileIdRegistry.h"
#include "library/BrightnessQueue.h"
#include "library/MissingSources.h"
#include "library/SoundFile.h"
#include "engine/RenderPass.h"
#include "export/EssenceFiles.h"
#include "export/ExportFailure.h"
#include "reconform/ReconformPlan.h"
#include "interchange/AafSessionReader.h"
#include "export/BwfWriters.h"
#include "export/DeliveryStarts.h"
#include "export/VariationExport.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PcmHash.h"
#include "model/HexId.h"
#include "export/WavExport.h"
#include "ledger/PrintRecord.h"
#include "ledger/RecipeBlock.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/BounceCommands.h"
#include "session/ClipSoundReads.h"
#include "session/EditCommands.h"
#include "session/EventUpkeep.h"
#include "session/EventListEdits.h"
#include "session/Placing.h"
#include "session/Reconform.h"
#include "session/RevertCommands.h"
#include "session/BusLayoutEdits.h"
#include "session/ProjectValues.h"
#include "session/SourceRefresh.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "support/ChildProcess.h"
#include "support/DeliveryFixtures.h"
#include "support/ExportFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "support/ReturnedAafFixtures.h"
#include "support/LedgerFixtures.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Two deliveries under the folders before and after hold the same files
// with the same format and audio, the prints list aside.
void ExpectSameDeliveredAudio(const std::string& before, const std::string& after) {
    auto a = DeliveredFilesUnder(before), b = DeliveredFilesUnder(after);
    a.erase("Reel.qfprints.json");
    b.erase("Reel.qfprints.json");
    EXPECT_GE(a.size(), 2u);  // the mixdown and its stem
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        for (const char* chunk : {"fmt ", "data"}) {
            const std::vector<uint8_t> was = RiffChunkBytes(bytes, chunk), is = RiffChunkBytes(it->second, chunk);
            EXPECT_FALSE(was.empty()) << name << " " << chunk;
            EXPECT_TRUE(was == is) << name << ": its " << chunk << " chunk differs";
        }
    }
}

class ExportCommandsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                                   {"Creak.wav", 2.0f, 1.0, 550.0},
                                                   {"Slam.wav", 3.5f, 1.0, 770.0}}));
        gDocument.totalDuration = 6.0f;
        Tick(false, false, false, false, false);
    }
    void TearDown() override {
        EndHeldExport();
        ClearEngineBlocks();
        ProjectCommandTest::TearDown();
    }

    static void Tick(bool aaf, bool mix, bool stems, bool tracks, bool clips) {
        ExportSettings& ex = gUIState.project.exportSettings;
        ex.exportFormatAAF = aaf;
        ex.exportWavMixdown = mix;
        ex.exportWavStems = stems;
        ex.exportWavTracks = tracks;
        ex.exportWavClips = clips;
        ex.exportFormatWAV = mix || stems || tracks || clips;
        ex.exportReverbStem = false;
        ex.exportAAFSourceChannels = false;  // conform to the declared tracks
    }

    // The frames of the window until the export has ended.
    static bool WaitForExport() { return ServeExportToEnd(); }

    std::string Export(const std::string& name) {
        testing::internal::CaptureStdout();
        const bool started = StartExport(dir / ("out/" + name));
        const bool ended = started && WaitForExport();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(started && ended);
        return LastExportOutcome().status;
    }

    // Saves the open project as `project`, opens it again until its audio is
    // back, delivers it to out/`after` as it delivered to out/`before`, and
    // expects every delivered file's format and audio to be the same.
    void ExpectReopenedDeliveryTheSame(const std::string& project, const std::string& before,
                                       const std::string& after) {
        const ExportSettings kinds = gUIState.project.exportSettings;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(DoSaveProject(project));
        const std::string path = gUIState.project.projectPath;
        DoNewProject();
        ASSERT_TRUE(DoOpenProject(path));
        ASSERT_TRUE(RunBusyTaskToEnd(120));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(gAudioEngine.cacheReady.load());
        gUIState.project.exportSettings = kinds;
        const std::string status = Export(after + "/Reel");
        ASSERT_FALSE(LastExportOutcome().failed) << status;
        ExpectSameDeliveredAudio(dir / ("out/" + before), dir / ("out/" + after));
    }

    // A ledger record as its readers see it: with the snapshot it names,
    // when it names one, read as part of it.
    JsonValue LedgerRecordAt(const fs::path& path) const {
        JsonValue record = ReadPrintRecord(user.appData(), path.string());
        EXPECT_FALSE(record.IsNull()) << path;
        return record;
    }

    size_t LedgerRecords() const {
        size_t n = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(user.appData() + "/Prints/records", error), end; it != end;
             it.increment(error))
            n += it->path().extension() == ".json";
        return n;
    }
};

TEST(ExportFinalStatus, TheSixTextsWithTheirPlurals) {
    struct Case {
        ExportSummary summary;
        const char* text;
    };
    auto summary = [](int32_t files, bool aafFailed, const char* reason, int32_t notFit = 0, bool fit = false,
                      uint32_t from = 0, uint32_t to = 0, int32_t folds = 0) {
        ExportSummary s;
        s.fileCount = files;
        s.aafFailed = aafFailed;
        s.reason = reason;
        s.layersNotFit = notFit;
        s.fitActive = fit;
        s.sessionTracks = from;
        s.deliveryTracks = to;
        s.folds = folds;
        return s;
    };
    const Case cases[] = {
        {summary(2, true, "disk full (3 MB free)"), "AAF export FAILED - 2 WAVs written - disk full (3 MB free)"},
        {summary(1, true, ""), "AAF export FAILED - 1 WAV written"},
        {summary(0, false, ""), "Export FAILED - no files were written"},
        {summary(0, false, "stems refused"), "Export FAILED - no files were written - stems refused"},
        {summary(3, false, "stems refused", 2), "Export completed with errors - 3 files - stems refused"},
        {summary(12, false, "", 3, true), "Export complete - 12 files, 3 LAYERS DID NOT FIT"},
        {summary(1, false, "", 1, true), "Export complete - 1 file, 1 LAYER DID NOT FIT"},
        {summary(4, false, "", 0, true, 6, 4, 1), "Export complete - 4 files, 6 \xE2\x86\x92 4 tracks, 1 fold"},
        {summary(4, false, "", 0, true, 6, 2, 2), "Export complete - 4 files, 6 \xE2\x86\x92 2 tracks, 2 folds"},
        {summary(1, false, ""), "Export complete - 1 file"},
    };
    ExportSummary silent = summary(2, false, "", 1, true, 6, 4, 1);
    silent.placeholderLayers = 1;
    EXPECT_EQ(ExportFinalStatus(silent), "Export finished - 2 files, 1 PLACEHOLDER LAYER DELIVERED SILENT");
    silent.placeholderLayers = 3;
    EXPECT_EQ(ExportFinalStatus(silent), "Export finished - 2 files, 3 PLACEHOLDER LAYERS DELIVERED SILENT");
    for (const Case& c : cases) EXPECT_EQ(ExportFinalStatus(c.summary), c.text);
}

// A whole delivery: every AAF and WAV file recorded as a print and nothing
// else, the report beside the AAF file, every file delivered counted in the
// status (the AAF's clip files and the report too), the provenance cleared.
TEST_F(ExportCommandsTest, DeliversRecordsAndReports) {
    Tick(false, true, false, false, false);
    EXPECT_EQ(Export("Mix"), "Export complete - 1 file");
    EXPECT_EQ(gUIState.project.statusText, "Export complete - 1 file");
    EXPECT_TRUE(fs::exists(dir / "out/Mixdown") || !fs::is_empty(dir / "out"));
    EXPECT_EQ(LedgerRecords(), 1u);

    // Every bus declares one stereo track: the clips are fitted to it.
    for (int32_t b = 0; b < gDocument.trackLayout.busCount; ++b) {
        TrackGroup& bus = gDocument.trackLayout.groups[b];
        bus.slotCount = 1;
        bus.slots[0].n = 1;
        bus.slots[0].fmt = 1;
    }
    Tick(true, true, true, true, true);
    const size_t before = LedgerRecords();
    const std::string status = Export("Fitted/Reel");
    const ExportJobOutcome& outcome = LastExportOutcome();
    EXPECT_FALSE(outcome.failed) << status;
    EXPECT_EQ(status.rfind("Export complete - " + std::to_string(outcome.fileCount) + " files, ", 0), 0u) << status;
    EXPECT_NE(status.find(" tracks, 0 folds"), std::string::npos) << "the fitted delivery's text: " << status;
    bool aafFound = false;
    int delivered = 0, aafClips = 0, printed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out/Fitted")) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.ends_with(".qfprints.json")) continue;  // the ledger's sidecar
        ++delivered;
        const bool clip = entry.path().parent_path().filename() == "Audio Files";
        aafClips += clip ? 1 : 0;
        printed += !clip && (entry.path().extension() == ".wav" || entry.path().extension() == ".aaf") ? 1 : 0;
        if (entry.path().extension() != ".aaf") continue;
        aafFound = true;
        EXPECT_TRUE(fs::exists(entry.path().parent_path() / "Reel delivery.txt")) << "the report beside the AAF";
    }
    EXPECT_TRUE(aafFound);
    EXPECT_GT(aafClips, 0);
    EXPECT_FALSE(fs::exists(dir / "out/Fitted/Reel delivery.txt"));
    EXPECT_EQ(outcome.fileCount, delivered) << "the status counts every file delivered, the AAF's clip files too";
    EXPECT_EQ(LedgerRecords() - before, static_cast<size_t>(printed)) << "one print per WAV file and the AAF";
    // The fitted delivery's provenance reached its prints, then was cleared.
    size_t fitted = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(user.appData() + "/Prints/records", error), end; it != end;
         it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        const JsonValue record = LedgerRecordAt(it->path());
        fitted += GetJsonString(record["session"]["delivery"], "template") == "bus declarations";
        // The fingerprint its writer took is the delivered file's own.
        const std::string& output = GetJsonString(record, "outputPath");
        if (output.size() > 4 && output.compare(output.size() - 4, 4, ".wav") == 0) {
            EXPECT_EQ(GetJsonString(record["audioFingerprint"], "pcmHash"), HexId64(ComputePcmHash(output))) << output;
        }
    }
    EXPECT_EQ(fitted, LedgerRecords() - before);
    EXPECT_TRUE(gExportProvenance.templateName.empty());
    EXPECT_TRUE(gExportProvenance.report.empty());
    EXPECT_TRUE(gExportProvenance.deliveredClips.empty());
}

// The AAF print records what each delivered essence carries, and a
// re-conform of the delivery finds every clip's layers by that record. A
// second knock stacked on the first (same source, same time) is what names
// and times alone cannot tell apart.
TEST_F(ExportCommandsTest, TheAafPrintCarriesItsDeliveredClipsAndReconformFindsThemExactly) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0}}));
    ASSERT_EQ(gDocument.results.size(), 4u);
    Tick(true, false, false, false, false);
    const std::string status = Export("Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    std::string aaf;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out"))
        if (entry.path().extension() == ".aaf") aaf = entry.path().string();
    ASSERT_FALSE(aaf.empty());

    // The AAF's print: one delivered clip per layer, each with that layer.
    std::set<int32_t> layers;
    size_t keys = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(user.appData() + "/Prints/records", error), end; it != end;
         it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        std::ifstream in(it->path());
        const JsonValue record = ParseJsonText(std::string(std::istreambuf_iterator<char>(in), {}));
        if (GetJsonString(record, "operation") != "export_aaf") continue;
        for (const JsonValue& clip : record["deliveredClips"].elements()) {
            ++keys;
            EXPECT_NE(GetJsonString(clip, "key").find(" ~QF"), std::string::npos) << GetJsonString(clip, "key");
            ASSERT_EQ(clip["results"].elements().size(), 1u);
            layers.insert(static_cast<int32_t>(clip["results"][0].number()));
        }
    }
    EXPECT_EQ(keys, 4u);
    EXPECT_EQ(layers, (std::set<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(gExportProvenance.deliveredClips.empty()) << "cleared after recording";

    // The delivery's AAF re-conformed as it is: every clip by the record.
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(aaf, "", session));
    const ReconformPlan plan = BuildReconformPlan(
        session, [](const std::string& path, AafImportSession& out) { return ImportAafSession(path, "", out); });
    std::string details;
    for (const std::string& line : plan.details) details += line + "\n";
    EXPECT_EQ(plan.approximateLists, 0) << details;
    EXPECT_FALSE(plan.details.empty());
    for (const std::string& line : plan.details) EXPECT_NE(line.find("carries 1 layer(s)"), std::string::npos) << line;
    EXPECT_EQ(details.find("list approximate"), std::string::npos) << details;
}

// The job writes its ticked WAV kinds side by side: the delivery is the one
// four jobs of one kind each give, byte for byte (the bext stamp's print
// and clock aside, and the prints' sidecar), with one print per file.
TEST_F(ExportCommandsTest, AllKindsAtOnceDeliverWhatEachKindAloneDelivers) {
    Tick(false, true, true, true, true);
    const size_t before = LedgerRecords();
    const std::string status = Export("Together/Reel");
    const int32_t together = LastExportOutcome().fileCount;
    EXPECT_FALSE(LastExportOutcome().failed) << status;
    EXPECT_EQ(LedgerRecords() - before, static_cast<size_t>(together));

    int32_t alone = 0;
    for (int kind = 0; kind < 4; ++kind) {
        Tick(false, kind == 0, kind == 1, kind == 2, kind == 3);
        Export("Alone/Reel");
        EXPECT_FALSE(LastExportOutcome().failed) << kind;
        alone += LastExportOutcome().fileCount;
    }
    EXPECT_EQ(together, alone);
    auto a = DeliveredFilesUnder(dir / "out/Together"), b = DeliveredFilesUnder(dir / "out/Alone");
    // The prints' sidecar lists the prints, which differ by design.
    EXPECT_EQ(a.erase("Reel.qfprints.json"), 1u);
    EXPECT_EQ(b.erase("Reel.qfprints.json"), 1u);
    EXPECT_EQ(a.size(), static_cast<size_t>(together));
    EXPECT_GE(a.size(), 6u);  // a mixdown, stems, tracks and three clips
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
}

// A delivery made again after saving, closing and reopening the project is
// the same delivery: the mix and every stem byte for byte (the bext stamp's
// print and clock aside). Layers past 1,000 s on a two-hour timeline, one
// moved to an odd sample and odd event gains: a project file that
// rounded its numbers moved them by milliseconds and changed the levels.
// (Only the audio is compared: the iXML names the sources where the save
// collected them, and the bext stamp names the print.)
TEST_F(ExportCommandsTest, SaveReopenAndExportDeliversTheSameMixAndStems) {
    DoNewProject();
    Document& doc = gDocument;
    doc.totalDuration = 7200.0f;
    gUIState.project.projectSampleRate = 48000;
    const struct {
        const char* name;
        float time;
        double hz;
    } clips[] = {{"Far.wav", 1234.5671f, 330.0}, {"Farther.wav", 1236.0013f, 550.0}, {"Last.wav", 1239.1237f, 770.0}};
    for (const auto& clip : clips) {
        const std::string path = dir / clip.name;
        ASSERT_TRUE(WriteSine(path, 1.5, 2, 48000, clip.hz));
        const int32_t index = AddEvent(doc, clip.time, ShapeType::Clip, 0.3f);
        TimelineEvent& event = doc.events[static_cast<size_t>(index)];
        SetFixedText(event.pinnedFile, path);
        event.usePinned = true;
        event.duration = 1.5f;
    }
    ASSERT_EQ(doc.events.size(), 3u);
    doc.events[1].time = 1679017.0f / 48000.0f + 1200.0f;  // moved to an odd sample
    doc.events[0].gain = 0.70794576f;
    doc.events[2].gain = 1.0f / 3.0f;
    std::atomic<bool> cancel{false};
    gRenderJob.cancel = &cancel;
    RenderAll(gAudioEngine, doc, gLibraryManager, -1.0f, -1.0f);
    gRenderJob.cancel = nullptr;
    ASSERT_EQ(doc.results.size(), 3u);
    ASSERT_TRUE(gAudioEngine.cacheReady.load());
    gUIState.timeline.workAreaIn = 1230.0f;
    gUIState.timeline.workAreaOut = 1245.0f;
    Tick(false, true, true, false, false);
    const std::string before = Export("Before/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << before;
    ExpectReopenedDeliveryTheSame(dir / "Far/Far.qfproj", "Before", "After");
    EXPECT_EQ(gDocument.results.size(), 3u);
}

// The disk fills during a WAV delivery over an earlier one (a file-size
// limit, in a child process): nothing of the new delivery reaches the
// folder, the earlier one stands byte for byte, no staged file is left, and
// the status says what went wrong.
TEST_F(ExportCommandsTest, AFullDiskLeavesTheEarlierDeliveryWhole) {
    Tick(false, true, true, false, true);
    fs::create_directories(dir / "out");
    const std::string folder = dir / "out";
    const std::string first = Export("Reel");
    EXPECT_EQ(first, "Export complete - " + std::to_string(LastExportOutcome().fileCount) + " files");
    const auto earlier = DeliveredFilesUnder(folder);
    ASSERT_GE(earlier.size(), 5u);
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) times[entry.path()] = entry.last_write_time();
    const size_t records = LedgerRecords();

    const int status = InChild([&] {
        ScopedFileSizeLimit limit(400000);  // a 6 s stereo stem needs 1.7 MB, a clip 0.3 MB
        if (!limit.ok()) return 77;
        if (!StartExport(folder + "/Reel") || !WaitForExport()) return 2;
        const ExportJobOutcome& outcome = LastExportOutcome();
        if (!outcome.failed || outcome.fileCount != 0) return 3;
        const std::string expected = "Export FAILED - no files were written - ";
        return outcome.status.rfind(expected, 0) == 0 && outcome.status.size() > expected.size() ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "RLIMIT_FSIZE cannot be set";
    EXPECT_EQ(status, 0);
    const auto after = DeliveredFilesUnder(folder);
    EXPECT_TRUE(after == earlier) << "the earlier delivery changed";
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".qf-export-", 0), std::string::npos) << entry.path();
        if (!entry.is_regular_file()) continue;
        const auto it = times.find(entry.path());
        ASSERT_NE(it, times.end()) << "a new file: " << entry.path();
        EXPECT_TRUE(it->second == entry.last_write_time()) << "rewritten: " << entry.path();
    }
    EXPECT_EQ(LedgerRecords(), records) << "no print of a delivery that never landed";
}

// Nowhere to write: the export says it failed, with the reason.
TEST_F(ExportCommandsTest, AnExportThatWroteNothingSaysItFailed) {
    Tick(false, true, false, false, false);
    std::ofstream(dir / "blocked") << "a file where the folder would go";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartExport(dir / "blocked/Reel"));
    ASSERT_TRUE(WaitForExport());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(LastExportOutcome().failed);
    EXPECT_EQ(LastExportOutcome().status.rfind("Export FAILED - no files were written", 0), 0u)
        << LastExportOutcome().status;
}

// The system refuses the job its thread (no thread may be started under the
// user's process limit, in a child process): the status says the export
// failed, nothing runs or waits for it, no file is written, and a frame
// later the window has nothing to hand back.
TEST_F(ExportCommandsTest, AThreadThatCannotStartEndsInExportFailed) {
    Tick(false, true, true, false, true);
    const std::string folder = dir / "out";
    fs::create_directories(folder);
    const int status = InChild([&] {
        ScopedNoNewThreads limit;
        if (!limit.ok()) return 77;
        gUIState.project.statusText.clear();
        if (StartExport(folder + "/Reel")) return 2;
        if (gUIState.workers.exportRunning.load() || !gUIState.workers.exportStatusText.empty()) return 3;
        if (gUIState.project.statusText != "Export failed") return 4;
        ServeExportJob();
        if (gUIState.project.statusText != "Export failed" || gUIState.workers.exportRunning.load()) return 5;
        return EditsAllowed(gUIState) ? 0 : 6;
    });
    if (status == 77) GTEST_SKIP() << "no process limit binds here";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing written";  // read here: the child's user may not
}

// While the export runs nothing edits what it reads.
TEST_F(ExportCommandsTest, QuittingDuringAnExportStopsItAndLeavesTheFolderAsItWas) {
    // The quit path stops every worker: a running export is asked to stop
    // and joined, so no joinable thread outlives the program, nothing of the
    // delivery is put in place and nothing it staged is left behind.
    Tick(true, false, false, false, false);
    gAafEssenceWriter = HeldAafEssenceWriter;
    gHoldAafEssences.store(true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartExport(dir / "out/Quit"));
    ASSERT_TRUE(gUIState.workers.exportRunning.load());
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gHoldAafEssences.store(false);
    });
    ShutdownWorkers(gUIState);
    release.join();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(gUIState.workers.exportRunning.load());
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / "out", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) left.push_back(it->path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << said;
    EXPECT_NE(said.find("Export stopped - nothing was delivered"), std::string::npos) << said;
    // The stop ends with the job: a bounce or export after it writes again.
    EXPECT_FALSE(ExportStopped());
}

TEST_F(ExportCommandsTest, EditingWaitsForTheExport) {
    Tick(true, false, false, false, false);
    gAafEssenceWriter = HeldAafEssenceWriter;
    gHoldAafEssences.store(true);
    gUIState.editing.selectedEvents = {0, 1};
    gUIState.editing.primaryEvent = 0;
    CopySelection();
    ClearUndoHistory();
    const std::vector<TimelineEvent> events = gDocument.events;
    const std::vector<Result> layers = gDocument.results;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartExport(dir / "out/Held"));
    ASSERT_TRUE(gUIState.workers.exportRunning.load());

    struct Edit {
        const char* name;
        std::function<void()> run;
        bool says;  // leaves "Editing resumes when the export finishes"
    };
    const Edit edits[] = {
        {"delete", [] { DeleteSelection(); }, false},
        {"cut", [] { CutSelection(); }, false},
        {"paste", [] { PasteAtPlayhead(); }, false},
        {"mute", [] { ToggleMuteSelection(); }, true},
        {"lock", [] { ToggleLockSelection(); }, true},
        {"group", [] { GroupSelection(); }, true},
        {"step a frame", [] { StepFrame(1); }, false},
        {"batch mute", [] { BatchToggleMute(); }, true},
        {"batch lock", [] { BatchSetLocked(true); }, true},
        {"batch gain", [] { BatchShiftGainDb(-3.0f); }, true},
        {"layer mute", [] { ToggleLayerMute(0); }, true},
        {"layer volume", [] { SetLayerVolumeDb(0, -6.0f); }, true},
        {"move to a folder", [] { MoveSelectionToFolder("Doors"); }, true},
        {"undo", [] { UndoEdit(); }, false},
        {"bounce", [] { BounceToClip(); }, false},
        {"variations", [] {
             std::snprintf(gUIState.panels.variationName, sizeof gUIState.panels.variationName, "door");
             RequestVariationExport();
             StartRequestedVariations();
         }, false},
        {"busy task", [] { StartBusyTask("Loading\xE2\x80\xA6", [] {}, false, -1.0f); }, false},
        {"second export", [this] { EXPECT_FALSE(StartExport(dir / "out/Again")); }, false},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        gUIState.project.statusText.clear();
        e.run();
        EXPECT_FALSE(gUIState.workers.busy.load());
        if (e.says) {
            EXPECT_EQ(gUIState.project.statusText, kEditingWaitsForExport);
        }
        ASSERT_EQ(gDocument.events.size(), events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(gDocument.events[i].muted, events[i].muted);
            EXPECT_EQ(gDocument.events[i].locked, events[i].locked);
            EXPECT_EQ(gDocument.events[i].time, events[i].time);
            EXPECT_EQ(gDocument.events[i].gain, events[i].gain);
            EXPECT_EQ(std::string(gDocument.events[i].folder), std::string(events[i].folder));
        }
        ASSERT_EQ(gDocument.results.size(), layers.size());
        for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(gDocument.results[i].muted, layers[i].muted);
    }
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    // The export reads the cache without the engine lock: the frames evict
    // nothing meanwhile, even blocks far outside the window around the
    // playhead.
    const float window = gAudioEngine.evictWindow;
    gAudioEngine.evictWindow = 0.01f;
    for (int frame = 0; frame < 3; ++frame) TickEngineFrame(gUIState, gDocument, 1.0f / 60.0f);
    gAudioEngine.evictWindow = window;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        ASSERT_FALSE(gAudioEngine.blocks.empty());
        for (const CacheBlock& b : gAudioEngine.blocks) {
            EXPECT_FALSE(b.evicted) << b.start;
            EXPECT_EQ(static_cast<int32_t>(b.left.size()), b.frames) << b.start;
        }
    }
    gHoldAafEssences.store(false);
    ASSERT_TRUE(WaitForExport());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(LastExportOutcome().failed) << LastExportOutcome().status;
    EXPECT_TRUE(EditsAllowed(gUIState)) << "editing resumes";
    gUIState.panels.variationRequest = false;
}

// One channel of a delivered WAV file and its bext time reference (samples).
struct DeliveredChannel {
    std::vector<float> samples;
    int64_t timeReference = -1;
    int channels = 0;
};
DeliveredChannel ReadDeliveredChannel(const std::string& path, int channel) {
    DeliveredChannel out;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return out;
    out.channels = info.channels;
    SF_BROADCAST_INFO bext{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        out.timeReference = (int64_t{bext.time_reference_high} << 32) | bext.time_reference_low;
    std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (channel < info.channels)
        for (int64_t f = 0; f < info.frames; ++f) out.samples.push_back(frames[static_cast<size_t>(f * info.channels + channel)]);
    return out;
}

// A layer whose energy sits in the lowest band, on a track its bus declares
// 5.1, feeds the LFE of the WAV track at -10 dB as it feeds the LFE essence
// of the AAF delivered beside it: the same samples at the same timecode.
// (The delivery fit gives the layer the track's own layout first.)
// The AAF's essence files under an export's folder by name, without the
// print reference each delivery mints, with what differs between two
// deliveries blanked (DeliveredFilesUnder).
std::map<std::string, std::vector<uint8_t>> AafEssencesUnder(const fs::path& folder) {
    static const std::regex print(" [^ ]+(-t[0-9]{9})");
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_directory() && entry.path().filename() == "Audio Files")
            for (auto& [name, bytes] : DeliveredFilesUnder(entry.path().string()))
                out[std::regex_replace(name, print, " #$1")] = std::move(bytes);
    return out;
}

// An export whose fit folds layers into a comp: the job's fit lets the
// comp's samples go and its AAF makes the comp again as it writes it, in
// small slices, and delivers the essences the whole-buffer path delivers,
// byte for byte.
TEST_F(ExportCommandsTest, AnAafWithAFoldCompDeliversTheWholeBufferEssences) {
    // Over Knock and Creak: three layers that sound together on a bus that
    // declares one mono track.
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Rumble.wav", 1.5f, 1.0, 440.0}}));
    for (int32_t b = 0; b < gDocument.trackLayout.busCount; ++b) {
        TrackGroup& bus = gDocument.trackLayout.groups[b];
        bus.slotCount = 1;
        bus.slots[0].n = 1;
        bus.slots[0].fmt = 0;
    }
    Tick(true, false, false, false, false);
    struct Restore {
        int64_t slice = gExportSliceFrames;
        ~Restore() {
            gExportSliceFrames = slice;
            gExportWholeBuffers = false;
        }
    } restore;
    gExportSliceFrames = 1;
    gExportWholeBuffers = true;
    std::string status = Export("Whole/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    gExportWholeBuffers = false;
    status = Export("Sliced/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;

    const auto whole = AafEssencesUnder(dir / "out/Whole"), sliced = AafEssencesUnder(dir / "out/Sliced");
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [](const auto& file) { return file.first.find(" +") != std::string::npos; }))
        << "no fold comp was delivered";
    ASSERT_EQ(whole.size(), sliced.size());
    for (const auto& [name, bytes] : whole) {
        const auto it = sliced.find(name);
        ASSERT_NE(it, sliced.end()) << name;
        EXPECT_TRUE(bytes == it->second) << name << " differs";
    }
}

TEST_F(ExportCommandsTest, TheLfeOfASurroundTrackIsTheAafs) {
    for (int32_t b = 0; b < gDocument.trackLayout.busCount; ++b) {
        TrackGroup& bus = gDocument.trackLayout.groups[b];
        bus.slotCount = 1;
        bus.slots[0].n = 1;
        bus.slots[0].fmt = 2;
    }
    for (Result& layer : gDocument.results) {
        std::fill(std::begin(layer.bandShares), std::end(layer.bandShares), 0.0f);
        layer.bandShares[3] = 1.0f;
    }
    gDocument.results[0].bandShares[3] = 0.0f;  // Knock, at 1 s: sub heavy
    gDocument.results[0].bandShares[0] = 0.9f;
    gDocument.results[0].bandShares[1] = 0.1f;
    Tick(true, false, false, true, false);
    const std::string status = Export("Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;

    // The AAF's LFE clips as the composition plays them: essence samples
    // from the clip's source offset, at its position, with its gain. Only
    // Knock's sounds.
    std::string aafPath;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out/Reel"))
        if (entry.path().extension() == ".aaf") aafPath = entry.path().string();
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(aafPath, "", session)) << aafPath;
    std::map<int64_t, double> aaf;  // timeline sample -> LFE value
    for (const ReturnedClip& clip : session.clips) {
        const std::string& media = clip.mediaPath;
        if (media.size() < 8 || media.compare(media.size() - 8, 8, ".LFE.wav") != 0) continue;
        ASSERT_EQ(clip.editRate, 48000.0);
        const DeliveredChannel essence = ReadDeliveredChannel(media, 0);
        for (int64_t k = 0; k < clip.length; ++k) {
            const int64_t at = clip.sourceOffset + k;
            if (at >= 0 && at < static_cast<int64_t>(essence.samples.size()) && essence.samples[static_cast<size_t>(at)] != 0.0f)
                aaf[clip.position + k] += essence.samples[static_cast<size_t>(at)] * clip.gain;
        }
    }
    ASSERT_FALSE(aaf.empty()) << "the AAF's LFE is silent";
    EXPECT_GE(aaf.begin()->first, 48000 - 480) << "only Knock, at 1 s, feeds the LFE";
    EXPECT_LE(aaf.rbegin()->first, 2 * 48000 + 480);

    // The WAV track holding Knock: six channels, the LFE fourth.
    DeliveredChannel wav;
    for (const auto& entry : fs::directory_iterator(dir / "out/Tracks")) {
        DeliveredChannel lfe = ReadDeliveredChannel(entry.path().string(), 3);
        ASSERT_EQ(lfe.channels, 6) << entry.path();
        if (std::any_of(lfe.samples.begin(), lfe.samples.end(), [](float v) { return v != 0.0f; })) wav = std::move(lfe);
    }
    ASSERT_FALSE(wav.samples.empty()) << "the WAV track's LFE is silent";

    // Sample for sample at the same timecode over the clip's middle (the
    // fades at its edges are the AAF's own).
    double peak = 0.0, worst = 0.0;
    for (int64_t t = 48000 + 4800; t < 2 * 48000 - 4800; ++t) {
        const int64_t w = t - wav.timeReference;
        ASSERT_TRUE(w >= 0 && w < static_cast<int64_t>(wav.samples.size()));
        const auto found = aaf.find(t);
        const double a = found == aaf.end() ? 0.0 : found->second;
        peak = std::max(peak, std::fabs(a));
        worst = std::max(worst, std::fabs(wav.samples[static_cast<size_t>(w)] - a));
    }
    EXPECT_GT(peak, 0.01);
    EXPECT_LT(worst, 1e-4 + peak * 1e-3) << "peak " << peak;
}

} // namespace

// Sound files dropped on the timeline become Clips that know their files:
// each event and layer has its file's id, all of them stay selected, every
// print of a delivery lists every source with its id, and after save and
// reopen the ids are kept, so a dropped clip whose file is then deleted is
// listed under the missing sources (and can be relinked).
TEST_F(ExportCommandsTest, DroppedClipsKeepTheirFileIdsThroughPrintsAndReopening) {
    DoNewProject();
    gUIState.project.projectSampleRate = 48000;
    gDocument.totalDuration = 6.0f;
    gUIState.transport.playheadTime = 1.0f;
    std::vector<std::string> files;
    fs::create_directories(dir / "drop");
    const struct {
        const char* name;
        double hz;
    } sounds[] = {{"Knock.wav", 330.0}, {"Creak.wav", 550.0}, {"Slam.wav", 770.0}};
    for (const auto& sound : sounds) {
        files.push_back(dir / (std::string("drop/") + sound.name));
        ASSERT_TRUE(WriteSine(files.back(), 1.0, 2, 48000, sound.hz));
    }
    const std::vector<int32_t> placed = PlaceClipFiles(files);
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{0, 1, 2})) << "all dropped clips stay selected";
    EXPECT_EQ(gUIState.editing.primaryEvent, 2);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u) << "one drop, one undo step";
    std::set<std::string> ids;
    for (const TimelineEvent& event : gDocument.events) ids.insert(event.pinnedFileId);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(""), 0u);
    ASSERT_EQ(gDocument.results.size(), 3u);
    for (const Result& layer : gDocument.results)
        EXPECT_EQ(layer.fileId, gDocument.events[static_cast<size_t>(layer.eventIdx)].pinnedFileId) << layer.name;

    Tick(false, true, true, false, false);
    const size_t recordsBefore = LedgerRecords();
    const std::string status = Export("Drop/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    ASSERT_GT(LedgerRecords(), recordsBefore);
    std::error_code error;
    for (fs::recursive_directory_iterator it(user.appData() + "/Prints/records", error), end; it != end;
         it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        const JsonValue record = LedgerRecordAt(it->path());
        std::set<std::string> listed;
        for (const JsonValue& ref : record["fileRefs"].elements()) listed.insert(GetJsonString(ref, "id"));
        EXPECT_EQ(listed, ids) << it->path();
    }

    // A clip file the program delivered, dropped again, brings the recipe
    // it carries.
    Tick(false, false, false, false, true);
    const std::string clipsStatus = Export("Clips/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << clipsStatus;
    std::string clipFile;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out/Clips"))
        if (entry.path().extension() == ".wav" && clipFile.empty()) clipFile = entry.path().string();
    ASSERT_FALSE(clipFile.empty());
    const int32_t again = PlaceClipFile(clipFile);
    ASSERT_EQ(again, 3);
    EXPECT_TRUE(gDocument.events[3].soundReading) << "the file is read whole on a worker";
    ASSERT_TRUE(WaitForClipSoundReads(std::chrono::seconds(60)));
    ApplyClipSoundReads(gDocument, gUIState);
    EXPECT_FALSE(gDocument.events[3].bounceSource.empty()) << "the recipe embedded in " << clipFile;
    {
        EventsEditGuard guard;
        DeleteEvent(gDocument, 3);
    }

    ASSERT_TRUE(DoSaveProject(dir / "Drop/Drop.qfproj"));
    const std::string project = gUIState.project.projectPath;
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd(120));
    ASSERT_EQ(gDocument.events.size(), 3u);
    std::set<std::string> reopened;
    for (const TimelineEvent& event : gDocument.events) reopened.insert(event.pinnedFileId);
    EXPECT_EQ(reopened, ids);

    // The last clip's file goes, wherever the project has a copy of it.
    const std::string slamId = gDocument.events[2].pinnedFileId;
    const std::string slamCopy(FixedText(gDocument.events[2].pinnedFile));
    DoNewProject();
    fs::remove(files[2]);
    fs::remove(slamCopy);
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd(120));
    UpdateMissingSources(true);
    ASSERT_EQ(gUIState.panels.missingSources.size(), 1u);
    EXPECT_EQ(gUIState.panels.missingSources[0].fileId, slamId);
    EXPECT_EQ(gUIState.panels.missingSources[0].displayName, "Slam.wav");
}

// The program's Build of a film longer than the window around the playhead
// holds the samples of the blocks near the playhead only; its delivery
// (AAF, mixdown, stems, tracks and clips) makes the others' audio once for
// all it writes, leaves them evicted, and carries the same audio as the
// same delivery after the playhead was moved across the film (the blocks
// near it brought back by the frames' upkeep), with every block restored
// first, and from the project saved and reopened.
TEST_F(ExportCommandsTest, ABuildHoldsWhatPlaysNearThePlayheadAndDeliversAsAllRestored) {
    OpenNullDevice(48000);
    ASSERT_TRUE(gAudioEngine.evictAsRendered) << "the program's engine evicts as it renders";
    // A window of 10 s either side keeps the film (and the test) short; the
    // rule is the program's, only its width is the test's.
    struct NarrowWindow {
        float was = gAudioEngine.evictWindow;
        NarrowWindow() { gAudioEngine.evictWindow = 10.0f; }
        ~NarrowWindow() { gAudioEngine.evictWindow = was; }
    } narrow;
    DoNewProject();
    ClearEngineBlocks();
    ASSERT_TRUE(MakeHitsProject({.folder = dir / "film-lib", .sounds = 12, .frames = 72000,
                                 .shapes = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Spot,
                                            ShapeType::Contour, ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill},
                                 .spacing = 4.0f, .duration = 40.0f, .fileIds = true}));
    // Two Clips of one sound whose source starts lie a frame apart though
    // they agree to the millisecond, one near where the Build leaves the
    // playhead, one far from it.
    std::vector<std::string> sounds;
    for (const auto& entry : fs::directory_iterator(dir / "film-lib"))
        if (entry.path().extension() == ".wav") sounds.push_back(entry.path().string());
    ASSERT_FALSE(sounds.empty());
    std::sort(sounds.begin(), sounds.end());
    for (const auto& [time, offset] : {std::pair{6.5f, 0.5f - 0.1f / 48000.0f}, std::pair{31.5f, 0.5f + 0.1f / 48000.0f}}) {
        const int32_t e = AddEvent(gDocument, time, ShapeType::Clip, 0.5f);
        TimelineEvent& clip = gDocument.events[static_cast<size_t>(e)];
        SetFixedText(clip.pinnedFile, sounds.front());
        clip.usePinned = true;
        clip.clipSourceOffset = offset;
        clip.clipSourceDuration = 0.8f;
    }
    gUIState.transport.playheadTime = 0.0f;
    ASSERT_TRUE(PressBuild(gDocument, false));
    ASSERT_TRUE(ServeRenderQueue(gUIState));
    ASSERT_TRUE(RunBusyTaskToEnd(240));
    ASSERT_GT(gDocument.results.size(), 8u);
    const auto held = [] {
        size_t n = 0;
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& b : gAudioEngine.blocks) n += !b.left.empty();
        return n;
    };
    size_t far = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& b : gAudioEngine.blocks) {
            const bool away = FarFromPlayhead(b.start, b.duration, 0.0, gAudioEngine.evictWindow);
            far += away;
            EXPECT_EQ(b.left.empty(), away) << b.start;
        }
    }
    EXPECT_GE(far, 6u);
    const size_t heldAfterBuild = held();

    // The AAF's essences by their names without the print reference.
    const auto deliver = [this](const std::string& name) {
        Tick(true, true, true, true, true);
        const std::string outcome = Export(name + "/Reel");
        EXPECT_FALSE(LastExportOutcome().failed) << outcome;
        std::map<std::string, std::vector<uint8_t>> files;
        for (auto& [file, bytes] : DeliveredFilesUnder(dir / ("out/" + name))) {
            std::string key = file;
            const size_t mark = key.find(" ~"), take = key.find("-t", mark == std::string::npos ? 0 : mark);
            if (mark != std::string::npos && take != std::string::npos) key.erase(mark, take - mark);
            if (key.size() > 4 && key.substr(key.size() - 4) == ".wav") files[key] = std::move(bytes);
        }
        return files;
    };
    const uint64_t madeBefore = gAudioEngine.deliveryRemakes.load();
    const auto evicted = deliver("evicted");
    EXPECT_EQ(held(), heldAfterBuild) << "the delivery made the far blocks' audio only while it wrote them";
    EXPECT_EQ(gAudioEngine.deliveryRemakes.load() - madeBefore, far)
        << "each far block's audio is made once for the AAF and every kind of WAV";
    EXPECT_EQ(gAudioEngine.delivery, nullptr);
    EXPECT_GE(evicted.size(), 12u);
    const auto sameAsAtOnce = [&](const std::map<std::string, std::vector<uint8_t>>& other, const char* how) {
        SCOPED_TRACE(how);
        ASSERT_EQ(evicted.size(), other.size());
        for (const auto& [file, bytes] : other) {
            const auto it = evicted.find(file);
            ASSERT_NE(it, evicted.end()) << file;
            const std::vector<uint8_t> was = RiffChunkBytes(bytes, "data"), is = RiffChunkBytes(it->second, "data");
            EXPECT_FALSE(was.empty()) << file;
            EXPECT_TRUE(was == is) << file << ": other audio than the delivery at once";
        }
    };

    // The playhead clicked across the film, each place's blocks brought
    // back by the frames before the next click.
    for (const float at : {33.0f, 9.5f, 21.0f, 38.5f}) {
        gUIState.transport.playheadTime = at;
        const auto nearAllBack = [at] {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            return std::none_of(gAudioEngine.blocks.begin(), gAudioEngine.blocks.end(), [&](const CacheBlock& b) {
                return b.evicted && !FarFromPlayhead(b.start, b.duration, at, gAudioEngine.evictWindow);
            });
        };
        const bool back = WaitFor(
            120.0,
            [&] {
                TickEngineFrame(gUIState, gDocument, 1.0f / 60.0f);
                return nearAllBack();
            },
            std::chrono::milliseconds(16));
        ASSERT_TRUE(back) << "the blocks near " << at << " s came back";
    }
    sameAsAtOnce(deliver("after-seeks"), "after seeks");

    RespawnEvictedBlocks(gAudioEngine, gDocument.results);
    EXPECT_EQ(held(), gAudioEngine.blocks.size());
    sameAsAtOnce(deliver("restored"), "every block restored");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(DoSaveProject(dir / "film/Film.qfproj"));
    const std::string project = gUIState.project.projectPath;
    DoNewProject();
    ClearEngineBlocks();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd(240));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gAudioEngine.cacheReady.load());
    sameAsAtOnce(deliver("reopened"), "saved and reopened");
    SetLibraries(gLibraryManager, {});
}

// Built layers of every drawn shape (spots, and fills stitched from
// chunks), delivered as an AAF, the delivery returned with a clip moved and
// re-conformed, then the re-conform undone and redone, or the re-conform
// and the Build both undone (no longer heard) and redone: the project saved
// and reopened delivers its mix and stems, bit for bit, as it did before
// the save. (Each sound has the id a scan gives it: a layer's place in the
// mix follows its source's id.)
TEST_F(ExportCommandsTest, AReopenedProjectDeliversWhatItDidAfterAReconformAndItsUndo) {
    const struct Case {
        const char* name;
        int steps;  // undone, then redone
    } cases[] = {{"reconform", 1}, {"reconform-and-build", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoNewProject();
        ClearEngineBlocks();
        const std::string name(c.name);
        const std::string root = dir / name;
        ASSERT_TRUE(MakeHitsProject({.folder = root + "/lib", .sounds = 12, .frames = 72000,
                                     .shapes = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Spot},
                                     .spacing = 2.0f, .duration = 12.0f, .fileIds = true}));
        ASSERT_TRUE(PressBuild(gDocument, false));
        ASSERT_TRUE(ServeRenderQueue(gUIState));
        ASSERT_TRUE(RunBusyTaskToEnd(180));
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";

        // Delivered, returned with its first clip a second later, re-conformed.
        Tick(true, false, false, false, false);
        const std::string delivered = Export(name + "/Delivered/Reel");
        ASSERT_FALSE(LastExportOutcome().failed) << delivered;
        std::string aaf;
        for (const auto& entry : fs::recursive_directory_iterator(dir / ("out/" + name)))
            if (entry.path().extension() == ".aaf") aaf = entry.path().string();
        ASSERT_FALSE(aaf.empty());
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(aaf, root + "/media", session));
        ASSERT_FALSE(session.clips.empty());
        std::vector<ReturnedClip> returned = session.clips;
        returned.front().position += 48000;
        const std::string returnedAaf = root + "/Returned.aaf";
        ASSERT_EQ(WriteReturnedAaf(returnedAaf, returned, session.startSeconds), "");
        gUIState.shell.pendingReconformPath = returnedAaf;
        testing::internal::CaptureStdout();
        ServeReconform(gUIState);
        const bool planned = RunBusyTaskToEnd(120);
        ServeReconform(gUIState);
        const std::string reconformed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(planned) << reconformed;
        ASSERT_NE(gUIState.project.statusText.find("Undo reverses"), std::string::npos)
            << gUIState.project.statusText << "\n" << reconformed;

        for (int i = 0; i < c.steps; ++i) ASSERT_TRUE(UndoEdit());
        if (!gDocument.hasBuild) {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            EXPECT_TRUE(gAudioEngine.blocks.empty()) << "the undone Build is heard no more";
        }
        for (int i = 0; i < c.steps; ++i) ASSERT_TRUE(RedoEdit());
        ASSERT_TRUE(RunBusyTaskToEnd(180));

        Tick(false, true, true, false, false);
        const std::string before = Export(name + "/Before/Reel");
        ASSERT_FALSE(LastExportOutcome().failed) << before;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(DoSaveProject(root + "/Moved/Moved.qfproj"));
        const std::string project = gUIState.project.projectPath;
        DoNewProject();
        ClearEngineBlocks();
        ASSERT_TRUE(DoOpenProject(project));
        ASSERT_TRUE(RunBusyTaskToEnd(180));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(gAudioEngine.cacheReady.load());
        const std::string after = Export(name + "/After/Reel");
        ASSERT_FALSE(LastExportOutcome().failed) << after;

        auto a = DeliveredFilesUnder(dir / ("out/" + name + "/Before"));
        auto b = DeliveredFilesUnder(dir / ("out/" + name + "/After"));
        a.erase("Reel.qfprints.json");
        b.erase("Reel.qfprints.json");
        EXPECT_GE(a.size(), 2u);  // the mixdown and a stem at least
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [file, bytes] : a) {
            const auto it = b.find(file);
            ASSERT_NE(it, b.end()) << file;
            const std::vector<uint8_t> was = RiffChunkBytes(bytes, "data"), is = RiffChunkBytes(it->second, "data");
            EXPECT_FALSE(was.empty()) << file;
            EXPECT_TRUE(was == is) << file << ": its audio differs after reopening";
        }
    }
    SetLibraries(gLibraryManager, {});
}

// A file dropped as a Clip and read whole in the background delivers what
// the same drop read at once delivers, though a save, an Undo and a Redo
// came between the drop and the read.
TEST_F(ExportCommandsTest, AClipReadInTheBackgroundDeliversAsOneReadAtOnce) {
    TimelineEvent source;
    source.time = 0.25f;
    source.duration = 0.5f;
    SetFixedText(source.keywords, "metal door");
    SoundFixtureSpec spec;
    spec.channels = 2;
    spec.frames = 72000;
    spec.ixml = "<BWFXML>\n  " + BuildRecipeBlock({source}) + "\n</BWFXML>\n";
    const std::string file = dir / "Door.wav";
    ASSERT_TRUE(WriteSoundFixture(file, spec));
    auto drop = [&] {
        DoNewProject();
        gUIState.project.projectSampleRate = 48000;
        gDocument.totalDuration = 6.0f;
        gUIState.transport.playheadTime = 1.0f;
        return PlaceClipFiles({file}).size() == 1;
    };
    auto finishReads = [] {
        ASSERT_TRUE(WaitForClipSoundReads(std::chrono::seconds(60)));
        ApplyClipSoundReads(gDocument, gUIState);
        ASSERT_EQ(gDocument.events.size(), 1u);
        EXPECT_FALSE(gDocument.events[0].soundReading);
        EXPECT_EQ(gDocument.events[0].bounceSource.size(), 1u);
    };
    Tick(false, true, true, false, false);

    ASSERT_TRUE(drop());
    finishReads();
    const std::string atOnce = Export("AtOnce/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << atOnce;

    ASSERT_TRUE(drop());
    ASSERT_TRUE(gDocument.events[0].soundReading);
    ASSERT_TRUE(DoSaveProject(dir / "Later/Later.qfproj"));
    ASSERT_TRUE(UndoEdit());
    ASSERT_TRUE(RedoEdit());
    finishReads();
    const std::string later = Export("Later/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << later;

    ExpectSameDeliveredAudio(dir / "out/AtOnce", dir / "out/Later");
}

// A Clip's weight measured in the background may come back before the
// export, after the render while a rebuild waits, or not at all before the
// export starts: each delivers the same audio, the one a delivery made after
// the weight was followed gives. The measure is scripted above 0.7, where a
// weight lowers the layer's level, so a delivery made from the placeholder
// weight is heard to differ.
TEST_F(ExportCommandsTest, AMeasuredWeightDeliversTheSameWhenEverItComesBack) {
    StopBrightnessWorker(gBrightnessQueue);
    gBrightnessQueue.analyse = [](const std::string&, float& brightness) {
        brightness = 0.9f;
        return true;
    };
    // Every Clip back to a weight not known yet, rendered with the
    // placeholder, and nothing measured in this run.
    auto unmeasured = [] {
        StopBrightnessWorker(gBrightnessQueue);
        gBrightnessQueue.cache.clear();
        gBrightnessQueue.requested.clear();
        gBrightnessQueue.nextRequestTime = 0.0;
        gUIState.workers.deferredRebuild.store(false);
        for (TimelineEvent& event : gDocument.events) event.clipWeight = -1.0f;
        for (Result& layer : gDocument.results.Mutable()) layer.weight = 0.5f;
        RebuildCache(gAudioEngine, gDocument, false);
        ASSERT_TRUE(gAudioEngine.cacheReady.load());
    };
    // The frames of the window until the worker's measures are applied.
    auto measureInBackground = [] {
        FollowMeasuredWeights(gDocument, gUIState);
        while (gBrightnessQueue.workerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FollowMeasuredWeights(gDocument, gUIState);
        for (const Result& layer : gDocument.results) EXPECT_FLOAT_EQ(layer.weight, 0.9f);
    };
    Tick(false, true, true, true, true);

    unmeasured();
    measureInBackground();
    ASSERT_EQ(QueuedClipRenders(), 0u);  // short files: followed in the frame
    const std::string followed = Export("Followed/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << followed;

    // The placeholder's delivery, for contrast: the weight is heard.
    unmeasured();
    for (TimelineEvent& event : gDocument.events) event.clipWeight = 0.5f;
    const std::string halfLevel = Export("Placeholder/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << halfLevel;
    const auto placeholder = DeliveredFilesUnder(dir / "out/Placeholder");
    const auto reference = DeliveredFilesUnder(dir / "out/Followed");
    ASSERT_EQ(placeholder.size(), reference.size());
    int differing = 0;
    for (const auto& [name, bytes] : reference) {
        if (fs::path(name).extension() != ".wav") continue;
        ASSERT_TRUE(placeholder.count(name)) << name;
        differing += RiffChunkBytes(bytes, "data") != RiffChunkBytes(placeholder.at(name), "data");
    }
    EXPECT_GT(differing, 0);

    const struct {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"NotBack", [] {}},
        {"BackWhileARebuildWaits",
         [&] {
             gUIState.workers.deferredRebuild.store(true);
             measureInBackground();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unmeasured();
        c.before();
        const std::string status = Export(std::string(c.name) + "/Reel");
        ASSERT_FALSE(LastExportOutcome().failed) << status;
        gUIState.workers.deferredRebuild.store(false);
        ExpectSameDeliveredAudio(dir / "out/Followed", dir / ("out/" + std::string(c.name)));
    }
    StopBrightnessWorker(gBrightnessQueue);
    gBrightnessQueue.analyse = nullptr;
}

// One saved project, with drawn events and Clips whose weights were never
// measured, opened, built from the same seed and delivered in two processes
// of their own: in one the background measure comes back before the export,
// in the other it never runs. Every delivered file holds the same audio; the
// Broadcast Wave stamp (its time and print token) and the iXML are the only
// bytes allowed to differ.
TEST_F(ExportCommandsTest, ASavedProjectDeliversTheSameBitsInTwoProcesses) {
    std::vector<AnalysedSound> sounds;
    const struct {
        const char* name;
        double seconds, hz;
    } tones[] = {{"door_tone", 1.5, 220.0}, {"metal_ring", 2.0, 660.0}, {"glass_ping", 1.0, 1320.0}};
    for (const auto& t : tones) {
        const std::string path = dir / ("Tones/" + std::string(t.name) + ".wav");
        fs::create_directories(dir / "Tones");
        ASSERT_TRUE(WriteSine(path, t.seconds, 2, 48000, t.hz));
        ASSERT_TRUE(AnalyseFile(path, sounds.emplace_back(), nullptr));
    }
    SfxLibrary tonesLibrary;
    tonesLibrary.name = "Tones";
    tonesLibrary.folder = dir / "Tones";
    tonesLibrary.files = sounds;
    std::vector<SfxLibrary> libraries;
    libraries.push_back(std::move(tonesLibrary));
    SetLibraries(gLibraryManager, std::move(libraries));
    {
        EventsEditGuard guard;
        for (float t : {0.5f, 2.5f, 4.0f}) AddEvent(gDocument, t, ShapeType::Spot, 0.6f);
    }
    for (TimelineEvent& event : gDocument.events) event.clipWeight = -1.0f;
    Tick(false, true, true, true, true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(DoSaveProject(dir / "Twice/Twice.qfproj"));
    testing::internal::GetCapturedStdout();
    const std::string project = gUIState.project.projectPath;
    ShutdownWorkers(gUIState);

    auto deliver = [&](const std::string& name, bool measureFirst) {
        return InChild([&] {
            ClearDecodedAudioCache();
            ClearSourceAnalysisCaches();
            SetBuildSeedSource([] { return 20261217u; });
            DoNewProject();
            if (!DoOpenProject(project) || !RunBusyTaskToEnd(120)) return 2;
            RenderAll(gAudioEngine, gDocument, gLibraryManager, -1.0f, -1.0f);
            if (measureFirst) {
                gBrightnessQueue.nextRequestTime = 0.0;
                FollowMeasuredWeights(gDocument, gUIState);
                while (gBrightnessQueue.workerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (FollowMeasuredWeights(gDocument, gUIState).empty()) return 3;
            }
            Tick(false, true, true, true, true);
            if (!StartExport(dir / ("out/" + name + "/Reel")) || !ServeExportToEnd()) return 4;
            return LastExportOutcome().failed ? 5 : 0;
        });
    };
    ASSERT_EQ(deliver("Measured", true), 0);
    ASSERT_EQ(deliver("Unmeasured", false), 0);
    ExpectSameDeliveredAudio(dir / "out/Measured", dir / "out/Unmeasured");
    EXPECT_GE(DeliveredFilesUnder(dir / "out/Measured").size(), 12u);  // mix, stem, tracks, clips
}

// The loudest sample of every WAV delivered under folder (0 when there is none).
double DeliveredPeak(const std::string& folder) {
    double peak = 0.0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        if (it->path().extension() != ".wav") continue;
        const DeliveredChannel channel = ReadDeliveredChannel(it->path().string(), 0);
        for (float v : channel.samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    }
    return peak;
}

// A clip whose file moved opens as a silent placeholder, and a delivery of
// it says so. Once Locate… finds the file, the clip plays and delivers its
// sound, the status line says what was relinked, the project asks to be
// saved, and the save names the file where it lies now.
TEST_F(ExportCommandsTest, ARelinkedClipSoundsAgainAndIsSaved) {
    DoNewProject();
    gDocument.totalDuration = 4.0f;
    const std::string source = dir / "Door.wav";
    ASSERT_TRUE(WriteSine(source, 1.0, 1, 48000, 440.0));
    testing::internal::CaptureStdout();
    ASSERT_GE(PlaceClipFile(source), 0);
    ASSERT_TRUE(RunBusyTaskToEnd());
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string project = gUIState.project.projectPath;
    const fs::path copy = fs::path(project).parent_path() / "Audio" / "Door.wav";
    ASSERT_TRUE(fs::exists(copy));
    fs::create_directories(dir / "moved");
    const std::string moved = dir / "moved/Door.wav";
    fs::rename(copy, moved);
    fs::remove(source);

    DoNewProject();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gDocument.results.size(), 1u);
    ASSERT_TRUE(gDocument.results[0].isSketch) << "the moved file was found without a relink";
    Tick(false, true, false, false, false);
    EXPECT_EQ(Export("Silent/Reel"), "Export finished - 1 file, 1 PLACEHOLDER LAYER DELIVERED SILENT");
    EXPECT_EQ(DeliveredPeak(dir / "out/Silent"), 0.0);
    ASSERT_FALSE(gUIState.project.projectDirty);

    // Locate... answered with the moved file.
    ASSERT_EQ(GetFileIdRegistry().RelinkFile(gDocument.results[0].fileId, moved), FileIdRegistry::kRelinkDone);
    testing::internal::CaptureStdout();
    FinishSourceRelink(1);
    EXPECT_EQ(gUIState.project.statusText, "Relinked 1 file");
    ASSERT_TRUE(RunBusyTaskToEnd());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText, "Relinked 1 file");
    EXPECT_FALSE(gDocument.results[0].isSketch);
    EXPECT_EQ(std::string(gDocument.results[0].filepath), moved);
    EXPECT_EQ(std::string(FixedText(gDocument.events[0].pinnedFile)), moved);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_TRUE(UnsavedWorkAtRisk(gUIState, gDocument)) << "closing would lose the relink";

    EXPECT_EQ(Export("Relinked/Reel"), "Export complete - 1 file");
    EXPECT_GT(DeliveredPeak(dir / "out/Relinked"), 0.05) << "the relinked clip delivered silence";

    // Saved and opened again, the clip sounds from where it lies now.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(DoSaveProject(project));
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_FALSE(gDocument.results[0].isSketch);
    EXPECT_TRUE(fs::exists(std::string(gDocument.results[0].filepath)));
}

// Undo and Redo give the engine the busses the restored project holds: the
// loudness target back where a reopen of the same state puts it, so the two
// deliveries are the same, and each bus its own fader after a removed bus
// comes back.
TEST_F(ExportCommandsTest, UndoGivesTheEngineTheBussesAReopenWould) {
    ASSERT_TRUE(gDocument.normalizeLUFS);
    ASSERT_FALSE(gDocument.results.empty());
    const int32_t bus = gDocument.results[0].group;
    const float target = gDocument.trackLayout.groups[bus].targetLUFS;
    ASSERT_GE(AddShapeEventAtPlayhead(static_cast<int>(ShapeType::Spot)), 0);
    SetBusTargetLufs(bus, -60.0f);
    ASSERT_TRUE(UndoEdit());
    ASSERT_FLOAT_EQ(gDocument.trackLayout.groups[bus].targetLUFS, target);
    EXPECT_FLOAT_EQ(gAudioEngine.busTargetLufs[bus], target);
    Tick(false, true, true, false, false);
    const std::string undone = Export("Undone/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << undone;

    ExpectReopenedDeliveryTheSame(dir / "Undone/Undone.qfproj", "Undone", "Reopened");

    // Faders: a bus removed and brought back by Undo has its own again, and
    // so has the bus that moved into its place meanwhile.
    ASSERT_GE(gDocument.trackLayout.busCount, 3);
    SetMixerGain(0, 0.5f);
    SetMixerGain(1, 0.25f);
    SetMixerGain(2, 0.125f);
    ASSERT_TRUE(RemoveBus(0));
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[0].load(), 0.25f);
    SetMixerGain(0, 0.3f);  // bus 1, now first, moved by the user
    ASSERT_TRUE(UndoEdit());
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[0].load(), 0.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[1].load(), 0.3f);
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[2].load(), 0.125f);
    ASSERT_TRUE(RedoEdit());
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[0].load(), 0.3f);
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[1].load(), 0.125f);
}

namespace {

// A copy of a delivered WAV as a workstation leaves it once it has stripped
// the bext and iXML chunks: the same samples and nothing of ours.
bool WriteStrippedCopy(const std::string& from, const std::string& to) {
    SF_INFO info{};
    SNDFILE* in = sf_open(from.c_str(), SFM_READ, &info);
    if (!in) return false;
    std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t read = sf_readf_int(in, samples.data(), info.frames);
    sf_close(in);
    SF_INFO format{};
    format.samplerate = info.samplerate;
    format.channels = info.channels;
    format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* out = sf_open(to.c_str(), SFM_WRITE, &format);
    if (!out) return false;
    const bool ok = read == info.frames && sf_writef_int(out, samples.data(), read) == read;
    sf_close(out);
    return ok;
}

} // namespace

// Layers staggered and spread after their events, as stacked layers and
// recipes leave them: a Spot at 1.0 s whose second layer starts 11.8 ms
// later, and a Contour at 2.5 s whose second layer starts 0.8 s later.
// Exported as Clips and Tracks, each file's print lists exactly its own
// layers' sources, and a copy of it stripped of bext and iXML, under a
// name that tells nothing, recovers its own events and layers: from the
// ledger, and with the ledger gone, from the delivery's sidecar, marked as
// such (Revert to Source says so) and adding no delivery folder.
TEST_F(ExportCommandsTest, ClipAndTrackPrintsHoldTheirOwnLayers) {
    DoNewProject();
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Spot.wav", 1.0f, 0.5, 330.0},
                                               {"Contour.wav", 2.5f, 0.5, 440.0},
                                               {"Clang.wav", 1.0118f, 0.5, 550.0},
                                               {"Gust.wav", 3.3f, 0.5, 660.0}}));
    // The sources lie in the project's folder.
    gUIState.project.projectPath = dir / "Staggered.qfproj";
    {
        // The last two events' layers become the first two events' second
        // layers, where they stand.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (CacheBlock& block : gAudioEngine.blocks)
            if (block.eventIdx >= 2) block.eventIdx -= 2;
        for (Result& layer : gDocument.results.Mutable()) {
            if (layer.eventIdx >= 2) layer.eventIdx -= 2;
            // Each source known by its id, as a library's are.
            layer.fileId = AcquireFileId(gFileIdRegistry, layer.filepath).fileId;
        }
        gDocument.events.pop_back();
        gDocument.events.pop_back();
    }
    const std::vector<Result> layers = gDocument.results.Items();
    const std::vector<TimelineEvent> events = gDocument.events.Items();
    ASSERT_EQ(layers.size(), 4u);
    auto nameOf = [](const std::string& path) { return fs::path(path).stem().string(); };
    auto eventOf = [](const TimelineEvent& event) { return std::string(FixedText(event.pinnedFile)); };
    Tick(false, false, false, true, true);
    const std::string status = Export("Staggered/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;

    // Each delivered WAV with its print's sources.
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    std::map<std::string, std::set<std::string>> sourcesOf;  // printId -> source names
    for (const std::string& line : TextLines(ReadTextFile(user.appData() + "/Prints/sources.tsv"))) {
        std::vector<std::string> columns;
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            columns.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (columns.size() == 7 && line[0] != '#') sourcesOf[columns[0]].insert(nameOf(columns[6]));
    }
    struct Delivered {
        std::string copy;
        bool clip = false;
        std::set<std::string> expected;  // the layers it carries; a track's are found below
    };
    std::vector<Delivered> delivered;
    const fs::path out = fs::path(dir / "out/Staggered");
    fs::create_directories(out / "Returned");
    for (const char* kind : {"Clips", "Tracks"})
        for (const auto& entry : fs::directory_iterator(out / kind)) {
            Delivered file;
            file.clip = std::string(kind) == "Clips";
            file.copy = (out / "Returned" / (std::to_string(delivered.size()) + ".wav")).string();
            ASSERT_TRUE(WriteStrippedCopy(entry.path().string(), file.copy));
            ASSERT_EQ(LedgerTagFromBext(file.copy), "");
            const auto row = std::find_if(rows.begin(), rows.end(),
                                          [&](const PrintIndexRow& r) { return r.outputPath == entry.path().string(); });
            ASSERT_NE(row, rows.end()) << entry.path();
            const std::set<std::string>& sources = sourcesOf[row->printId];
            if (file.clip) {
                for (const Result& layer : layers)
                    if (entry.path().filename().string().find(nameOf(layer.filepath)) != std::string::npos)
                        file.expected.insert(nameOf(layer.filepath));
                ASSERT_EQ(file.expected.size(), 1u) << entry.path();
            } else {
                file.expected = sources;
            }
            EXPECT_EQ(sources, file.expected) << entry.path();
            delivered.push_back(std::move(file));
        }
    ASSERT_EQ(std::count_if(delivered.begin(), delivered.end(), [](const Delivered& d) { return d.clip; }), 4);

    for (const bool fromSidecar : {false, true}) {
        SCOPED_TRACE(fromSidecar ? "from the sidecar" : "from the ledger");
        if (fromSidecar) fs::remove_all(user.appData() + "/Prints");
        LedgerForgetIndexCache();
        std::multiset<std::string> inTracks;
        for (const Delivered& file : delivered) {
            SCOPED_TRACE(file.copy);
            Manifest manifest;
            testing::internal::CaptureStdout();
            const bool found = LedgerRecover(file.copy, manifest, "");
            const std::string log = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(found) << log;
            EXPECT_EQ(manifest.fromSidecar, fromSidecar);
            EXPECT_EQ(log.find("from a delivery's sidecar") != std::string::npos, fromSidecar) << log;
            // Exactly the file's own layers, each with its own event.
            std::set<std::string> restored;
            for (const Result& layer : manifest.results) {
                restored.insert(nameOf(layer.filepath));
                if (!file.clip) inTracks.insert(nameOf(layer.filepath));
                const auto own = std::find_if(layers.begin(), layers.end(),
                                              [&](const Result& l) { return l.filepath == layer.filepath; });
                ASSERT_NE(own, layers.end());
                ASSERT_GE(layer.eventIdx, 0);
                ASSERT_LT(static_cast<size_t>(layer.eventIdx), manifest.events.size());
                const TimelineEvent& event = manifest.events[static_cast<size_t>(layer.eventIdx)];
                EXPECT_EQ(eventOf(event), eventOf(events[static_cast<size_t>(own->eventIdx)]));
                // At its place relative to the file's start.
                EXPECT_NEAR(event.time + manifest.t0, events[static_cast<size_t>(own->eventIdx)].time, 1e-4);
                EXPECT_FLOAT_EQ(layer.startTime, own->startTime);
            }
            EXPECT_EQ(restored, file.expected);
            std::set<std::string> ownEvents;
            for (const Result& layer : manifest.results) ownEvents.insert(eventOf(manifest.events[static_cast<size_t>(layer.eventIdx)]));
            EXPECT_EQ(manifest.events.size(), ownEvents.size()) << "an event of another file came along";
        }
        // The tracks hold every layer once between them.
        EXPECT_EQ(inTracks, (std::multiset<std::string>{"Clang", "Contour", "Gust", "Spot"}));
        if (fromSidecar) {
            EXPECT_TRUE(LedgerDeliveryFolders().empty()) << "a sidecar's record added a folder";
        }
    }
    // Revert to Source on a Clip playing a stripped copy says where the
    // record it restored came from.
    const Delivered& first = *std::find_if(delivered.begin(), delivered.end(), [](const Delivered& d) { return d.clip; });
    int32_t clip = -1;
    {
        EventsEditGuard guard;
        clip = AddEvent(gDocument, 20.0f, ShapeType::Clip, 0.3f);
    }
    SetFixedText(gDocument.events[static_cast<size_t>(clip)].pinnedFile, first.copy);
    gDocument.events[static_cast<size_t>(clip)].usePinned = true;
    testing::internal::CaptureStdout();
    const bool reverted = RestoreFromManifest(clip);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reverted);
    EXPECT_EQ(gUIState.project.statusText, "Restored 1 event / 1 layer, locked - from the delivery's sidecar");
}

// A print's source that lies, by its path, in a folder the program reads but
// under a link there leading outside (a sounds folder moved away and linked
// back) is not followed when the record comes from a delivery's sidecar:
// Revert to Source restores the event with its layer not found, and, there
// being nothing to relink, says why.
TEST_F(ExportCommandsTest, ASourceUnderALinkLeadingOutsideIsSaidSo) {
    DoNewProject();
    const fs::path sounds = fs::path(dir.str()) / "Sounds";
    fs::create_directories(sounds);
    ASSERT_TRUE(PlaceRenderedClips(sounds.string(), {{"Spot.wav", 1.0f, 0.5, 330.0}}));
    gUIState.project.projectPath = dir / "Linked.qfproj";
    Tick(false, false, false, false, true);
    const std::string status = Export("Linked/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    const fs::path out = fs::path(dir / "out/Linked");
    std::string delivered;
    for (const auto& entry : fs::directory_iterator(out / "Clips")) delivered = entry.path().string();
    ASSERT_FALSE(delivered.empty());
    fs::create_directories(out / "Returned");
    const std::string copy = (out / "Returned" / "0.wav").string();
    ASSERT_TRUE(WriteStrippedCopy(delivered, copy));

    ScopedTempDir outside("qf-outside");
    fs::rename(sounds, outside.path() / "Sounds");
    fs::create_directory_symlink(outside.path() / "Sounds", sounds);
    fs::remove_all(user.appData() + "/Prints");  // the record comes from the sidecar
    LedgerForgetIndexCache();

    int32_t clip = -1;
    {
        EventsEditGuard guard;
        clip = AddEvent(gDocument, 20.0f, ShapeType::Clip, 0.3f);
    }
    SetFixedText(gDocument.events[static_cast<size_t>(clip)].pinnedFile, copy);
    gDocument.events[static_cast<size_t>(clip)].usePinned = true;
    testing::internal::CaptureStdout();
    const bool reverted = RestoreFromManifest(clip);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reverted) << log;
    EXPECT_EQ(gUIState.project.statusText,
              "Restored 1 event / 0 layers - 1 source not found (1 lies under a link leading outside the libraries)"
              " - from the delivery's sidecar")
        << log;
}

// The export notes where it delivers (for the next start of the program,
// should it be killed) and takes the note back when it ends, whole or not.
TEST_F(ExportCommandsTest, AnExportNotesWhereItDeliversUntilItEnds) {
    Tick(false, true, false, false, false);
    const std::string status = Export("Noted/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    const std::string records = DeliveryStartsFolder();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(fs::is_directory(records)) << "the export made no note";
    EXPECT_TRUE(fs::is_empty(records)) << "the note outlived the export";
}

// A delivery of a hundred and twenty Clip files: when every file's record
// held the whole session, its sidecar came to far more than 16 MiB and the
// delivery was removed once written. Now the export commits, its sidecar
// and the ledger carry the session once, and a Clip file's print restores
// the events and layers that made it, from the ledger and, on a machine
// whose ledger lacks it, from the sidecar.
TEST_F(ExportCommandsTest, AClipDeliveryOfHundredsOfFilesCommitsWithItsSessionStoredOnce) {
    DoNewProject();
    constexpr int kClips = 120;
    std::vector<std::string> names;
    std::vector<FixtureClip> clips;
    names.reserve(kClips);
    for (int i = 0; i < kClips; ++i) names.push_back("Hit " + std::to_string(i) + ".wav");
    for (int i = 0; i < kClips; ++i)
        clips.push_back({names[static_cast<size_t>(i)].c_str(), 0.5f + 0.25f * static_cast<float>(i), 0.1,
                         220.0 + 5.0 * i});
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), clips));
    gDocument.totalDuration = 31.0f;
    Tick(false, false, false, false, true);
    const LedgerFolderStats before = LedgerCountRecords();
    const std::string status = Export("Many/Reel");
    ASSERT_FALSE(LastExportOutcome().failed) << status;
    EXPECT_EQ(status, "Export complete - " + std::to_string(kClips) + " files");

    const std::string sidecarPath = dir / "out/Many/Reel.qfprints.json";
    const std::string sidecar = ReadTextFile(sidecarPath);
    ASSERT_FALSE(sidecar.empty()) << "the sidecar is put in place with the delivery";
    const std::vector<std::string> records = SidecarRecordTexts(sidecar);
    ASSERT_EQ(records.size(), static_cast<size_t>(kClips));
    const std::string snapshotId = GetJsonString(ParseJsonText(records[0]), "snapshot");
    const std::string_view snapshot = FindSidecarSnapshot(sidecar, snapshotId);
    ASSERT_FALSE(snapshot.empty());
    // What the sidecar weighed when each record held the snapshot itself.
    size_t older = 0, recordBytes = 0;
    for (const std::string& record : records) {
        older += record.size() + snapshot.size();
        recordBytes += record.size();
        EXPECT_EQ(GetJsonString(ParseJsonText(record), "snapshot"), snapshotId) << "one snapshot for the export";
    }
    EXPECT_GT(older, size_t(16) << 20);
    EXPECT_LT(sidecar.size(), snapshot.size() + recordBytes + 4096);
    // The ledger grew by the snapshot and a few KB a file.
    const LedgerFolderStats after = LedgerCountRecords();
    EXPECT_EQ(after.records - before.records, kClips);
    EXPECT_LT(after.bytes - before.bytes, snapshot.size() + size_t(kClips) * 8192);

    // A Clip file's print: its event at the file's start and its one layer.
    std::string clipFile;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out/Many"))
        if (const std::string name = entry.path().filename().string();
            entry.path().extension() == ".wav" && name.find("Hit 57") != std::string::npos &&
            !std::isdigit(static_cast<unsigned char>(name[name.find("Hit 57") + 6])))
            clipFile = entry.path().string();
    ASSERT_FALSE(clipFile.empty());
    const Result& layer = gDocument.results[57];
    ASSERT_EQ(layer.eventIdx, 57);
    // A record taken from a sidecar leads only where the program reads
    // anyway: the sources lie in the project's folder.
    gUIState.project.projectPath = dir / "Many.qfproj";
    for (const bool fromSidecar : {false, true}) {
        SCOPED_TRACE(fromSidecar ? "from the sidecar" : "from the ledger");
        if (fromSidecar) fs::remove_all(user.appData() + "/Prints");
        LedgerForgetIndexCache();
        Manifest manifest;
        testing::internal::CaptureStdout();
        const bool found = LedgerRecover(clipFile, manifest, "");
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(found) << log;
        // With the ledger gone, the record of this very file comes from the
        // sidecar, and says so.
        EXPECT_EQ(manifest.fromSidecar, fromSidecar);
        if (fromSidecar) {
            EXPECT_NE(log.find("[Ledger] imported print"), std::string::npos) << log;
        }
        ASSERT_EQ(manifest.events.size(), 1u);
        EXPECT_EQ(manifest.events[0].shape, ShapeType::Clip);
        EXPECT_FLOAT_EQ(manifest.events[0].time, 0.0f);
        EXPECT_EQ(FixedText(manifest.events[0].pinnedFile), FixedText(gDocument.events[57].pinnedFile));
        ASSERT_EQ(manifest.results.size(), 1u);
        EXPECT_EQ(manifest.results[0].filepath, layer.filepath);
        EXPECT_FLOAT_EQ(manifest.results[0].startTime, layer.startTime);
        EXPECT_FLOAT_EQ(manifest.results[0].duration, layer.duration);
        EXPECT_FLOAT_EQ(manifest.t0, gDocument.events[57].time);
    }
}
