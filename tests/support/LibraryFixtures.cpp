/*
 * Builds sounds and libraries in memory, without reading or writing any file. A single sound gets
 * its band energies from one brightness value and fixed numbers for its other features. A library
 * makes each of its sounds that way, then overwrites the path and several features with draws from
 * a generator started at the seed. The finished libraries can then be moved into a manager,
 * replacing its list.
 */
#include "support/LibraryFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

AnalysedSound MakeSyntheticSound(const std::string& name, float brightness, float duration) {
    AnalysedSound s;
    s.name = name;
    s.path = "/synthetic/" + name + ".wav";
    s.duration = duration;
    s.sampleRate = 48000;
    s.channels = 1;
    s.brightness = brightness;
    // Maps brightness 0..1 onto 0.1..0.9, the range of the band positions. Brightness 0.5 gives c
    // = 0.5: the middle band gets 1.0 and its neighbours about 0.54.
    const float c = brightness * 0.8f + 0.1f;
    const float pos[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    float top = 0.0f;
    for (int i = 0; i < 5; ++i) {
        s.bandEnergy[i] = std::exp(-(c - pos[i]) * (c - pos[i]) * 16.0f) * 0.97f + 0.03f;
        top = std::max(top, s.bandEnergy[i]);
    }
    float sum = 0.0f, tilt = 0.0f;
    for (int i = 0; i < 5; ++i) {
        // Scales the strongest band to 1. The 0.03 floor above keeps top from being zero.
        s.bandEnergy[i] /= top;
        sum += s.bandEnergy[i];
    }
    for (int i = 0; i < 5; ++i) tilt += s.bandEnergy[i] / sum * pos[i];
    s.bandTilt = tilt;
    s.crestDb = 12.0f;
    s.dynamicRangeDb = 12.0f;
    s.temporalCentroid = 0.5f;
    s.spectralFlux = 0.2f;
    s.zeroCrossingRate = 0.2f;
    s.spectralFlatness = 0.3f;
    s.harmonicity = 0.4f;
    s.attackTime = 0.02f;
    return s;
}

SfxLibrary MakeSyntheticLibrary(const std::string& name, size_t count, uint32_t seed) {
    static const char* kWords[] = {"door", "slam", "glass", "metal", "wind", "rain", "impact", "whoosh",
                                   "wood", "fire", "water", "engine", "crash", "hit", "swish", "drone"};
    SfxLibrary lib;
    lib.name = name;
    lib.folder = "/synthetic/" + name;
    lib.files.reserve(count);
    uint32_t x = seed;
    auto next = [&] {
        // The multiplication wraps at 32 bits by design. The weak low 8 bits are dropped, and the
        // other 24 divided by 2^24 give a value from 0 to just under 1. Adding or removing a draw
        // changes the later ones.
        x = x * 1664525u + 1013904223u;
        return static_cast<float>((x >> 8) & 0xFFFFFF) / 16777216.0f;
    };
    for (size_t i = 0; i < count; ++i) {
        char nameBuf[96];
        std::snprintf(nameBuf, sizeof nameBuf, "%s_%s_%04zu", kWords[static_cast<size_t>(next() * 16) % 16],
                      kWords[static_cast<size_t>(next() * 16) % 16], i);
        AnalysedSound s = MakeSyntheticSound(nameBuf, next(), 0.2f + next() * 12.0f);
        s.path = lib.folder + "/" + nameBuf + ".wav";
        s.crestDb = 4.0f + next() * 20.0f;
        s.dynamicRangeDb = s.crestDb;
        s.temporalCentroid = next();
        s.spectralFlux = next() * 0.6f;
        s.zeroCrossingRate = next();
        s.spectralFlatness = next();
        s.harmonicity = next();
        s.pitchConfidence = next();
        s.attackTime = next() * 0.3f;
        s.description = std::string(kWords[static_cast<size_t>(next() * 16) % 16]) + " recording";
        char id[17];
        // Sixteen hex digits and the terminator fill the 17 bytes. Seed 1 with i = 0 gives
        // 1000004, written 00000000000f4244.
        std::snprintf(id, sizeof id, "%016zx", static_cast<size_t>(seed) * 1000003u + i + 1);
        s.fileId = id;
        lib.files.push_back(std::move(s));
    }
    return lib;
}

void SetLibraries(LibraryManager& manager, std::vector<SfxLibrary> libraries) {
    manager.libraries = std::move(libraries);
}
