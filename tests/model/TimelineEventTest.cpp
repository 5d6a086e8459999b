/*
 * Pins the defaults, buffer sizes and copy and move behaviour of TimelineEvent, an event that can
 * own whole trees of further events through bounceSource. MakeTree builds such a tree with
 * level-dependent contents, and CountTree counts its nodes, so a lost or shared branch shows up as
 * a wrong count or a wrong text. The text tests go through SetFixedText and FixedText, which write
 * and read the fixed character buffers.
 */
#include "model/TimelineEvent.h"

#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Reads kCurvePoints values from the pointer, so the array passed in must hold at least that many.
bool AllZero(const float* curve) {
    return std::all_of(curve, curve + kCurvePoints, [](float v) { return v == 0.0f; });
}

// An event holding `depth` levels of bounce sources, each level with two
// sources, texts and lists marked with the level.
TimelineEvent MakeTree(int depth) {
    // Recursion ends at depth 0, which gets no sources. A tree of depth d has 2^(d+1) - 1 events:
    // 7 for depth 2 and 31 for depth 4.
    TimelineEvent e;
    e.time = static_cast<float>(depth);
    SetFixedText(e.keywords, "level " + std::to_string(depth));
    e.pinnedFiles = {"/a" + std::to_string(depth) + ".wav"};
    e.pinnedFileIds = {"id" + std::to_string(depth)};
    e.weight[17] = 0.25f * depth;
    if (depth > 0) e.bounceSource = {MakeTree(depth - 1), MakeTree(depth - 1)};
    return e;
}

int CountTree(const TimelineEvent& e) {
    int n = 1;
    for (const TimelineEvent& child : e.bounceSource) n += CountTree(child);
    return n;
}

}  // namespace

TEST(TimelineEvent, DefaultEvent) {
    TimelineEvent e;
    EXPECT_FLOAT_EQ(e.gain, 1.0f);
    EXPECT_FLOAT_EQ(e.alloyMorph, 1.0f);
    EXPECT_FLOAT_EQ(e.intensityScale, 1.0f);
    EXPECT_FLOAT_EQ(e.weightOffset, 0.0f);
    EXPECT_FLOAT_EQ(e.syncOffset, 0.0f);
    EXPECT_FLOAT_EQ(e.reverbSend, -1.0f);
    EXPECT_EQ(e.groupOverride, -1);
    EXPECT_EQ(e.sceneLink, -1);
    EXPECT_EQ(e.sceneCrossfade, 1);
    EXPECT_FLOAT_EQ(e.panX, 0.0f);
    EXPECT_FLOAT_EQ(e.panY, 1.0f);
    EXPECT_FLOAT_EQ(e.panZ, 0.0f);
    EXPECT_EQ(e.fmtOverride, -1);
    EXPECT_FLOAT_EQ(e.clipWeight, -1.0f);
    EXPECT_FLOAT_EQ(e.clipFadeIn, -1.0f);
    EXPECT_FLOAT_EQ(e.clipFadeOut, -1.0f);
    EXPECT_FLOAT_EQ(e.clipPitchRate, 1.0f);
    EXPECT_EQ(e.scaleTuneOverride, 0);
    EXPECT_EQ(e.fillLayers, 0);
    EXPECT_EQ(e.intensityMode, 0);
    for (bool flag : {e.locked, e.muted, e.hero, e.alloy, e.panManual, e.panKept, e.sceneFill, e.usePinned,
                      e.exactLayers, e.clipReverse, e.soundReading, e.hasTraceGain})
        EXPECT_FALSE(flag);
    EXPECT_TRUE(AllZero(e.weight));
    EXPECT_TRUE(AllZero(e.intensity));
    EXPECT_TRUE(AllZero(e.traceGain));
    // The arrays decay to pointers here, so each buffer must hold a terminator for EXPECT_STREQ to
    // stop at.
    for (const char* text : {e.keywords, e.pinnedFile, e.folder, e.libFilter, e.presetName}) EXPECT_STREQ(text, "");
    EXPECT_TRUE(e.pinnedFileId.empty());
    EXPECT_TRUE(e.pinnedFiles.empty());
    EXPECT_TRUE(e.bounceSource.empty());
}

TEST(TimelineEvent, BufferSizes) {
    TimelineEvent e;
    // The sizes include the terminator, so 256 bytes hold at most 255 characters.
    EXPECT_EQ(sizeof(e.keywords), 256u);
    EXPECT_EQ(sizeof(e.pinnedFile), 512u);
    EXPECT_EQ(sizeof(e.folder), 64u);
    EXPECT_EQ(sizeof(e.libFilter), 512u);
    EXPECT_EQ(sizeof(e.presetName), 64u);
    EXPECT_EQ(std::size(e.weight), 256u);
    EXPECT_EQ(std::size(e.traceGain), 256u);
}

TEST(TimelineEvent, LongTextsAreCutToTheBuffer) {
    TimelineEvent e;
    const std::string keywords(300, 'k');
    SetFixedText(e.keywords, keywords);
    EXPECT_EQ(FixedText(e.keywords), keywords.substr(0, 255));
    // 600 characters with the slash; 511 fit beside the terminator.
    const std::string path = "/" + std::string(599, 'p');
    SetFixedText(e.pinnedFile, path);
    EXPECT_EQ(FixedText(e.pinnedFile), path.substr(0, 511));
    // Storing a shorter text afterwards leaves nothing of the longer one.
    SetFixedText(e.keywords, "rain");
    EXPECT_EQ(FixedText(e.keywords), "rain");
    // Index 4 holds the terminator of "rain", so index 5 and index 254, the last character of the
    // old text, are zero only if the rest of the buffer was cleared too.
    EXPECT_EQ(e.keywords[5], '\0');
    EXPECT_EQ(e.keywords[254], '\0');
    // Text with an embedded zero stops there when read back.
    SetFixedText(e.folder, std::string_view("ab\0cd", 5));
    EXPECT_EQ(FixedText(e.folder), "ab");
}

TEST(TimelineEvent, CopyingCopiesTheWholeBounceTree) {
    TimelineEvent original = MakeTree(4);
    ASSERT_EQ(CountTree(original), 31);
    TimelineEvent copy = original;
    EXPECT_EQ(CountTree(copy), 31);
    // Deep: changing the copy's leaves leaves the original untouched.
    copy.bounceSource[1].bounceSource[0].bounceSource[1].pinnedFiles[0] = "/changed.wav";
    SetFixedText(copy.bounceSource[0].keywords, "changed");
    // Three steps down from level 4 is level 1, hence "/a1.wav".
    EXPECT_EQ(original.bounceSource[1].bounceSource[0].bounceSource[1].pinnedFiles[0], "/a1.wav");
    EXPECT_EQ(FixedText(original.bounceSource[0].keywords), "level 3");
    // Two steps down is level 2, and 0.25 * 2 = 0.5.
    EXPECT_FLOAT_EQ(copy.bounceSource[0].bounceSource[0].weight[17], 0.5f);

    // Assignment into an existing event is a separate path from copy construction, so it is
    // checked on its own.
    TimelineEvent assigned;
    assigned = original;
    EXPECT_EQ(CountTree(assigned), 31);
    EXPECT_EQ(FixedText(assigned.keywords), "level 4");
}

TEST(TimelineEvent, SelfAssignmentLeavesItUnchanged) {
    TimelineEvent e = MakeTree(2);
    TimelineEvent& alias = e;
    // An assignment that cleared its own lists before reading the other side would lose the tree
    // here.
    e = alias;
    EXPECT_EQ(CountTree(e), 7);
    EXPECT_EQ(e.pinnedFiles.size(), 1u);
    EXPECT_EQ(FixedText(e.keywords), "level 2");
}

TEST(TimelineEvent, MoveTakesTheListsOver) {
    TimelineEvent src = MakeTree(2);
    src.pinnedFileId = "0011223344556677";
    src.bedLayerLoop = {1, 0};
    src.bedLayerWeight = {0.5f, -1.0f};
    TimelineEvent dst(std::move(src));
    EXPECT_EQ(CountTree(dst), 7);
    EXPECT_EQ(dst.pinnedFileId, "0011223344556677");
    EXPECT_EQ(dst.bedLayerWeight.size(), 2u);
    EXPECT_EQ(FixedText(dst.keywords), "level 2");
    // The source keeps its plain fields and is left with empty lists.
    EXPECT_TRUE(src.bounceSource.empty());   // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(src.pinnedFiles.empty());
    EXPECT_TRUE(src.bedLayerLoop.empty());
    // The standard leaves the value of a moved-from string unspecified, so this pins a promise of
    // TimelineEvent itself.
    EXPECT_TRUE(src.pinnedFileId.empty());
    EXPECT_FLOAT_EQ(src.time, 2.0f);

    TimelineEvent target;
    // Move assignment must empty its source just as move construction does.
    target = std::move(dst);
    EXPECT_EQ(CountTree(target), 7);
    EXPECT_TRUE(dst.pinnedFileIds.empty());  // NOLINT(bugprone-use-after-move)
}
