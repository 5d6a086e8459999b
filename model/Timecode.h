// Timecode text for the transport and the timeline: "HH:MM:SS:FF" at one
// nominal rate n = max(1, round(fps)) for every field (non-drop-frame
// labels), so at 29.97 a minute is 60 x 30 frames and the fields always agree.
// Frames are counted at the true rate, so format then parse gives back the
// same time on frame-aligned times.
#pragma once

#include <cstdint>
#include <string>

// The rate frames are counted at (fps, or 1 for rates below 1 and
// non-finite ones) and the nominal rate the fields are labelled in
// (max(1, round of that rate)).
double TimecodeFrameRate(double fps);
int64_t TimecodeNominalRate(double fps);

// The timeline's frame grid: the project rate, or 25 when it is 0, negative
// or not a number; and t on that grid (roundf(t x fps) / fps).
float TimelineFps(float projectFps);
float SnapToFrame(float t, float projectFps);

// Whole frames at fps (values below 1 count as 1), rounded to the nearest;
// negative times give 0. Hours do not wrap and widen past 99.
std::string FormatTimecode(double seconds, double fps);

// Reads "HH:MM:SS:FF" (each field digits; FF below the nominal rate) back to
// seconds at fps. False, and seconds untouched, for any other text.
bool ParseTimecode(const std::string& text, double fps, double& seconds);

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

// That start in samples at sampleRate, exact to the nearest sample: the
// frame count at the true rate, so 01:00:00:00 at 23.976 or 29.97 is
// 3603.6 s. The one rule for where the project's time 0 sits in a delivery:
// the AAF timecode, every essence's and every WAV file's bext time
// reference are made from it.
int64_t StartTimecodeSamples(double startTimecode, double fps, int64_t sampleRate);
