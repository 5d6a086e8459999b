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

// Where a layer sounds on the timeline, in seconds: its start plus its
// deconfliction offset, summed in single precision as the block record
// (CacheBlock::start) holds it. The render places the block from that
// record and the delivery from the layer, so both take it from here.
inline float LayerStartSeconds(float startTime, float deconOffset) { return startTime + deconOffset; }

// The frame of a layer's first sample on the timeline: the one rule the
// render, every WAV and the AAF's clip positions and time references share.
inline int64_t LayerFirstFrame(float startTime, float deconOffset, int32_t sampleRate) {
    return BlockStartFrame(LayerStartSeconds(startTime, deconOffset), sampleRate);
}

// The first output frame of a block in an offline render whose frame 0 is
// the timeline at rangeStartSeconds: both ends on the same grid as
// playback's, so a range that starts on a frame nulls against playback of
// the same span.
inline int64_t BlockOutputFrame(double blockStartSeconds, double rangeStartSeconds, int32_t sampleRate) {
    return BlockStartFrame(blockStartSeconds, sampleRate) - BlockStartFrame(rangeStartSeconds, sampleRate);
}
