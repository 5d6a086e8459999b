// Chain files: relative times in the group's order, the Clip and Bed blocks,
// the reader's defaults and edge cases, listing and sorting, and names that
// sanitise alike.
#include "presets/Chains.h"

#include "documents/Json.h"
#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "presets/PresetFolders.h"

#include "support/ProjectFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Turns groups of timeline events into chain text, reads chain text back into entries, and saves
// and lists chain files. Event supplies the input. Written text is parsed again with ParseJsonText
// to check its keys and values, while hand-written JSON goes through ParseChainText for the
// reader's defaults. The last test runs SaveGroupChain and RefreshChains in a temporary user
// folder and reads the result from gSavedChains, a global that it empties when done.
TimelineEvent Event(float time, ShapeType shape) {
    TimelineEvent e;
    e.time = time;
    e.duration = 1.0f;
    e.shape = shape;
    for (float& v : e.weight) v = 0.5f;
    for (float& v : e.intensity) v = 1.0f;
    return e;
}

// Keeps the order in which the members stand, so comparing the result catches a moved key as well
// as a missing one.
std::vector<std::string> Keys(const JsonValue& o) {
    std::vector<std::string> keys;
    for (const JsonMember& m : o.members()) keys.push_back(m.first);
    return keys;
}

TEST(Chains, GoldenTopLevelAndEventKeys) {
    // The later event comes first on purpose. Times count from the earliest one, 12.5, which gives
    // 1.5 and 0 without any sorting.
    std::vector<TimelineEvent> events = {Event(14.0f, ShapeType::Spot), Event(12.5f, ShapeType::Bloom)};
    events[0].hero = true;
    // Only this event gets a pitch variation: its key appears here and is absent from the exact
    // key list of the other event, so it is written only when set.
    events[1].pitchVariation = 0.5f;
    const std::string text = ChainJsonText("Door Set", events, {0, 1});
    EXPECT_EQ(text.substr(0, 14), "{\n  \"format\": ");
    EXPECT_EQ(text.back(), '}');
    const JsonValue root = ParseJsonText(text);
    EXPECT_EQ(Keys(root), (std::vector<std::string>{"format", "formatVersion", "createdBy", "name", "events"}));
    EXPECT_EQ(GetJsonString(root, "format"), "QuillfenChain");
    ASSERT_EQ(root["events"].elements().size(), 2u);
    EXPECT_EQ(GetJsonFloat(root["events"][0], "relTime", -1), 1.5f) << "events stay in the group's order";
    EXPECT_EQ(GetJsonFloat(root["events"][1], "relTime", -1), 0.0f);
    EXPECT_EQ(Keys(root["events"][0]),
              (std::vector<std::string>{"relTime", "syncOffset", "keywords", "shape", "intensityMode", "duration", "spread",
                                        "weightCenter", "intensityScale", "weightOffset", "alloyMorph", "reverbSend",
                                        "gain", "fillLayers", "groupOverride", "fmtOverride", "hero", "alloy", "weight",
                                        "intensity"}));
    // Checked on the raw text, because indentation and number format are lost once it is parsed.
    EXPECT_NE(text.find("      \"relTime\": 1.5,\n      \"syncOffset\": 0,\n"), std::string::npos) << text.substr(0, 400);
    EXPECT_TRUE(root["events"][1].Has("pitchVariation"));
}

TEST(Chains, ClipAndBedBlocks) {
    TimelineEvent clipNoFile = Event(0, ShapeType::Clip);
    TimelineEvent spotPinned = Event(0, ShapeType::Spot);
    spotPinned.pinnedFiles = {"/s/a.wav"};
    TimelineEvent bed = Event(0, ShapeType::Bed);
    bed.pinnedFiles = {"/s/a.wav", "/s/b.wav"};
    const std::string text = ChainJsonText("x", {clipNoFile, spotPinned, bed}, {0, 1, 2});
    const JsonValue root = ParseJsonText(text);
    EXPECT_FALSE(root["events"][0].Has("clipSourceOffset")) << "a Clip without a file writes no clip keys";
    EXPECT_FALSE(root["events"][1].Has("pinnedFiles")) << "only a Bed writes pinned files";
    const JsonValue& b = root["events"][2];
    // A Bed with files but no ids still writes all three side arrays, empty where there is nothing
    // to tell.
    EXPECT_TRUE(b["pinnedFileIds"].IsArray() && b["pinnedFileIds"].elements().empty());
    EXPECT_TRUE(b["pinnedFileHashes"].IsArray() && b["pinnedFileHashes"].elements().empty());
    EXPECT_TRUE(b["pinnedFileSizes"].IsArray());

    // Nothing is registered under this id, so its hash is written as sixteen zeros and its size as
    // "0". Both are strings, not JSON numbers.
    bed.pinnedFileIds = {"ffffffffffffff00", ""};
    const JsonValue again = ParseJsonText(ChainJsonText("x", {bed}, {0}));
    EXPECT_EQ(GetJsonString(again["events"][0]["pinnedFileHashes"][0]), "0000000000000000");
    EXPECT_EQ(GetJsonString(again["events"][0]["pinnedFileSizes"][0]), "0");
}

TEST(Chains, ReaderEdgeCases) {
    // Each entry tests something different: shape and sync values, missing keys, a number in place
    // of an event, uneven Bed lists, and a Clip with keys the reader passes over.
    const ChainItem item = ParseChainText(R"({"name": "Set", "events": [
        {"shape": 4, "relTime": 2, "syncOffset": 0.3, "hero": true, "alloy": 1},
        {"relTime": 1},
        7,
        {"shape": 6, "pinnedFiles": ["/a", "/b", ""], "pinnedFileIds": ["1111111111111111"], "bedLayerLoop": [1, 1, 1]},
        {"shape": 5, "pinnedFile": "/missing.wav", "clipWeight": 0.7, "clipFadeIn": 0.2, "placeFadeOut": 0.4}
    ]})", "/c/Set.qfchain");
    EXPECT_EQ(FixedText(item.name), "Set");
    ASSERT_EQ(item.entries.size(), 5u);
    const ChainEntry& spot = item.entries[0];
    EXPECT_EQ(spot.shape, 0);
    EXPECT_FLOAT_EQ(spot.relTime, 2.0f);
    EXPECT_FLOAT_EQ(spot.syncOffset, 0.3f);
    // ChainEntry has a syncOffset that hides the one of its base EventPreset; the qualified name
    // is needed to reach the second.
    EXPECT_FLOAT_EQ(spot.EventPreset::syncOffset, 0.0f) << "the preset's own sync offset stays 0";
    EXPECT_TRUE(spot.hero);
    EXPECT_FALSE(spot.alloy) << "only JSON true counts";
    EXPECT_EQ(item.entries[1].shape, 1);
    // The 7 keeps its place in the list, so the entries after it are still found at 3 and 4.
    EXPECT_FLOAT_EQ(item.entries[2].duration, 2.0f) << "a number in place of an event gives the defaults";
    const ChainEntry& bed = item.entries[3];
    // The empty path is dropped, leaving two files. The lists beside it are brought to that
    // length: the ids grow by an empty string and the three loop flags shrink to two, so one index
    // fits all of them.
    EXPECT_EQ(bed.pinnedFiles.size(), 2u);
    EXPECT_EQ(bed.pinnedFileIds, (std::vector<std::string>{"1111111111111111", ""}));
    EXPECT_EQ(bed.bedLayerLoop.size(), 2u);
    const ChainEntry& clip = item.entries[4];
    EXPECT_EQ(FixedText(clip.pinnedFile), "/missing.wav");
    // The 0.7 in the file is not taken over.
    EXPECT_FLOAT_EQ(clip.clipWeight, -1.0f);
    EXPECT_FLOAT_EQ(clip.clipFadeIn, 0.2f);
    EXPECT_FLOAT_EQ(clip.clipFadeOut, -1.0f) << "chains carry no legacy keys";

    const ChainItem noEvents = ParseChainText(R"({"name": "N", "events": {}})", "/p");
    EXPECT_EQ(FixedText(noEvents.name), "N");
    EXPECT_TRUE(noEvents.entries.empty());
    // Text that is not JSON still gives an item that knows its path, only without entries.
    const ChainItem junk = ParseChainText("][", "/p");
    EXPECT_EQ(junk.filePath, "/p");
    EXPECT_TRUE(junk.entries.empty());

    testing::internal::CaptureStderr();
    // The number is found here under "version", although the writer's own key is "formatVersion".
    ParseChainText(R"({"version": 2})", "/c/new.qfchain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Chain '/c/new.qfchain' was saved by a newer version (format 2, this build supports 1). Loading what we can.\n");
}

TEST(Chains, SaveListSortAndNameClashes) {
    ScopedUserFolders user;
    std::vector<TimelineEvent> events = {Event(1, ShapeType::Spot)};
    EXPECT_EQ(SaveGroupChain("beta", events, {}), "") << "no indices: nothing written";
    EXPECT_EQ(SaveGroupChain("beta", events, {0}), GetChainsDir() + "/beta.qfchain");
    EXPECT_EQ(SaveGroupChain("Alpha", events, {0}), GetChainsDir() + "/Alpha.qfchain");
    // Neither ".." nor "//" leaves a usable file name, so both fall back to "group" and the second
    // gets _2. In the same way "beta!" is reduced to "beta", which another chain already holds.
    EXPECT_EQ(SaveGroupChain("..", events, {0}), GetChainsDir() + "/group.qfchain");
    EXPECT_EQ(SaveGroupChain("//", events, {0}), GetChainsDir() + "/group_2.qfchain");
    EXPECT_EQ(SaveGroupChain("beta!", events, {0}), GetChainsDir() + "/beta_2.qfchain");
    // The empty file is still listed, with an empty name, while other.txt is passed over for its
    // extension.
    ASSERT_TRUE(WriteTextFile(GetChainsDir() + "/empty.qfchain", ""));
    ASSERT_TRUE(WriteTextFile(GetChainsDir() + "/other.txt", "{}"));
    RefreshChains();
    std::vector<std::string> names;
    for (const ChainItem& c : gSavedChains) names.emplace_back(FixedText(c.name));
    // Sorted by the name inside the chain, not by file name: ".." is stored as group.qfchain and
    // still comes before "Alpha".
    EXPECT_EQ(names, (std::vector<std::string>{"", "..", "//", "Alpha", "beta", "beta!"}));
    gSavedChains.clear();
}

} // namespace
