/*
 * Tests how sound files whose names end in a channel suffix are recognised and joined into one
 * multichannel recording. The name parser is checked on its own with a table of stems. The
 * grouping tests then build in-memory records with a helper that plants stale group values, run
 * the grouping over the list in place, and read the group id and channel slot back from the same
 * records. The paths are plain text here: the test code writes no audio to disk.
 */
#include "library/MultiMono.h"

#include "library/SfxLibrary.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseSoundFileName, Table) {
    struct Case {
        const char* stem;
        int32_t slot;
        const char* base; // expected base; "(kept)" when left as it was
    };
    const Case cases[] = {
        {"Rain_L", 0, "Rain"},
        {"Rain_R", 1, "Rain"},
        {"Rain-C", 2, "Rain"},
        {"Rain_Roof_LFE", 3, "Rain_Roof"},
        {"Rain_Roof.ls", 4, "Rain_Roof"},
        {"Wind_Ls", 4, "Wind"},
        {"Wind_RS", 5, "Wind"},
        {"Hall_Lrs", 6, "Hall"},
        {"Hall_RRS", 7, "Hall"},
        {"Hall_LTF", 8, "Hall"},
        {"Hall_rtf", 9, "Hall"},
        {"Hall_LTR", 10, "Hall"},
        {"Hall_RTR", 11, "Hall"},
        {"Rain.Take-2_L", 0, "Rain.Take-2"},   // the last separator decides
        {"_L", -1, "(kept)"},                  // separator at position 0
        {"Take-", -1, "(kept)"},               // separator last
        {"", -1, "(kept)"},
        {"RainL", -1, "(kept)"},
        {"Rain_Left", -1, "(kept)"},
        {"Rain_L_02", -1, "(kept)"},
        {"Rain_M", -1, "(kept)"},
        {"Rain_LFEE", -1, "(kept)"},
    };
    for (const Case& c : cases) {
        // Starts at the marker, so a row with slot -1 also proves that the output argument was not
        // written: "Rain_Left" must return -1 and leave "(kept)" in place.
        std::string base = "(kept)";
        EXPECT_EQ(ParseSoundFileName(c.stem, base), c.slot) << c.stem;
        EXPECT_EQ(base, c.base) << c.stem;
    }
}

// The defaults describe a measured mono file of 48000 * 2 = 96000 frames, so a test names only the
// property it wants to differ. The group fields start at 77 and 5, so a grouping that passes over
// a file without resetting it fails ExpectUngrouped.
AnalysedSound Sound(const std::string& path, const std::string& name, int32_t channels = 1,
                    float sampleRate = 48000.0f, float duration = 2.0f) {
    AnalysedSound s;
    s.path = path;
    s.name = name;
    s.channels = channels;
    s.sampleRate = sampleRate;
    s.duration = duration;
    s.groupId = 77;       // stale values from an earlier grouping
    s.groupChannel = 5;
    return s;
}

// Ungrouped is id 0 together with slot -1. Slot 0 cannot stand for "none", because it is the slot
// of the "_L" suffix.
void ExpectUngrouped(const AnalysedSound& s) {
    EXPECT_EQ(s.groupId, 0u) << s.path;
    EXPECT_EQ(s.groupChannel, -1) << s.path;
}

TEST(GroupMultiMonoFiles, GroupsChannelsOfOneRecording) {
    std::vector<AnalysedSound> files = {
        Sound("/sfx/rain/Rain_L.wav", "Rain_L"),
        Sound("/sfx/rain/Rain_R.wav", "Rain_R"),
        Sound("/sfx/rain/Rain_C.wav", "Rain_C"),
        Sound("/sfx/rain/Thunder.wav", "Thunder"),
        Sound("/sfx/rain/Wind_L.wav", "Wind_L"), // alone: no set
    };
    GroupMultiMonoFiles(files);
    EXPECT_NE(files[0].groupId, 0u);
    EXPECT_EQ(files[1].groupId, files[0].groupId);
    EXPECT_EQ(files[2].groupId, files[0].groupId);
    EXPECT_EQ(files[0].groupChannel, 0);
    EXPECT_EQ(files[1].groupChannel, 1);
    EXPECT_EQ(files[2].groupChannel, 2);
    ExpectUngrouped(files[3]);
    ExpectUngrouped(files[4]);
}

TEST(GroupMultiMonoFiles, IdIsHashOfFolderAndBase) {
    // FNV-1a 64 with the program's offset basis over "/sfx/rain\nRain".
    const std::string key = "/sfx/rain\nRain";
    uint64_t expected = 0x14650fb0739d0383ULL;
    // FNV-1a takes the XOR before the multiplication, and the product wraps at 64 bits. Reading
    // the key as unsigned char keeps bytes above 127 from being sign-extended into the hash.
    for (unsigned char c : key) {
        expected ^= c;
        expected *= 0x100000001b3ULL;
    }
    std::vector<AnalysedSound> files = {Sound("/sfx/rain/Rain_L.wav", "Rain_L"),
                                        Sound("/sfx/rain//Rain_R.wav", "Rain_R")};
    GroupMultiMonoFiles(files);
    EXPECT_EQ(files[0].groupId, expected);
    EXPECT_EQ(files[1].groupId, expected); // doubled separator: same folder
}

TEST(GroupMultiMonoFiles, RefusesSetsThatAreNotOneRecording) {
    struct Case {
        const char* what;
        std::vector<AnalysedSound> files;
    };
    // One bad member refuses the whole set, so the good files must come out ungrouped too. With
    // "different lengths" the counts are 96000 against 48000 * 2.5 = 120000 frames.
    const Case cases[] = {
        {"different lengths",
         {Sound("/a/Rain_L.wav", "Rain_L"), Sound("/a/Rain_R.wav", "Rain_R", 1, 48000.0f, 2.5f)}},
        {"different rates",
         {Sound("/a/Rain_L.wav", "Rain_L"), Sound("/a/Rain_R.wav", "Rain_R", 1, 44100.0f, 2.0f)}},
        {"same slot twice",
         {Sound("/a/Rain_L.wav", "Rain_L"), Sound("/a/Rain_R.wav", "Rain_R"), Sound("/a/Rain_L.aif", "Rain_L")}},
        {"other folder", {Sound("/a/Rain_L.wav", "Rain_L"), Sound("/b/Rain_R.wav", "Rain_R")}},
        {"stereo member", {Sound("/a/Rain_L.wav", "Rain_L", 2), Sound("/a/Rain_R.wav", "Rain_R")}},
        {"not measured", {Sound("/a/Rain_L.wav", "Rain_L", 1, 0.0f, 0.0f), Sound("/a/Rain_R.wav", "Rain_R", 1, 0.0f, 0.0f)}},
        {"no frames", {Sound("/a/Rain_L.wav", "Rain_L", 1, 48000.0f, 0.0f), Sound("/a/Rain_R.wav", "Rain_R", 1, 48000.0f, 0.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const and the grouping writes into its argument, so each case works on a
        // copy.
        std::vector<AnalysedSound> files = c.files;
        GroupMultiMonoFiles(files);
        for (const AnalysedSound& s : files)
            ExpectUngrouped(s);
    }
}

TEST(GroupMultiMonoFiles, StereoFileDoesNotBlockMonoPair) {
    std::vector<AnalysedSound> files = {Sound("/a/Rain_L.wav", "Rain_L", 2), Sound("/a/Rain_L.aif", "Rain_L"),
                                        Sound("/a/Rain_R.aif", "Rain_R")};
    // The stereo file has to drop out before slots are compared. Otherwise both Rain_L files would
    // claim slot 0 and the set would be refused like "same slot twice".
    GroupMultiMonoFiles(files);
    ExpectUngrouped(files[0]);
    EXPECT_NE(files[1].groupId, 0u);
    EXPECT_EQ(files[1].groupId, files[2].groupId);
}

TEST(GroupMultiMonoFiles, SurroundSetWithMixedSeparatorsAndCase) {
    const char* names[] = {"Hall_L", "Hall_R", "Hall_C", "Hall_LFE", "Hall-ls", "Hall.Rs"};
    std::vector<AnalysedSound> files;
    for (const char* n : names)
        files.push_back(Sound(std::string("/lib/amb/") + n + ".wav", n, 1, 96000.0f, 10.0f));
    GroupMultiMonoFiles(files);
    // The names are listed in slot order, L R C LFE Ls Rs, so file i must land in slot i.
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].groupId, files[0].groupId);
        EXPECT_EQ(files[i].groupChannel, static_cast<int32_t>(i));
    }
    // Equal ids alone would also hold if every id were 0.
    EXPECT_NE(files[0].groupId, 0u);
}

TEST(GroupMultiMonoFiles, EmptyListAndRoundingOfRates) {
    std::vector<AnalysedSound> none;
    GroupMultiMonoFiles(none);
    // Durations that differ by far less than a frame give the same count.
    std::vector<AnalysedSound> files = {Sound("/a/x_L.wav", "x_L", 1, 44100.0f, 1.0f),
                                        Sound("/a/x_R.wav", "x_R", 1, 44100.0f, 1.0000001f)};
    // 44100 * 1.0000001 is about 44100.004 frames, which rounds to 44100 like the first file.
    GroupMultiMonoFiles(files);
    EXPECT_NE(files[0].groupId, 0u);
    EXPECT_EQ(files[0].groupId, files[1].groupId);
}

} // namespace
