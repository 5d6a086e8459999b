// Palette modes and the channel index: which channel interpretation a file
// has, and the layout label the events tab shows for it.
#include "library/PaletteModes.h"

#include "model/UIState.h"

#include <gtest/gtest.h>

namespace {

AnalysedSound Sound(const std::string& path, int channels, int layout, int mark = 0) {
    AnalysedSound s;
    s.path = path;
    s.channels = channels;
    s.channelLayout = layout;
    s.mark = mark;
    return s;
}

// A file's own mark beats the interpretation of its library: own.wav keeps 1 although library b
// says 2. Without a mark the library decides, and for a path in two libraries the later one wins,
// so shared.wav gets 2.
TEST(PaletteModes, MarkOrLibraryInterpretationLaterLibraryWins) {
    LibraryManager manager;
    SfxLibrary a;
    a.files = {Sound("/a/plain.wav", 6, 6), Sound("/a/marked.wav", 6, 6, 3), Sound("/shared.wav", 4, 4)};
    SfxLibrary b;
    b.paletteInterpret = 2;
    b.files = {Sound("/shared.wav", 4, 4), Sound("/b/own.wav", 4, 4, 1)};
    manager.libraries = {a, b};
    PublishPaletteModes(manager);
    EXPECT_EQ(IntModeForName("/a/plain.wav"), 0);
    EXPECT_EQ(IntModeForName("/a/marked.wav"), 3);
    EXPECT_EQ(IntModeForName("/shared.wav"), 2);
    EXPECT_EQ(IntModeForName("/b/own.wav"), 1);
    EXPECT_EQ(IntModeForName("/nowhere.wav"), 0);
    EXPECT_EQ(IntModeForName(""), 0);
    {
        // A lookup gives 0 both for a stored 0 and for a missing entry, so the map itself is
        // inspected, under its mutex, to show that mode 0 is not stored. The inner scope releases
        // the lock before the next publish.
        std::lock_guard<std::mutex> lock(gPaletteModeMap.mutex);
        EXPECT_EQ(gPaletteModeMap.modes.count("/a/plain.wav"), 0u);
    }

    // Publishing replaces the earlier modes and does not add to them: with no libraries left, the
    // 3 of marked.wav must be gone.
    manager.libraries.clear();
    PublishPaletteModes(manager);
    EXPECT_EQ(IntModeForName("/a/marked.wav"), 0);
}

TEST(PaletteModes, LayoutLabels) {
    LibraryManager manager;
    // The preferences are shared by the whole process, so the value is set here and does not
    // depend on which test ran before.
    gUIState.prefs.channelOrderFallback = 0;
    SfxLibrary library;
    library.files = {Sound("/s/51.wav", 6, 6),          Sound("/s/unknown.wav", 2, -1),
                     Sound("/s/ambi.wav", 4, 4, 3),     Sound("/s/discrete.wav", 6, 6, 2),
                     Sound("/s/odd.wav", 3, 0),
                     // Surround recomputes the layout from the channel count,
                     // whatever code the scan stored.
                     Sound("/s/surround.wav", 6, 4, 1)};
    manager.libraries = {library};
    PublishPaletteModes(manager);
    // A stored code of -1 falls back to the usual layout for the count, so two channels give
    // "stereo", while code 0 gives the bare count, "3ch". A path in no library has an empty label.
    const std::pair<const char*, const char*> cases[] = {
        {"/s/51.wav", "5.1"},       {"/s/unknown.wav", "stereo"}, {"/s/ambi.wav", "ambisonic"},
        {"/s/discrete.wav", "6ch"}, {"/s/odd.wav", "3ch"},         {"/s/none.wav", ""},
        {"/s/surround.wav", "5.1"},
        {"", ""}};
    for (const auto& [path, label] : cases) EXPECT_EQ(LayoutNameForFile(manager, path), label) << path;
    EXPECT_FALSE(manager.channelInfoStale);
}

TEST(PaletteModes, EnsureIndexRebuildsOnlyWhenStale) {
    LibraryManager manager;
    SfxLibrary library;
    library.files = {Sound("/s/a.wav", 1, 1), Sound("/s/a.wav", 2, 2)};
    library.files[0].mark = kInterpretSurround;
    library.files[1].mark = kInterpretAmbisonic;
    manager.libraries = {library};
    EnsureIndex(manager);
    ASSERT_EQ(manager.channelInfoIndex.size(), 1u);
    EXPECT_EQ(manager.channelInfoIndex["/s/a.wav"].channels, 2); // the later sound wins
    // The file's own mark is its first record's, as the layer menu shows it.
    EXPECT_EQ(manager.channelInfoIndex["/s/a.wav"].mark, kInterpretSurround);

    // Adding a file does not make the index stale by itself. Code that changes the files must
    // raise channelInfoStale, or lookups keep using the old index.
    manager.libraries[0].files.push_back(Sound("/s/b.wav", 1, 1));
    EnsureIndex(manager);
    EXPECT_EQ(manager.channelInfoIndex.count("/s/b.wav"), 0u);
    manager.channelInfoStale = true;
    EnsureIndex(manager);
    EXPECT_EQ(manager.channelInfoIndex.count("/s/b.wav"), 1u);
}

} // namespace
