// Folder scan: what a scan of a generated folder tree finds, analyses and
// writes, how a rescan takes unchanged rows over, that a cancelled scan
// never shortens the index or loses marks, and library naming.
#include "library/FolderScan.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "library/LibraryLoading.h"
#include "library/LibraryPolling.h"
#include "model/ThreadJoin.h"
#include "platform/RandomBytes.h"
#include "support/ChildProcess.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Unique noise content per file: the file identity registry is shared by the
// whole test binary and recognises content it has seen.
uint32_t NextSeed() {
    static std::atomic<uint32_t> seed{1000};
    return seed.fetch_add(1);
}

// 0.05 s at 48 kHz: enough frames for one analysis block, tiny on disk.
void WriteTinyNoise(const std::string& path) {
    ASSERT_TRUE(WriteNoise(path, 0.05, 1, 48000, NextSeed())) << path;
}

void WriteTiny(const std::string& path, int format) {
    SoundFixtureSpec spec;
    spec.format = format;
    spec.frames = 2400;
    spec.signal = FixtureSignal::Noise;
    spec.seed = NextSeed();
    ASSERT_TRUE(WriteSoundFixture(path, spec)) << path;
}

void SetModifiedTime(const std::string& path, int64_t seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

struct ScanFixture : ::testing::Test {
    ScopedTempDir temp{"qf-scan", TempDirReach::AnyUser};  // some scans run as another user
    LibraryManager manager;
    std::string sounds;

    void SetUp() override {
        manager.librariesFolder = temp / "libs";
        fs::create_directories(manager.librariesFolder);
        sounds = temp / "Doors";
        fs::create_directories(sounds);
    }

    // Runs one scan to its end on the scan thread.
    void Scan(const std::string& folder, bool deep = false, bool enabled = true, int32_t userTag = -1) {
        StartScan(manager, folder, enabled, userTag, deep);
        ASSERT_TRUE(manager.scanThread.joinable());
        JoinWorkerThread(manager.scanThread);
        ASSERT_FALSE(manager.scanning.load());
    }

    SfxLibrary TakeFinished() {
        std::lock_guard<std::mutex> lock(manager.scanResultLock);
        EXPECT_EQ(manager.finishedScans.size(), 1u);
        if (manager.finishedScans.empty())
            return {};
        SfxLibrary library = std::move(manager.finishedScans.back());
        manager.finishedScans.clear();
        return library;
    }

    SfxLibrary ReadIndex(const std::string& name) {
        SfxLibrary library;
        EXPECT_TRUE(LoadLibraryIndex(LibraryIndexPath(manager.librariesFolder, name), library));
        return library;
    }

    static std::vector<std::string> Names(const SfxLibrary& library) {
        std::vector<std::string> names;
        for (const AnalysedSound& sound : library.files)
            names.push_back(fs::path(sound.path).filename().string());
        return names;
    }
};

} // namespace

TEST(IsSupportedAudioFileTest, ExtensionsInAnyCase) {
    struct Case {
        const char* extension;
        bool supported;
    } cases[] = {
        {".wav", true},  {".WAV", true},  {".Aiff", true}, {".aif", true},   {".caf", true},  {".w64", true},
        {".rf64", true}, {".au", true},   {".snd", true},  {".raw", true},   {".sd2", true},  {".paf", true},
        {".iff", true},  {".SVX", true},  {".flac", false}, {".ogg", false}, {".mp3", false}, {".txt", false},
        {"wav", false},  {"", false},     {".wavx", false}, {".qflib", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSupportedAudioFile(c.extension), c.supported) << c.extension;
}

TEST_F(ScanFixture, ScansSupportedFilesOfEveryFolderInByteOrder) {
    WriteTiny(sounds + "/a.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteTiny(sounds + "/b.Aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    WriteTiny(sounds + "/c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    WriteTiny(sounds + "/d.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    WriteBytes(sounds + "/e.txt", {'h', 'i'});
    fs::create_directories(sounds + "/sub/deeper");
    WriteTiny(sounds + "/sub/Z.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    WriteTiny(sounds + "/sub/B.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteTiny(sounds + "/sub/deeper/c.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    // Too short for one analysis block: found, counted, but left out.
    ASSERT_TRUE(WriteNoise(sounds + "/sub/short.wav", 1000.0 / 48000.0, 1, 48000, NextSeed()));
    // Not an audio file despite its name.
    WriteBytes(sounds + "/sub/fake.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});

    // A first scan reads its own reservation: nothing was left unfinished.
    testing::internal::CaptureStdout();
    Scan(sounds, false, false, 7);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("did not finish"), std::string::npos) << printed;

    EXPECT_EQ(manager.scanFound.load(), 7u);
    EXPECT_EQ(manager.scanDone.load(), 7u);
    EXPECT_EQ(manager.scanAnalysed.load(), 5u);
    EXPECT_EQ(manager.scanReused.load(), 0u);
    EXPECT_FLOAT_EQ(manager.scanProgress.load(), 1.0f);
    // Only the files that made it into the index are counted as indexed, and
    // each failure says why.
    EXPECT_EQ(GetScanText(manager, manager.scanStatus), "Done! 5 files indexed.");
    EXPECT_EQ(GetScanText(manager, manager.scanError), "");
    EXPECT_THAT(GetFailedFiles(manager),
                UnorderedElementsAre("short.wav: too short to analyse (fewer than 2048 frames decode)",
                                     "fake.wav: cannot be decoded as sound (unknown format, or a corrupt or "
                                     "truncated header)"));

    SfxLibrary library = TakeFinished();
    EXPECT_EQ(library.name, "Doors");
    EXPECT_EQ(library.folder, sounds);
    EXPECT_FALSE(library.enabled);
    EXPECT_EQ(library.userTag, 7);
    EXPECT_GT(library.scanned, 0);
    EXPECT_FALSE(library.summary.empty());
    // Full paths in ascending byte order (upper case before lower case).
    EXPECT_THAT(Names(library), ElementsAre("a.WAV", "b.Aiff", "B.wav", "Z.wav", "c.caf"));
    EXPECT_EQ(library.files[0].path, sounds + "/a.WAV");
    EXPECT_EQ(library.files[3].bitDepth, 24);
    for (const AnalysedSound& sound : library.files) {
        EXPECT_TRUE(IsValidFileId(sound.fileId)) << sound.path;
        EXPECT_NE(sound.modifiedTime, 0);
    }

    // The written index holds the same rows.
    SfxLibrary index = ReadIndex("Doors");
    EXPECT_EQ(index.folder, sounds);
    EXPECT_EQ(index.schemaVersion, kLibraryIndexSchemaVersion);
    EXPECT_THAT(Names(index), ElementsAre("a.WAV", "b.Aiff", "B.wav", "Z.wav", "c.caf"));
    ASSERT_EQ(index.files.size(), library.files.size());
    for (size_t i = 0; i < index.files.size(); ++i)
        EXPECT_EQ(index.files[i].fileId, library.files[i].fileId);
}

TEST_F(ScanFixture, FolderWithoutAudioPublishesNothingAndKeepsTheOldIndex) {
    WriteTinyNoise(sounds + "/one.wav");
    Scan(sounds);
    TakeFinished();
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    const auto before = ReadBytes(indexPath);

    fs::remove(sounds + "/one.wav");
    WriteBytes(sounds + "/notes.txt", {'x'});
    Scan(sounds);
    EXPECT_EQ(GetScanText(manager, manager.scanStatus), "No audio files found.");
    EXPECT_TRUE(manager.finishedScans.empty());
    EXPECT_EQ(ReadBytes(indexPath), before);
}

TEST_F(ScanFixture, MissingFolderReportsTheWalkError) {
    Scan(temp / "nowhere");
    EXPECT_EQ(GetScanText(manager, manager.scanStatus), "No audio files found.");
    EXPECT_EQ(GetScanText(manager, manager.scanError).rfind("Scan interrupted: ", 0), 0u);
}

TEST_F(ScanFixture, RescanTakesUnchangedRowsOverAndAnalysesChangedOnes) {
    const char* names[] = {"a.wav", "b.wav", "c.wav", "d.wav"};
    for (const char* name : names) {
        WriteTinyNoise(sounds + "/" + name);
        SetModifiedTime(sounds + "/" + name, 1600000000);
    }
    Scan(sounds);
    SfxLibrary first = TakeFinished();
    ASSERT_EQ(first.files.size(), 4u);

    // Unchanged: nothing is decoded.
    Scan(sounds);
    EXPECT_EQ(manager.scanReused.load(), 4u);
    EXPECT_EQ(manager.scanAnalysed.load(), 0u);
    TakeFinished();

    // A touched file is analysed again, and only that one.
    SetModifiedTime(sounds + "/b.wav", 1600000100);
    Scan(sounds);
    EXPECT_EQ(manager.scanReused.load(), 3u);
    EXPECT_EQ(manager.scanAnalysed.load(), 1u);
    SfxLibrary second = TakeFinished();
    EXPECT_EQ(second.files[1].modifiedTime, 1600000100);

    // New content of the same size and time cannot be told apart by the
    // cheap test: the old row stays until a deep rescan.
    const uint64_t oldHash = second.files[2].hash;
    WriteTinyNoise(sounds + "/c.wav");
    SetModifiedTime(sounds + "/c.wav", 1600000000);
    Scan(sounds);
    EXPECT_EQ(manager.scanReused.load(), 4u);
    EXPECT_EQ(TakeFinished().files[2].hash, oldHash);

    Scan(sounds, /*deep=*/true);
    EXPECT_EQ(manager.scanReused.load(), 0u);
    EXPECT_EQ(manager.scanAnalysed.load(), 4u);
    SfxLibrary deep = TakeFinished();
    EXPECT_NE(deep.files[2].hash, oldHash);
}

TEST_F(ScanFixture, RowsWithoutTimeOrFromAnOlderSchemaAreAnalysedAgain) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteTinyNoise(sounds + "/" + name);
    Scan(sounds);
    SfxLibrary library = TakeFinished();
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");

    // One row without a modification time.
    library.files[0].modifiedTime = 0;
    ASSERT_TRUE(SaveLibraryIndex(library, indexPath));
    Scan(sounds);
    EXPECT_EQ(manager.scanAnalysed.load(), 1u);
    EXPECT_EQ(manager.scanReused.load(), 2u);
    TakeFinished();

    // An index of schema 9: every file is analysed.
    std::string text = LibraryIndexText(library);
    text.replace(0, text.find('\n'), "# Quillfen SFX Library v9");
    std::ofstream(indexPath, std::ios::binary | std::ios::trunc) << text;
    testing::internal::CaptureStdout();
    Scan(sounds);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(manager.scanAnalysed.load(), 3u);
    EXPECT_EQ(manager.scanReused.load(), 0u);
    EXPECT_NE(printed.find("[Library] " + indexPath + " was written by schema v9 (current v10) - re-analysing every file."),
              std::string::npos)
        << printed;
    TakeFinished();
}

TEST_F(ScanFixture, RescanKeepsTheLibrarySettingsAndMarks) {
    for (const char* name : {"Rain_L.wav", "Rain_R.wav"})
        WriteTinyNoise(sounds + "/" + name);
    ASSERT_EQ(WriteMonoSet(sounds, "Wind", {"L", "R"}, '_', 0.05).size(), 2u);
    Scan(sounds);
    SfxLibrary library = TakeFinished();
    ASSERT_EQ(library.files.size(), 4u);

    library.mmDisableGrouping = true;
    library.paletteInterpret = kInterpretDiscrete;
    library.previousName = {"Old doors"};
    library.savedPalette = true;
    library.files[1].mark = kInterpretAmbisonic;
    ASSERT_TRUE(SaveLibraryIndex(library, LibraryIndexPath(manager.librariesFolder, "Doors")));

    for (bool deep : {false, true}) {
        Scan(sounds, deep);
        SfxLibrary rescanned = TakeFinished();
        EXPECT_TRUE(rescanned.mmDisableGrouping) << deep;
        EXPECT_EQ(rescanned.paletteInterpret, kInterpretDiscrete);
        EXPECT_THAT(rescanned.previousName, ElementsAre("Old doors"));
        EXPECT_TRUE(rescanned.savedPalette);
        ASSERT_EQ(rescanned.files.size(), 4u);
        EXPECT_EQ(rescanned.files[1].mark, kInterpretAmbisonic) << "deep " << deep;
        for (const AnalysedSound& sound : rescanned.files) {
            EXPECT_EQ(sound.groupId, 0u) << sound.path;
            EXPECT_EQ(sound.groupChannel, -1);
        }
        EXPECT_EQ(ReadIndex("Doors").files[1].mark, kInterpretAmbisonic);
    }
}

//-----------------------------------------------------------------------------
// Cancel and checkpoints
//-----------------------------------------------------------------------------

namespace {

// Every new file id is drawn through this hook; it cancels the scan at a
// chosen draw and looks at the index on disk at another, so the test stops
// the scan at an exact file without sleeping.
std::atomic<LibraryManager*> gHookManager{nullptr};
std::atomic<int> gDraws{0};
int gCancelAtDraw = 0;
int gInspectAtDraw = 0;
std::string gInspectPath;
std::atomic<int> gRowsAtInspect{-1};

int CountRows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int rows = 0;
    for (std::string line; std::getline(in, line);)
        rows += (!line.empty() && line[0] != '#') ? 1 : 0;
    return rows;
}

bool CancellingDraw(void* buffer, uint32_t count) {
    int draw = gDraws.fetch_add(1) + 1;
    if (draw == gInspectAtDraw)
        gRowsAtInspect.store(CountRows(gInspectPath));
    if (draw == gCancelAtDraw)
        gHookManager.load()->scanning.store(false);
    return RandomBytes(buffer, count);
}

} // namespace

TEST_F(ScanFixture, CancelledRescanKeepsEveryOldRowAndMark) {
    // More files than the checkpoint interval, all of new content.
    const int fileCount = static_cast<int>(kScanCheckpointInterval) + 20;
    SfxLibrary old;
    old.folder = sounds;
    old.previousName = {"Earlier"};
    for (int i = 0; i < fileCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/s%04d.wav", i);
        WriteTinyNoise(sounds + name);
        AnalysedSound row;
        row.path = sounds + name;
        row.name = std::string(name + 1, 5);
        row.mark = 1 + i % 3;
        row.description = "old row";
        old.files.push_back(row); // modifiedTime 0: never taken over
    }
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    ASSERT_TRUE(SaveLibraryIndex(old, indexPath));

    manager.maxScanWorkers = 1; // one worker: the draws follow the file order
    gHookManager = &manager;
    gDraws = 0;
    gInspectAtDraw = static_cast<int>(kScanCheckpointInterval) + 3;
    gCancelAtDraw = static_cast<int>(kScanCheckpointInterval) + 10;
    gInspectPath = indexPath;
    gFileIdRegistry.drawRandomBytes = &CancellingDraw;
    Scan(sounds);
    gFileIdRegistry.drawRandomBytes = nullptr;

    // The scan was stopped part-way...
    EXPECT_EQ(manager.scanAnalysed.load(), kScanCheckpointInterval + 10);
    // ...its checkpoint already held every row, new ones and old ones...
    EXPECT_EQ(gRowsAtInspect.load(), fileCount);
    // ...and neither the index nor the published library lost a row or a mark.
    SfxLibrary published = TakeFinished();
    SfxLibrary index = ReadIndex("Doors");
    for (const SfxLibrary* library : {&published, &index}) {
        ASSERT_EQ(library->files.size(), static_cast<size_t>(fileCount));
        EXPECT_THAT(library->previousName, ElementsAre("Earlier"));
        for (int i = 0; i < fileCount; ++i) {
            const AnalysedSound& sound = library->files[static_cast<size_t>(i)];
            EXPECT_EQ(sound.path, old.files[static_cast<size_t>(i)].path);
            EXPECT_EQ(sound.mark, 1 + i % 3) << i;
            const bool analysed = i < static_cast<int>(kScanCheckpointInterval) + 10;
            EXPECT_EQ(sound.description == "old row", !analysed) << i;
        }
    }

    // The next rescan analyses the files the cancelled one never reached.
    Scan(sounds);
    EXPECT_EQ(manager.scanAnalysed.load(), 10u);
    EXPECT_EQ(manager.scanReused.load(), static_cast<uint32_t>(fileCount - 10));
    EXPECT_EQ(ReadIndex("Doors").files.back().mark, 1 + (fileCount - 1) % 3);
}

TEST_F(ScanFixture, ScanStartedAgainAfterACancelRunsToItsEnd) {
    for (const char* name : {"a.wav", "b.wav"})
        WriteTinyNoise(sounds + "/" + name);
    manager.maxScanWorkers = 1;
    gHookManager = &manager;
    gDraws = 0;
    gInspectAtDraw = 0;
    gCancelAtDraw = 1;
    gFileIdRegistry.drawRandomBytes = &CancellingDraw;
    Scan(sounds);
    gFileIdRegistry.drawRandomBytes = nullptr;
    EXPECT_EQ(TakeFinished().files.size(), 1u);

    Scan(sounds);
    EXPECT_EQ(TakeFinished().files.size(), 2u);
}

//-----------------------------------------------------------------------------
// Names
//-----------------------------------------------------------------------------

TEST_F(ScanFixture, FoldersWithTheSameStemGetDistinctLibrariesAndIndexes) {
    const std::string other = temp / "elsewhere/Doors";
    fs::create_directories(other);
    WriteTinyNoise(sounds + "/a.wav");
    WriteTinyNoise(other + "/b.wav");
    WriteTinyNoise(other + "/c.wav");

    Scan(sounds);
    PollLibrary(manager, 0.0);
    Scan(other);
    PollLibrary(manager, 0.0);

    ASSERT_EQ(manager.libraries.size(), 2u);
    EXPECT_EQ(manager.libraries[0].name, "Doors");
    EXPECT_EQ(manager.libraries[0].folder, sounds);
    EXPECT_EQ(manager.libraries[1].name, "Doors 2");
    EXPECT_EQ(manager.libraries[1].folder, other);
    EXPECT_EQ(ReadIndex("Doors").files.size(), 1u);
    EXPECT_EQ(ReadIndex("Doors 2").files.size(), 2u);

    // A rescan of either keeps its own name and replaces only itself.
    Scan(other);
    PollLibrary(manager, 0.0);
    ASSERT_EQ(manager.libraries.size(), 2u);
    EXPECT_EQ(manager.libraries[1].name, "Doors 2");
    EXPECT_EQ(manager.scanReused.load(), 2u);
}

TEST_F(ScanFixture, NewFolderAvoidsAnotherFoldersIndexOnDisk) {
    // An index of another folder that is not loaded (yet) keeps its file.
    SfxLibrary foreign;
    foreign.folder = temp / "unloaded/Doors";
    AnalysedSound row;
    row.path = foreign.folder + "/x.wav";
    foreign.files.push_back(row);
    const std::string foreignPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    ASSERT_TRUE(SaveLibraryIndex(foreign, foreignPath));
    const auto before = ReadBytes(foreignPath);

    EXPECT_EQ(LibraryNameForFolder(manager, sounds), "Doors 2");
    EXPECT_EQ(LibraryNameForFolder(manager, foreign.folder), "Doors");

    WriteTinyNoise(sounds + "/a.wav");
    Scan(sounds);
    EXPECT_EQ(TakeFinished().name, "Doors 2");
    EXPECT_EQ(ReadBytes(foreignPath), before);
}

TEST_F(ScanFixture, RenamedLibraryKeepsItsNameOnRescan) {
    WriteTinyNoise(sounds + "/a.wav");
    Scan(sounds);
    PollLibrary(manager, 0.0);
    ASSERT_EQ(manager.libraries.size(), 1u);
    manager.libraries[0].name = "Front doors";
    EXPECT_EQ(LibraryNameForFolder(manager, sounds), "Front doors");
}

TEST_F(ScanFixture, FolderEndingInASeparatorGetsAnEmptyName) {
    WriteTinyNoise(sounds + "/a.wav");
    Scan(sounds + "/");
    SfxLibrary library = TakeFinished();
    EXPECT_EQ(library.name, "");
    ASSERT_EQ(library.files.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(manager.librariesFolder + "/.qflib"));
    EXPECT_EQ(ReadIndex("").files.size(), 1u);
}

TEST_F(ScanFixture, TheScanKeepsTheLibrariesFolderItWasStartedWith) {
    WriteTinyNoise(sounds + "/a.wav");
    const std::string started = manager.librariesFolder;
    ScanParameters params;
    params.folder = sounds;
    params.name = "Doors";
    params.librariesFolder = started;
    // The manager's own string belongs to the UI thread; the scan reads only
    // its copy.
    manager.librariesFolder = temp / "elsewhere";
    manager.scanning.store(true);
    ScanLibraryFolder(manager, params);
    EXPECT_FALSE(manager.scanning.load());
    TakeFinished();
    EXPECT_TRUE(fs::is_regular_file(LibraryIndexPath(started, "Doors")));
    EXPECT_FALSE(fs::exists(temp / "elsewhere"));

    // Without a libraries folder no index is read or written.
    params.librariesFolder.clear();
    manager.librariesFolder = started;
    fs::remove(LibraryIndexPath(started, "Doors"));
    manager.scanning.store(true);
    ScanLibraryFolder(manager, params);
    EXPECT_EQ(TakeFinished().files.size(), 1u);
    EXPECT_FALSE(fs::exists(LibraryIndexPath(started, "Doors")));
}

namespace {

// The threads on which new file ids are drawn, i.e. on which files are analysed.
std::mutex gDrawThreadsLock;
std::vector<std::thread::id> gDrawThreads;

bool RecordingDraw(void* buffer, uint32_t count) {
    {
        std::lock_guard<std::mutex> lock(gDrawThreadsLock);
        gDrawThreads.push_back(std::this_thread::get_id());
    }
    return RandomBytes(buffer, count);
}

} // namespace

TEST_F(ScanFixture, OneFileOrOneWorkerIsAnalysedOnTheScanThreadItself) {
    struct Case {
        int files;
        int32_t workerLimit;
        bool onScanThread; // every file analysed on the scan thread
    } cases[] = {
        {1, 16, true},
        {3, 1, true},
        // Several workers when the machine has more than one thread.
        {3, 16, std::thread::hardware_concurrency() == 1},
    };
    int folderNumber = 0;
    for (const Case& c : cases) {
        const std::string folder = temp / ("Case" + std::to_string(folderNumber++));
        fs::create_directories(folder);
        for (int i = 0; i < c.files; ++i)
            WriteTinyNoise(folder + "/s" + std::to_string(i) + ".wav");
        gDrawThreads.clear();
        manager.maxScanWorkers = c.workerLimit;
        gFileIdRegistry.drawRandomBytes = &RecordingDraw;
        StartScan(manager, folder, true, -1, false);
        const std::thread::id scanThread = manager.scanThread.get_id();
        JoinWorkerThread(manager.scanThread);
        gFileIdRegistry.drawRandomBytes = nullptr;
        EXPECT_EQ(manager.scanAnalysed.load(), static_cast<uint32_t>(c.files));
        ASSERT_EQ(gDrawThreads.size(), static_cast<size_t>(c.files));
        for (std::thread::id id : gDrawThreads)
            EXPECT_EQ(id == scanThread, c.onScanThread) << c.files << " files, limit " << c.workerLimit;
        TakeFinished();
    }
}

namespace {

// Every stored field of two analyses of the same file, features bit for bit.
void ExpectSameRow(const AnalysedSound& a, const AnalysedSound& b) {
    SCOPED_TRACE(a.path);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.keywords, b.keywords);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.modifiedTime, b.modifiedTime);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.groupId, b.groupId);
    EXPECT_EQ(a.groupChannel, b.groupChannel);
    EXPECT_EQ(a.channelLayout, b.channelLayout);
    EXPECT_EQ(a.mark, b.mark);
    // SoundFeatures is 4-byte fields only, without padding: equal bytes are
    // equal values, the pitch's -1 and every default included.
    static_assert(sizeof(SoundFeatures) % 4 == 0);
    EXPECT_EQ(std::memcmp(static_cast<const SoundFeatures*>(&a), static_cast<const SoundFeatures*>(&b),
                          sizeof(SoundFeatures)),
              0)
        << "levelDb " << a.levelDb << " / " << b.levelDb << ", pitchHz " << a.pitchHz << " / " << b.pitchHz;
}

} // namespace

// Two workers analyse the same files into the same rows as one: the files
// they take and the order they finish in never reach a stored value.
TEST_F(ScanFixture, OneWorkerAndTwoWorkersStoreTheSameRows) {
    struct File {
        const char* name;
        int format;
        int channels;
        int sampleRate;
        FixtureSignal signal;
        double seconds;
    } files[] = {
        {"Bell.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, FixtureSignal::Sine, 0.7},
        {"Hiss.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, FixtureSignal::Noise, 0.5},
        {"Click.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 48000, FixtureSignal::Click, 0.3},
        {"Room tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 96000, FixtureSignal::Noise, 0.4},
        {"Silence.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, FixtureSignal::Silence, 0.2},
        {"Whine.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 1, 48000, FixtureSignal::Sine, 0.6},
        {"Rain_L.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, FixtureSignal::Noise, 0.3},
        {"Rain_R.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, FixtureSignal::Noise, 0.3},
    };
    for (const File& f : files) {
        SoundFixtureSpec spec;
        spec.format = f.format;
        spec.channels = f.channels;
        spec.sampleRate = f.sampleRate;
        spec.signal = f.signal;
        spec.frames = static_cast<int64_t>(f.seconds * f.sampleRate);
        spec.frequencyHz = 180.0 + 37.0 * static_cast<double>(spec.frames % 11);
        spec.seed = NextSeed();
        ASSERT_TRUE(WriteSoundFixture(sounds + "/" + f.name, spec)) << f.name;
    }
    manager.maxScanWorkers = 1;
    Scan(sounds);
    EXPECT_EQ(manager.scanAnalysed.load(), std::size(files));
    const SfxLibrary one = TakeFinished();
    manager.maxScanWorkers = 2;
    Scan(sounds, /*deep=*/true); // every file analysed again
    EXPECT_EQ(manager.scanAnalysed.load(), std::size(files));
    const SfxLibrary two = TakeFinished();
    ASSERT_EQ(one.files.size(), std::size(files));
    ASSERT_EQ(two.files.size(), one.files.size());
    for (size_t i = 0; i < one.files.size(); ++i)
        ExpectSameRow(one.files[i], two.files[i]);
    // Bell, Click, Hiss, Rain_L, Rain_R, ...: the rain pair is grouped in both.
    EXPECT_NE(one.files[3].groupId, 0u);
    EXPECT_EQ(one.files[3].groupId, one.files[4].groupId);
}

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body in a child process as an unprivileged user (uid 65534 when the
// tests run as root, who would pass every permission check; the temporary
// folder is handed to that user first). 77, for a skip, when that cannot be.
template <class Body>
int InChildAsNobody(const ScopedTempDir& temp, Body body) {
    const uid_t nobody = 65534;
    if (getuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
            if (lchown(entry.path().c_str(), nobody, nobody) != 0)
                return 77;
        if (chown(temp.str().c_str(), nobody, nobody) != 0)
            return 77;
    }
    return InChild([&] {
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            return 77;
        if (access(temp.str().c_str(), R_OK | W_OK | X_OK) != 0)
            return 77; // the temporary folder lies where that user cannot go
        return body();
    });
}

const AnalysedSound* RowOf(const SfxLibrary& library, const std::string& name) {
    for (const AnalysedSound& sound : library.files)
        if (fs::path(sound.path).filename() == name)
            return &sound;
    return nullptr;
}

} // namespace

// A scan whose index cannot be written (here a file-size limit, the way a
// full disk fails) used to say "Done! N files indexed." while the disk kept
// the old index.
TEST_F(ScanFixture, FailedIndexWriteIsReportedAndKeepsTheOldIndex) {
    WriteTinyNoise(sounds + "/a.wav");
    Scan(sounds);
    TakeFinished();
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    const std::string before = ReadText(indexPath);
    ASSERT_FALSE(before.empty());
    WriteTinyNoise(sounds + "/b.wav");
    WriteTinyNoise(sounds + "/c.wav");

    const std::string report = temp / "report.txt";
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = before.size(); // the old index fits, the new one does not
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        Scan(sounds);
        size_t published = 0;
        {
            std::lock_guard<std::mutex> lock(manager.scanResultLock);
            published = manager.finishedScans.size();
        }
        limit.rlim_cur = hard;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::ofstream(report) << GetScanText(manager, manager.scanStatus) << "\n"
                              << GetScanText(manager, manager.scanError) << "\n"
                              << published << "\n";
        return 0;
    });
    ASSERT_EQ(status, 0);
    std::istringstream lines(ReadText(report));
    std::string statusText, errorText, published;
    std::getline(lines, statusText);
    std::getline(lines, errorText);
    std::getline(lines, published);
    EXPECT_EQ(statusText.find("Done!"), std::string::npos) << statusText;
    EXPECT_EQ(errorText, "Library index not saved: File too large");
    EXPECT_EQ(published, "1"); // what the scan found stays loaded this run
    EXPECT_EQ(ReadText(indexPath), before);
    for (const auto& entry : fs::directory_iterator(manager.librariesFolder))
        EXPECT_EQ(entry.path().filename(), "Doors.qflib");
}

// A file that is there but cannot be read now, and a sub-folder the walk
// cannot open, used to lose their rows and marks on a rescan; only files
// that are gone may leave the index. Run as an unprivileged user, since
// permissions do not stop root.
TEST_F(ScanFixture, UnreadableFilesAndFoldersKeepTheirRowsAndMarks) {
    for (const char* name : {"a.wav", "locked.wav", "gone.wav"})
        WriteTinyNoise(sounds + "/" + name);
    fs::create_directories(sounds + "/sub");
    WriteTinyNoise(sounds + "/sub/c.wav");
    Scan(sounds);
    SfxLibrary first = TakeFinished();
    ASSERT_EQ(first.files.size(), 4u);
    for (size_t i = 0; i < first.files.size(); ++i)
        first.files[i].mark = static_cast<int32_t>(i) + 1;
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    ASSERT_TRUE(SaveLibraryIndex(first, indexPath));

    fs::remove(sounds + "/gone.wav");
    const std::string report = temp / "failed.txt";
    const int status = InChildAsNobody(temp, [&] {
        if (access(indexPath.c_str(), R_OK | W_OK) != 0)
            return 77;
        chmod((sounds + "/locked.wav").c_str(), 0);
        chmod((sounds + "/sub").c_str(), 0);
        // Deep: an unchanged row would otherwise be taken over unread.
        Scan(sounds, true);
        std::ofstream out(report);
        out << GetScanText(manager, manager.scanStatus) << "\n";
        for (const std::string& line : GetFailedFiles(manager))
            out << line << "\n";
        chmod((sounds + "/sub").c_str(), 0755);
        chmod((sounds + "/locked.wav").c_str(), 0644);
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot run the scan as an unprivileged user here";
    ASSERT_EQ(status, 0);

    SfxLibrary after;
    ASSERT_TRUE(LoadLibraryIndex(indexPath, after));
    EXPECT_THAT(Names(after), UnorderedElementsAre("a.wav", "locked.wav", "c.wav"));
    for (const char* name : {"a.wav", "locked.wav", "c.wav"}) {
        const AnalysedSound* row = RowOf(after, name);
        const AnalysedSound* old = RowOf(first, name);
        ASSERT_TRUE(row && old) << name;
        EXPECT_EQ(row->mark, old->mark) << name;
        EXPECT_EQ(row->fileId, old->fileId) << name;
    }
    const std::string failed = ReadText(report);
    EXPECT_EQ(failed.rfind("Done! 1 files indexed.\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("locked.wav: cannot be opened: Permission denied (its earlier analysis is kept)"),
              std::string::npos)
        << failed;
}

// A sub-folder the walk cannot open used to leave no trace: the scan said
// "Done!" with no failed files although every sound under it was left out.
TEST_F(ScanFixture, UnreadableSubFolderIsListedWithItsReason) {
    WriteTinyNoise(sounds + "/a.wav");
    fs::create_directories(sounds + "/private/deeper");
    WriteTinyNoise(sounds + "/private/deeper/b.wav");
    const std::string report = temp / "failed.txt";
    const int status = InChildAsNobody(temp, [&] {
        if (chmod((sounds + "/private").c_str(), 0) != 0)
            return 2;
        Scan(sounds);
        std::ofstream out(report);
        out << GetScanText(manager, manager.scanStatus) << "\n";
        for (const std::string& line : GetFailedFiles(manager))
            out << line << "\n";
        chmod((sounds + "/private").c_str(), 0755);
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot run the scan as an unprivileged user here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadText(report), "Done! 1 files indexed.\nprivate/: folder cannot be opened: Permission denied\n");
}

// A new folder's scan whose index cannot be written used to leave the bare
// header that took the library's name: the next start loaded it as an
// empty library nobody was told about. It is marked as a scan that did not
// finish, so the next start scans the folder again.
TEST_F(ScanFixture, FailedWriteOfANewLibraryQueuesItsRescanAtTheNextStart) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteTinyNoise(sounds + "/" + name);
    const std::string placeholder = LibraryIndexPlaceholderText(sounds);
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = placeholder.size() + 64; // the placeholder fits, the index does not
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        Scan(sounds);
        return GetScanText(manager, manager.scanError) == "Library index not saved: File too large" ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    EXPECT_EQ(ReadText(indexPath), placeholder);

    LibraryManager restarted;
    restarted.librariesFolder = manager.librariesFolder;
    testing::internal::CaptureStdout();
    LibraryLoadAllIndexes(restarted);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(restarted.scanQueue, ElementsAre(sounds));
    EXPECT_NE(printed.find("did not finish"), std::string::npos) << printed;

    // The scan it queues replaces the placeholder with the whole index.
    Scan(sounds);
    EXPECT_EQ(TakeFinished().files.size(), 3u);
    LibraryIndexLoadReport report;
    SfxLibrary reread;
    ASSERT_TRUE(LoadLibraryIndex(indexPath, reread, &report));
    EXPECT_FALSE(report.unfinished || report.damaged);
    EXPECT_EQ(reread.files.size(), 3u);
}

// Entries named like sound files that are not files the scan can read are
// listed as skipped, never opened (a FIFO would block the walk), and not
// counted as indexed.
TEST_F(ScanFixture, NonRegularEntriesAreListedAsSkipped) {
    WriteTinyNoise(sounds + "/real.wav");
    ASSERT_EQ(mkfifo((sounds + "/pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(temp / "nowhere.wav", sounds + "/dangling.wav");
    fs::create_symlink("/dev/zero", sounds + "/zero.wav");
    fs::create_symlink(sounds + "/real.wav", sounds + "/alias.wav");
    Scan(sounds);
    SfxLibrary library = TakeFinished();
    EXPECT_THAT(Names(library), UnorderedElementsAre("alias.wav", "real.wav"));
    EXPECT_EQ(GetScanText(manager, manager.scanStatus), "Done! 2 files indexed.");
    EXPECT_THAT(GetFailedFiles(manager), UnorderedElementsAre("pipe.wav: skipped (not a regular file)",
                                                              "dangling.wav: skipped (a link to nothing)",
                                                              "zero.wav: skipped (not a regular file)"));
}

// A new library's index name is taken by creating its file; a scan that
// ends with nothing to index gives the name back.
TEST_F(ScanFixture, ReservedIndexNameIsReleasedWhenNothingIsIndexed) {
    const std::string empty = temp / "Empty";
    fs::create_directories(empty);
    WriteBytes(empty + "/notes.txt", {'x'});
    Scan(empty);
    EXPECT_EQ(GetScanText(manager, manager.scanStatus), "No audio files found.");
    EXPECT_FALSE(fs::exists(LibraryIndexPath(manager.librariesFolder, "Empty")));
}

// An index whose first line is damaged still yields its marks, and the
// rescan it calls for carries every one of them over to the new rows by
// path (before, the rows were read in the oldest layout and every mark
// came back as 0).
TEST_F(ScanFixture, RescanAfterADamagedVersionLineKeepsTheMarks) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteTinyNoise(sounds + "/" + name);
    Scan(sounds);
    SfxLibrary first = TakeFinished();
    ASSERT_EQ(first.files.size(), 3u);
    for (size_t i = 0; i < first.files.size(); ++i)
        first.files[i].mark = static_cast<int32_t>(i) + 4;
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, "Doors");
    std::string text = LibraryIndexText(first);
    text.replace(0, text.find('\n'), "# Quillfen SFX Library v1o");
    std::ofstream(indexPath, std::ios::binary) << text;

    LibraryIndexLoadReport report;
    SfxLibrary damaged;
    ASSERT_TRUE(LoadLibraryIndex(indexPath, damaged, &report));
    EXPECT_TRUE(report.damaged);

    Scan(sounds);
    SfxLibrary after = TakeFinished();
    ASSERT_EQ(after.files.size(), 3u);
    for (size_t i = 0; i < after.files.size(); ++i) {
        EXPECT_EQ(after.files[i].mark, first.files[i].mark) << after.files[i].path;
        EXPECT_EQ(after.files[i].fileId, first.files[i].fileId) << after.files[i].path;
    }
    EXPECT_EQ(ReadIndex("Doors").schemaVersion, kLibraryIndexSchemaVersion);
}
