// Recipe files: the exact text the writer produces, round trips, the reader's
// defaults, clamps and legacy keys, the version warning, the size limits,
// and the pinned-file identities (hashes in a file are hints, checked
// against the file when it can be read; a FIFO never blocks the reader).
#include "presets/RecipeFiles.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"

#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds one curve entry as a single JSON line: the key, then kCurvePoints copies of the same
// number with bare commas between them. The %.4g format gives the short forms the golden text
// needs, so 0.25f becomes 0.25 and 1.0f becomes 1. Indentation, the comma after the bracket and
// the newline are left to the caller, because the last entry of an object takes no comma.
std::string CurveLine(const char* key, float value) {
    std::string text = std::string("\"") + key + "\": [";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", static_cast<double>(value));
    for (int i = 0; i < kCurvePoints; ++i) {
        if (i) text += ',';
        text += buf;
    }
    return text + "]";
}

// The path is only a label here: no file has to exist under it. It comes back as sourcePath and
// inside the version warning, so the tests that compare those strings depend on this exact value.
EventPreset Parse(const std::string& text) { return ParseRecipeText(text, "/r/x.qfrecipe"); }

TEST(RecipeFiles, GoldenBloomRecipe) {
    EventPreset r;
    // The quotes inside the name must come out escaped, since a bare quote would end the JSON
    // string early.
    SetFixedText(r.name, "Door \"Slam\"");
    SetFixedText(r.keywords, "door, +wood, -metal");
    r.shape = 1;
    r.duration = 2.5f;
    r.syncOffset = 0.25f;
    r.pitchVariation = 0.0005f;  // too small to be written
    for (float& v : r.weight) v = 0.25f;
    for (float& v : r.intensity) v = 1.0f;
    // The comparison is exact, so key order, two-space indentation, commas and the lack of a final
    // newline are all part of the format. Settings not assigned above, such as spread 0.3 and
    // reverbSend -1, show the record's own defaults being written out. With no pinned files set,
    // the curves follow fmtOverride directly. The version text is spliced in so that a new release
    // does not break the test.
    const std::string expected = std::string("{\n"
        "  \"format\": \"QuillfenRecipe\",\n"
        "  \"formatVersion\": 1,\n"
        "  \"createdBy\": \"") + kAppVersionText + "\",\n"
        "  \"name\": \"Door \\\"Slam\\\"\",\n"
        "  \"keywords\": \"door, +wood, -metal\",\n"
        "  \"shape\": 1,\n"
        "  \"intensityMode\": 0,\n"
        "  \"duration\": 2.5,\n"
        "  \"syncOffset\": 0.25,\n"
        "  \"spread\": 0.3,\n"
        "  \"weightCenter\": 0.5,\n"
        "  \"intensityScale\": 1,\n"
        "  \"weightOffset\": 0,\n"
        "  \"alloyMorph\": 1,\n"
        "  \"reverbSend\": -1,\n"
        "  \"fillLayers\": 0,\n"
        "  \"groupOverride\": -1,\n"
        "  \"fmtOverride\": -1,\n"
        "  " + CurveLine("weight", 0.25f) + ",\n"
        "  " + CurveLine("intensity", 1.0f) + "\n"
        "}";
    EXPECT_EQ(RecipeJsonText(r), expected);
}

TEST(RecipeFiles, GoldenClipAndBedBlocks) {
    ScopedTempDir dir;
    EventPreset r;
    SetFixedText(r.name, "Clip");
    r.shape = 5;
    SetFixedText(r.pinnedFile, "/s/a.wav");
    r.pinnedFileId = "00000000000000aa";
    r.clipSourceOffset = 1.5f;
    r.clipPitchRate = 1.0005f;  // within 0.001 of 1: not written
    r.clipReverse = true;
    // Zero is a real weight, distinct from the -1 that stands in the record when nothing was set,
    // so it has to be written.
    r.clipWeight = 0.0f;
    SetFixedText(r.libFilter, "Lib");
    r.pinnedFiles = {"/s/b.wav"};
    // The writer takes hash and size from the registry by id. An id it does not know still gets a
    // row of zeros in both lists, which keeps every list as long as pinnedFiles. No other test in
    // this program may register this id, or the expected zeros would change.
    r.pinnedFileIds = {"00000000000000bb"};  // unknown to the registry
    r.bedLayerLoop = {1};
    r.bedLayerWeight = {0.75f};
    const std::string text = RecipeJsonText(r);
    // The block must appear as one unbroken piece, which also proves what is absent: a
    // clipPitchRate line anywhere between the fades and clipReverse would split it. It starts at
    // fmtOverride and ends at the weight curve to fix where the clip and bed keys sit. Hashes and
    // sizes are written as strings, not as JSON numbers.
    const std::string block =
        "  \"fmtOverride\": -1,\n"
        "  \"pinnedFile\": \"/s/a.wav\",\n"
        "  \"pinnedFileId\": \"00000000000000aa\",\n"
        "  \"clipSourceOffset\": 1.5,\n"
        "  \"clipSourceDuration\": 0,\n"
        "  \"clipFadeIn\": -1,\n"
        "  \"clipFadeOut\": -1,\n"
        "  \"clipReverse\": true,\n"
        "  \"clipWeight\": 0,\n"
        "  \"libFilter\": \"Lib\",\n"
        "  \"pinnedFiles\": \n"
        "  [\n"
        "    \"/s/b.wav\"\n"
        "  ],\n"
        "  \"pinnedFileIds\": \n"
        "  [\n"
        "    \"00000000000000bb\"\n"
        "  ],\n"
        "  \"pinnedFileHashes\": \n"
        "  [\n"
        "    \"0000000000000000\"\n"
        "  ],\n"
        "  \"pinnedFileSizes\": \n"
        "  [\n"
        "    \"0\"\n"
        "  ],\n"
        "  \"bedLayerLoop\": \n"
        "  [\n"
        "    1\n"
        "  ],\n"
        "  \"bedLayerWeight\": \n"
        "  [\n"
        "    0.75\n"
        "  ],\n"
        "  \"weight\": [";
    EXPECT_NE(text.find(block), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
}

TEST(RecipeFiles, RoundTripKeepsEverySetting) {
    ScopedTempDir dir;
    const std::string clipPath = dir / "clip.wav";
    // The clip has to be a real, readable file: the record is saved without an id, and the reader
    // is expected to work one out from the file while loading.
    ASSERT_TRUE(WriteSine(clipPath, 0.1));
    EventPreset r;
    SetFixedText(r.name, "Whoosh Pass");
    SetFixedText(r.keywords, "whoosh");
    r.shape = 5;
    r.intensityMode = 2;
    r.duration = 3.0f;
    r.syncOffset = 0.5f;
    r.spread = 0.7f;
    r.weightCenter = 0.2f;
    r.intensityScale = 1.5f;
    r.weightOffset = -0.1f;
    r.alloyMorph = 0.6f;
    r.pitchVariation = 0.25f;
    r.reverbSend = 0.4f;
    r.fillLayers = 5;
    r.groupOverride = 7;
    // Zero differs from the default of -1, so a reader that took 0 for "not set" would fail here.
    r.fmtOverride = 0;
    SetFixedText(r.pinnedFile, clipPath);
    r.clipSourceOffset = 0.01f;
    r.clipSourceDuration = 0.05f;
    r.clipFadeIn = 0.002f;
    r.clipFadeOut = 0.003f;
    r.clipPitchRate = 1.5f;
    r.clipReverse = true;
    r.clipWeight = 0.3f;
    // The values climb 0, 0.125, 0.25 up to 0.875 and start over, so point 13 holds 0.625. Eighths
    // are exact in binary and need at most three decimals, so the short number format loses
    // nothing, and a shifted or reordered curve shows up at once.
    for (int i = 0; i < kCurvePoints; ++i) r.weight[i] = static_cast<float>(i % 8) / 8.0f;
    const std::string path = dir / "r.qfrecipe";
    ASSERT_TRUE(WriteTextFile(path, RecipeJsonText(r)));
    const EventPreset back = LoadRecipe(path);
    EXPECT_EQ(FixedText(back.name), "Whoosh Pass");
    // The path is not part of the written text; the loader fills it in from its argument.
    EXPECT_EQ(back.sourcePath, path);
    EXPECT_EQ(back.shape, 5);
    EXPECT_EQ(back.intensityMode, 2);
    EXPECT_FLOAT_EQ(back.syncOffset, 0.5f);
    EXPECT_FLOAT_EQ(back.spread, 0.7f);
    EXPECT_FLOAT_EQ(back.pitchVariation, 0.25f);
    EXPECT_EQ(back.fillLayers, 5);
    EXPECT_EQ(back.groupOverride, 7);
    EXPECT_EQ(back.fmtOverride, 0);
    EXPECT_EQ(FixedText(back.pinnedFile), clipPath);
    EXPECT_TRUE(IsValidFileId(back.pinnedFileId)) << "a readable clip source is identified";
    EXPECT_FLOAT_EQ(back.clipPitchRate, 1.5f);
    EXPECT_TRUE(back.clipReverse);
    EXPECT_FLOAT_EQ(back.clipWeight, 0.3f);
    // ASSERT stops at the first wrong point instead of reporting every point of the curve.
    for (int i = 0; i < kCurvePoints; ++i) ASSERT_FLOAT_EQ(back.weight[i], r.weight[i]);
}

TEST(RecipeFiles, ReaderDefaultsAndClamps) {
    // One row is a JSON text and the values expected after reading it; fields the text does not
    // mention must show the reader's default.
    struct Case {
        const char* json;
        int32_t shape;
        float syncOffset, pitchVariation;
        int32_t fillLayers, fmtOverride;
    };
    // A missing or non-numeric shape gives 1, while a number outside the accepted set (4, 7, -1)
    // gives 0. Without a syncOffset the reader uses half the duration, so duration 3 gives 1.5.
    // Pitch variation is held to 0..1 and fillLayers to 0..24, so 40 becomes 24 and -3 becomes 0.
    // The old stereo key sets fmtOverride to 1 only when it is JSON true and fmtOverride itself is
    // absent.
    const Case cases[] = {
        {R"({})", 1, 1.0f, 0.0f, 0, -1},
        {R"({"shape": 4})", 0, 1.0f, 0.0f, 0, -1},
        {R"({"shape": 7, "duration": 3})", 0, 1.5f, 0.0f, 0, -1},
        {R"({"shape": -1, "pitchVariation": 2})", 0, 1.0f, 1.0f, 0, -1},
        {R"({"shape": 6, "pitchVariation": -1, "fillLayers": 40})", 6, 1.0f, 0.0f, 24, -1},
        {R"({"fillLayers": -3, "stereo": true})", 1, 1.0f, 0.0f, 0, 1},
        {R"({"fmtOverride": 0, "stereo": true})", 1, 1.0f, 0.0f, 0, 0},
        {R"({"fmtOverride": 9})", 1, 1.0f, 0.0f, 0, 1},
        {R"({"stereo": 1})", 1, 1.0f, 0.0f, 0, -1},
        {R"({"shape": "5", "syncOffset": 0.2})", 1, 0.2f, 0.0f, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const EventPreset p = Parse(c.json);
        EXPECT_EQ(p.shape, c.shape);
        EXPECT_FLOAT_EQ(p.syncOffset, c.syncOffset);
        EXPECT_FLOAT_EQ(p.pitchVariation, c.pitchVariation);
        EXPECT_EQ(p.fillLayers, c.fillLayers);
        EXPECT_EQ(p.fmtOverride, c.fmtOverride);
    }
    // A text that is not JSON reads as the table's defaults, not the record's.
    const EventPreset junk = Parse("not json at all");
    EXPECT_FLOAT_EQ(junk.syncOffset, 1.0f);
    EXPECT_FLOAT_EQ(junk.alloyMorph, 0.35f);
    EXPECT_FLOAT_EQ(junk.weight[0], 0.5f);
    // A point far from the start shows that the default fills the curve and not just its first
    // entry.
    EXPECT_FLOAT_EQ(junk.intensity[255], 0.5f);
    // Unreadable text still keeps its path, unlike an empty or oversized file, which LoadRecipe
    // returns without one.
    EXPECT_EQ(junk.sourcePath, "/r/x.qfrecipe");
}

TEST(RecipeFiles, NamesAndTextsAreCutToTheirFields) {
    const std::string longName(100, 'n');
    const std::string json = "{\"name\": \"" + longName + "\", \"keywords\": \"" + std::string(300, 'k') +
                             "\", \"libFilter\": \"" + std::string(600, 'f') + "\"}";
    // Overlong text is shortened, not rejected: 100 characters of name become 63, 300 of keywords
    // become 255 and 600 of library filter become 511.
    const EventPreset p = Parse(json);
    EXPECT_EQ(FixedText(p.name).size(), 63u);
    EXPECT_EQ(FixedText(p.keywords).size(), 255u);
    EXPECT_EQ(FixedText(p.libFilter).size(), 511u);
}

TEST(RecipeFiles, ClipKeysOnlyForClipsAndLegacyPlaceKeys) {
    // The old place keys fill the matching clip fields when the clip key is missing. Where both
    // are present, as with durations 4 and 9, the clip key's 4 is kept.
    const EventPreset legacy = Parse(R"({"shape": 5, "pinnedFile": "/missing.wav", "placeSourceOffset": 2,
        "placeFadeIn": 0.1, "clipSourceDuration": 4, "placeSourceDuration": 9, "clipReverse": 1})");
    EXPECT_FLOAT_EQ(legacy.clipSourceOffset, 2.0f);
    EXPECT_FLOAT_EQ(legacy.clipFadeIn, 0.1f);
    EXPECT_FLOAT_EQ(legacy.clipSourceDuration, 4.0f) << "the clip key wins over the legacy key";
    EXPECT_FALSE(legacy.clipReverse) << "only JSON true counts";
    EXPECT_TRUE(legacy.pinnedFileId.empty()) << "an unreadable source stays without an id";

    // Shape 0 is not a clip, so every clip key in the text is ignored, the pinned file included,
    // and the fields keep their defaults: offset 0, fade -1, rate 1, weight -1.
    const EventPreset spot = Parse(R"({"shape": 0, "pinnedFile": "/a.wav", "clipSourceOffset": 2,
        "clipFadeIn": 1, "clipPitchRate": 2, "clipReverse": true, "clipWeight": 0.5})");
    EXPECT_EQ(FixedText(spot.pinnedFile), "");
    EXPECT_FLOAT_EQ(spot.clipSourceOffset, 0.0f);
    EXPECT_FLOAT_EQ(spot.clipFadeIn, -1.0f);
    EXPECT_FLOAT_EQ(spot.clipPitchRate, 1.0f);
    EXPECT_FALSE(spot.clipReverse);
    EXPECT_FLOAT_EQ(spot.clipWeight, -1.0f);
}

TEST(RecipeFiles, VersionRuleWarnsOnNewerFiles) {
    struct Case {
        const char* json;
        bool warns;
    };
    // A numeric formatVersion decides alone, so 1 silences the old version key's 5. The old key
    // counts when formatVersion is missing, and the string "9" is not taken as a version. Anything
    // numerically above 1 warns, 3.9 included.
    const Case cases[] = {
        {R"({"formatVersion": 1, "version": 5})", false},
        {R"({"version": 2})", true},
        {R"({"formatVersion": "9", "version": 1})", false},
        {R"({"formatVersion": 3.9})", true},
    };
    for (const Case& c : cases) {
        // GoogleTest allows one stderr capture at a time, so each start needs its matching Get
        // before the next row begins.
        testing::internal::CaptureStderr();
        Parse(c.json);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), c.warns) << c.json;
    }
    testing::internal::CaptureStderr();
    Parse(R"({"version": 2, "name": "Kept"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Recipe '/r/x.qfrecipe' was saved by a newer version (format 2, this build supports 1). Loading what we can.\n");
    // The warning does not stop the read: the name still arrives from a newer file.
    EXPECT_EQ(FixedText(Parse(R"({"version": 2, "name": "Kept"})").name), "Kept");
}

TEST(RecipeFiles, PinnedFilesAlignIdsAndBedSettings) {
    ScopedTempDir dir;
    const std::string a = dir / "a.wav", c = dir / "c.wav";
    ASSERT_TRUE(WriteSine(a, 0.05));
    ASSERT_TRUE(WriteNoise(c, 0.05));
    // The empty string and the number 7 are not usable paths, so four entries shrink to two. The
    // id list is shorter than the file list, which leaves the second file to be identified by its
    // content.
    const std::string json = "{\"pinnedFiles\": [\"" + a + "\", \"\", \"" + c + "\", 7],"
                             " \"pinnedFileIds\": [\"1234567890abcdef\"],"
                             " \"bedLayerLoop\": [1, 0, 2.5, 1],"
                             " \"bedLayerWeight\": [0.5, 1.7, -0.2, 0.25]}";
    const EventPreset p = Parse(json);
    ASSERT_EQ(p.pinnedFiles.size(), 2u);
    EXPECT_EQ(p.pinnedFiles[1], c);
    ASSERT_EQ(p.pinnedFileIds.size(), 2u);
    EXPECT_EQ(p.pinnedFileIds[0], "1234567890abcdef");
    EXPECT_TRUE(IsValidFileId(p.pinnedFileIds[1])) << "the second file is identified by its content";
    // Bed settings pair with the files that remain, by position, and the surplus is cut. The
    // second kept file therefore takes the second entry, 0, and not the 2.5 that stood beside it
    // in the text.
    EXPECT_EQ(p.bedLayerLoop, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(p.bedLayerWeight, (std::vector<float>{-1.0f, 1.0f}));

    const EventPreset four = Parse(R"({"pinnedFiles": ["/a", "/b", "/c", "/d"], "bedLayerWeight": [0.5, 1.7, -0.2, 0.25]})");
    // A weight of exactly 0.5 reads as -1, as does a negative one; 1.7 is clamped to 1 and 0.25
    // passes unchanged.
    EXPECT_EQ(four.bedLayerWeight, (std::vector<float>{-1.0f, 1.0f, -1.0f, 0.25f}));
    // Files that cannot be read still get an empty id each, so the lists stay the same length.
    EXPECT_EQ(four.pinnedFileIds, (std::vector<std::string>(4)));
}

TEST(RecipeFiles, FileHashesAreHintsCheckedAgainstReadableFiles) {
    ScopedTempDir dir;
    const std::string real = dir / "real.wav";
    ASSERT_TRUE(WriteNoise(real, 0.05));
    uint64_t hash = 0, size = 0;
    // The true identity is computed independently first, to compare with what the reader
    // registers.
    ASSERT_TRUE(ComputeFileId(real, hash, size));
    // The file claims another file's content for the id of a readable file.
    const std::string json = "{\"pinnedFiles\": [\"" + real + "\", \"/gone/missing.wav\"],"
                             " \"pinnedFileIds\": [\"aaaaaaaaaaaaaaa1\", \"aaaaaaaaaaaaaaa2\"],"
                             " \"pinnedFileHashes\": [\"0123456789abcdef\", \"00000000000000ff\"],"
                             " \"pinnedFileSizes\": [\"999\", \"12\"]}";
    // The returned preset is not needed: reading also records each id with its hash and size in
    // the global registry, and that is what the lookups inspect. The ids differ from those in the
    // other tests because the registry is shared.
    Parse(json);
    FileIdRecord first, second;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "aaaaaaaaaaaaaaa1", first));
    EXPECT_EQ(first.hash, hash) << "the readable file's own content wins over the hint";
    EXPECT_EQ(first.size, size);
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "aaaaaaaaaaaaaaa2", second));
    // The hash text is hexadecimal, so it ends up as 0xff, while the size text "12" is decimal.
    EXPECT_EQ(second.hash, 0xffu) << "a missing file keeps the hint for relinking";
    EXPECT_EQ(second.size, 12u);
}

TEST(RecipeFiles, FifoAndDevicePathsNeverBlock) {
    ScopedTempDir dir;
    const std::string fifo = dir / "pipe.wav";
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait
    // forever and hang the test run. /dev/zero is the opposite case: it opens at once but never
    // reaches an end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string json = "{\"shape\": 5, \"pinnedFile\": \"" + fifo + "\", \"pinnedFiles\": [\"" + fifo +
                             "\", \"/dev/zero\"], \"pinnedFileIds\": [\"aaaaaaaaaaaaaab1\"]}";
    const EventPreset p = Parse(json);
    EXPECT_TRUE(p.pinnedFileId.empty());
    // Entry 0 had an id in the text; entry 1, the device, had none and must not gain one by being
    // read.
    EXPECT_TRUE(p.pinnedFileIds[1].empty());
    // The recipe file itself being a FIFO reads as unopenable.
    const EventPreset self = LoadRecipe(fifo);
    EXPECT_EQ(self.sourcePath, fifo);
    EXPECT_EQ(FixedText(self.name), "");
}

TEST(RecipeFiles, EmptyHugeAndMissingFiles) {
    ScopedTempDir dir;
    const std::string empty = dir / "empty.qfrecipe", huge = dir / "huge.qfrecipe";
    ASSERT_TRUE(WriteTextFile(empty, ""));
    ASSERT_TRUE(WriteTextFile(huge, "{}"));
    // 65 MiB is over the reader's size limit. The file begins with a valid "{}", but it is refused
    // and comes back without a path.
    ASSERT_EQ(truncate(huge.c_str(), 65ll * 1024 * 1024), 0);  // sparse: costs no disk
    EXPECT_EQ(LoadRecipe(empty).sourcePath, "");
    EXPECT_EQ(LoadRecipe(huge).sourcePath, "");
    const EventPreset missing = LoadRecipe(dir / "nope.qfrecipe");
    EXPECT_EQ(missing.sourcePath, dir / "nope.qfrecipe");
    EXPECT_FLOAT_EQ(missing.alloyMorph, 1.0f) << "an unopenable file gives the record's own defaults";
    // These values tell the two fallbacks apart: a file that cannot be opened leaves weight at 0
    // and alloyMorph at 1, while text that cannot be parsed gives 0.5 and 0.35.
    EXPECT_FLOAT_EQ(missing.weight[0], 0.0f);
}

} // namespace
