// Picture-trace frame measurement: turns each small RGBA picture of a run
// into the first fourteen measures of its TraceFrame (brightness, colour,
// histogram change, camera-compensated motion and where it sits), and reads
// the composite curve back for the timeline and for detection.
#pragma once

#include "model/TraceRecords.h"

#include <cstdint>
#include <vector>

// Prepares a run: empties the result (valid off), sizes the frame vector to
// truncate(durationSec x analysisFps) + 2 zeroed frames so frames never move
// while a run feeds them, and forgets the previous picture. The model stays.
void BeginTraceAnalysis(TraceAnalysis& analysis, float durationSec, float analysisFps);

// Measures one picture (width x height RGBA, rows back to back) into frame
// frameIndex. Worker thread. Out-of-range indices are ignored.
void FeedTraceFrame(TraceAnalysis& analysis, int32_t frameIndex, float time, const uint8_t* pixels, int32_t width,
                    int32_t height);

// The shift s in -maxShift..maxShift that best aligns current[i] with
// previous[i + s] (normalised correlation over at least half the profile);
// 0 when none qualifies. Equal scores keep the smaller shift.
int32_t EstimateProfileShift(const std::vector<float>& current, const std::vector<float>& previous, int32_t maxShift);

// The composite at time t, interpolated between frames; 0 for an empty
// result or a rate <= 0. Negative times extrapolate along the first two
// frames; times past the end give the last frame's value.
float CompositeAt(const TraceResult& result, float t);

// n samples of the composite between t0 and t1 over the first frameCount
// frames, normalised to 0..1 (all 0.5 when the range is flat).
void SampleTraceCurve(const TraceResult& result, int32_t frameCount, float t0, float t1, float* out, int32_t n);
