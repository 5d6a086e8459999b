// Layer JSON: key order, round trips of fill and alloy layers, the read
// rules (defaults, clamps, the "stereo" legacy key, gain-array stretching,
// fill chunks), the project path instance, and the bus-index and file-id
// checks on reading.
#include "documents/LayerJson.h"

#include "library/FileIdRegistry.h"
#include "model/Document.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// WriteLayerJson adds its members to an object that is already open, so the document calls around
// it supply the root braces.
std::string WriteText(const Result& r) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteLayerJson(w, r);
    EndJsonDocument(w);
    return w.out;
}

// The ProjectPaths instance looks each filepath up in paths before writing it, while WriteText
// stores the path as it is.
std::string WriteProjectText(const Result& r, const ProjectPaths& paths) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteLayerJson<ProjectPaths>(w, r, paths);
    EndJsonDocument(w);
    return w.out;
}

// Reads into a new Result, so a member left out of the text shows the value a layer ends up with
// in that case.
Result ReadText(const std::string& text) {
    Result r;
    ReadLayerJson(r, ParseJsonText(text));
    return r;
}

// Returns the keys in the order the parser holds them, so comparing the list with an expected one
// checks the order as well as the presence of each key.
std::vector<std::string> Keys(const JsonValue& object) {
    std::vector<std::string> keys;
    for (const JsonMember& m : object.members()) keys.push_back(m.first);
    return keys;
}

// Replaces what was there and writes without newline translation. The folder must already exist,
// because an ofstream does not create one.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

AlloySource Partner(const char* path, const char* id, float offset, const char* name) {
    AlloySource s;
    s.filepath = path;
    s.fileId = id;
    s.offset = offset;
    // Twice the offset, so that offset and duration differ (0.5 and 1.0 for the mid partner) and a
    // mix-up of the two is noticed.
    s.duration = offset * 2;
    s.name = name;
    return s;
}

// A layer with every saved field away from its default. Values survive "%.6g".
Result RichLayer(int procMode) {
    // Values lie within the limits the reader applies, since a clamped one would not survive a
    // round trip. Chunks and alloy partners are both filled in whatever procMode is, so the tests
    // can see that a mode writes its own group and leaves out the other.
    Result r;
    r.name = "Door \"slam\" 01";
    r.filepath = "/snd/door.wav";
    r.fileId = "00000000000000d1";
    r.sourceOffset = 0.25f;
    r.sourceDuration = 1.5f;
    r.startTime = 10.125f;
    r.duration = 1.25f;
    r.weight = 0.75f;
    r.eventIdx = 3;
    r.track = 7;
    r.group = 2;
    r.groupTrack = 1;
    r.procMode = procMode;
    r.fadeIn = 0.02f;
    r.fadeOut = 0.125f;
    r.audioSyncOffset = 0.0625f;
    // fmt and srcFmt must differ here: with equal values srcFmt is not written, and its round trip
    // would go untested.
    r.fmt = 1;
    r.srcFmt = 2;
    r.muted = true;
    r.syncAligned = true;
    for (int i = 0; i < 5; ++i) r.bandShares[i] = 0.0625f * static_cast<float>(i + 1);
    r.foldPin = 2;
    r.foldTarget = 41;
    r.fillLoop = true;
    r.layerGain = 0.5f;
    r.userVolume = 1.5f;
    r.normGain = 2.0f;
    r.pitchShift = -3.5f;
    r.pitchVarShift = 1.25f;
    r.deconOffset = 0.03125f;
    r.hasIntGain = true;
    LayerCurve<256>::Points gain;
    // Runs from 0 to 0.875 in steps of 1/8, within the 0..1 range to which the reader clamps
    // intGain.
    for (int i = 0; i < 256; ++i) gain[i] = static_cast<float>(i % 8) / 8.0f;
    r.intGain.Set(gain);
    r.hasFillGain = true;
    LayerCurve<128>::Points fill;
    // Peaks at 10 / 4 = 2.5, below the 2.8 at which the reader caps fillGain.
    for (int i = 0; i < 128; ++i) fill[i] = static_cast<float>(i % 11) / 4.0f;
    r.fillGain.Set(fill);
    r.hasDeconGain = true;
    LayerCurve<32>::Points decon;
    for (int i = 0; i < 32; ++i) decon[i] = static_cast<float>(i) / 32.0f;
    r.deconGain.Set(decon);
    r.hasEqGains = true;
    // Gives 0.25 to 0.75, between the 0.1 and 1.0 that limit eqGains on reading.
    for (int i = 0; i < 5; ++i) r.eqGains[i] = 0.25f + 0.125f * static_cast<float>(i);
    // The last chunk sits on the upper limit: 1 << 28 has to come back unchanged, where a larger
    // length is cut to it. In each chunk x is no larger than l, because the reader lowers x to l.
    r.fillChunks = {{0, 48000, 0}, {96000, 24000, 480}, {1 << 28, 1 << 28, 1 << 28}};
    r.alloyMorph = 0.375f;
    r.alloyAlgo = 1;
    r.alloyMid = Partner("/snd/mid.wav", "00000000000000e1", 0.5f, "mid");
    r.alloyHigh = Partner("/snd/high.wav", "00000000000000e2", 1.5f, "high");
    r.alloyEnv = Partner("/snd/env.wav", "00000000000000e3", 2.5f, "env");
    return r;
}

// Floats are compared exactly, since the writer's text reads back to the same float.
void ExpectSamePartner(const AlloySource& a, const AlloySource& b) {
    EXPECT_EQ(a.filepath, b.filepath);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.name, b.name);
}

// Leaves out fillChunks and the alloy members. Whether those are saved depends on procMode, so
// each round-trip test checks them itself.
void ExpectSameSavedFields(const Result& a, const Result& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.filepath, b.filepath);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.sourceOffset, b.sourceOffset);
    EXPECT_EQ(a.sourceDuration, b.sourceDuration);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.weight, b.weight);
    EXPECT_TRUE(std::equal(a.bandShares, a.bandShares + 5, b.bandShares));
    EXPECT_EQ(a.syncAligned, b.syncAligned);
    EXPECT_EQ(a.eventIdx, b.eventIdx);
    EXPECT_EQ(a.track, b.track);
    EXPECT_EQ(a.group, b.group);
    EXPECT_EQ(a.groupTrack, b.groupTrack);
    EXPECT_EQ(a.procMode, b.procMode);
    EXPECT_EQ(a.fadeIn, b.fadeIn);
    EXPECT_EQ(a.fadeOut, b.fadeOut);
    EXPECT_EQ(a.audioSyncOffset, b.audioSyncOffset);
    EXPECT_EQ(a.fmt, b.fmt);
    EXPECT_EQ(a.srcFmt, b.srcFmt);
    EXPECT_EQ(a.muted, b.muted);
    EXPECT_EQ(a.foldPin, b.foldPin);
    EXPECT_EQ(a.foldTarget, b.foldTarget);
    EXPECT_EQ(a.fillLoop, b.fillLoop);
    EXPECT_EQ(a.layerGain, b.layerGain);
    EXPECT_EQ(a.userVolume, b.userVolume);
    EXPECT_EQ(a.normGain, b.normGain);
    EXPECT_EQ(a.pitchShift, b.pitchShift);
    EXPECT_EQ(a.pitchVarShift, b.pitchVarShift);
    EXPECT_EQ(a.deconOffset, b.deconOffset);
    EXPECT_EQ(a.hasIntGain, b.hasIntGain);
    // std::equal takes its length from a alone, so b's curve must be at least as long. Both are
    // the same 256-point type.
    EXPECT_TRUE(std::equal(a.intGain.begin(), a.intGain.end(), b.intGain.begin()));
    EXPECT_EQ(a.hasFillGain, b.hasFillGain);
    EXPECT_TRUE(std::equal(a.fillGain.begin(), a.fillGain.end(), b.fillGain.begin()));
    EXPECT_EQ(a.hasDeconGain, b.hasDeconGain);
    EXPECT_TRUE(std::equal(a.deconGain.begin(), a.deconGain.end(), b.deconGain.begin()));
    EXPECT_EQ(a.hasEqGains, b.hasEqGains);
    EXPECT_TRUE(std::equal(a.eqGains, a.eqGains + 5, b.eqGains));
}

// ---- writing -------------------------------------------------------------------

TEST(LayerJsonTest, AlloyLayerWritesEveryMemberInOrder) {
    // Mode 3 is the alloy mode. The layer also has chunks, and the full key list shows that
    // fillChunks is not written for it.
    JsonValue root = ParseJsonText(WriteText(RichLayer(3)));
    std::vector<std::string> expected = {
        "name",        "filepath",     "fileId",     "sourceOffset", "sourceDuration", "startTime",
        "duration",    "weight",       "bandShares", "eventIdx",     "track",          "group",
        "groupTrack",  "procMode",     "fadeIn",     "fadeOut",      "audioSyncOffset", "syncAligned",
        "fmt",         "srcFmt",
        "stereo",      "muted",        "foldPin",    "foldTarget",   "fillLoop",       "layerGain",
        "userVolume",  "normGain",     "pitchShift", "pitchVarShift", "deconOffset",   "intGain",
        "fillGain",    "deconGain",    "eqGains",    "alloyMorph",   "alloyAlgo",      "alloyMid",
        "alloyHigh",   "alloyEnv"};
    EXPECT_EQ(Keys(root), expected);
    // fileId appears because RichLayer gives each partner an id; a partner without one has four
    // keys.
    EXPECT_EQ(Keys(root["alloyMid"]), (std::vector<std::string>{"filepath", "fileId", "offset", "duration", "name"}));
    EXPECT_EQ(root["intGain"].elements().size(), 256u);
    EXPECT_EQ(root["fillGain"].elements().size(), 128u);
    EXPECT_EQ(root["deconGain"].elements().size(), 32u);
    EXPECT_EQ(root["eqGains"].elements().size(), 5u);
}

TEST(LayerJsonTest, FillLayerWritesItsChunksAndNoAlloyMembers) {
    JsonValue root = ParseJsonText(WriteText(RichLayer(1)));
    std::vector<std::string> keys = Keys(root);
    ASSERT_FALSE(keys.empty());
    // The chunks come after the other members. The ASSERT above is needed because back() on an
    // empty vector is undefined.
    EXPECT_EQ(keys.back(), "fillChunks");
    EXPECT_FALSE(root.Has("alloyMorph"));
    // Index 1 is the chunk {96000, 24000, 480}, hence the 24000 expected for "l".
    const JsonValue& chunk = root["fillChunks"][1];
    EXPECT_EQ(Keys(chunk), (std::vector<std::string>{"s", "l", "x"}));
    EXPECT_EQ(chunk["l"].number(), 24000.0);
}

TEST(LayerJsonTest, DefaultLayerWritesOnlyTheAlwaysMembers) {
    Result r;
    JsonValue root = ParseJsonText(WriteText(r));
    // Optional members such as fileId, bandShares and userVolume are left out at their defaults.
    // "stereo" is there even for a layer with default values.
    std::vector<std::string> expected = {"name",   "filepath",   "sourceOffset", "sourceDuration", "startTime",
                                         "duration", "weight",   "eventIdx",     "track",          "group",
                                         "groupTrack", "procMode", "fadeIn",     "fadeOut",        "audioSyncOffset",
                                         "fmt",    "stereo",     "muted",        "layerGain"};
    EXPECT_EQ(Keys(root), expected);
}

TEST(LayerJsonTest, WrittenMembersFollowTheirTolerancesAndModes) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the edits capture nothing.
        void (*edit)(Result&);
        const char* key;
        bool written;
    };
    // A value close enough to its default counts as unchanged and is left out. The limit for
    // normGain lies at 0.001: 1.0009 is dropped, but 1.001f is stored as about 1.00100005, just
    // over it, and is written. srcFmt is dropped when it equals fmt. A missing chunk list is not
    // written even in mode 1, whereas mode 3 writes its partners even when they are empty.
    const Case cases[] = {
        {"userVolume 1.0005", [](Result& r) { r.userVolume = 1.0005f; }, "userVolume", false},
        {"normGain 1.0009", [](Result& r) { r.normGain = 1.0009f; }, "normGain", false},
        {"normGain 1.001 (just above as a float)", [](Result& r) { r.normGain = 1.001f; }, "normGain", true},
        {"pitchShift 0.001", [](Result& r) { r.pitchShift = 0.0009f; }, "pitchShift", false},
        {"deconOffset 0.00005", [](Result& r) { r.deconOffset = 0.00005f; }, "deconOffset", false},
        {"foldPin 0", [](Result& r) { r.foldPin = 0; }, "foldPin", false},
        {"foldTarget -1", [](Result& r) { r.foldTarget = -1; }, "foldTarget", false},
        {"no band shares", [](Result&) {}, "bandShares", false},
        {"band shares", [](Result& r) { r.bandShares[4] = 0.5f; }, "bandShares", true},
        {"syncAligned false", [](Result&) {}, "syncAligned", false},
        {"syncAligned", [](Result& r) { r.syncAligned = true; }, "syncAligned", true},
        {"fillLoop false", [](Result& r) { r.fillLoop = false; }, "fillLoop", false},
        {"fmt 2 srcFmt 2", [](Result& r) { r.fmt = 2; r.srcFmt = 2; }, "srcFmt", false},
        {"empty fileId", [](Result& r) { r.fileId.clear(); }, "fileId", false},
        {"procMode 1, no chunks", [](Result& r) { r.procMode = 1; }, "fillChunks", false},
        {"procMode 2 hides chunks", [](Result& r) { r.procMode = 2; r.fillChunks = {{1, 2, 0}}; }, "fillChunks",
         false},
        {"procMode 2 hides alloy", [](Result& r) { r.procMode = 2; r.alloyMorph = 0.5f; }, "alloyMid", false},
        {"procMode 3 writes empty partners", [](Result& r) { r.procMode = 3; }, "alloyEnv", true},
    };
    for (const Case& c : cases) {
        // A new layer for each case, so one edit cannot affect the next.
        Result r;
        // Set beforehand so that the "empty fileId" case has something to clear.
        r.fileId = "00000000000000d1";
        c.edit(r);
        JsonValue root = ParseJsonText(WriteText(r));
        EXPECT_EQ(root.Has(c.key), c.written) << c.what;
    }
}

TEST(LayerJsonTest, EmptyPartnersAndStereoAreWrittenAsDocumented) {
    Result r;
    r.procMode = 3;
    r.fmt = 2;
    r.srcFmt = 2;
    JsonValue root = ParseJsonText(WriteText(r));
    EXPECT_EQ(root["fmt"].number(), 2.0);
    // "stereo" is written beside fmt, and fmt 2 makes it true. Reading uses it only when fmt gives
    // no usable value.
    EXPECT_TRUE(root["stereo"].boolean());
    for (const char* key : {"alloyMid", "alloyHigh", "alloyEnv"}) {
        const JsonValue& partner = root[key];
        // The empty fileId is left out, but the other four keys are written even when they hold
        // nothing.
        EXPECT_EQ(Keys(partner), (std::vector<std::string>{"filepath", "offset", "duration", "name"})) << key;
        EXPECT_EQ(partner["filepath"].text(), "");
        EXPECT_EQ(partner["offset"].number(), 0.0);
    }
}

TEST(LayerJsonTest, NonFiniteFieldsAreWrittenAsZero) {
    Result r;
    // JSON cannot express NaN or infinity, so the writer puts 0 in their place and the document
    // stays readable.
    r.startTime = NAN;
    r.layerGain = -INFINITY;
    r.hasEqGains = true;
    r.eqGains[2] = NAN;
    JsonValue root = ParseJsonText(WriteText(r));
    EXPECT_EQ(root["startTime"].number(), 0.0);
    EXPECT_EQ(root["layerGain"].number(), 0.0);
    // Checks the kind as well as the value, so that a null in this place would not be mistaken for
    // the number 0.
    EXPECT_EQ(root["eqGains"][2].kind(), kJsonNumber);
    EXPECT_EQ(root["eqGains"][2].number(), 0.0);
}

// ---- round trips ---------------------------------------------------------------

TEST(LayerJsonTest, AlloyLayerRoundTrips) {
    Result r = RichLayer(3);
    Result back = ReadText(WriteText(r));
    // Covers the members that do not depend on the mode; the alloy members are compared one by one
    // after it.
    ExpectSameSavedFields(r, back);
    EXPECT_EQ(back.alloyMorph, r.alloyMorph);
    EXPECT_EQ(back.alloyAlgo, r.alloyAlgo);
    ExpectSamePartner(r.alloyMid, back.alloyMid);
    ExpectSamePartner(r.alloyHigh, back.alloyHigh);
    ExpectSamePartner(r.alloyEnv, back.alloyEnv);
    EXPECT_TRUE(back.fillChunks.empty());  // not a fill layer
}

TEST(LayerJsonTest, FillLayerRoundTripsWithItsChunks) {
    Result r = RichLayer(1);
    Result back = ReadText(WriteText(r));
    ExpectSameSavedFields(r, back);
    // Stops the test on a wrong count, before the loop indexes into the shorter list.
    ASSERT_EQ(back.fillChunks.size(), r.fillChunks.size());
    for (size_t i = 0; i < r.fillChunks.size(); ++i) {
        EXPECT_EQ(back.fillChunks[i].s, r.fillChunks[i].s);
        EXPECT_EQ(back.fillChunks[i].l, r.fillChunks[i].l);
        EXPECT_EQ(back.fillChunks[i].x, r.fillChunks[i].x);
    }
    // RichLayer set alloyAlgo to 1. The 2 seen here is what a layer keeps when the alloy members
    // are not read.
    EXPECT_EQ(back.alloyAlgo, 2);  // alloy members are neither written nor read
    EXPECT_TRUE(back.alloyMid.filepath.empty());
}

// ---- reading rules -------------------------------------------------------------

TEST(LayerJsonTest, ValuesAreDefaultedAndClampedAsDocumented) {
    struct Case {
        const char* json;
        void (*check)(const Result&);
    };
    // Out-of-range numbers are not treated alike. fmt 9 is cut to 3, but srcFmt 4 falls back to -1
    // instead of 3. A negative fmt counts as absent, so with fmt -2 and "stereo" true the result
    // is 1. A fmt given as a string is not converted and ends up as 0.
    const Case cases[] = {
        {R"({"stereo": true})",
         [](const Result& r) {
             // With no fmt in the text, "stereo": true is read as fmt 1, and srcFmt stays at -1.
             EXPECT_EQ(r.fmt, 1);
             EXPECT_EQ(r.srcFmt, -1);
         }},
        {R"({"fmt": -2, "stereo": true})", [](const Result& r) { EXPECT_EQ(r.fmt, 1); }},
        {R"({"fmt": 9})", [](const Result& r) { EXPECT_EQ(r.fmt, 3); }},
        {R"({"fmt": "2"})", [](const Result& r) { EXPECT_EQ(r.fmt, 0); }},
        {R"({"srcFmt": -5})", [](const Result& r) { EXPECT_EQ(r.srcFmt, -1); }},
        {R"({"srcFmt": 4})", [](const Result& r) { EXPECT_EQ(r.srcFmt, -1); }},
        {R"({"srcFmt": 3})", [](const Result& r) { EXPECT_EQ(r.srcFmt, 3); }},
        {R"({"procMode": 7})", [](const Result& r) { EXPECT_EQ(r.procMode, 3); }},
        {R"({"procMode": -1})", [](const Result& r) { EXPECT_EQ(r.procMode, 0); }},
        {R"({"procMode": 3})",
         [](const Result& r) {
             // A mode 3 layer that lacks alloyAlgo gets 3, not the 2 that layers of other modes
             // keep.
             EXPECT_EQ(r.alloyAlgo, 3);
             EXPECT_EQ(r.alloyMorph, 1.0f);
         }},
        {R"({"procMode": 3, "alloyAlgo": 8, "alloyMorph": 4})",
         [](const Result& r) {
             EXPECT_EQ(r.alloyAlgo, 3);
             EXPECT_EQ(r.alloyMorph, 4.0f);  // not clamped here
         }},
        {R"({"procMode": 2, "alloyAlgo": 0})", [](const Result& r) { EXPECT_EQ(r.alloyAlgo, 2); }},
        {R"({})",
         [](const Result& r) {
             // An empty object yields these values, so they are what a reader supplies for members
             // the writer left out. Changing one here changes how saved layers with that member
             // missing are read.
             EXPECT_EQ(r.fadeIn, 0.01f);
             EXPECT_EQ(r.fadeOut, 0.05f);
             EXPECT_EQ(r.layerGain, 1.0f);
             EXPECT_EQ(r.userVolume, 1.0f);
             EXPECT_EQ(r.normGain, 1.0f);
             EXPECT_EQ(r.foldTarget, -1);
             EXPECT_EQ(r.track, 0);
             EXPECT_EQ(r.fmt, 0);
             EXPECT_FALSE(r.hasIntGain);
         }},
        {R"({"userVolume": 5, "normGain": 0, "pitchShift": -99, "pitchVarShift": 30})",
         [](const Result& r) {
             // The limits are 2 for userVolume, 0.001 at the low end for normGain, and 24 either
             // way for the pitch shifts. The floor keeps a normGain of 0 from coming through as
             // zero.
             EXPECT_EQ(r.userVolume, 2.0f);
             EXPECT_EQ(r.normGain, 0.001f);
             EXPECT_EQ(r.pitchShift, -24.0f);
             EXPECT_EQ(r.pitchVarShift, 24.0f);
         }},
        {R"({"foldPin": 5})", [](const Result& r) { EXPECT_EQ(r.foldPin, 2); }},
        {R"({"foldPin": -5})", [](const Result& r) { EXPECT_EQ(r.foldPin, 0); }},
        {R"({"muted": 1, "fillLoop": "yes"})",
         [](const Result& r) {
             // The number 1 and the string "yes" do not count as true; a flag needs a JSON
             // boolean.
             EXPECT_FALSE(r.muted);
             EXPECT_FALSE(r.fillLoop);
         }},
        {R"({"name": 5, "filepath": ["x"]})",
         [](const Result& r) {
             // A member of the wrong type is read as empty text, not turned into a string.
             EXPECT_EQ(r.name, "");
             EXPECT_EQ(r.filepath, "");
         }},
        {R"({"eventIdx": 1e30, "track": -1e30})",
         [](const Result& r) {
             // Converting 1e30 straight to int would be undefined in C++, so the reader has to
             // limit the number first. It ends at the nearest int limit.
             EXPECT_EQ(r.eventIdx, 2147483647);
             // Written as a subtraction because 2147483648 does not fit in an int, so the lowest
             // int cannot be spelled as one negated int literal.
             EXPECT_EQ(r.track, -2147483647 - 1);
         }},
    };
    for (const Case& c : cases) {
        // The checks sit in lambdas, so a failure there would not say which JSON text it belongs
        // to without this trace.
        SCOPED_TRACE(c.json);
        c.check(ReadText(c.json));
    }
}

TEST(LayerJsonTest, IntensityGainIsStretchedToTwoHundredFiftySixPoints) {
    // A single point has no neighbour to blend with, so its value fills the whole curve.
    Result one = ReadText(R"({"intGain": [0.2]})");
    EXPECT_TRUE(one.hasIntGain);
    for (int i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(one.intGain[i], 0.2f) << i;

    Result two = ReadText(R"({"intGain": [0, 1]})");
    // Two points are stretched linearly from the first index to the last: index 51 gets 51 / 255 =
    // 0.2.
    for (int i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(two.intGain[i], static_cast<float>(i) / 255.0f) << i;

    std::string many = "{\"intGain\": [";
    // Builds 300 points that repeat 0.0 to 0.9, so the value at index i tells which source point
    // it came from.
    for (int i = 0; i < 300; ++i) many += (i ? ",0." : "0.") + std::to_string(i % 10);
    many += "]}";
    Result long300 = ReadText(many);
    // A longer array is cut and not squeezed: index 255 holds point 255, which is 0.5. Squeezing
    // would put the last point, number 299, there with 0.9.
    EXPECT_FLOAT_EQ(long300.intGain[255], 0.5f);
    EXPECT_FLOAT_EQ(long300.intGain[13], 0.3f);

    // Index 128 lies at 128 * 2 / 255, about 1.004, on the three source points, so nearly all of
    // its value comes from the middle one.
    Result clamped = ReadText(R"({"intGain": [-1, 3, "x"]})");
    EXPECT_EQ(clamped.intGain[0], 0.0f);    // -1 clamped
    EXPECT_EQ(clamped.intGain[255], 1.0f);  // "x" reads as 1.0
    EXPECT_EQ(clamped.intGain[128], 1.0f);  // 3 clamped

    // An empty array or a bare number gives no curve at all, so the flag stays false.
    Result none = ReadText(R"({"intGain": []})");
    EXPECT_FALSE(none.hasIntGain);
    Result notArray = ReadText(R"({"intGain": 0.5})");
    EXPECT_FALSE(notArray.hasIntGain);
}

TEST(LayerJsonTest, FixedGainArraysNeedTheirFullLength) {
    std::string fill127 = "{\"fillGain\": [" + std::string("3.0") ;
    // Adds 126 values to the first, for 127 in total, and leaves the array open so that the same
    // text can be closed one short or at full length.
    for (int i = 1; i < 127; ++i) fill127 += ",3.0";
    Result short127 = ReadText(fill127 + "]}");
    EXPECT_FALSE(short127.hasFillGain);
    Result full128 = ReadText(fill127 + ",3.0]}");
    EXPECT_TRUE(full128.hasFillGain);
    // Each 3.0 is lowered to the cap of 2.8.
    for (int i = 0; i < 128; ++i) EXPECT_FLOAT_EQ(full128.fillGain[i], 2.8f);

    // Six values for five bands: the sixth is ignored. Of the others, 0 is raised to 0.1, 2 is
    // lowered to 1, and the string reads as 1.
    Result eq = ReadText(R"({"eqGains": [0, 2, "x", 0.5, 0.5, 9]})");
    EXPECT_TRUE(eq.hasEqGains);
    EXPECT_FLOAT_EQ(eq.eqGains[0], 0.1f);
    EXPECT_FLOAT_EQ(eq.eqGains[1], 1.0f);
    EXPECT_FLOAT_EQ(eq.eqGains[2], 1.0f);
    EXPECT_FLOAT_EQ(eq.eqGains[3], 0.5f);

    // Two of the 32 points are not stretched as intGain would be; the array is dropped and the
    // flag stays false.
    Result decon = ReadText(R"({"deconGain": [0.5, 0.5]})");
    EXPECT_FALSE(decon.hasDeconGain);
}

TEST(LayerJsonTest, FillChunksAreReadOnlyForFillLayersAndClamped) {
    Result fill = ReadText(R"({"procMode": 1, "fillChunks": [
        {"s": -5, "l": 1e12, "x": 1e12},
        {"s": 10, "l": 100, "x": -3},
        {"l": 50, "x": 60},
        7
    ]})");
    // The bare 7 counts too: an entry that is not an object becomes a chunk of zeros instead of
    // being skipped, so later entries keep their index.
    ASSERT_EQ(fill.fillChunks.size(), 4u);
    EXPECT_EQ(fill.fillChunks[0].s, 0);
    // Both 1e12 values end at 1 << 28, that is 268435456.
    EXPECT_EQ(fill.fillChunks[0].l, 1 << 28);
    EXPECT_EQ(fill.fillChunks[0].x, 1 << 28);
    EXPECT_EQ(fill.fillChunks[1].x, 0);
    EXPECT_EQ(fill.fillChunks[2].s, 0);
    // x may not exceed the chunk's own length, so 60 is lowered to the 50 given for "l".
    EXPECT_EQ(fill.fillChunks[2].x, 50);
    EXPECT_EQ(fill.fillChunks[3].l, 0);

    Result plain = ReadText(R"({"procMode": 2, "fillChunks": [{"s": 1, "l": 2, "x": 0}]})");
    EXPECT_TRUE(plain.fillChunks.empty());
}

TEST(LayerJsonTest, ANonObjectYieldsALayerOfDefaults) {
    for (const char* json : {"3", "[]", "\"x\"", "true"}) {
        Result r = ReadText(json);
        EXPECT_EQ(r.fadeIn, 0.01f) << json;
        EXPECT_EQ(r.srcFmt, -1) << json;
        EXPECT_TRUE(r.name.empty()) << json;
    }
    // Filled beforehand to show that a value that is not an object leaves the partner as it was,
    // without resetting it.
    AlloySource untouched = Partner("/keep.wav", "", 1.0f, "keep");
    ReadAlloySource(ParseJsonText("42"), untouched);
    EXPECT_EQ(untouched.filepath, "/keep.wav");
}

// ---- mended faults -------------------------------------------------------------

// "group" indexes 16-entry per-bus tables: no document may point past them,
// and the project reader narrows it to the layout's bus count.
TEST(LayerJsonTest, BusIndexIsRangeCheckedOnReading) {
    // The index is clamped to the last bus and not rejected, so the layer is kept. The huge 1e300
    // must be limited before it is turned into an int.
    EXPECT_EQ(ReadText(R"({"group": 40})").group, kMaxBusses - 1);
    EXPECT_EQ(ReadText(R"({"group": -3})").group, 0);
    EXPECT_EQ(ReadText(R"({"group": 1e300})").group, kMaxBusses - 1);
    EXPECT_EQ(ReadText(R"({"group": 5})").group, 5);

    Result r = ReadText(R"({"group": 5})");
    // The second argument is a count, so 3 buses allow the indices 0 to 2 and 5 becomes 2.
    // ReadLayerJson does not know the layout's count, hence the separate step.
    LimitLayerBusIndex(r, 3);
    EXPECT_EQ(r.group, 2);
    LimitLayerBusIndex(r, 0);  // a nonsense count still leaves bus 0
    EXPECT_EQ(r.group, 0);
    Result keep = ReadText(R"({"group": 1})");
    // An index already within the layout is left alone.
    LimitLayerBusIndex(keep, 3);
    EXPECT_EQ(keep.group, 1);
}

TEST(LayerJsonTest, FileIdsFromDocumentsMustBeSixteenLowerCaseHexDigits) {
    // Upper-case digits are not converted; the id is dropped and left empty.
    Result r = ReadText(R"({"filepath": "/missing/a.wav", "fileId": "0123456789ABCDEF"})");
    EXPECT_TRUE(r.fileId.empty());  // not acquired here either
    Result ok = ReadText(R"({"fileId": "0123456789abcdef"})");
    EXPECT_EQ(ok.fileId, "0123456789abcdef");

    ScopedTempDir dir;
    // A real file, so that an id can be worked out from it once the one in the text is refused.
    std::string path = dir / "mid.wav";
    WriteBytes(path, "partner bytes");
    // Mode 3 is needed for the partners to be read at all. The doubled backslashes leave JSON
    // escapes in the text, so the parsed id holds a real tab and line break. The path is inserted
    // as it is and must not contain characters that JSON would need escaped.
    Result alloy = ReadText("{\"procMode\": 3, \"alloyMid\": {\"filepath\": \"" + path +
                            "\", \"fileId\": \"x\\tEVIL\\n\"}, \"alloyHigh\": {\"filepath\": \"/missing/h.wav\", "
                            "\"fileId\": \"zz\"}}");
    EXPECT_TRUE(IsValidFileId(alloy.alloyMid.fileId));  // identified from the file instead
    EXPECT_TRUE(alloy.alloyHigh.fileId.empty());        // unreadable: stays empty
    EXPECT_TRUE(alloy.alloyEnv.filepath.empty());       // missing partner stays empty
}

// ---- project instance ----------------------------------------------------------

TEST(LayerJsonTest, ProjectInstanceMapsAndResolvesEveryFilepath) {
    Result r = RichLayer(3);
    // Moved to a path that is missing from the map below, to show that an unmapped path is written
    // unchanged.
    r.alloyHigh.filepath = "/elsewhere/high.wav";
    // Maps each absolute path to the text to store. The env entry maps to itself, so its path
    // stays absolute.
    ProjectPaths paths = {{"/snd/door.wav", "Audio/door.wav"},
                          {"/snd/mid.wav", "Audio/mid.wav"},
                          {"/snd/env.wav", "/snd/env.wav"}};
    JsonValue root = ParseJsonText(WriteProjectText(r, paths));
    EXPECT_EQ(root["filepath"].text(), "Audio/door.wav");
    EXPECT_EQ(root["alloyMid"]["filepath"].text(), "Audio/mid.wav");
    EXPECT_EQ(root["alloyHigh"]["filepath"].text(), "/elsewhere/high.wav");
    EXPECT_EQ(root["alloyEnv"]["filepath"].text(), "/snd/env.wav");
    EXPECT_EQ(root["name"].text(), r.name);  // nothing else is mapped

    // The manifest (plain) instance keeps absolute paths.
    EXPECT_EQ(ParseJsonText(WriteText(r))["filepath"].text(), "/snd/door.wav");

    ScopedTempDir dir;
    // WriteBytes cannot create the folder, so this has to come first.
    std::filesystem::create_directories(dir.path() / "Audio");
    WriteBytes(dir / "Audio/door.wav", "door");
    WriteBytes(dir / "Audio/mid.wav", "mid");
    Result back;
    // The last argument is the folder against which relative paths are resolved.
    ReadLayerJson<ProjectPaths>(back, root, dir.str());
    // The reader returns the path with symbolic links resolved. The temp folder may be reached
    // through one, so the expected path is made canonical as well.
    EXPECT_EQ(back.filepath, std::filesystem::canonical(dir.path() / "Audio/door.wav").string());
    EXPECT_EQ(back.alloyMid.filepath, std::filesystem::canonical(dir.path() / "Audio/mid.wav").string());
    // No such file was created, and the absolute path comes back as it was written.
    EXPECT_EQ(back.alloyHigh.filepath, "/elsewhere/high.wav");
    // The stored id is well formed, so it is kept even though the bytes of door.wav are made up
    // here.
    EXPECT_EQ(back.fileId, r.fileId);

    // The plain instance does no resolving, so a relative path written for a project stays
    // relative when read this way.
    Result plainBack = ReadText(WriteProjectText(r, paths));
    EXPECT_EQ(plainBack.filepath, "Audio/door.wav");
}

}  // namespace
