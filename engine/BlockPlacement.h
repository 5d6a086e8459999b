// Where a block sounds on the engine's frame grid. Playback, the offline
// bounces, the reverb stem, the export mix and the comps all place a block
// with this one function, so a delivered file lines up sample for sample
// with what was heard.
#pragma once

#include <cmath>
#include <cstdint>

// Audio thread: no waiting locks, no allocation, no I/O.
// The frame at which a layer starting at `seconds` sounds its first sample:
// the nearest frame, halves away from zero, negative times alike (a block
// that starts 0.3 frames before the grid starts on frame 0, not on -1).
inline int64_t BlockStartFrame(double seconds, int32_t sampleRate) {
    return std::llround(seconds * static_cast<double>(sampleRate));
}

// The first output frame of a block in an offline render whose frame 0 is
// the timeline at rangeStartSeconds: both ends on the same grid as
// playback's, so a range that starts on a frame nulls against playback of
// the same span.
inline int64_t BlockOutputFrame(double blockStartSeconds, double rangeStartSeconds, int32_t sampleRate) {
    return BlockStartFrame(blockStartSeconds, sampleRate) - BlockStartFrame(rangeStartSeconds, sampleRate);
}
