// A rendered session of generated tones for the delivery benchmarks: three
// 45-second source files (stereo, mono, stereo) and `layers` layers of 15
// to 40 s spread over `seconds` of timeline, one event each, rendered by the
// real cache rebuild. The same for every bench that delivers it, so their
// figures compare.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Document.h"

#include <string>

// A sine of `seconds` at 48 kHz, 16-bit, at -10 dBFS; each channel 10 %
// higher in pitch than the one before.
bool WriteBenchTone(const std::string& path, double seconds, int channels, double hz);

struct BenchToneSession {
    Document doc;
    AudioEngine engine;
    bool ok = false;  // every layer rendered into a block

    // Sources go into folder + "/sources".
    BenchToneSession(const std::string& folder, float seconds, int layers);
};
