// The values behind the project tab's Timeline section: the "HH:MM:SS:FF"
// text of its time fields and the offered rates (the changes themselves are
// the session's, session/ProjectValues.h). UI thread.
#pragma once

#include <cstddef>
#include <cstdint>

// "HH:MM:SS:FF" of a span from 0 (a duration, the video's place on the
// timeline): the model's FormatTimecode.
void FormatProjectTimecode(float seconds, float fps, char* out, size_t outSize);

// Reads typed "h:m:s[:f]" as every timecode field does (the model's
// ReadTypedTimecodeFrames) and counts the frames back at the true rate.
// False, leaving seconds alone, with fewer than three numbers.
bool ReadProjectTimecode(const char* text, float fps, float& seconds);

// The start timecode field: its label (the model's FormatStartTimecode) and
// typed text read as above into the start as the project keeps it.
void FormatProjectStartTimecode(float startTimecode, float fps, char* out, size_t outSize);
bool ReadProjectStartTimecode(const char* text, float fps, float& startTimecode);

// The offered sample and frame rates, in menu order.
inline constexpr int32_t kProjectSampleRates[5] = {44100, 48000, 88200, 96000, 192000};
inline constexpr float kProjectFrameRates[10] = {23.976f, 24.0f, 25.0f, 29.97f, 30.0f,
                                                 48.0f,   50.0f, 59.94f, 60.0f,  120.0f};
inline constexpr const char* kProjectFrameRateNames[10] = {"23.976", "24", "25", "29.97", "30",
                                                           "48",     "50", "59.94", "60", "120"};
