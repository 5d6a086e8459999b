// Timecode text for the transport, the timeline and the delivery:
// "HH:MM:SS:FF" at one nominal rate n for every field (non-drop-frame
// labels), so at 29.97 a minute is 60 x 30 frames and the fields always agree.
// Frames are counted at the true rate, so a label read back gives the same
// time on frame-aligned times.
#pragma once

#include <cstdint>
#include <string>

// The rate frames are counted at (TimecodeRateFraction as a number: 29.97
// is 30000/1001, a rate below 1 counts as 1, none as 24) and the nominal
// rate the fields are labelled in (30 at 29.97).
double TimecodeFrameRate(double fps);
int64_t TimecodeNominalRate(double fps);

// Seconds of a frame count at that true rate: frames x denominator /
// numerator.
double TimecodeFramesToSeconds(int64_t frames, double fps);

// The timeline's frame grid: the project rate, or 25 when it is 0, negative
// or not a number; and t on that grid (roundf(t x fps) / fps).
float TimelineFps(float projectFps);
float SnapToFrame(float t, float projectFps);

// The one rule for every timecode the window shows or reads, the
// delivery's own: the project's start as StartTimecodeFrames, plus the
// time t counted in frames at the true rate (TimecodeRateFraction, so a
// rate below 1 counts as 1 and none as 24), rounded to the nearest. A
// 29.97 project starting at 01:00:00:00 shows 01:00:00:00 at time 0, where
// the AAF's timecode slot and every bext put it.
int64_t TimelineTimecodeFrames(double startTimecode, double t, double fps);

// "HH:MM:SS:FF" of TimelineTimecodeFrames at the nominal rate; negative
// frame counts give 0. Hours do not wrap and widen past 99.
std::string FormatTimelineTimecode(double startTimecode, double t, double fps);

// A span from 0 (an offset, a duration): FormatTimelineTimecode with no
// start. Negative times give 0.
std::string FormatTimecode(double seconds, double fps);

// The frame count of typed "h:m:s[:f]" at the nominal rate, read from the
// left (a missing frame field counts 0): hours clamped to 0..23, minutes and
// seconds to 0..59, frames to below the nominal rate. False, frames
// untouched, for text with fewer than three numbers. Every timecode field
// of the window reads typed text through it.
bool ReadTypedTimecodeFrames(const char* text, double fps, int64_t& frames);

// The label of a start timecode itself ("01:00:00:12"): the start as the
// project keeps it, whole seconds plus frames over the nominal rate.
std::string FormatStartTimecode(double startTimecode, double fps);

// The true frame rate as a fraction: n x 1000/1001 for the NTSC rates
// (within 0.005 of it and not of n itself: 23.976, 29.97, 59.94), else the
// nominal rate n over 1 (fps at or below 0 counts as 24).
struct TimecodeFraction {
    int64_t numerator = 24;
    int64_t denominator = 1;
};
TimecodeFraction TimecodeRateFraction(double fps);

// The project's start timecode as the project keeps it (hours, minutes and
// seconds of its label plus its frames over the rate) as a frame count at
// the nominal rate, rounded half away from zero: "01:00:00:12" is 86,412 at
// 24 and at 23.976 alike.
int64_t StartTimecodeFrames(double startTimecode, double fps);

// That start in seconds from timecode zero at the true rate (3603.6 s for
// 01:00:00:00 at 29.97): where a session counting from timecode zero has
// the project's time 0.
double StartTimecodeSeconds(double startTimecode, double fps);

// That start in samples at sampleRate, exact to the nearest sample: the
// frame count at the true rate, so 01:00:00:00 at 23.976 or 29.97 is
// 3603.6 s. The one rule for where the project's time 0 sits in a delivery:
// the AAF timecode, every essence's and every WAV file's bext time
// reference are made from it.
int64_t StartTimecodeSamples(double startTimecode, double fps, int64_t sampleRate);
