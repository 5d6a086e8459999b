// Bounce to Clip on projects built and rendered by the real engines: the
// file (length, format and time reference checked with ffprobe), the clip
// that replaces the events and the one undo step that brings them back;
// names that never overwrite an earlier bounce; refusals that change
// nothing (muted, longer than an hour, no free name, a path too long for a
// Clip); and a full disk in a child process.
#include "session/BounceCommands.h"

#include "engine/AudioEngine.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "export/BounceClip.h"
#include "export/WavExport.h"
#include "export/BwfWriters.h"
#include "export/ExportFailure.h"
#include "export/RiffChunks.h"
#include "documents/Json.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PcmHash.h"
#include "model/HexId.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "support/ChildProcess.h"
#include "support/DeliveryFixtures.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

class BounceCommandsTest : public ProjectCommandTest {
protected:
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            gAudioEngine.blocks.clear();
            gAudioEngine.blockFadeIns.clear();
            gAudioEngine.blockFadeOuts.clear();
        }
        ProjectCommandTest::TearDown();
    }

    // Three tones whose layers span 1.0 to 4.5 s, all selected.
    void MakeThreeEvents() {
        ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                                   {"Creak.wav", 2.0f, 1.0, 550.0},
                                                   {"Slam.wav", 3.5f, 1.0, 770.0}}));
        gUIState.editing.selectedEvents = {0, 1, 2};
        ClearUndoHistory();
    }

    // Starts the bounce, runs its busy task and hands it over as the frame
    // driver does.
    static bool Bounce() {
        const bool started = BounceToClip();
        EXPECT_TRUE(RunBusyTaskToEnd());
        FinishBounce();
        return started;
    }

    std::string BounceDir() const { return user.documents() + "/Bounces"; }

    static std::vector<std::string> WavsIn(const std::string& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".wav") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(BounceCommandsTest, ThreeEventsBecomeOneLockedClipAndOneUndoBringsThemBack) {
    MakeThreeEvents();
    const std::vector<TimelineEvent> before = gDocument.events;
    const size_t layersBefore = gDocument.results.size();
    ASSERT_TRUE(BounceToClip());
    EXPECT_TRUE(gUIState.workers.busy.load()) << "the render runs as a busy task";
    EXPECT_FALSE(EditsAllowed(gUIState)) << "and edits wait for it";
    ASSERT_TRUE(RunBusyTaskToEnd());
    EXPECT_EQ(gDocument.events.size(), 3u) << "the events are replaced on the UI thread, not by the worker";
    FinishBounce();

    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& clip = gDocument.events[0];
    EXPECT_EQ(clip.shape, ShapeType::Clip);
    EXPECT_TRUE(clip.locked);
    EXPECT_NEAR(clip.time, 1.0f, 1e-5f);
    EXPECT_EQ(clip.clipFadeIn, 0.0f);
    EXPECT_EQ(clip.clipFadeOut, 0.0f);
    EXPECT_FALSE(clip.pinnedFileId.empty());
    const std::string path(FixedText(clip.pinnedFile));
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(BounceDir()));
    ASSERT_EQ(clip.bounceSource.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(clip.bounceSource[i].time, before[i].time - 1.0f, 1e-5f);
    EXPECT_NEAR(clip.duration, 168001.0f / 48000.0f, 1e-3f);
    EXPECT_EQ(gUIState.editing.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(gUIState.project.projectDirty);
    size_t clipLayers = 0;
    for (const Result& layer : gDocument.results) clipLayers += layer.eventIdx == 0;
    EXPECT_EQ(clipLayers, 1u);

    if (HaveProgram("ffprobe")) {
        std::string out;
        ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-show_streams", "-show_format", path}, out, false), 0);
        const auto values = ParseKeyValues(out, '=');
        EXPECT_EQ(values.at("sample_rate"), "48000");
        EXPECT_EQ(values.at("channels"), "2");
        EXPECT_EQ(values.at("codec_name"), "pcm_s24le");
        EXPECT_EQ(values.at("duration_ts"), "168001");
        EXPECT_EQ(values.at("TAG:time_reference"), "48000");
    }

    // The print carries the fingerprint the writer took, the same one a
    // reading of the file gives.
    std::ifstream index(LedgerIndexPath());
    std::string line, recorded;
    PrintIndexRow print;
    for (PrintIndexRow row; std::getline(index, line);)
        if (ParsePrintIndexRow(line, row) && row.outputPath == path) {
            recorded = row.pcmHash;
            print = row;
        }
    EXPECT_EQ(recorded, HexId64(ComputePcmHash(path)));

    // The file carries that print, read back as a workstation reads it: its
    // token as the bext originator reference and a coding history naming
    // the bounce and the print's reference, though the busy task's thread
    // only starts the render and another thread writes the file.
    JsonValue record;
    ASSERT_TRUE(LedgerLoadRecord(print, record));
    const std::string token = GetJsonString(record, "printRef");
    ASSERT_EQ(token.size(), 28u);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    SF_BROADCAST_INFO bext{};
    const int read = sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext);
    sf_close(file);
    ASSERT_EQ(read, SF_TRUE);
    EXPECT_EQ(std::string(bext.originator_reference, strnlen(bext.originator_reference, 32)), token.substr(0, 32));
    EXPECT_EQ(std::string(bext.coding_history, strnlen(bext.coding_history, sizeof bext.coding_history)),
              "A=PCM,F=48000,W=24,M=stereo,T=Quillfen 2026.9.1 bounce " + print.printRef + "\r\n");
    EXPECT_EQ(LedgerTagFromBext(path), print.printRef);

    ASSERT_EQ(gUndoHistory.undoStack.size(), 1u) << "one undo step";
    ASSERT_TRUE(UndoEdit());
    ASSERT_EQ(gDocument.events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gDocument.events[i].time, before[i].time);
    EXPECT_EQ(gDocument.results.size(), layersBefore);
    EXPECT_TRUE(fs::exists(path)) << "the bounce stays on disk";
}

// A bounce long enough for several of the writer's stages, of events out of
// time order (the limiter and the writer follow the render as its blocks
// come in by start time): the audio and its fingerprint are those of the
// blocks rendered in their own order, limited and written in one go. At
// most two blocks overlap anywhere, so the order of the sums cannot matter.
TEST_F(BounceCommandsTest, TheStreamedBounceIsTheOneGoBounce) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Late.wav", 5.0f, 2.0, 330.0},
                                               {"Early.wav", 0.5f, 1.0, 550.0},
                                               {"Last.wav", 6.5f, 1.0, 770.0}}));
    const std::set<int32_t> all = {0, 1, 2};
    fs::create_directories(BounceDir());
    float start = 0.0f, duration = 0.0f;
    uint64_t hash = 0;
    testing::internal::CaptureStdout();
    const std::string path =
        BounceSelectionToWav(gAudioEngine, all, BounceDir(), "Streamed", start, duration, "", nullptr, nullptr, &hash);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(start, 0.5f, 1e-6f);

    const int64_t frames = static_cast<int64_t>(std::ceil((7.5 - 0.5) * 48000.0)) + 1;
    ASSERT_GT(frames, 6 * 48000) << "long enough for several stages";
    std::vector<float> left(static_cast<size_t>(frames), 0.0f), right(static_cast<size_t>(frames), 0.0f);
    for (size_t i = 0; i < gAudioEngine.blocks.size(); ++i)
        RenderBounce(gAudioEngine.blocks[i], static_cast<int32_t>(i), gAudioEngine, left.data(), right.data(),
                     frames, 48000, 1.0f, start);
    ApplyLimiter(gAudioEngine, left.data(), right.data(), frames);
    const std::string reference = dir / "reference.wav";
    ASSERT_TRUE(WriteBWFStereo(reference, left.data(), right.data(), frames, 48000, start, "Streamed", ""));
    EXPECT_EQ(hash, ComputePcmHash(reference));
    EXPECT_EQ(ComputePcmHash(path), ComputePcmHash(reference));

    // Made in slices of 2048 frames, every block's fades and the limiter's
    // work cross slice boundaries: the same audio, byte for byte.
    const int64_t sliceWas = gExportSliceFrames;
    gExportSliceFrames = 2048;
    uint64_t slicedHash = 0;
    testing::internal::CaptureStdout();
    const std::string sliced =
        BounceSelectionToWav(gAudioEngine, all, BounceDir(), "Sliced", start, duration, "", nullptr, nullptr,
                             &slicedHash);
    testing::internal::GetCapturedStdout();
    gExportSliceFrames = sliceWas;
    ASSERT_FALSE(sliced.empty());
    EXPECT_EQ(slicedHash, hash);
    EXPECT_TRUE(RiffChunkBytes(ReadBytes(sliced), "data") == RiffChunkBytes(ReadBytes(reference), "data"));
}

// The bytes of a bounce's audio and the fingerprint its print records are
// pinned: stored prints and ledger look-ups rely on both, so a faster writer,
// limiter or hash must give them to the last bit. The fixture passes through
// every state of the limiter: a quiet tone, one driven well past the
// threshold and the soft clip, the envelope's release over a quieter tone,
// and digital silence between them. The digests were taken from the bounce
// before the writer was made faster.
TEST_F(BounceCommandsTest, ABounceKeepsItsBytesAndItsFingerprint) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Quiet.wav", 0.5f, 1.0, 330.0},
                                               {"Loud.wav", 2.0f, 1.5, 550.0},
                                               {"After.wav", 3.25f, 1.0, 770.0},
                                               {"Alone.wav", 5.5f, 0.5, 440.0}}));
    for (CacheBlock& block : gAudioEngine.blocks)
        if (block.eventIdx == 1) block.gain *= 6.0f;
    fs::create_directories(BounceDir());
    float start = 0.0f, duration = 0.0f;
    uint64_t hash = 0;
    testing::internal::CaptureStdout();
    const std::string path = BounceSelectionToWav(gAudioEngine, {0, 1, 2, 3}, BounceDir(), "Pinned", start, duration,
                                                  "", nullptr, nullptr, &hash);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(path.empty());

    std::vector<RiffChunk> chunks;
    uint32_t riffSize = 0;
    ASSERT_TRUE(ListRiffChunks(path, chunks, riffSize));
    const auto data = std::find_if(chunks.begin(), chunks.end(), [](const RiffChunk& c) { return c.id == "data"; });
    ASSERT_NE(data, chunks.end());
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(data->offset + 8));
    std::vector<char> bytes(data->size);
    ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    uint64_t digest = 0xcbf29ce484222325ull;  // plain FNV-1a 64 over the data chunk
    for (char c : bytes) digest = (digest ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;

    int32_t loudest = 0;  // the driven tone reaches the limiter
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 8) |
                                               static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1]) << 16) |
                                               static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 2]) << 24)) >> 8;
        loudest = std::max(loudest, std::abs(v));
    }
    EXPECT_GT(loudest, static_cast<int32_t>(0.84 * 8388607));
    EXPECT_EQ(bytes.size(), 2u * 3u * 264001u);
    EXPECT_EQ(HexId64(digest), "11a1c721d2a9363b");
    EXPECT_EQ(HexId64(hash), "6dd61b98ba0d51a7");
    EXPECT_EQ(hash, ComputePcmHash(path));
}

// A cancelled bounce leaves no file and notes no failure.
TEST_F(BounceCommandsTest, ACancelledBounceLeavesNoFile) {
    MakeThreeEvents();
    fs::create_directories(BounceDir());
    ClearExportFailure();
    const std::atomic<bool> cancel{true};
    float start = 0.0f, duration = 0.0f;
    EXPECT_EQ(BounceSelectionToWav(gAudioEngine, {0, 1, 2}, BounceDir(), "Cancelled", start, duration, "", &cancel),
              "");
    EXPECT_TRUE(WavsIn(BounceDir()).empty());
    EXPECT_EQ(gExportFailureReason, "");
}

// A process that can start no thread (a process limit, in a child process):
// the bounce is made slice by slice on the caller's own thread, so it is
// still written whole, with no failure noted.
TEST_F(BounceCommandsTest, ABounceWithNoThreadToSpareIsWrittenOnItsOwnThread) {
    MakeThreeEvents();
    const std::string folder = dir / "open";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);  // the child's user writes here
    fs::permissions(dir.path(), fs::perms::all);
    const int status = InChild([&] {
        ScopedNoNewThreads limit;
        if (!limit.ok()) return 77;
        ClearExportFailure();
        float start = 0.0f, duration = 0.0f;
        if (BounceSelectionToWav(gAudioEngine, {0, 1, 2}, folder, "Alone", start, duration, "").empty()) return 2;
        return gExportFailureReason.empty() ? 0 : 3;
    });
    if (status == 77) GTEST_SKIP() << "no process limit binds here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(WavsIn(folder).size(), 1u);
}

// Earlier bounces are never overwritten: the next free number, else a
// message and no change at all.
TEST_F(BounceCommandsTest, NamesNeverOverwriteAnEarlierBounce) {
    MakeThreeEvents();
    ASSERT_TRUE(Bounce());
    const std::string first = WavsIn(BounceDir()).at(0);
    const std::string base = fs::path(first).stem().string();
    ASSERT_TRUE(UndoEdit());
    gUIState.editing.selectedEvents = {0, 1, 2};
    ASSERT_TRUE(Bounce());
    EXPECT_EQ(WavsIn(BounceDir()), (std::vector<std::string>{base + " 2.wav", first}));

    // Every name taken: a message, the project and the files untouched.
    ASSERT_TRUE(UndoEdit());
    for (int n = 3; n <= 9999; ++n) std::ofstream(BounceDir() + "/" + base + " " + std::to_string(n) + ".wav") << n;
    gUIState.editing.selectedEvents = {0, 1, 2};
    const size_t undo = gUndoHistory.undoStack.size();
    EXPECT_FALSE(BounceToClip());
    EXPECT_EQ(gUIState.project.statusText, "Bounce failed: every file name for \"" + base + "\" in Bounces is taken");
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undo);
    std::ifstream last(BounceDir() + "/" + base + " 9999.wav");
    std::string text;
    last >> text;
    EXPECT_EQ(text, "9999");
}

TEST_F(BounceCommandsTest, NameCleaningAndUniqueNames) {
    EXPECT_EQ(CleanExportFileName("a/b:c? ", "Bounce"), "abc");
    EXPECT_EQ(CleanExportFileName("** *", "Bounce"), "Bounce");
    EXPECT_EQ(CleanExportFileName("../x", "variation"), "..x");
    EXPECT_EQ(CleanExportFileName("..", "variation"), "variation");
    EXPECT_EQ(CleanExportFileName(std::string(300, 'n'), "v").size(), 200u);
    const std::string folder = dir / "names";
    fs::create_directories(folder);
    EXPECT_EQ(MakeUniqueWavNames(folder, "Bounce"), "Bounce");
    std::ofstream(folder + "/Bounce.wav") << 1;
    std::ofstream(folder + "/Bounce 2.wav") << 2;
    EXPECT_EQ(MakeUniqueWavNames(folder, "Bounce"), "Bounce 3");
}

// Refusals leave the project as it was and write nothing.
TEST_F(BounceCommandsTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        const char* status;
    };
    const Case cases[] = {
        {"nothing valid selected", [](const fs::path&) { gUIState.editing.selectedEvents = {7, 9}; }, ""},
        {"every layer muted",
         [](const fs::path&) {
             std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
             for (CacheBlock& block : gAudioEngine.blocks) block.muted = 1;
         },
         ""},
        {"longer than an hour",
         [](const fs::path&) {
             std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
             gAudioEngine.blocks.back().start = 3700.0f;
         },
         "Bounce failed: the selection is longer than one hour"},
        {"a path too long for a Clip",
         [](const fs::path& root) {
             const fs::path deep = root / std::string(200, 'a') / std::string(200, 'b') / std::string(120, 'c');
             fs::create_directories(deep);
             setenv("USERPROFILE", deep.c_str(), 1);
         },
         "Bounce failed: the path of the Bounces folder is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MakeThreeEvents();
        c.arrange(fs::path(dir.str()));
        gUIState.project.statusText.clear();
        gUIState.project.statusKind = StatusKind::Success;  // as after an earlier success
        EXPECT_FALSE(BounceToClip());
        EXPECT_FALSE(gUIState.workers.busy.load());
        EXPECT_EQ(gUIState.project.statusText, c.status);
        if (*c.status != '\0') {
            EXPECT_EQ(gUIState.project.statusKind, StatusKind::Error);
        }
        EXPECT_EQ(gDocument.events.size(), 3u);
        EXPECT_TRUE(gUndoHistory.undoStack.empty());
        EXPECT_TRUE(WavsIn(BounceDir()).empty());
    }
}

// A disk that fills up mid-write: the reason on the status line, no file
// left behind, the events kept.
TEST_F(BounceCommandsTest, AFullDiskLeavesNoFileAndKeepsTheEvents) {
    MakeThreeEvents();
    fs::create_directories(BounceDir());
    const std::string folder = BounceDir();
    const int status = InChild([&] {
        ScopedFileSizeLimit limit(200000);
        if (!limit.ok()) return 77;
        if (!BounceToClip() || !RunBusyTaskToEnd()) return 2;
        FinishBounce();
        if (gUIState.project.statusText.rfind("Bounce failed: ", 0) != 0) return 3;
        if (gDocument.events.size() != 3 || !gUndoHistory.undoStack.empty()) return 4;
        return WavsIn(folder).empty() ? 0 : 5;
    });
    if (status == 77) GTEST_SKIP() << "RLIMIT_FSIZE cannot be set";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WavsIn(folder).empty());
}

} // namespace
