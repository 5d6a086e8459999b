// Sound files for tests, generated with libsndfile at test time (nothing
// binary is committed): tones, noise, silence, a click, multichannel files
// with and without a channel mask, 24-bit and float files, and files carrying
// broadcast-extension, LIST INFO and iXML metadata. Also hand-made RIFF bytes
// for cases libsndfile cannot write (an iXML chunk over its header limit),
// and a library of generated noise files for builds to draw from.
#pragma once

#include "library/SfxLibrary.h"

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class FixtureSignal {
    Sine,    // frequencyHz on every channel
    Noise,   // uniform white noise, reproducible from seed
    Silence, // all zeros
    Click,   // one full-scale sample at the first frame, zeros elsewhere
};

// Everything a generated file can carry. Defaults: one second of a 440 Hz
// sine, mono, 48 kHz, 16-bit WAV.
struct SoundFixtureSpec {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int sampleRate = 48000;
    int channels = 1;
    int64_t frames = 48000;
    FixtureSignal signal = FixtureSignal::Sine;
    double frequencyHz = 440.0;
    float amplitude = 0.5f;
    uint32_t seed = 1;
    // Per channel, a multiplier of the signal (missing entries give 1), so a
    // test can tell channels apart (e.g. a loud LFE).
    std::vector<float> channelGains;

    // WAVE_FORMAT_EXTENSIBLE channel roles as SF_CHANNEL_MAP_* codes; needs
    // SF_FORMAT_WAVEX. Empty: no map is set.
    std::vector<int> channelMap;
    bool ambisonicBFormat = false; // WAVEX B-format GUID

    std::optional<std::string> bextDescription;
    std::optional<std::string> title, comment, artist, album, genre; // LIST INFO
    std::optional<std::string> ixml; // must stay under libsndfile's ~51,200-byte limit
};

// Writes the file; false (with the partial file removed) when libsndfile
// refuses the format or the metadata.
bool WriteSoundFixture(const std::string& path, const SoundFixtureSpec& spec);

// Shorthands for the common cases.
bool WriteSine(const std::string& path, double seconds, int channels = 1, int sampleRate = 48000,
               double frequencyHz = 440.0, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
bool WriteNoise(const std::string& path, double seconds, int channels = 1, int sampleRate = 48000,
                uint32_t seed = 1);

// Mono files named like one recording's channels: for each suffix, a file
// folder/base + separator + suffix + ".wav" (e.g. "Rain" "_" {"L","R"} gives
// Rain_L.wav and Rain_R.wav), all of the same rate and length. Returns the
// paths written, empty on failure.
std::vector<std::string> WriteMonoSet(const std::string& folder, const std::string& base,
                                      const std::vector<std::string>& suffixes, char separator = '_',
                                      double seconds = 1.0, int sampleRate = 48000);

// A plain 16-bit PCM RIFF/WAVE file written byte by byte: "fmt ", then an
// "iXML" chunk of exactly ixmlBytes bytes (filled with a small XML document
// padded with blanks), then "data" with frames of silence.
bool WriteRiffWithIXml(const std::string& path, uint32_t ixmlBytes, int sampleRate = 48000,
                       int channels = 1, uint32_t frames = 4800);

// One 1 kHz sine burst of a WriteBursts file.
struct SoundBurst {
    double start = 0.0;  // seconds
    double end = 0.0;    // seconds
    float amplitude = 0.5f;
    double attack = 0.0; // linear rise, seconds
};

// A 48 kHz float WAV of silence with sine bursts at known times (for tests
// that look for onsets, peaks, segments and fades).
bool WriteBursts(const std::string& path, double seconds, const std::vector<SoundBurst>& bursts, int channels = 1);

// A library of generated noise files "<folder>/<stem><k>.wav" for k in
// [first, first + count): `frames` frames at 48 kHz from seed k, each
// analysed as MakeSyntheticSound at brightness + brightnessStep * k and
// carrying `keywords`.
struct NoiseLibrarySpec {
    std::string folder;
    std::string name;
    std::string stem;
    std::string keywords;
    int first = 0;
    int count = 1;
    int32_t frames = 48000;
    float brightness = 0.5f;
    float brightnessStep = 0.0f;
};

// Writes the files (and the folder) and fills `out`; false when a file
// cannot be written.
bool WriteNoiseLibrary(const NoiseLibrarySpec& spec, SfxLibrary& out);

// Raw bytes written as they are (corrupt or truncated files).
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
// Every channel of a sound file as floats, one vector each (and its format
// in info when given); empty when it cannot be opened.
std::vector<std::vector<float>> ReadSoundChannels(const std::string& path, SF_INFO* info = nullptr);
