// The AAF track plan and the names an AAF delivery gives its files: channel
// suffixes, film-combinable sources, track names and dense numbering, the
// take tag, the track tag and the essence file name.
#include "export/AafTrackPlan.h"
#include "export/EssenceFiles.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Fills in only the role list and leaves the rest of the map at its defaults. The index in the
// list is the channel, so Roles({0, 1}) describes two channels with roles 0 and 1.
ClipChannelMap Roles(std::vector<int32_t> roles) {
    ClipChannelMap map;
    map.roles = std::move(roles);
    return map;
}

TEST(AafTrackPlanNames, ChannelSuffixes) {
    const ClipChannelMap surround = Roles({0, 1, 2, 3, 4, 5});
    const char* expected[] = {".L", ".R", ".C", ".LFE", ".Ls", ".Rs"};
    for (int32_t c = 0; c < 6; ++c) EXPECT_EQ(ChannelSuffix(surround, c), expected[c]);
    // Channel 6 lies past the six roles, so the suffix falls back to the channel's one-based
    // number: 6 gives ".7".
    EXPECT_EQ(ChannelSuffix(surround, 6), ".7");
    // One channel, or an empty role list, needs nothing to tell channels apart, so the suffix is
    // empty.
    EXPECT_EQ(ChannelSuffix(Roles({0}), 0), "");
    EXPECT_EQ(ChannelSuffix(Roles({}), 0), "");
    // Role 12 yields no speaker name here. The number comes from the channel index rather than the
    // role: channel 2 gives ".3".
    EXPECT_EQ(ChannelSuffix(Roles({12, 12, 12, 12}), 2), ".3");
    EXPECT_EQ(ChannelSuffix(Roles({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 11), ".Rtr");
    // These suffixes depend on the channel and the channel count alone, with no role list. Channel
    // 4 of 8 is ".Lrs" here, while role 4 above gives ".Ls", so the two functions are not
    // interchangeable. Channel 8 of 8 is out of range and falls back to ".9".
    const struct {
        int32_t channel, channels;
        const char* suffix;
    } conformed[] = {{0, 2, ".L"},    {1, 2, ".R"},   {3, 6, ".LFE"}, {5, 6, ".Rs"}, {4, 8, ".Lrs"},
                     {5, 8, ".Rrs"},  {6, 8, ".Ls"},  {7, 8, ".Rs"},  {8, 8, ".9"}, {2, 3, ".C"}};
    // A conformed 7.1 track's channels are the 7.1 layout's, in its mask's
    // order: the rear pair before the side pair.
    for (const auto& c : conformed) EXPECT_EQ(ConformedChannelSuffix(c.channel, c.channels), c.suffix);
}

TEST(AafTrackPlanNames, FilmCombinableSources) {
    EXPECT_TRUE(IsFilmCombinable(Roles({0, 1, 2, 3, 4, 5}), 6));
    EXPECT_TRUE(IsFilmCombinable(Roles({0, 1, 2, 3, 4, 5, 6, 7}), 8));
    EXPECT_TRUE(IsFilmCombinable(Roles({0, 1}), 2));
    EXPECT_FALSE(IsFilmCombinable(Roles({0, 1, 2, 3}), 4));        // four channels never combine
    EXPECT_FALSE(IsFilmCombinable(Roles({0, 0, 2, 3, 4, 5}), 6));  // two on one place
    EXPECT_FALSE(IsFilmCombinable(Roles({0, 1, 2}), 6));           // too few roles
    // An accepted channel count is not enough: two channels pass with roles 0 and 1 but not with
    // role 12 twice.
    EXPECT_FALSE(IsFilmCombinable(Roles({12, 12}), 2));
}

TEST(AafTrackPlanNames, TakeTagTrackTagAndFileName) {
    Result layer;
    layer.name = "Door: slam/1";
    layer.group = 0;
    // groupTrack counts from zero and names count from one, so 1 appears as the 2 in "FX A2" and
    // "T2".
    layer.groupTrack = 1;
    layer.startTime = 12.345f;
    // The tag is the start in milliseconds, padded to nine digits: 12.345 s becomes 000012345.
    // Nine is a minimum width, so the ten-digit 1000000500 below is kept whole.
    EXPECT_EQ(AafTakeTag(layer.startTime, 0.0f), "-t000012345");
    EXPECT_EQ(AafTakeTag(1000000.5f, 0.0f), "-t1000000500");
    // A layer starting before the delivery's zero is named by its clamped
    // start: no name carries a negative time.
    for (const auto& [start, offset] : {std::pair{-0.009f, 0.0f}, {0.5f, -0.7f}, {-3.0f, 0.0f}, {-0.0004f, 0.0f}})
        EXPECT_EQ(AafTakeTag(start, offset), "-t000000000") << start << " " << offset;
    EXPECT_EQ(AafTrackTag(layer, {"FX A"}), "FX A2");
    // Group 0 has no entry in an empty bus list, so the tag falls back to "T" and the track
    // number.
    EXPECT_EQ(AafTrackTag(layer, {}), "T2");
    // The colon and the slash each become an underscore while the space stays, and the index 7 is
    // padded to three digits.
    EXPECT_EQ(AafEssenceFileName("FX A2", 7, false, layer.name, "~QF12345678", "-t000012345", ""),
              "FX A2_007_Door_ slam_1 ~QF12345678-t000012345.wav");
    EXPECT_EQ(AafEssenceFileName("FX A2", 7, true, layer.name, "~QF12345678", "-t000012345", ".L"),
              "FX A2_007_src_Door_ slam_1 ~QF12345678-t000012345.L.wav");
    // A layer named by its sound's file keeps no second extension; another
    // dot stays.
    EXPECT_EQ(AafEssenceFileName("FX A2", 7, false, "Door Slam 02.wav", "~QF12345678", "-t000012345", ""),
              "FX A2_007_Door Slam 02 ~QF12345678-t000012345.wav");
    // The extension is recognised whatever its case, and only the last one goes: ".AIFF" is
    // dropped and the dot in "v1.5" stays.
    EXPECT_EQ(AafEssenceFileName("FX A2", 7, false, "Rain v1.5.AIFF", "~QF12345678", "-t000012345", ".R"),
              "FX A2_007_Rain v1.5 ~QF12345678-t000012345.R.wav");
    EXPECT_EQ(AafEssenceFileName("FX A2", 7, false, "Take 1.5", "~QF12345678", "-t000012345", ""),
              "FX A2_007_Take 1.5 ~QF12345678-t000012345.wav");
    // A long name gives way; the reference, take, suffix and extension stay.
    const std::string longName(600, 'x');
    const std::string left = AafEssenceFileName("FX A2", 7, false, longName, "~QF12345678", "-t000012345", ".Ls");
    const std::string right = AafEssenceFileName("FX A2", 7, false, longName, "~QF12345678", "-t000012345", ".Rs");
    EXPECT_LE(left.size(), 247u);
    // The two names differ only in their channel suffix. If shortening cut into it, both channels
    // would get the same file name.
    EXPECT_NE(left, right);
    const std::string kept = " ~QF12345678-t000012345.Ls.wav";
    EXPECT_EQ(left.substr(left.size() - kept.size()), kept);
    // A cut never splits a character.
    const std::string accents = AafEssenceFileName("T1", 0, false, std::string(300, 'a') + "\xC3\xA9\xC3\xA9", "~QF12345678",
                                                   "-t000000000", "");
    EXPECT_LE(accents.size(), 247u);
    // Each forbidden character becomes one underscore, and dots at the ends are dropped: "../x"
    // loses its two leading dots and its slash turns into "_". An input with nothing left gives
    // "_", so a name part is not empty.
    const struct {
        const char* in;
        const char* out;
    } sanitised[] = {{"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"}, {"../..", "_"}, {"../x", "_x"}, {" . ", "_"}, {"", "_"},
                     {"caf\xC3\xA9", "caf\xC3\xA9"}, {"tab\there", "tab_here"}};
    for (const auto& c : sanitised) EXPECT_EQ(SanitizeEssenceNamePart(c.in, 64), c.out) << c.in;
}

TEST(AafTrackPlanNames, SnapToFrame) {
    AafExportOptions options;
    options.snapToFrames = true;
    AafExportRun run;
    // The run holds a pointer to the options, so the later changes to snapToFrames reach it
    // without setting it again.
    run.in = &options;
    // One frame is 1920 samples, so the midpoint is 960: 959 goes down to 0 and 960 goes up to
    // 1920.
    run.frameLength = 48000.0 / 25.0;
    const struct {
        int64_t in, out;
    } cases[] = {{0, 0}, {959, 0}, {960, 1920}, {1921, 1920}, {48000 * 3600LL + 5, 48000 * 3600LL}};
    for (const auto& c : cases) EXPECT_EQ(SnapToFrame(run, c.in), c.out) << c.in;
    options.snapToFrames = false;
    EXPECT_EQ(SnapToFrame(run, 959), 959);
    options.snapToFrames = true;
    // With a frame length of zero there is no grid to snap to, and the position comes back
    // unchanged even though snapping is on.
    run.frameLength = 0.0;
    EXPECT_EQ(SnapToFrame(run, 959), 959);
}

Result PlanLayer(int32_t track, int32_t group, int32_t groupTrack, int32_t fmt) {
    Result layer;
    // The path must not exist: the keepSourceChannels case below relies on a source that cannot be
    // opened.
    layer.filepath = "/nonexistent/source.wav";
    layer.track = track;
    layer.group = group;
    layer.groupTrack = groupTrack;
    layer.fmt = fmt;
    layer.duration = 1.0f;
    return layer;
}

TEST(AafTrackPlanTracks, NamesAndDenseNumbering) {
    // The layer tracks 0, 3 and 7 leave gaps on purpose. Groups 5 and -1 have no entry in the
    // one-name bus list, so those layers are called "Track" plus groupTrack + 1.
    std::vector<Result> blocks = {PlanLayer(0, 0, 0, 1), PlanLayer(3, 5, 1, 0), PlanLayer(7, -1, 2, 0)};
    CacheBlock stereo;
    stereo.frames = 10;
    stereo.stereo = 1;
    stereo.right.assign(10, 0.0f);
    CacheBlock mono;
    mono.frames = 10;
    // Entries pair with the blocks by index, so the stereo render belongs to the layer on track 0.
    const std::vector<const CacheBlock*> rendered = {&stereo, &mono, &mono};
    const std::vector<std::string> busNames = {"Dialog"};
    AafPlanInputs in;
    in.blocks = &blocks;
    in.busNames = &busNames;
    AafTrackPlan plan = BuildAafTrackPlan(in, rendered);
    EXPECT_EQ(plan.aafTrackNames, (std::vector<std::string>{"Dialog 1.L", "Dialog 1.R", "Track 2", "Track 3"}));
    // The map goes from a layer's track to its first AAF track. The stereo layer takes 0 and 1, so
    // track 3 starts at 2 and track 7 at 3.
    EXPECT_EQ(plan.firstAafTrack.at(0), 0);
    EXPECT_EQ(plan.firstAafTrack.at(3), 2);
    EXPECT_EQ(plan.firstAafTrack.at(7), 3);
    EXPECT_FALSE(plan.combine.enabled);

    in.multichannelTracks = true;
    plan = BuildAafTrackPlan(in, rendered);
    EXPECT_EQ(plan.aafTrackNames, (std::vector<std::string>{"Dialog 1", "Track 2", "Track 3"}));
    EXPECT_TRUE(plan.combine.enabled);
    // Only the two-channel track is listed; the mono tracks have no entry.
    EXPECT_EQ(plan.combine.trackChannels, (std::map<int32_t, int32_t>{{0, 2}}));

    // A source that cannot be opened counts as one channel without a suffix.
    in.keepSourceChannels = true;
    // Combining is off again, so the missing ".L" and ".R" come from the source's channel count.
    // The first plan, built from the rendered stereo block, split this layer in two.
    in.multichannelTracks = false;
    plan = BuildAafTrackPlan(in, rendered);
    EXPECT_EQ(plan.aafTrackNames, (std::vector<std::string>{"Dialog 1", "Track 2", "Track 3"}));
}

} // namespace
