/*
 * Draws every random feature of the sounds from one small generator started with the seed. The
 * draws form a single sequence, so adding, removing or moving one changes the values of all that
 * follow, and figures measured before and after no longer compare.
 */
#include "support/BenchLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

SfxLibrary MakeBenchLibrary(const std::string& name, size_t count, uint32_t seed) {
    static const char* kWords[] = {"door", "slam", "glass", "metal", "wind", "rain", "impact", "whoosh",
                                   "wood", "fire", "water", "engine", "crash", "hit", "swish", "drone"};
    SfxLibrary lib;
    lib.name = name;
    lib.folder = "/bench/" + name;
    lib.files.reserve(count);
    uint32_t x = seed;
    // The state wraps at 32 bits. The low 8 bits are dropped and the other 24 divided by 2^24,
    // which a float holds exactly, so the result is in [0, 1) and next() * 16 stays below 16.
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return static_cast<float>((x >> 8) & 0xFFFFFF) / 16777216.0f;
    };
    const float pos[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    for (size_t i = 0; i < count; ++i) {
        AnalysedSound s;
        char nameBuf[96];
        std::snprintf(nameBuf, sizeof nameBuf, "%s_%s_%06zu", kWords[static_cast<size_t>(next() * 16) % 16],
                      kWords[static_cast<size_t>(next() * 16) % 16], i);
        s.name = nameBuf;
        s.path = lib.folder + "/" + nameBuf + ".wav";
        s.description = std::string(kWords[static_cast<size_t>(next() * 16) % 16]) + " field recording";
        char id[17];
        // Sixteen hex digits: seed 5 and sound 0 give 5000016, or 00000000004c4b50. Libraries with
        // different seeds share no id while each has at most 1000003 sounds.
        std::snprintf(id, sizeof id, "%016zx", static_cast<size_t>(seed) * 1000003u + i + 1);
        s.fileId = id;
        s.duration = 0.2f + next() * 12.0f;
        s.brightness = next();
        const float c = s.brightness * 0.8f + 0.1f;
        float top = 0.0f, sum = 0.0f, tilt = 0.0f;
        for (int b = 0; b < 5; ++b) {
            // A bell around c, so that the bands agree with the brightness. At brightness 0.5, c
            // is 0.5: before the random factor the middle band gets 1, its neighbours about 0.53
            // and the outer two about 0.08. The added 0.03 keeps top above zero for the division
            // below.
            s.bandEnergy[b] = std::exp(-(c - pos[b]) * (c - pos[b]) * 16.0f) * (0.6f + 0.4f * next()) + 0.03f;
            top = std::max(top, s.bandEnergy[b]);
        }
        for (int b = 0; b < 5; ++b) {
            s.bandEnergy[b] /= top;
            sum += s.bandEnergy[b];
        }
        // The mean band position weighted by energy, between 0.1 and 0.9. It needs the finished
        // sum, hence a loop of its own.
        for (int b = 0; b < 5; ++b) tilt += s.bandEnergy[b] / sum * pos[b];
        s.bandTilt = tilt;
        s.crestDb = 4.0f + next() * 20.0f;
        s.dynamicRangeDb = s.crestDb;
        s.temporalCentroid = next();
        s.spectralFlux = next() * 0.6f;
        s.zeroCrossingRate = next();
        s.spectralFlatness = next();
        s.harmonicity = next();
        s.pitchConfidence = next();
        s.attackTime = next() * 0.3f;
        lib.files.push_back(std::move(s));
    }
    return lib;
}
