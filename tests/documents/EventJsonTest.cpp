// Event JSON: key order of written objects, round trips of rich events (all
// shapes, curves, pinned files, beds, bounce sources), the read rules for
// older keys, clamps and legacy forms, the project path instance, and the
// mended alignment, weight, scene-link and file-id rules.
#include "documents/EventJson.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string WriteText(const TimelineEvent& e) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteEventJson(w, e);
    EndJsonDocument(w);
    return w.out;
}

// Framed like WriteText, but the explicit ProjectPaths argument selects the instance that replaces
// pinned paths found in the map. A path without an entry is written unchanged.
std::string WriteProjectText(const TimelineEvent& e, const ProjectPaths& paths) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteEventJson<ProjectPaths>(w, e, paths);
    EndJsonDocument(w);
    return w.out;
}

std::vector<std::string> Keys(const JsonValue& object) {
    std::vector<std::string> keys;
    for (const JsonMember& m : object.members()) keys.push_back(m.first);
    return keys;
}

// Reads into a fresh event, so a field the text does not set shows its default. Unless a test says
// otherwise, the text is read as non-legacy, and kAnyUserShapeLimit leaves large shape indexes
// such as 5000 alone.
TimelineEvent ReadText(const std::string& text, bool legacy = false, int32_t limit = kAnyUserShapeLimit) {
    TimelineEvent e;
    ReadEventJson(e, ParseJsonText(text), legacy, limit);
    return e;
}

// Binary mode keeps the bytes as given, and the stream closes at the end of the function, so the
// file is complete before a test reads an event that names it. The folder must already exist,
// because ofstream does not create it.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Curve values that survive "%.4g" exactly.
void FillCurve(float* curve, int salt) {
    // Multiples of 1/16 need at most four significant digits: 15/16 is 0.9375. The salt shifts the
    // pattern so the curves of one event differ: point 0 is 0.0625 with salt 1 and 0.3125 with
    // salt 5, which exposes a mixed-up curve.
    for (int i = 0; i < kCurvePoints; ++i) curve[i] = static_cast<float>((i + salt) % 16) / 16.0f;
}

// Builds an event with its optional parts switched on, for use with any shape. The float fields
// hold short binary fractions such as 0.375 and 12.5, which survive decimal text without rounding,
// so the comparisons can use exact equality.
TimelineEvent RichEvent(ShapeType shape) {
    TimelineEvent e;
    e.time = 12.5f;
    e.duration = 3.25f;
    e.spread = 0.375f;
    e.weightCenter = 0.625f;
    e.intensityScale = 1.5f;
    e.weightOffset = -0.125f;
    e.syncOffset = 0.75f;
    e.shape = shape;
    e.intensityMode = 2;
    e.userShapeIdx = 1;
    e.locked = true;
    e.muted = true;
    e.fmtOverride = 1;
    e.hero = true;
    e.gain = 0.5f;
    e.alloy = true;
    e.alloyMorph = 0.25f;
    e.pitchVariation = 0.125f;
    e.scaleTuneOverride = 2;
    e.reverbSend = 0.25f;
    e.fillLayers = 7;
    e.groupOverride = 4;
    e.panManual = true;
    e.panX = -0.5f;
    e.panY = 0.25f;
    e.panZ = 0.5f;
    e.sceneLink = 2;
    e.sceneCrossfade = 12;
    e.sceneFill = true;
    // The quotes, comma and newline make the round trip depend on correct JSON string escaping.
    SetFixedText(e.keywords, "door slam, \"heavy\"\nwood");
    SetFixedText(e.pinnedFile, "/snd/clip.wav");
    // Ids here are sixteen lower-case hex digits, since the reader empties an id in another form
    // and the round trip would then differ.
    e.pinnedFileId = "00000000000000aa";
    // usePinned has no key of its own in the written object. It comes back because the pinned file
    // is written only while it is set, and reading a non-empty pinned path sets it again.
    e.usePinned = true;
    e.exactLayers = true;
    // These four lists run in parallel: id, loop flag and weight at index i belong to the path at
    // index i. The weight of -1 is the value that the reader also gives for an entry that is not a
    // number.
    e.pinnedFiles = {"/snd/a.wav", "/snd/b.wav"};
    e.pinnedFileIds = {"00000000000000a1", "00000000000000b2"};
    e.bedLayerLoop = {1, 0};
    e.bedLayerWeight = {0.5f, -1.0f};
    e.clipSourceOffset = 1.25f;
    e.clipSourceDuration = 2.5f;
    e.clipFadeIn = 0.125f;
    e.clipFadeOut = 0.25f;
    e.clipPitchRate = 1.5f;
    e.clipReverse = true;
    e.clipWeight = 0.75f;
    SetFixedText(e.folder, "Doors");
    SetFixedText(e.libFilter, "Foley, Ambience");
    SetFixedText(e.presetName, "Slam");
    FillCurve(e.weight, 1);
    FillCurve(e.intensity, 5);
    FillCurve(e.traceGain, 9);
    e.hasTraceGain = true;
    return e;
}

// Compares two events field by field, then their bounce sources recursively. Pass clipMembers as
// false when the shape is not Clip, because such an event is written without its clip members. The
// recursive call uses the default, so nested events are compared with their clip members included.
void ExpectSameEvent(const TimelineEvent& a, const TimelineEvent& b, bool clipMembers = true) {
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.spread, b.spread);
    EXPECT_EQ(a.weightCenter, b.weightCenter);
    EXPECT_EQ(a.intensityScale, b.intensityScale);
    EXPECT_EQ(a.weightOffset, b.weightOffset);
    EXPECT_EQ(a.syncOffset, b.syncOffset);
    EXPECT_EQ(a.shape, b.shape);
    EXPECT_EQ(a.intensityMode, b.intensityMode);
    EXPECT_EQ(a.userShapeIdx, b.userShapeIdx);
    EXPECT_EQ(a.locked, b.locked);
    EXPECT_EQ(a.muted, b.muted);
    EXPECT_EQ(a.fmtOverride, b.fmtOverride);
    EXPECT_EQ(a.hero, b.hero);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.alloy, b.alloy);
    EXPECT_EQ(a.alloyMorph, b.alloyMorph);
    EXPECT_EQ(a.pitchVariation, b.pitchVariation);
    EXPECT_EQ(a.scaleTuneOverride, b.scaleTuneOverride);
    EXPECT_EQ(a.reverbSend, b.reverbSend);
    EXPECT_EQ(a.fillLayers, b.fillLayers);
    EXPECT_EQ(a.groupOverride, b.groupOverride);
    EXPECT_EQ(a.panManual, b.panManual);
    EXPECT_EQ(a.panX, b.panX);
    EXPECT_EQ(a.panY, b.panY);
    EXPECT_EQ(a.panZ, b.panZ);
    EXPECT_EQ(a.sceneLink, b.sceneLink);
    EXPECT_EQ(a.sceneCrossfade, b.sceneCrossfade);
    EXPECT_EQ(a.sceneFill, b.sceneFill);
    EXPECT_EQ(FixedText(a.keywords), FixedText(b.keywords));
    EXPECT_EQ(FixedText(a.pinnedFile), FixedText(b.pinnedFile));
    EXPECT_EQ(a.pinnedFileId, b.pinnedFileId);
    EXPECT_EQ(a.usePinned, b.usePinned);
    EXPECT_EQ(a.exactLayers, b.exactLayers);
    EXPECT_EQ(a.pinnedFiles, b.pinnedFiles);
    EXPECT_EQ(a.pinnedFileIds, b.pinnedFileIds);
    EXPECT_EQ(a.bedLayerLoop, b.bedLayerLoop);
    EXPECT_EQ(a.bedLayerWeight, b.bedLayerWeight);
    if (clipMembers) {
        EXPECT_EQ(a.clipSourceOffset, b.clipSourceOffset);
        EXPECT_EQ(a.clipSourceDuration, b.clipSourceDuration);
        EXPECT_EQ(a.clipFadeIn, b.clipFadeIn);
        EXPECT_EQ(a.clipFadeOut, b.clipFadeOut);
        EXPECT_EQ(a.clipPitchRate, b.clipPitchRate);
        EXPECT_EQ(a.clipReverse, b.clipReverse);
        EXPECT_EQ(a.clipWeight, b.clipWeight);
    }
    EXPECT_EQ(FixedText(a.folder), FixedText(b.folder));
    EXPECT_EQ(FixedText(a.libFilter), FixedText(b.libFilter));
    EXPECT_EQ(FixedText(a.presetName), FixedText(b.presetName));
    EXPECT_TRUE(std::equal(a.weight, a.weight + kCurvePoints, b.weight));
    EXPECT_TRUE(std::equal(a.intensity, a.intensity + kCurvePoints, b.intensity));
    EXPECT_EQ(a.hasTraceGain, b.hasTraceGain);
    EXPECT_TRUE(std::equal(a.traceGain, a.traceGain + kCurvePoints, b.traceGain));
    // Sizes are asserted before the loop, which indexes both lists. A failed ASSERT leaves just
    // this call, not the test that made it.
    ASSERT_EQ(a.bounceSource.size(), b.bounceSource.size());
    for (size_t i = 0; i < a.bounceSource.size(); ++i) ExpectSameEvent(a.bounceSource[i], b.bounceSource[i]);
}

// ---- writing -------------------------------------------------------------------

TEST(EventJsonTest, DefaultSpotWritesExactlyTheAlwaysMembersInOrder) {
    TimelineEvent e;  // a Spot with default fields
    JsonValue root = ParseJsonText(WriteText(e));
    // The comparison covers the whole ordered list, so a moved, missing or extra key fails.
    // Members such as muted, reverbSend and pinnedFile are absent because their default state is
    // not written.
    std::vector<std::string> expected = {"time",      "duration",     "spread",        "weightCenter",
                                         "intensityScale", "weightOffset", "syncOffset", "shape",
                                         "intensityMode",  "userShapeIdx", "locked",     "hero",
                                         "fmtOverride",    "gain",         "alloy",      "alloyMorph",
                                         "groupOverride",  "keywords",     "weight",     "intensity"};
    EXPECT_EQ(Keys(root), expected);
}

TEST(EventJsonTest, FullyPopulatedClipWritesEveryMemberInOrder) {
    TimelineEvent e = RichEvent(ShapeType::Clip);
    e.bounceSource.push_back(RichEvent(ShapeType::Bloom));
    JsonValue root = ParseJsonText(WriteText(e));
    std::vector<std::string> expected = {
        "time",          "duration",       "spread",          "weightCenter",     "intensityScale",
        "weightOffset",  "syncOffset",     "shape",           "intensityMode",    "userShapeIdx",
        "locked",        "muted",          "hero",            "fmtOverride",      "gain",
        "alloy",         "alloyMorph",     "pitchVariation",  "scaleTuneOverride", "fillLayers",
        "reverbSend",    "groupOverride",  "panManual",       "panX",             "panY",
        "panZ",          "sceneLink",      "sceneCrossfade",  "sceneFill",        "keywords",
        "pinnedFile",    "pinnedFileId",   "exactLayers",     "pinnedFiles",      "pinnedFileIds",
        "bedLayerLoop",  "bedLayerWeight", "clipWeight",      "clipSourceOffset", "clipSourceDuration",
        "clipFadeIn",    "clipFadeOut",    "clipPitchRate",   "clipReverse",      "folder",
        "libFilter",     "presetName",     "weight",          "intensity",        "hasTraceGain",
        "traceGain",     "bounceSource"};
    EXPECT_EQ(Keys(root), expected);
    // sceneFill has to be written as the number 1: the reader takes JSON true as false for this
    // key, so a written true would be lost on reload.
    EXPECT_EQ(root["sceneFill"].kind(), kJsonNumber);
    EXPECT_EQ(root["sceneFill"].number(), 1.0);
    EXPECT_EQ(root["bedLayerLoop"][0].number(), 1.0);
    EXPECT_EQ(root["bedLayerLoop"][1].number(), 0.0);
    // A nested bounce source is written by the same writer.
    const JsonValue& nested = root["bounceSource"][0];
    ASSERT_TRUE(nested.IsObject());
    // Bloom is stored as 1. Contour is 2, Scatter 4, Clip 5 and Bed 6 in the other tests, so
    // renumbering the enum would change the meaning of stored documents.
    EXPECT_EQ(nested["shape"].number(), 1.0);
    EXPECT_FALSE(nested.Has("clipSourceOffset"));  // not a Clip
}

TEST(EventJsonTest, ConditionalMembersFollowTheirConditions) {
    struct Case {
        const char* what;
        void (*edit)(TimelineEvent&);
        const char* key;
        bool written;
    };
    // Some rows bracket a threshold: a pitch variation of 0.0009 is dropped and 0.002 written, a
    // clip rate of 1.0005 is treated as 1 and 1.01 written. Zero does not mean unset in each
    // field: reverbSend 0 is written because its unset value is -1, while fillLayers 0 is omitted.
    const Case cases[] = {
        {"pitch variation 0.0009", [](TimelineEvent& e) { e.pitchVariation = 0.0009f; }, "pitchVariation", false},
        {"pitch variation 0.002", [](TimelineEvent& e) { e.pitchVariation = 0.002f; }, "pitchVariation", true},
        {"reverb send 0", [](TimelineEvent& e) { e.reverbSend = 0.0f; }, "reverbSend", true},
        {"fill layers 0", [](TimelineEvent& e) { e.fillLayers = 0; }, "fillLayers", false},
        {"pan off hides panX", [](TimelineEvent& e) { e.panX = 0.5f; }, "panX", false},
        {"panZ tiny", [](TimelineEvent& e) { e.panManual = true; e.panZ = 0.0001f; }, "panZ", false},
        {"no scene link hides crossfade", [](TimelineEvent& e) { e.sceneCrossfade = 5; }, "sceneCrossfade", false},
        {"pinned file without usePinned", [](TimelineEvent& e) { SetFixedText(e.pinnedFile, "/x.wav"); },
         "pinnedFile", false},
        {"pinned id without pinned file",
         [](TimelineEvent& e) { e.usePinned = true; e.pinnedFileId = "0123456789abcdef"; }, "pinnedFileId", false},
        {"loop list without pinned files", [](TimelineEvent& e) { e.bedLayerLoop = {1}; }, "bedLayerLoop", false},
        {"clip rate 1.0005", [](TimelineEvent& e) { e.shape = ShapeType::Clip; e.clipPitchRate = 1.0005f; },
         "clipPitchRate", false},
        {"clip rate 1.01", [](TimelineEvent& e) { e.shape = ShapeType::Clip; e.clipPitchRate = 1.01f; },
         "clipPitchRate", true},
        {"clip weight unset", [](TimelineEvent& e) { e.shape = ShapeType::Clip; }, "clipWeight", false},
        {"clip fades for a Clip", [](TimelineEvent& e) { e.shape = ShapeType::Clip; }, "clipFadeIn", true},
        {"clip members only for a Clip", [](TimelineEvent& e) { e.clipWeight = 0.5f; }, "clipWeight", false},
        {"trace gain off", [](TimelineEvent& e) { e.traceGain[0] = 1.0f; }, "traceGain", false},
    };
    for (const Case& c : cases) {
        TimelineEvent e;
        c.edit(e);
        JsonValue root = ParseJsonText(WriteText(e));
        EXPECT_EQ(root.Has(c.key), c.written) << c.what;
    }
}

// JSON has no literal for NaN or infinity, so the writer puts 0 in their place. An infinite gain
// therefore comes out as 0, not as the upper bound of 1 that the reader applies to a gain of 1.5.
TEST(EventJsonTest, NonFiniteNumbersAreWrittenAsZero) {
    TimelineEvent e;
    e.time = NAN;
    e.gain = INFINITY;
    JsonValue root = ParseJsonText(WriteText(e));
    EXPECT_EQ(root["time"].kind(), kJsonNumber);
    EXPECT_EQ(root["time"].number(), 0.0);
    EXPECT_EQ(root["gain"].number(), 0.0);
}

// ---- round trips ---------------------------------------------------------------

TEST(EventJsonTest, RichEventsOfEveryStoredShapeRoundTrip) {
    // Scatter is left out because it does not read back as itself; it has a test of its own.
    for (ShapeType shape : {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                            ShapeType::Clip, ShapeType::Bed}) {
        SCOPED_TRACE(static_cast<int>(shape));
        TimelineEvent e = RichEvent(shape);
        TimelineEvent back = ReadText(WriteText(e));
        // Clip members are written only for a Clip; other shapes read the defaults.
        ExpectSameEvent(e, back, shape == ShapeType::Clip);
        if (shape != ShapeType::Clip) {
            EXPECT_EQ(back.clipSourceOffset, 0.0f);
            EXPECT_EQ(back.clipFadeIn, -1.0f);
            EXPECT_EQ(back.clipWeight, -1.0f);
            EXPECT_EQ(back.clipPitchRate, 1.0f);
        }
    }
}

// Scatter keeps its number 4 in the text, but the reader maps 4 to Spot, so a save and load
// changes the shape while the other stored fields survive.
TEST(EventJsonTest, ScatterIsWrittenAsFourAndReadBackAsSpot) {
    TimelineEvent e = RichEvent(ShapeType::Scatter);
    std::string text = WriteText(e);
    EXPECT_EQ(ParseJsonText(text)["shape"].number(), 4.0);
    TimelineEvent back = ReadText(text);
    EXPECT_EQ(back.shape, ShapeType::Spot);
    // The expected event gets the shape the reader gives. Clip members are excluded, since a
    // Scatter is written without them.
    e.shape = ShapeType::Spot;  // everything else unchanged
    ExpectSameEvent(e, back, false);
}

TEST(EventJsonTest, BounceSourcesNestThreeLevelsDeep) {
    TimelineEvent top = RichEvent(ShapeType::Clip);
    TimelineEvent mid = RichEvent(ShapeType::Bed);
    TimelineEvent leaf = RichEvent(ShapeType::Fill);
    leaf.time = 1.0f;
    mid.bounceSource.push_back(leaf);
    mid.bounceSource.push_back(RichEvent(ShapeType::Bloom));
    TimelineEvent deepest = RichEvent(ShapeType::Spot);
    // push_back copied leaf, so the Spot has to be added to the copy inside mid. It must also
    // happen before mid is copied into top, or the written tree would lack it.
    mid.bounceSource[0].bounceSource.push_back(deepest);
    top.bounceSource.push_back(mid);

    TimelineEvent back = ReadText(WriteText(top));
    ASSERT_EQ(back.bounceSource.size(), 1u);
    ASSERT_EQ(back.bounceSource[0].bounceSource.size(), 2u);
    ASSERT_EQ(back.bounceSource[0].bounceSource[0].bounceSource.size(), 1u);
    // Time 1.0 marks the Fill, as the other events keep 12.5, so this also checks that sibling
    // order survives.
    EXPECT_EQ(back.bounceSource[0].bounceSource[0].time, 1.0f);
    EXPECT_EQ(back.bounceSource[0].bounceSource[0].bounceSource[0].shape, ShapeType::Spot);
}

// ---- reading rules -------------------------------------------------------------

TEST(EventJsonTest, OlderKeysAndLegacyFormsReadAsDocumented) {
    struct Case {
        const char* json;
        bool legacy;
        void (*check)(const TimelineEvent&);
    };
    // A numeric fmtOverride wins over stereo, even when it is 0. Without it, stereo true becomes 1
    // and false becomes -1, which is also the default.
    const Case cases[] = {
        {R"({"stereo": true})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"stereo": false})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, -1); }},
        {R"({"fmtOverride": 0, "stereo": true})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, 0); }},
        {R"({"fmtOverride": "1", "stereo": true})", false,
         [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"placeSourceOffset": 1.5, "placeSourceDuration": 2, "placeFadeIn": 0.25, "placeFadeOut": 0.5})", false,
         [](const TimelineEvent& e) {
             // A place key stands in when its clip key is missing. The clipSourceOffset rows show
             // that the type matters too: the number 3 beats a placeSourceOffset of 1.5, but the
             // string "3" does not, and 1.5 is used.
             EXPECT_EQ(e.clipSourceOffset, 1.5f);
             EXPECT_EQ(e.clipSourceDuration, 2.0f);
             EXPECT_EQ(e.clipFadeIn, 0.25f);
             EXPECT_EQ(e.clipFadeOut, 0.5f);
         }},
        {R"({"clipSourceOffset": 3, "placeSourceOffset": 1.5})", false,
         [](const TimelineEvent& e) { EXPECT_EQ(e.clipSourceOffset, 3.0f); }},
        {R"({"clipSourceOffset": "3", "placeSourceOffset": 1.5})", false,
         [](const TimelineEvent& e) { EXPECT_EQ(e.clipSourceOffset, 1.5f); }},
        {R"({"shape": 2})", true,
         [](const TimelineEvent& e) {
             // In a legacy document 2 means a Bloom with alloy on, though an explicit alloy member
             // still overrides that. In other documents 2 is Contour and alloy stays off.
             EXPECT_EQ(e.shape, ShapeType::Bloom);
             EXPECT_TRUE(e.alloy);
         }},
        {R"({"shape": 2, "alloy": false})", true, [](const TimelineEvent& e) { EXPECT_FALSE(e.alloy); }},
        {R"({"shape": 2})", false,
         [](const TimelineEvent& e) {
             EXPECT_EQ(e.shape, ShapeType::Contour);
             EXPECT_FALSE(e.alloy);
         }},
        {R"({"shape": 7})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.shape, ShapeType::Spot); }},
        {R"({"shape": -1})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.shape, ShapeType::Spot); }},
        {R"({"shape": 1e300})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.shape, ShapeType::Spot); }},
        {R"({"shape": 6.9})", false, [](const TimelineEvent& e) { EXPECT_EQ(e.shape, ShapeType::Bed); }},
    };
    // The last shape rows show truncation and range together: 6.9 counts as 6 and gives Bed, while
    // 7, -1 and 1e300 name no shape and fall back to Spot, not to the nearest one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(ReadText(c.json, c.legacy));
    }
}

TEST(EventJsonTest, ValuesAreClampedAndDefaultedAsDocumented) {
    struct Case {
        const char* json;
        void (*check)(const TimelineEvent&);
    };
    // Numbers outside a range move to its nearest bound: a sceneCrossfade of 500 becomes 120,
    // fillLayers 30 becomes 24 and fmtOverride -3 becomes -1. The 1e12 row exceeds a 32-bit
    // integer, so the limit has to be applied before the conversion, which would otherwise be
    // undefined.
    const Case cases[] = {
        {R"({"fmtOverride": 5})", [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"fmtOverride": -3})", [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, -1); }},
        {R"({"stereo": true, "fmtOverride": 1e12})", [](const TimelineEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"gain": 1.5})", [](const TimelineEvent& e) { EXPECT_EQ(e.gain, 1.0f); }},
        {R"({"gain": -nan})", [](const TimelineEvent& e) { EXPECT_EQ(e.gain, 1.0f); }},
        {R"({})",
         [](const TimelineEvent& e) {
             EXPECT_EQ(e.panY, 1.0f);
             EXPECT_EQ(e.duration, 1.0f);
             EXPECT_EQ(e.spread, 0.3f);
             EXPECT_EQ(e.weightCenter, 0.3f);
             EXPECT_EQ(e.userShapeIdx, -1);
             EXPECT_EQ(e.reverbSend, -1.0f);
             EXPECT_EQ(e.sceneCrossfade, 1);
             EXPECT_EQ(e.weight[0], 0.5f);
             EXPECT_EQ(e.intensity[255], 0.5f);
             EXPECT_FALSE(e.hasTraceGain);
             // Without the flag the trace gain stays 0 and is not filled with the 0.5 that the
             // other two curves get.
             EXPECT_EQ(e.traceGain[0], 0.0f);
         }},
        {R"({"sceneCrossfade": 500})", [](const TimelineEvent& e) { EXPECT_EQ(e.sceneCrossfade, 120); }},
        {R"({"fillLayers": 30})", [](const TimelineEvent& e) { EXPECT_EQ(e.fillLayers, 24); }},
        {R"({"intensityMode": 9})", [](const TimelineEvent& e) { EXPECT_EQ(e.intensityMode, 2); }},
        {R"({"scaleTuneOverride": -4})", [](const TimelineEvent& e) { EXPECT_EQ(e.scaleTuneOverride, 0); }},
        {R"({"pitchVariation": 3, "panX": -7, "panZ": 2})",
         [](const TimelineEvent& e) {
             EXPECT_EQ(e.pitchVariation, 1.0f);
             EXPECT_EQ(e.panX, -1.0f);
             EXPECT_EQ(e.panZ, 1.0f);
         }},
        {R"({"sceneFill": true})", [](const TimelineEvent& e) { EXPECT_FALSE(e.sceneFill); }},
        {R"({"sceneFill": 1})", [](const TimelineEvent& e) { EXPECT_TRUE(e.sceneFill); }},
        {R"({"sceneFill": 2})", [](const TimelineEvent& e) { EXPECT_TRUE(e.sceneFill); }},
        {R"({"locked": 1, "hero": "true"})",
         [](const TimelineEvent& e) {
             // These flags need a JSON boolean, so neither the number 1 nor a string turns them
             // on. sceneFill follows the opposite rule: it takes a nonzero number and ignores
             // true.
             EXPECT_FALSE(e.locked);
             EXPECT_FALSE(e.hero);
         }},
        {R"({"hasTraceGain": true})",
         [](const TimelineEvent& e) {
             EXPECT_TRUE(e.hasTraceGain);
             // The flag alone makes the reader look for the curve, and a missing curve reads as
             // 0.5 throughout.
             EXPECT_EQ(e.traceGain[100], 0.5f);
         }},
        {R"({"hasTraceGain": 1, "traceGain": [1]})",
         [](const TimelineEvent& e) {
             // The flag is the number 1, not a boolean, so it stays off and the supplied traceGain
             // array is skipped, leaving 0 instead of 1.
             EXPECT_FALSE(e.hasTraceGain);
             EXPECT_EQ(e.traceGain[0], 0.0f);
         }},
        {R"({"weight": [0.1, 0.2, 0.3]})",
         [](const TimelineEvent& e) {
             EXPECT_EQ(e.weight[1], 0.2f);
             EXPECT_EQ(e.weight[255], 0.3f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(ReadText(c.json));
    }
}

TEST(EventJsonTest, TextsAreCutToTheirBuffers) {
    // At 700 characters the text exceeds each limit checked below, so it must be cut, not
    // rejected. The slash in front of pinnedFile counts towards its 511 characters.
    std::string longText(700, 'k');
    std::string json = "{\"keywords\": \"" + longText + "\", \"folder\": \"" + longText + "\", \"libFilter\": \"" +
                       longText + "\", \"presetName\": \"" + longText + "\", \"pinnedFile\": \"/" + longText + "\"}";
    TimelineEvent e = ReadText(json);
    EXPECT_EQ(FixedText(e.keywords).size(), 255u);
    EXPECT_EQ(FixedText(e.folder).size(), 63u);
    EXPECT_EQ(FixedText(e.libFilter).size(), 511u);
    EXPECT_EQ(FixedText(e.presetName).size(), 63u);
    EXPECT_EQ(FixedText(e.pinnedFile).size(), 511u);
}

TEST(EventJsonTest, UserShapeIndexIsLimitedOnlyByTheGivenLimit) {
    // The limit is exclusive: with 2, index 1 stays and index 2 becomes -1, the same as unset,
    // instead of being lowered to 1. With the default limit even 5000 is kept, so bounding the
    // index is up to the caller.
    EXPECT_EQ(ReadText(R"({"userShapeIdx": 2})", false, 2).userShapeIdx, -1);
    EXPECT_EQ(ReadText(R"({"userShapeIdx": 1})", false, 2).userShapeIdx, 1);
    EXPECT_EQ(ReadText(R"({"userShapeIdx": 5000})").userShapeIdx, 5000);
}

TEST(EventJsonTest, ANonObjectYieldsAnEventOfDefaults) {
    for (const char* json : {"42", "\"text\"", "[1, 2]", "null", ""}) {
        SCOPED_TRACE(json);
        TimelineEvent e = ReadText(json);
        EXPECT_EQ(e.duration, 1.0f);
        EXPECT_EQ(e.shape, ShapeType::Spot);
        EXPECT_EQ(e.fmtOverride, -1);
        EXPECT_TRUE(e.pinnedFiles.empty());
        EXPECT_FALSE(e.usePinned);
        EXPECT_TRUE(e.bounceSource.empty());
        EXPECT_EQ(e.weight[17], 0.5f);
    }
    // Non-object bounce elements give default events.
    TimelineEvent e = ReadText(R"({"bounceSource": [3, {"time": 2}]})");
    // The 3 keeps its place as a default event, so the size stays 2 and the second element remains
    // at index 1.
    ASSERT_EQ(e.bounceSource.size(), 2u);
    EXPECT_EQ(e.bounceSource[0].duration, 1.0f);
    EXPECT_EQ(e.bounceSource[1].time, 2.0f);
}

TEST(EventJsonTest, ASinglePinnedFileBecomesTheListExceptForAClip) {
    // With no pinnedFiles list, the single path and its id are copied into one-element lists, and
    // usePinned follows from the path.
    TimelineEvent e = ReadText(R"({"shape": 1, "pinnedFile": "x.wav", "pinnedFileId": "0123456789abcdef"})");
    EXPECT_TRUE(e.usePinned);
    EXPECT_EQ(FixedText(e.pinnedFile), "x.wav");
    ASSERT_EQ(e.pinnedFiles, std::vector<std::string>{"x.wav"});
    EXPECT_EQ(e.pinnedFileIds, std::vector<std::string>{"0123456789abcdef"});

    // Shape 5 is Clip, which keeps its file in pinnedFile alone, so the list stays empty.
    TimelineEvent clip = ReadText(R"({"shape": 5, "pinnedFile": "x.wav"})");
    EXPECT_TRUE(clip.usePinned);
    EXPECT_TRUE(clip.pinnedFiles.empty());
    EXPECT_EQ(FixedText(clip.pinnedFile), "x.wav");

    // An empty "pinnedFile" leaves the field and its id alone.
    TimelineEvent none = ReadText(R"({"pinnedFile": "", "pinnedFileId": "0123456789abcdef"})");
    EXPECT_FALSE(none.usePinned);
    EXPECT_TRUE(none.pinnedFileId.empty());
}

// ---- mended faults -------------------------------------------------------------

// A skipped empty path takes its own id, loop flag and weight with it, so b.wav
// keeps the id written beside it rather than the empty entry's.
TEST(EventJsonTest, EmptyPinnedPathIsDroppedWithItsIdLoopAndWeight) {
    // Index 1 holds the empty path, so the id ending in 2, the loop flag 0 and the weight 0.9 go
    // with it. The fourth id has no path beside it and is dropped too.
    TimelineEvent e = ReadText(R"({
        "pinnedFiles": ["a.wav", "", "b.wav"],
        "pinnedFileIds": ["0000000000000001", "0000000000000002", "0000000000000003", "0000000000000004"],
        "bedLayerLoop": [1, 0, 0],
        "bedLayerWeight": [0.25, 0.9, 0.75]
    })");
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"0000000000000001", "0000000000000003"}));
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{1, 0}));
    // The weights show the pairing best: 0.75 was written beside b.wav and stays with it, where a
    // plain cut to two entries would give 0.9. The loop flags would look the same either way.
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{0.25f, 0.75f}));
    EXPECT_TRUE(e.usePinned);
}

TEST(EventJsonTest, ShorterSideListsStayPrefixesOfThePaths) {
    TimelineEvent e = ReadText(R"({
        "pinnedFiles": ["", "a.wav", "b.wav", "c.wav"],
        "pinnedFileIds": ["0000000000000001", "0000000000000002"],
        "bedLayerLoop": [1, 1, 1],
        "bedLayerWeight": []
    })");
    EXPECT_EQ(e.pinnedFiles.size(), 3u);
    // Ids were given for a.wav only; b.wav and c.wav do not exist, so they get
    // empty ids from the identity refresh.
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"0000000000000002", "", ""}));
    // Three flags covered the empty path, a.wav and b.wav; two remain and c.wav has none. Loop and
    // weight lists are not padded to the number of paths, unlike the ids, so code that uses them
    // must check their length.
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{1, 1}));
    EXPECT_TRUE(e.bedLayerWeight.empty());
}

TEST(EventJsonTest, BedWeightsKeepEveryRealValueIncludingOneHalf) {
    TimelineEvent e = ReadText(R"({
        "pinnedFiles": ["a", "b", "c", "d", "e", "f"],
        "bedLayerWeight": [0.5, 0.7, -2, 3, "x", 0],
        "bedLayerLoop": [0.5, 2, -1, "1", true, 0]
    })");
    // Here -2 becomes -1, 3 becomes 1 and the string gives -1. The 0.5 must stay a real weight,
    // even though it is also what a non-number reads as in a curve.
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{0.5f, 0.7f, -1.0f, 1.0f, -1.0f, 0.0f}));
    // Numbers are truncated before the test against zero, so 0.5 gives 0 while 2 and -1 give 1.
    // The string and true are not numbers and give 0.
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0}));

    TimelineEvent bed = RichEvent(ShapeType::Bed);
    bed.bedLayerWeight = {0.5f, 0.5f};
    EXPECT_EQ(ReadText(WriteText(bed)).bedLayerWeight, (std::vector<float>{0.5f, 0.5f}));
}

TEST(EventJsonTest, FileIdsFromDocumentsMustBeSixteenLowerCaseHexDigits) {
    // The bad ids cover upper-case letters, 15 digits, 17 digits, and text with a tab and a
    // newline. In the raw string \t and \n reach the JSON parser as escapes and become control
    // characters in the id.
    TimelineEvent e = ReadText(R"({
        "shape": 5,
        "pinnedFile": "/missing/clip.wav",
        "pinnedFileId": "0123456789ABCDEF",
        "pinnedFiles": ["/missing/a.wav", "/missing/b.wav", "/missing/c.wav", "/missing/d.wav"],
        "pinnedFileIds": ["x\tEVIL\nrow", "0123456789abcde", "0123456789abcdef0", "0123456789abcdef"]
    })");
    EXPECT_TRUE(e.pinnedFileId.empty());
    // The files under /missing are taken not to exist, so no id can be worked out and rejected
    // ones stay empty. The last id is well formed and is kept, although its file is absent too.
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"", "", "", "0123456789abcdef"}));

    // A file that exists gets a real id in place of the rejected one.
    ScopedTempDir dir;
    std::string path = dir / "hit.wav";
    // The bytes must be on disk before ReadText runs, because the reader works out ids of existing
    // files while it reads.
    WriteBytes(path, "not really audio, but bytes to hash");
    TimelineEvent real = ReadText("{\"pinnedFiles\": [\"" + path + "\"], \"pinnedFileIds\": [\"EVIL\\u0000\"]}");
    ASSERT_EQ(real.pinnedFileIds.size(), 1u);
    EXPECT_TRUE(IsValidFileId(real.pinnedFileIds[0]));
}

TEST(EventJsonTest, SceneLinksAreRangeCheckedBeforeUse) {
    // The reader is not told how many scenes exist, so it only brings the number into integer
    // range: -7 becomes -1, and 1e300 saturates at the largest 32-bit integer.
    EXPECT_EQ(ReadText(R"({"sceneLink": -7})").sceneLink, -1);
    EXPECT_EQ(ReadText(R"({"sceneLink": 1e300})").sceneLink, 2147483647);

    TimelineEvent e = ReadText(R"({"sceneLink": 3, "bounceSource": [{"sceneLink": 1}, {"sceneLink": 2}]})");
    // With a limit of 2, links from 2 upwards are out of range. They become -1, not the nearest
    // scene, and the limit also reaches the bounce sources, where link 1 survives and link 2 does
    // not.
    LimitEventSceneLink(e, 2);
    EXPECT_EQ(e.sceneLink, -1);
    EXPECT_EQ(e.bounceSource[0].sceneLink, 1);
    EXPECT_EQ(e.bounceSource[1].sceneLink, -1);

    TimelineEvent kept = ReadText(R"({"sceneLink": 1})");
    LimitEventSceneLink(kept, 2);
    EXPECT_EQ(kept.sceneLink, 1);
}

// ---- project instance ----------------------------------------------------------

TEST(EventJsonTest, ProjectInstanceMapsPinnedPathsAtEveryDepth) {
    TimelineEvent e = RichEvent(ShapeType::Clip);
    // The middle path has no entry in the map below and must be written as it stands. The ids are
    // replaced along with the paths so both lists stay three long.
    e.pinnedFiles = {"/snd/a.wav", "/elsewhere/kept.wav", "/snd/b.wav"};
    e.pinnedFileIds = {"00000000000000a1", "00000000000000a2", "00000000000000b2"};
    TimelineEvent nested = RichEvent(ShapeType::Bed);
    nested.pinnedFiles = {"/snd/b.wav"};
    nested.pinnedFileIds = {"00000000000000b2"};
    e.bounceSource.push_back(nested);
    ProjectPaths paths = {{"/snd/a.wav", "Audio/a.wav"},
                          {"/snd/b.wav", "Audio/b.wav"},
                          {"/snd/clip.wav", "Audio/clip.wav"}};

    JsonValue root = ParseJsonText(WriteProjectText(e, paths));
    EXPECT_EQ(root["pinnedFile"].text(), "Audio/clip.wav");
    EXPECT_EQ(root["pinnedFiles"][0].text(), "Audio/a.wav");
    EXPECT_EQ(root["pinnedFiles"][1].text(), "/elsewhere/kept.wav");
    EXPECT_EQ(root["pinnedFiles"][2].text(), "Audio/b.wav");
    // The same map has to be passed down the recursion, otherwise nested events would keep
    // absolute paths.
    EXPECT_EQ(root["bounceSource"][0]["pinnedFiles"][0].text(), "Audio/b.wav");
    // Nothing else is mapped.
    EXPECT_EQ(root["folder"].text(), "Doors");

    // The plain instance keeps the stored paths.
    JsonValue plain = ParseJsonText(WriteText(e));
    EXPECT_EQ(plain["pinnedFile"].text(), "/snd/clip.wav");
    EXPECT_EQ(plain["bounceSource"][0]["pinnedFiles"][0].text(), "/snd/b.wav");
}

TEST(EventJsonTest, ProjectInstanceResolvesRelativePathsAgainstTheProjectFolder) {
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "Audio");
    WriteBytes(dir / "Audio/there.wav", "bytes");
    std::string folder = dir.str();
    // canonical throws for a file that is not there, so it runs after WriteBytes. It also resolves
    // symbolic links, which the temp folder's path may contain, so a plain join of folder and name
    // might not equal what the reader stores.
    std::string canonicalThere = std::filesystem::canonical(dir.path() / "Audio/there.wav").string();

    JsonValue object = ParseJsonText(R"({
        "shape": 1,
        "pinnedFile": "Audio/./there.wav",
        "pinnedFiles": ["Audio/there.wav", "Audio/gone.wav", "/abs/x.wav", ""],
        "bounceSource": [{"pinnedFiles": ["Audio/there.wav"]}]
    })");
    TimelineEvent e;
    ReadEventJson<ProjectPaths>(e, object, folder, false, kAnyUserShapeLimit);
    EXPECT_EQ(FixedText(e.pinnedFile), canonicalThere);
    // The empty fourth path is dropped, which leaves three.
    ASSERT_EQ(e.pinnedFiles.size(), 3u);
    EXPECT_EQ(e.pinnedFiles[0], canonicalThere);
    // gone.wav has no file to resolve, so it is just joined to the folder, while the absolute path
    // after it is not joined at all.
    EXPECT_EQ(e.pinnedFiles[1], (std::filesystem::path(folder) / "Audio/gone.wav").string());
    EXPECT_EQ(e.pinnedFiles[2], "/abs/x.wav");
    ASSERT_EQ(e.bounceSource.size(), 1u);
    EXPECT_EQ(e.bounceSource[0].pinnedFiles[0], canonicalThere);
    // The existing file was identified.
    EXPECT_TRUE(IsValidFileId(e.pinnedFileIds[0]));

    // The plain reader takes the strings unchanged.
    TimelineEvent plain;
    // This call is given no project folder, so there is nothing to resolve a relative path
    // against.
    ReadEventJson(plain, object);
    EXPECT_EQ(plain.pinnedFiles[0], "Audio/there.wav");
}

}  // namespace
