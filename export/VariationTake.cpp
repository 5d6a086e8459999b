// The variation take writer (see VariationTake.h).
#include "export/VariationTake.h"

#include "engine/Eviction.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "export/BextStamp.h"
#include "export/BounceClip.h"
#include "export/BwfWriters.h"
#include "export/RiffChunks.h"
#include "ledger/PcmHash.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <sndfile.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The bext description: cut at the last ", " that starts at or before 255
// when that keeps at least 33 characters, else at 255.
std::string BextDescription(const std::string& description) {
    if (description.size() <= 255) return description;
    const size_t comma = description.rfind(", ", 255);
    const size_t cut = comma != std::string::npos && comma >= 33 ? comma : 255;
    return description.substr(0, Utf8PrefixLength(description, cut));
}

// A sample as written: NaN and infinities become silence.
inline float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// The largest |x| of the samples as its bit pattern (which orders like the
// values); NaN and infinities count as the silence they are written as.
// Written so the compiler vectorises it.
int32_t PeakBits(const std::vector<float>& samples) {
    int32_t peak = 0;
    for (const float s : samples) {
        int32_t v = std::bit_cast<int32_t>(s) & 0x7FFFFFFF;
        v = v < 0x7F800000 ? v : 0;
        peak = v > peak ? v : peak;
    }
    return peak;
}

// The take's samples interleaved (mono: the mean of both sides), scaled by
// gain and held within +-target. With kSeed, also the dither seed: FNV-1a-64
// over the interleaved samples' bit patterns, one step per sample, so
// identical audio dithers alike (taken in the same pass).
template <bool kSeed>
uint64_t Interleave(const std::vector<float>& left, const std::vector<float>& right, int64_t frames,
                    int32_t channels, float gain, float target, std::vector<float>& out) {
    uint64_t seed = 0xcbf29ce484222325ull;
    const auto put = [&](size_t at, float value) {
        out[at] = value;
        if constexpr (kSeed) seed = (seed ^ std::bit_cast<uint32_t>(value)) * 0x100000001b3ull;
    };
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
        if (channels == 1) {
            put(i, std::clamp((Finite(left[i]) * gain + Finite(right[i]) * gain) * 0.5f, -target, target));
        } else {
            put(2 * i, std::clamp(Finite(left[i]) * gain, -target, target));
            put(2 * i + 1, std::clamp(Finite(right[i]) * gain, -target, target));
        }
    }
    return seed;
}

// Writes the interleaved samples as 16-bit (dithered) or 24-bit PCM piece by
// piece. The pieces are converted on helper threads (each piece of a 16-bit
// take dithered from the state the pieces before it leave, so the result is
// one pass's), written in order by the caller and, with pcmHash,
// fingerprinted in order by a thread of its own: the conversion, the writes
// and the hash, which cannot be split, run beside each other. The frames
// written (fewer on a short write).
sf_count_t WriteTakeSamples(SNDFILE* file, const std::vector<float>& samples, int32_t bitDepth, int32_t channels,
                            uint64_t ditherSeed, uint64_t* pcmHash) {
    constexpr size_t kPieceFrames = 16384;
    const size_t piece = kPieceFrames * static_cast<size_t>(channels);
    const size_t count = samples.size();
    const size_t pieces = (count + piece - 1) / piece;
    const bool dither = bitDepth == 16;
    std::vector<int16_t> pcm16(dither ? count : 0);
    std::vector<int32_t> pcm32(dither ? 0 : count);
    std::vector<uint64_t> states(pieces);
    if (dither) {
        uint64_t state = ditherSeed;
        for (size_t p = 0; p < pieces; ++p) {
            states[p] = state;
            const size_t at = p * piece;
            state = DitherStateAfter(samples.data() + at, std::min(piece, count - at), state);
        }
    }
    const auto convert = [&](size_t p) {
        const size_t at = p * piece, n = std::min(piece, count - at);
        if (dither) {
            DitherToInt16Continued(samples.data() + at, pcm16.data() + at, n, states[p]);
            return;
        }
        // libsndfile's own float conversion (rounded to nearest, scaled by
        // 8,388,607), kept in the top three bytes as it reads back.
        for (size_t i = at; i < at + n; ++i)
            pcm32[i] = static_cast<int32_t>(std::lrintf(std::clamp(samples[i], -1.0f, 1.0f) * 8388607.0f)) * 256;
    };

    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[pieces]);
    for (size_t p = 0; p < pieces; ++p) ready[p].store(false);
    PcmHasher hasher;
    WavFeed written;  // samples the caller has written, for the hash
    // Pieces are claimed in order, by the helpers and by the caller while the
    // piece it is to write next is not ready.
    std::atomic<size_t> unclaimed{0};
    const auto convertNext = [&] {
        const size_t p = unclaimed.fetch_add(1);
        if (p >= pieces) return false;
        convert(p);
        ready[p].store(true);
        ready[p].notify_all();
        return true;
    };
    std::vector<std::jthread> helpers;
    const size_t helperCount =
        pieces > 1 ? std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4) - 1 : 0;
    // Without threads to spare the caller converts and fingerprints alone.
    bool hashHere = false;
    try {
        for (size_t h = 0; h < helperCount; ++h)
            helpers.emplace_back([&] {
                while (convertNext()) {
                }
            });
    } catch (const std::system_error&) {
        // fewer helpers: the caller claims what they leave
    }
    const auto hashPiece = [&](size_t at, size_t n) {
        if (dither)
            hasher.AddInt16(pcm16.data() + at, n);
        else
            hasher.AddInt32(pcm32.data() + at, n);
    };
    std::jthread hashing;
    try {
        if (pcmHash)
            hashing = std::jthread([&] {
                for (size_t at = 0; at < count; at += piece) {
                    const size_t n = std::min(piece, count - at);
                    written.WaitFor(static_cast<int64_t>(at + n));
                    if (written.Abandoned()) return;
                    hashPiece(at, n);
                }
            });
    } catch (const std::system_error&) {
        hashHere = true;
    }

    sf_count_t frames = 0;
    for (size_t p = 0; p < pieces; ++p) {
        while (!ready[p].load())
            if (!convertNext()) ready[p].wait(false);
        const size_t at = p * piece, n = std::min(piece, count - at);
        const sf_count_t want = static_cast<sf_count_t>(n / static_cast<size_t>(channels));
        const sf_count_t got = dither ? sf_writef_short(file, pcm16.data() + at, want)
                                      : sf_writef_int(file, pcm32.data() + at, want);
        frames += std::max<sf_count_t>(got, 0);
        if (got != want) break;
        if (hashHere) hashPiece(at, n);
        written.Publish(static_cast<int64_t>(at + n));
    }
    if (frames * channels != static_cast<sf_count_t>(count)) written.Abandon();
    if (hashing.joinable()) hashing.join();
    if (pcmHash && !written.Abandoned())
        *pcmHash = hasher.Finish(static_cast<uint64_t>(count / static_cast<size_t>(channels)),
                                 static_cast<uint32_t>(channels));
    return frames;
}

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

} // namespace

double VariationReverbTail(bool reverb, const ReverbParams* params) {
    if (!reverb || !params || !params->enabled) return 0.0;
    return (params->decay * 9.7 + 0.3) * 1.1 + 0.1;
}

bool RenderVariationTake(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                         const ReverbParams* params, VariationTakeAudio& take, const std::vector<Result>* layers) {
    float start = 0.0f, end = 0.0f;
    if (!BounceTimeRange(engine.blocks, selection, start, end)) return false;
    const int32_t rate = engine.sampleRate.load();
    if (rate < 1) return false;
    const double tail = VariationReverbTail(reverb, params);
    const double span = static_cast<double>(end) - start;
    const int64_t frames = static_cast<int64_t>(std::ceil((tail + span) * rate)) + 1;
    if (frames < 1 || frames > static_cast<int64_t>(rate) * 3600) return false;
    take.dryFrames = static_cast<int64_t>(std::ceil(rate * span)) + 1;
    take.sampleRate = rate;
    take.tail = tail > 0.0;

    std::vector<float>& left = take.left;
    std::vector<float>& right = take.right;
    left.assign(static_cast<size_t>(frames), 0.0f);
    right.assign(static_cast<size_t>(frames), 0.0f);
    CacheBlock restored;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        if (!selection.count(engine.blocks[i].eventIdx)) continue;
        const CacheBlock& block = layers ? BlockWithAudio(engine, i, *layers, restored) : engine.blocks[i];
        RenderBounce(block, static_cast<int32_t>(i), engine, left.data(), right.data(), frames, rate,
                     engine.busGain[std::clamp(block.group, 0, 15)].load(), start);
    }
    if (tail > 0.0) {
        SampleBuffer wetL, wetR;
        if (RenderReverbStem(engine, *params, rate, static_cast<float>(tail), start, wetL, wetR, nullptr)) {
            const size_t n = std::min({static_cast<size_t>(frames), wetL.size(), wetR.size()});
            for (size_t i = 0; i < n; ++i) {
                left[i] += wetL[i];
                right[i] += wetR[i];
            }
        }
    }
    return true;
}

bool WriteVariationTake(const VariationTakeAudio& take, const VariationTakeFile& out, uint64_t* pcmHash) {
    const std::vector<float>& left = take.left;
    const std::vector<float>& right = take.right;
    int64_t frames = static_cast<int64_t>(std::min(left.size(), right.size()));
    if (frames < 1 || take.sampleRate < 1) return false;
    const float peak = std::bit_cast<float>(std::max(PeakBits(left), PeakBits(right)));
    const float target = std::pow(10.0f, out.level / 20.0f);
    float gain = 1.0f;
    if (peak > 1e-6f) {
        gain = target / peak;
        if (!out.normalize) gain = std::min(gain, 1.0f);
    }
    // The trim looks at the samples as they will be scaled.
    if (take.tail)
        while (frames > take.dryFrames &&
               std::fabs(Finite(left[static_cast<size_t>(frames - 1)]) * gain) < 0.0003f &&
               std::fabs(Finite(right[static_cast<size_t>(frames - 1)]) * gain) < 0.0003f)
            --frames;

    const std::string& path = out.path;
    const int32_t outChannels = out.channels == 1 ? 1 : 2;
    SF_INFO info{};
    info.samplerate = take.sampleRate;
    info.channels = outChannels;
    info.format = SF_FORMAT_WAV | (out.bitDepth == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    sf_count_t written = 0;
    bool deferIxml = false;
    {
        std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
        if (!file) return false;
        if (!out.description.empty()) {
            SF_BROADCAST_INFO bext{};
            const std::string text = BextDescription(out.description);
            std::memcpy(bext.description, text.data(), std::min(text.size(), sizeof bext.description));
            std::memcpy(bext.originator, "Quillfen", 8);
            bext.version = 1;
            ApplyBextStamp(bext);
            sf_command(file.get(), SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
        }
        deferIxml = SetOrDeferIxmlChunk(file.get(), out.ixml) == IxmlPlacement::Deferred;

        std::vector<float> interleaved(static_cast<size_t>(frames * outChannels));
        const uint64_t seed = out.bitDepth == 16
                                  ? Interleave<true>(left, right, frames, outChannels, gain, target, interleaved)
                                  : Interleave<false>(left, right, frames, outChannels, gain, target, interleaved);
        written = WriteTakeSamples(file.get(), interleaved, out.bitDepth, outChannels, seed, pcmHash);
    }
    if (written != frames) {
        ::unlink(path.c_str());  // a cut-short take must not pass for a whole one
        return false;
    }
    if (deferIxml && !AppendIXML(path, out.ixml.data(), out.ixml.size())) {
        ::unlink(path.c_str());  // a take without its metadata is not a delivered take
        return false;
    }
    return true;
}

bool BounceSaveVariation(const AudioEngine& engine, const std::set<int32_t>& selection, const std::string& path,
                         int32_t channels, int32_t bitDepth, bool reverb, const ReverbParams* params, float level,
                         bool normalize, const std::string& description, const std::string& ixml,
                         uint64_t* pcmHash) {
    VariationTakeAudio take;
    if (!RenderVariationTake(engine, selection, reverb, params, take)) return false;
    return WriteVariationTake(take, {path, description, ixml, channels, bitDepth, level, normalize}, pcmHash);
}
