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

// Whole frames at fps (values below 1 count as 1), rounded to the nearest;
// negative times give 0. Hours do not wrap and widen past 99.
std::string FormatTimecode(double seconds, double fps);

// Reads "HH:MM:SS:FF" (each field digits; FF below the nominal rate) back to
// seconds at fps. False, and seconds untouched, for any other text.
bool ParseTimecode(const std::string& text, double fps, double& seconds);
