// Palettes: naming, contents (copied analyses, new analyses, left-out
// paths), the index file, and a palette whose index cannot be written.
#include "library/Palettes.h"

#include "library/LibraryIndex.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder and an empty manager. The index files go to "libs"
// inside that folder, so no test sees the palettes of another.
struct PalettesTest : ::testing::Test {
    ScopedTempDir temp{"qf-palette"};
    LibraryManager manager;

    void SetUp() override {
        manager.librariesFolder = temp / "libs";
        fs::create_directories(manager.librariesFolder);
    }
    // Adds the library in memory only. Its folder is named but not created, and no index is
    // written for it.
    void AddLibrary(const std::string& name, std::vector<AnalysedSound> files = {}) {
        SfxLibrary library;
        library.name = name;
        library.folder = temp / name;
        library.files = std::move(files);
        manager.libraries.push_back(std::move(library));
    }
};

TEST_F(PalettesTest, NamesAreMadeUnique) {
    const struct {
        std::vector<std::string> existing;
        const char* proposed;
        const char* expected;
    } cases[] = {
        {{}, "Palette", "Palette"},
        {{"Palette", "Palette 2"}, "Palette", "Palette 3"},
        {{"Palette", "Palette 2"}, "Palette 2", "Palette 2 2"},
        {{"palette"}, "Palette", "Palette"}, // case matters
    };
    // The number starts at 2 and rises to the first free name, so with "Palette" and "Palette 2"
    // taken the result is "Palette 3". A number already in the proposal is not parsed: "Palette 2"
    // gets its own suffix and becomes "Palette 2 2".
    for (const auto& c : cases) {
        std::vector<SfxLibrary> libraries;
        for (const std::string& name : c.existing) {
            libraries.emplace_back();
            libraries.back().name = name;
        }
        EXPECT_EQ(UniquifyPaletteName(libraries, c.proposed), c.expected) << c.proposed;
    }
    // All of 2..99 taken: a number from the clock, not checked again.
    std::vector<SfxLibrary> full(99);
    full[0].name = "P";
    // Entry 0 is "P" and entry k - 1 is "P k", so the 99 libraries take "P" and every suffix from
    // 2 to 99.
    for (int k = 2; k <= 99; ++k) full[static_cast<size_t>(k - 1)].name = "P " + std::to_string(k);
    const std::string name = UniquifyPaletteName(full, "P");
    // Must hold before the number is read, since std::stoi throws on text that does not start with
    // one.
    ASSERT_EQ(name.rfind("P ", 0), 0u);
    EXPECT_LT(std::stoi(name.substr(2)), 10000);
}

TEST_F(PalettesTest, NothingUsableMakesNoPalette) {
    EXPECT_EQ(BuildProjectPalette(manager, {}, "", ""), 0);
    EXPECT_EQ(BuildProjectPalette(manager, {"", ""}, "", ""), 0);
    // A path that no library knows and that cannot be read counts as unusable, and an empty
    // palette is not added to the list.
    EXPECT_EQ(BuildProjectPalette(manager, {temp / "missing.wav"}, "", ""), 0);
    EXPECT_TRUE(manager.libraries.empty());
}

TEST_F(PalettesTest, ContentsCopyKnownSoundsAnalyseNewOnesAndSkipTheRest) {
    const std::string known = temp / "known.wav";
    const std::string fresh = temp / "fresh.wav";
    const std::string text = temp / "notes.wav";
    ASSERT_TRUE(WriteSine(known, 0.5));
    ASSERT_TRUE(WriteNoise(fresh, 0.5));
    // Four bytes of text under a .wav name: the file exists but cannot be decoded, a different
    // reason for skipping than gone.wav, which does not exist.
    ASSERT_TRUE(WriteBytes(text, {'n', 'o', 't', 'e'}));
    AnalysedSound marked;
    marked.path = known;
    marked.name = "known";
    marked.brightness = 0.123f; // no analysis would give exactly this
    AddLibrary("Older", {marked});
    marked.brightness = 0.456f;
    AddLibrary("Newer", {marked}); // the later library wins

    // Both flags are lowered by hand, so finding them raised further down proves that building the
    // palette did it.
    manager.vocabularyStale = false;
    manager.channelInfoStale = false;
    // Seven paths go in. The repeats of known.wav, the empty path, the text file and the missing
    // file drop out, which leaves two sounds in order of first appearance.
    const int32_t count =
        BuildProjectPalette(manager, {known, fresh, known, "", text, temp / "gone.wav", known}, "", "");
    EXPECT_EQ(count, 2);
    ASSERT_EQ(manager.libraries.size(), 3u);
    // This reference into the vector holds only while no further library is added.
    const SfxLibrary& palette = manager.libraries.back();
    EXPECT_EQ(palette.name, "Palette");
    EXPECT_TRUE(palette.folder.empty());
    EXPECT_TRUE(palette.savedPalette);
    EXPECT_GT(palette.scanned, 0);
    ASSERT_EQ(palette.files.size(), 2u);
    EXPECT_EQ(palette.files[0].path, known);
    EXPECT_FLOAT_EQ(palette.files[0].brightness, 0.456f);
    EXPECT_EQ(palette.files[1].path, fresh);
    EXPECT_GT(palette.files[1].duration, 0.4f);
    EXPECT_FALSE(palette.formatSummary.empty());
    EXPECT_TRUE(manager.vocabularyStale);
    EXPECT_TRUE(manager.channelInfoStale);

    // Its index lies with the others and reads back.
    SfxLibrary reread;
    ASSERT_TRUE(LoadLibraryIndex(manager.librariesFolder + "/Palette.qflib", reread));
    EXPECT_EQ(reread.files.size(), 2u);
    EXPECT_TRUE(reread.savedPalette);
}

TEST_F(PalettesTest, NamedAfterTheProjectOrTheProposal) {
    const std::string sound = temp / "a.wav";
    ASSERT_TRUE(WriteSine(sound, 0.2));
    // The name is the project file's stem plus " Palette". Only the path text is needed, as this
    // project does not exist on disk. The second call meets the name already taken and gets " 2",
    // while a proposal such as "Hits" is used without the added word.
    EXPECT_EQ(BuildProjectPalette(manager, {sound}, "/projects/Chase Scene/Chase Scene.qfproj", ""), 1);
    EXPECT_EQ(manager.libraries.back().name, "Chase Scene Palette");
    EXPECT_EQ(BuildProjectPalette(manager, {sound}, "/projects/Chase Scene/Chase Scene.qfproj", ""), 1);
    EXPECT_EQ(manager.libraries.back().name, "Chase Scene Palette 2");
    EXPECT_EQ(BuildProjectPalette(manager, {sound}, "", "Hits"), 1);
    EXPECT_EQ(manager.libraries.back().name, "Hits");
    EXPECT_TRUE(fs::exists(manager.librariesFolder + "/Hits.qflib"));
}

TEST_F(PalettesTest, APaletteWhoseIndexCannotBeWrittenIsStillListed) {
    const std::string sound = temp / "a.wav";
    ASSERT_TRUE(WriteSine(sound, 0.2));
    // A name that would leave the libraries folder is cleaned first: the
    // palette and its index stay inside the folder.
    EXPECT_EQ(BuildProjectPalette(manager, {sound}, "", "../escape"), 1);
    EXPECT_EQ(manager.libraries.back().name, "..-escape");
    EXPECT_FALSE(fs::exists(temp / "escape.qflib"));
    EXPECT_TRUE(fs::exists(LibraryIndexPath(manager.librariesFolder, "..-escape")));
    // A libraries folder that cannot hold files.
    manager.librariesFolder = temp / "a.wav";
    // The libraries folder is now a regular file, so no index can be created below it. The result
    // is still 1: it counts the sounds in the palette and does not say whether the index was
    // saved.
    EXPECT_EQ(BuildProjectPalette(manager, {sound}, "", "Kept"), 1);
    EXPECT_EQ(manager.libraries.back().name, "Kept");
    EXPECT_EQ(manager.libraries.back().files.size(), 1u);
}

} // namespace
