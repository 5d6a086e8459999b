// AAF files for tests and fuzz seeds, written with our own AAF layer: a
// composition of a few tracks with every kind of object the delivery writer
// uses, so a read-back can check each value.
#pragma once

#include "interchange/AafFile.h"

#include <string>
#include <vector>

struct AafFixtureSpec {
    int tracks = 2;
    int clipsPerTrack = 3;
    uint32_t sampleRate = 48000;
    bool embedEssence = false;    // one EssenceData (a small WAV) for the first source mob
    bool extensionClass = false;  // the first track's first clip is of an extension subclass of SourceClip
    uint16_t firstDynamicPid = 0; // above 0: the dynamic local ids start here instead of 0xFFFF
};

// Values the fixture wrote, for the read-back to compare with.
struct AafFixtureFacts {
    std::vector<AafMobId> masterIds;  // per clip, track by track
    std::vector<AafMobId> sourceIds;
    AafMobId compositionId;
    std::vector<uint8_t> essence;     // the embedded bytes, when asked for
};

// The extension class the fixture uses, a subclass of SourceClip.
constexpr AafAuid kFixtureClipClass = MakeAafAuid(0x5A11F0C0, 0x1234, 0x4321, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);

// Per clip: length 24000 samples, start in the source 100 x clip index.
constexpr int64_t kFixtureClipLength = 24000;
constexpr int64_t kFixtureLeadFiller = 1000;
constexpr int64_t kFixtureFadeLength = 480;

// Writes the fixture to path; an empty text on success, else the failure.
std::string WriteAafFixture(const std::string& path, const AafFixtureSpec& spec, AafFixtureFacts* facts = nullptr);

// The 44-byte canonical WAV header the fixture's descriptors carry.
std::vector<uint8_t> AafFixtureWaveSummary(uint32_t sampleRate, int64_t frames);
