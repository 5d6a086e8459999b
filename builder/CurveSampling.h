// Reading curves at a time: an event's 256-point curves at a fraction of its
// span, and the picture trace's measures at a time in seconds (for the event
// inspector's read-outs and the timeline's trace lane). Pure; no allocation.
#pragma once

#include "model/TimelineEvent.h"
#include "model/TraceRecords.h"

#include <cstdint>

// curve at t (0..1): x = 255 t, lower index limited to 0..254, linear between
// it and the next point. The remainder is not limited, so a t outside 0..1
// extends the first or last segment; callers pass t in 0..1.
float SampleCurve256(const float curve[kCurvePoints], float t);

// The event's intensity curve at t: point 0 below 0, else the curve at
// min(t, 1) (the build's clamped read, unlike SampleCurve256).
float SampleCurveClamped(const float curve[kCurvePoints], float t);

// One of nine trace measures at t seconds, linear between analysis frames:
// field 0 brightness, 1 motion, 2 composite, 3 adaptive threshold, 4 flow,
// 5 camera motion, 6 foreground mass, 7 pan x, 8 accent threshold. 0 without
// frames, with a rate not above 0 or a field above 8.
float SampleEnvelope(const TraceResult& trace, float t, uint32_t field);

// The adaptive threshold (field 3) at t seconds.
float CurveValueAt(const TraceResult& trace, float t);
