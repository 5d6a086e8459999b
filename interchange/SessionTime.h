// Times as workstations write them in returned sessions: timecode labels
// (non-drop "01:00:00:00" and drop-frame "01:00:00;00"), and the other
// display formats of a session-text export (samples, min:sec, feet+frames).
// One set of rules for the AAF reader, the session-text reader and the
// marker import, so that clips and markers share one time line.
//
// NTSC rates (23.976, 29.97, 59.94) count frames at the nominal rate's
// labels but run 1000/1001 slower: 01:00:00:00 at 29.97 non-drop is
// 108,000 frames = 3603.6 s. Drop-frame labels (only at 29.97 and 59.94)
// skip frame numbers 0 and 1 (0 to 3 at 59.94) of every minute except each
// tenth, so 01:00:00;00 is 107,892 frames = 3599.9964 s. At integer rates a
// ";" is only a separator.
#pragma once

#include <cstdint>
#include <string>

// True for a rate within 0.01 of n x 1000/1001 for a whole n: 23.976, 29.97,
// 59.94 and the like.
bool IsNtscRate(double fps);

// Seconds of a frame count at fps (NTSC rates as n x 1000/1001; fps at or
// below 0 counts as 24).
double FramesToSeconds(double frames, double fps);

// Frames of a timecode label "h:m:s:f" (any separator ':' or ';', a ';'
// marking drop-frame, blanks around it allowed, sub-frames after a '.' in
// the last field as "01:00:08:00.50") at fps, the whole frames only; false
// for any other text, a negative field, or minutes or seconds of 60 and above.
bool TimecodeLabelFrames(const std::string& text, double fps, int64_t& frames);

// Seconds of a timecode label at fps, sub-frames included; -1.0 when it
// cannot be read.
double TimecodeLabelSeconds(const std::string& text, double fps);

// The film rate of a session whose timecode runs at fps, which feet+frames
// count in: 23.976 under an NTSC timecode, 25 under 25, else 24.
double FilmRate(double fps);

// value rounded to the nearest integer, saturating at the int64 range (NaN
// gives 0): times and rates come from files and may be absurd.
int64_t RoundSaturated(double value);

// A time of a session-text clip table or marker list, in whichever display
// format the export used: timecode (absolute, from 00:00:00:00), or samples
// ("48000"), min:sec ("1:04.500", "1:00:04.500") and feet+frames ("56+08",
// "56+08.50", 16 frames a foot at the session's film rate, FilmRate), which
// count from the session start.
struct SessionTimeValue {
    double seconds = 0.0;
    bool fromSessionStart = false;  // add the session's start to get an absolute time
};
bool ParseSessionTime(const std::string& text, double fps, double sampleRate, SessionTimeValue& out);
