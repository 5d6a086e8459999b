// Timecode text at whole and fractional frame rates.
#include "model/Timecode.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Timecode, FormatsTheFieldsAtOneNominalRate) {
    struct Case {
        double seconds, fps;
        const char* text;
    } cases[] = {
        {0.0, 24.0, "00:00:00:00"},
        {-3.0, 24.0, "00:00:00:00"},
        {4 * 3600.0, 24.0, "04:00:00:00"},
        {101 * 3600.0, 25.0, "101:00:00:00"},
        {1.5, 30.0, "00:00:01:15"},
        // 1800 frames at 29.97 are one nominal minute, not 01:02.
        {1800 / 29.97, 29.97, "00:01:00:00"},
        {1740 / 29.97, 29.97, "00:00:58:00"},
        {1440 / 23.976, 23.976, "00:01:00:00"},
        {2.0, 0.5, "00:00:02:00"}, // a rate below 1 counts as 1
        {2.0, 0.0, "00:00:02:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatTimecode(c.seconds, c.fps), c.text) << c.seconds << " at " << c.fps;
}

// A label typed back into a timecode field gives the time it was made
// from, on frame-aligned times.
TEST(Timecode, FormatThenReadIsTheIdentityOnFrameAlignedTimes) {
    for (double fps : {23.976, 24.0, 25.0, 29.97, 30.0}) {
        for (long long frame : {0LL, 1LL, 23LL, 29LL, 30LL, 1739LL, 1740LL, 1799LL, 1800LL, 107892LL, 863137LL}) {
            const double t = frame / TimecodeFrameRate(fps);  // 29.97 counts 30000/1001
            int64_t frames = -1;
            ASSERT_TRUE(ReadTypedTimecodeFrames(FormatTimecode(t, fps).c_str(), fps, frames)) << fps << " " << frame;
            EXPECT_EQ(frames, frame) << fps;
            EXPECT_NEAR(TimecodeFramesToSeconds(frames, fps), t, 1e-9) << fps << " frame " << frame;
        }
    }
}

// Typed text is read from the left, each field clamped; fewer than three
// numbers are refused and leave the count alone.
TEST(Timecode, TypedTextIsReadFromTheLeft) {
    const struct {
        const char* text;
        double fps;
        bool ok;
        int64_t frames;
    } cases[] = {
        {"1:2:3", 25.0, true, 3723 * 25},
        {"00:00:01:13", 25.0, true, 38},
        {"0:0:0:99", 25.0, true, 24},
        {"99:99:99", 25.0, true, (23 * 3600 + 59 * 60 + 59) * 25},
        {"00:01:00:00", 29.97, true, 1800},  // one nominal minute
        {"0:0:2:0", 0.5, true, 2},           // a rate below 1 counts as 1
        {"0:0:1", 0.0, true, 24},            // no rate: 24
        {"12", 25.0, false, -1},
        {"1:2", 25.0, false, -1},
        {"", 25.0, false, -1},
        {"ab:cd:ef", 25.0, false, -1},
    };
    for (const auto& c : cases) {
        int64_t frames = -1;
        EXPECT_EQ(ReadTypedTimecodeFrames(c.text, c.fps, frames), c.ok) << c.text;
        EXPECT_EQ(frames, c.frames) << c.text;
    }
    int64_t frames = -1;
    EXPECT_FALSE(ReadTypedTimecodeFrames(nullptr, 25.0, frames));
}

// The project's start in samples: whole frames at the true rate, exact to
// the nearest sample; absurd starts and rates from a project file give a
// number, never undefined behaviour.
TEST(Timecode, StartTimecodeSamplesCountWholeFramesAtTheTrueRate) {
    const struct {
        double start, fps;
        int64_t rate, frames, samples;
    } cases[] = {
        {3600.0, 23.976, 48000, 86400, 172972800},          {3600.0, 24.0, 48000, 86400, 172800000},
        {3600.0, 29.97, 48000, 108000, 172972800},          {3600.0, 30000.0 / 1001.0, 48000, 108000, 172972800},
        {3600.0 + 12 / 29.97, 29.97, 48000, 108012, 172992019}, {3600.5, 24.0, 48000, 86412, 172824000},
        {3600.5, 24.0, 44100, 86412, 158782050},            {3600.0, 59.94, 96000, 216000, 345945600},
        {3600.0, 0.0, 48000, 86400, 172800000},             // no rate: 24
        {-1.0, 25.0, 48000, -25, -48000},                   {std::nan(""), 25.0, 48000, 0, 0},
        {1e300, 25.0, 48000, 1000000000000000, 1920000000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " s at " << c.fps << " fps, " << c.rate << " Hz");
        EXPECT_EQ(StartTimecodeFrames(c.start, c.fps), c.frames);
        EXPECT_EQ(StartTimecodeSamples(c.start, c.fps, c.rate), c.samples);
    }
}

// The window's timeline labels count as the delivery does: the start's
// frames at the nominal rate, then the time at the true rate. A 29.97
// project starting at 01:00:00:00 reads 01:00:00:00 at time 0, never
// 00:59:56:12, and reading a label gives back the time it was made from.
TEST(Timecode, TimelineLabelsCountFromTheDeliveredStart) {
    const struct {
        double start, t, fps;
        const char* text;
    } cases[] = {
        {3600.0, 0.0, 29.97, "01:00:00:00"},
        {3600.0 + 12 / 23.976, 0.0, 23.976, "01:00:00:12"},
        {3600.4, 0.0, 29.97, "01:00:00:12"},
        {3600.0, 1001.0 / 30000.0, 29.97, "01:00:00:01"},
        {3600.0, 60.06, 29.97, "01:01:00:00"},  // 1800 frames at the true rate
        {3600.0, 1.5, 25.0, "01:00:01:13"},     // 37.5 frames round to 38
        {0.0, 10.0, 0.5, "00:00:10:00"},        // a rate below 1 counts as 1
        {0.0, -2.0, 25.0, "00:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " s from " << c.start << " at " << c.fps);
        EXPECT_EQ(FormatTimelineTimecode(c.start, c.t, c.fps), c.text);
        if (c.t >= 0.0) {
            int64_t frames = 0;
            ASSERT_TRUE(ReadTypedTimecodeFrames(c.text, c.fps, frames));
            const double back = TimecodeFramesToSeconds(frames - StartTimecodeFrames(c.start, c.fps), c.fps);
            EXPECT_EQ(FormatTimelineTimecode(c.start, back, c.fps), c.text);
        }
    }
    for (double fps : {23.976, 24.0, 25.0, 29.97, 30.0}) {
        // 01:00:00:12 as the project keeps it.
        const double start = 3600.0 + 12.0 / static_cast<double>(TimecodeNominalRate(fps));
        EXPECT_EQ(FormatStartTimecode(start, fps), "01:00:00:12") << fps;
        EXPECT_EQ(FormatTimelineTimecode(start, 0.0, fps), "01:00:00:12") << fps;
        EXPECT_EQ(StartTimecodeFrames(start, fps), 3600 * TimecodeNominalRate(fps) + 12) << fps;
        EXPECT_NEAR(StartTimecodeSeconds(start, fps),
                    static_cast<double>(StartTimecodeSamples(start, fps, 48000)) / 48000.0, 0.5 / 48000.0)
            << fps;
    }
}
