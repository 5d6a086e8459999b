// Pitch conversions: semitones to a playback-rate ratio, and a frequency to
// its nearest MIDI note with the cents off it. Pure; any thread.
#pragma once

#include <cstdint>

// 2^(semitones/12) in double precision; exactly 1.0 when |semitones| <= 0.01
// so a near-zero shift never resamples.
double SemitonesToRatio(float semitones);

// Nearest MIDI note (A4 = 440 Hz = 69, halves away from zero) clamped to
// 0..127, and cents = 100 x (exact note - unclamped nearest note), so cents
// stay within -50..+50 even when the note is clamped. hz <= 0 (or NaN) gives
// note -1 and cents 0.
void HzToMidi(float hz, int32_t& note, float& cents);
