// The library manager: start-up state, the guarded status texts, and exit
// while a library thread still runs.
#include "library/LibraryManager.h"

#include <gtest/gtest.h>

#include <memory>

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

} // namespace
