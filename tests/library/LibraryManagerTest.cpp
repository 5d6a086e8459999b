// The library manager: start-up state, the guarded status texts, and exit
// while a library thread still runs.
#include "library/LibraryManager.h"

#include "library/FileIdRegistry.h"
#include "library/FolderScan.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

TEST(LibraryManagerTest, StartUpState) {
    const LibraryManager& m = gLibraryManager;
    EXPECT_TRUE(m.libraries.empty());
    EXPECT_TRUE(m.vocabularyStale);
    EXPECT_TRUE(m.channelInfoStale);
    EXPECT_TRUE(m.channelInfoIndex.empty());
    EXPECT_EQ(m.channelInfoIndex.max_load_factor(), 1.0f);
    EXPECT_GE(m.channelInfoIndex.bucket_count(), 8u);
    EXPECT_FALSE(m.scanning);
    EXPECT_FALSE(m.refreshRunning);
    EXPECT_EQ(m.scanProgress, 0.0f);
    EXPECT_EQ(m.scanDone + m.scanFound + m.scanReused + m.scanAnalysed + m.refreshDone + m.refreshTotal, 0u);
    EXPECT_EQ(m.maxScanWorkers, 16);
    EXPECT_FALSE(m.refreshStarted);
    EXPECT_EQ(GetScanText(m, m.scanStatus), "");
    EXPECT_EQ(GetScanText(m, m.scanFolderName), "");
    EXPECT_EQ(GetScanText(m, m.scanError), "");
    EXPECT_EQ(m.librariesFolder, "");
    EXPECT_EQ(m.lastFolderWatch, 0.0);

    SfxLibrary library;
    EXPECT_TRUE(library.enabled);
    EXPECT_EQ(library.userTag, -1);
    EXPECT_EQ(library.paletteInterpret, 0);
    AnalysedSound sound;
    EXPECT_EQ(sound.groupChannel, -1);
    EXPECT_EQ(sound.channelLayout, -1);
    EXPECT_EQ(sound.midiNote, -1);
    EXPECT_EQ(sound.levelDb, -100.0f);
    EXPECT_EQ(sound.brightness, 0.5f);
    EXPECT_EQ(sound.bandTilt, 0.5f);
    EXPECT_EQ(sound.temporalCentroid, 0.5f);
}

TEST(LibraryManagerTest, ScanTextsAreCutToTheirBuffers) {
    auto m = std::make_unique<LibraryManager>();
    SetScanText(*m, m->scanFolderName, std::string(300, 'x'));
    EXPECT_EQ(GetScanText(*m, m->scanFolderName), std::string(127, 'x'));
    SetScanText(*m, m->scanStatus, "Done! 3 files indexed.");
    EXPECT_EQ(GetScanText(*m, m->scanStatus), "Done! 3 files indexed.");
    SetScanText(*m, m->scanStatus, "");
    EXPECT_EQ(GetScanText(*m, m->scanStatus), "");
}

TEST(LibraryManagerTest, ChannelIndexHashIsFnv1a64) {
    PathFnvHash hash;
    EXPECT_EQ(hash(""), static_cast<size_t>(0xcbf29ce484222325ull));
    EXPECT_EQ(hash("a"), static_cast<size_t>(0xaf63dc4c8601ec8cull));
}

TEST(LibraryManagerTest, DestroyingStopsAndJoinsRunningThreads) {
    auto m = std::make_unique<LibraryManager>();
    m->scanning = true;
    m->refreshRunning = true;
    m->scanThread = std::thread([mp = m.get()] {
        while (mp->scanning) std::this_thread::yield();
    });
    m->refreshThread = std::thread([mp = m.get()] {
        while (mp->refreshRunning) std::this_thread::yield();
    });
    m.reset(); // would call std::terminate if a joinable thread were left
    SUCCEED();
}

// ---- a scan still running while the process exits -------------------------
//
// At exit the manager's destructor joins a scan that the worker shutdown did
// not stop. Static objects are destroyed in the reverse order of their
// construction, so everything built after the manager (the tables the
// analysis builds on first use) is gone before that join, and objects of
// other files may be gone too. A scan that goes on meanwhile must still find
// all it reads alive. The child process below models that deterministically:
// an exit handler registered before any scan ran is called after the objects
// built later have been destroyed, and scans the same folder again.

std::string gExitFolder; // namespace-scope: outlives the exit handler
std::vector<std::string> gScanBeforeExit;

std::vector<std::string> DescribeScan(const std::string& folder) {
    LibraryManager manager;
    manager.scanning = true;
    ScanParameters params;
    params.folder = folder;
    params.name = "Exit";
    params.workerLimit = 1;
    params.deep = true; // analyse every file, even when the index is current
    params.librariesFolder = folder + "/libs";
    ScanLibraryFolder(manager, params);
    std::vector<std::string> lines;
    if (manager.finishedScans.size() != 1) return lines;
    const SfxLibrary& library = manager.finishedScans.front();
    lines.push_back(library.summary + "|" + library.tags + "|" + library.formatSummary);
    for (const AnalysedSound& sound : library.files) {
        lines.push_back(sound.path + "|" + sound.keywords + "|" + sound.fileId + "|" +
                        std::to_string(sound.channelLayout) + "|" + std::to_string(sound.brightness));
    }
    return lines;
}

// A global of this file that registers a file when it is destroyed, as a
// scan joined by a global's destructor may do at the very end of the exit.
// The linker puts the test file's globals before those of the library, so
// this one is built before them and destroyed after them.
struct RegistersAtItsEnd {
    bool armed = false;
    ~RegistersAtItsEnd() {
        if (!armed) return;
        const FileIdRecord first = gFileIdRegistry.AcquireId("/exit/late.wav", 0x5eed, 7);
        const FileIdRecord again = gFileIdRegistry.AcquireId("/exit/late-copy.wav", 0x5eed, 7);
        if (first.fileId.empty() || again.fileId != first.fileId) _exit(6);
    }
};
RegistersAtItsEnd gLateRegistryUser;

void ScanDuringStaticTeardown() {
    // On a thread of its own, as the scan runs: the main thread's
    // thread-local objects are already gone when exit handlers run.
    std::vector<std::string> again;
    std::thread scan([&again] { again = DescribeScan(gExitFolder); });
    scan.join();
    std::error_code ec;
    std::filesystem::remove_all(gExitFolder, ec);
    // This process never returns to the test main, which would remove the
    // per-user folder it made for it.
    if (const char* home = std::getenv("HOME")) {
        const std::filesystem::path root = std::filesystem::path(home).parent_path();
        if (root.filename().string().rfind("qf-home", 0) == 0) std::filesystem::remove_all(root, ec);
    }
    // exit() must not be called again from inside an exit handler.
    if (again != gScanBeforeExit) _exit(3);
}

TEST(LibraryManagerTest, AScanStillRunningAtExitFindsWhatItReadsAlive) {
    // A fresh process, so that nothing the scan builds exists before the
    // handler is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(ScanDuringStaticTeardown);
            gLateRegistryUser.armed = true;
            gExitFolder = MakeTempDir("qf-exit").string();
            std::filesystem::create_directories(gExitFolder + "/libs");
            gUIState.prefs.channelOrderFallback = 1; // film order: six channels take the default order table
            SoundFixtureSpec six;
            six.channels = 6;
            six.frames = 4800;
            six.signal = FixtureSignal::Noise;
            six.seed = 71;
            SoundFixtureSpec door = six;
            door.channels = 1;
            door.seed = 72;
            // Two door files: "Slam" (a UCS word) and "Qrzt" (none) both
            // reach the tag threshold, and only the UCS word may become a tag.
            if (!WriteSoundFixture(gExitFolder + "/AMBForst_Six.wav", six) ||
                !WriteSoundFixture(gExitFolder + "/DOORCab_Slam_Qrzt_One.wav", door))
                _exit(4);
            door.seed = 73;
            if (!WriteSoundFixture(gExitFolder + "/DOORCab_Slam_Qrzt_Two.wav", door)) _exit(4);
            gScanBeforeExit = DescribeScan(gExitFolder);
            if (gScanBeforeExit.size() != 4 || gScanBeforeExit[0].find("Slam") == std::string::npos ||
                gScanBeforeExit[0].find("Qrzt") != std::string::npos ||
                gScanBeforeExit[2].find("cabinet") == std::string::npos)
                _exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
