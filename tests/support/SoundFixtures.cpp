// Generated sound files for tests.
#include "support/SoundFixtures.h"

#include "support/LibraryFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// An absent text counts as success, so callers can pass optional fields straight through.
bool SetString(SNDFILE* file, int which, const std::optional<std::string>& text) {
    return !text || sf_set_string(file, which, text->c_str()) == 0;
}

// RIFF numbers are little-endian: 16 is written as bytes 16 and 0.
void PutLe16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void PutLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace

// Opens the file, sets the metadata, then generates the signal block by block. Failures in the
// metadata are gathered in ok and checked once, before audio is written.
bool WriteSoundFixture(const std::string& path, const SoundFixtureSpec& spec) {
    SF_INFO info{};
    info.samplerate = spec.sampleRate;
    info.channels = spec.channels;
    info.format = spec.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    bool ok = true;
    // Closes before removing, so a half-made file is not left behind. It returns false so that a
    // caller can return its result directly.
    auto failAndRemove = [&] {
        sf_close(file);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return false;
    };

    // Metadata must be set before the first write: libsndfile rewrites its
    // header over the audio otherwise.
    if (!spec.channelMap.empty()) {
        // sf_command takes a non-const pointer, so it is given a copy of the caller's map.
        std::vector<int> map = spec.channelMap;
        ok &= sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
              SF_TRUE;
    }
    // On success this command returns the ambisonic mode that was set, not SF_TRUE.
    if (spec.ambisonicBFormat)
        ok &= sf_command(file, SFC_WAVEX_SET_AMBISONIC, nullptr, SF_AMBISONIC_B_FORMAT) == SF_AMBISONIC_B_FORMAT;
    if (spec.bextDescription) {
        SF_BROADCAST_INFO bext{};
        // The field holds 256 bytes; a NUL ends a shorter text.
        std::memcpy(bext.description, spec.bextDescription->data(),
                    std::min(spec.bextDescription->size(), sizeof bext.description));
        ok &= sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE;
    }
    ok &= SetString(file, SF_STR_TITLE, spec.title);
    ok &= SetString(file, SF_STR_COMMENT, spec.comment);
    ok &= SetString(file, SF_STR_ARTIST, spec.artist);
    ok &= SetString(file, SF_STR_ALBUM, spec.album);
    ok &= SetString(file, SF_STR_GENRE, spec.genre);
    // Declared outside the block so that the bytes chunk.data points to outlive it.
    std::string ixml;
    if (spec.ixml) {
        ixml = *spec.ixml;
        SF_CHUNK_INFO chunk{};
        std::memcpy(chunk.id, "iXML", 4);
        chunk.id_size = 4;
        chunk.datalen = static_cast<unsigned>(ixml.size());
        chunk.data = ixml.data();
        ok &= sf_set_chunk(file, &chunk) == SF_ERR_NO_ERROR;
    }
    if (!ok) return failAndRemove();

    const int64_t blockFrames = 4096;
    std::vector<float> block(static_cast<size_t>(blockFrames * spec.channels));
    // Seed 0 is replaced by 1, so both give the same noise.
    uint32_t rng = spec.seed ? spec.seed : 1;
    // The phase step per frame: 1000 Hz at 48000 takes 48 frames for a full turn.
    const double step = 2.0 * M_PI * spec.frequencyHz / spec.sampleRate;
    for (int64_t start = 0; start < spec.frames; start += blockFrames) {
        // The last block may be shorter: 10000 frames are written as 4096, 4096 and 1808.
        int64_t n = std::min(blockFrames, spec.frames - start);
        for (int64_t i = 0; i < n; ++i) {
            // Counted from the start of the file, so the sine runs on across blocks and the click
            // falls once, on the first frame.
            int64_t frame = start + i;
            float value = 0.0f;
            switch (spec.signal) {
                case FixtureSignal::Sine: value = spec.amplitude * static_cast<float>(std::sin(step * frame)); break;
                case FixtureSignal::Noise:
                    // Unsigned overflow wraps, which makes the sequence the same on every run for
                    // a given seed.
                    rng = rng * 1664525u + 1013904223u;
                    // The top 24 bits fit a float exactly. They map to -1 up to just under 1: 0
                    // gives -1 and 8388608 gives 0.
                    value = spec.amplitude * (static_cast<float>(rng >> 8) / 8388608.0f - 1.0f);
                    break;
                case FixtureSignal::Silence: break;
                case FixtureSignal::Click: value = frame == 0 ? spec.amplitude : 0.0f; break;
            }
            // The value is drawn once per frame, so the channels differ by gain alone. Channels
            // past the end of channelGains get gain 1.
            for (int c = 0; c < spec.channels; ++c) {
                float gain = c < static_cast<int>(spec.channelGains.size()) ? spec.channelGains[c] : 1.0f;
                block[static_cast<size_t>(i * spec.channels + c)] = value * gain;
            }
        }
        if (sf_writef_float(file, block.data(), n) != n) return failAndRemove();
    }
    return sf_close(file) == 0;
}

bool WriteSine(const std::string& path, double seconds, int channels, int sampleRate, double frequencyHz,
               int format) {
    SoundFixtureSpec spec;
    spec.format = format;
    spec.sampleRate = sampleRate;
    spec.channels = channels;
    // Rounded to the nearest frame, so a product such as 4409.9999 gives 4410 and not 4409.
    spec.frames = static_cast<int64_t>(std::llround(seconds * sampleRate));
    spec.frequencyHz = frequencyHz;
    return WriteSoundFixture(path, spec);
}

bool WriteNoise(const std::string& path, double seconds, int channels, int sampleRate, uint32_t seed) {
    SoundFixtureSpec spec;
    spec.sampleRate = sampleRate;
    spec.channels = channels;
    spec.frames = static_cast<int64_t>(std::llround(seconds * sampleRate));
    spec.signal = FixtureSignal::Noise;
    spec.seed = seed;
    return WriteSoundFixture(path, spec);
}

// Seeds count up from 1, so the files hold different noise and a mix-up of channels shows. One
// failure gives an empty list, though files written before it stay on disk.
std::vector<std::string> WriteMonoSet(const std::string& folder, const std::string& base,
                                      const std::vector<std::string>& suffixes, char separator, double seconds,
                                      int sampleRate) {
    std::vector<std::string> paths;
    uint32_t seed = 1;
    for (const std::string& suffix : suffixes) {
        std::string path = folder + "/" + base + separator + suffix + ".wav";
        SoundFixtureSpec spec;
        spec.sampleRate = sampleRate;
        spec.frames = static_cast<int64_t>(std::llround(seconds * sampleRate));
        spec.signal = FixtureSignal::Noise;
        spec.seed = seed++;
        if (!WriteSoundFixture(path, spec)) return {};
        paths.push_back(path);
    }
    return paths;
}

// Builds the file byte by byte, which gives exact control over the size of the iXML chunk and puts
// it before the audio.
bool WriteRiffWithIXml(const std::string& path, uint32_t ixmlBytes, int sampleRate, int channels, uint32_t frames) {
    std::string ixml = "<?xml version=\"1.0\"?><BWFXML><Description>big</Description></BWFXML>";
    // A size below the text's own length cuts it short; a larger one is filled with spaces, which
    // XML allows after the root element.
    if (ixml.size() > ixmlBytes) ixml.resize(ixmlBytes);
    ixml.resize(ixmlBytes, ' ');

    const uint16_t blockAlign = static_cast<uint16_t>(2 * channels);
    // Two channels of 16 bits make a frame of 4 bytes, so 100 frames take 400.
    const uint32_t dataBytes = frames * blockAlign;
    std::string body = "WAVE";
    body += "fmt ";
    PutLe32(body, 16);
    PutLe16(body, 1); // PCM
    PutLe16(body, static_cast<uint16_t>(channels));
    PutLe32(body, static_cast<uint32_t>(sampleRate));
    PutLe32(body, static_cast<uint32_t>(sampleRate) * blockAlign);
    PutLe16(body, blockAlign);
    PutLe16(body, 16);
    body += "iXML";
    // The size leaves out the pad byte: a chunk of 5 says 5 and takes 6.
    PutLe32(body, ixmlBytes);
    body += ixml;
    if (ixmlBytes % 2) body += '\0'; // RIFF chunks are word-aligned
    body += "data";
    PutLe32(body, dataBytes);
    body.append(dataBytes, '\0');

    std::string file = "RIFF";
    // The RIFF size counts from "WAVE" on, without the 8 bytes of the tag and the size itself.
    PutLe32(file, static_cast<uint32_t>(body.size()));
    file += body;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<float>> ReadSoundChannels(const std::string& path, SF_INFO* format) {
    SF_INFO own{};
    SF_INFO& info = format ? *format : own;
    // libsndfile wants the format zeroed before a read, so whatever the caller left in it is
    // cleared.
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels),
                                             std::vector<float>(static_cast<size_t>(info.frames)));
    // Samples lie interleaved: in stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
    for (int64_t f = 0; f < info.frames; ++f)
        for (int c = 0; c < info.channels; ++c)
            channels[size_t(c)][size_t(f)] = interleaved[size_t(f * info.channels + c)];
    return channels;
}

bool WriteBursts(const std::string& path, double seconds, const std::vector<SoundBurst>& bursts, int channels) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const int64_t frames = static_cast<int64_t>(seconds * 48000);
    // Starts as silence. Bursts overwrite what is there, so where two overlap the later one in the
    // list wins.
    std::vector<float> data(static_cast<size_t>(frames * channels), 0.0f);
    for (const SoundBurst& b : bursts) {
        // A burst that runs past the end of the file is cut there.
        const int64_t end = std::min<int64_t>(frames, static_cast<int64_t>(b.end * 48000));
        for (int64_t i = static_cast<int64_t>(b.start * 48000); i < end; ++i) {
            // Time counts from the burst's own start, so its sine begins at phase zero.
            const double t = static_cast<double>(i) / 48000.0 - b.start;
            // A linear rise over attack seconds: 0.005 s into an attack of 0.01 gives half level.
            // Without an attack the level is full at once, and the division is avoided.
            const double env = b.attack > 0 ? std::min(1.0, t / b.attack) : 1.0;
            const float v = static_cast<float>(b.amplitude * env * std::sin(2.0 * M_PI * 1000.0 * t));
            for (int c = 0; c < channels; ++c) data[static_cast<size_t>(i * channels + c)] = v;
        }
    }
    const bool ok = sf_writef_float(f, data.data(), frames) == frames;
    sf_close(f);
    return ok;
}

bool WriteNoiseLibrary(const NoiseLibrarySpec& spec, SfxLibrary& out) {
    out = SfxLibrary();
    out.folder = spec.folder;
    out.name = spec.name;
    // The error is not looked at here: without a folder, the first fixture fails to open and the
    // function returns false.
    std::error_code error;
    std::filesystem::create_directories(spec.folder, error);
    // The number k sets the name, the noise seed and the brightness. With first 3 and count 2 the
    // files end in 3 and 4, and a brightness of 0.2 with a step of 0.1 gives 0.5 and 0.6.
    for (int k = spec.first; k < spec.first + spec.count; ++k) {
        const std::string name = spec.stem + std::to_string(k);
        const std::string path = spec.folder + "/" + name + ".wav";
        SoundFixtureSpec sound;
        sound.signal = FixtureSignal::Noise;
        sound.seed = static_cast<uint32_t>(k);
        sound.frames = spec.frames;
        if (!WriteSoundFixture(path, sound)) return false;
        // The analysis is made from the spec's values, not measured from the file just written.
        AnalysedSound analysed = MakeSyntheticSound(name, spec.brightness + spec.brightnessStep * static_cast<float>(k),
                                                    static_cast<float>(spec.frames) / 48000.0f);
        analysed.path = path;
        analysed.keywords = spec.keywords;
        out.files.push_back(analysed);
    }
    return true;
}
