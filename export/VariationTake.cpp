// The variation take writer (see VariationTake.h).
#include "export/VariationTake.h"

#include "engine/Eviction.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "export/BextStamp.h"
#include "export/BounceClip.h"
#include "export/BwfWriters.h"
#include "export/WavExport.h"
#include "export/RiffChunks.h"
#include "ledger/PcmHash.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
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
int32_t PeakBits(const float* samples, size_t count) {
    int32_t peak = 0;
    for (size_t i = 0; i < count; ++i) {
        int32_t v = std::bit_cast<int32_t>(samples[i]) & 0x7FFFFFFF;
        v = v < 0x7F800000 ? v : 0;
        peak = v > peak ? v : peak;
    }
    return peak;
}

// The dither seed before the first sample (FNV-1a-64's offset basis).
constexpr uint64_t kDitherSeedBasis = 0xcbf29ce484222325ull;

// The take's samples interleaved (mono: the mean of both sides), scaled by
// gain and held within +-target. With kSeed, also the dither seed: FNV-1a-64
// over the interleaved samples' bit patterns, one step per sample, so
// identical audio dithers alike (taken in the same pass); seed is what the
// samples before these left.
template <bool kSeed>
uint64_t Interleave(const float* left, const float* right, int64_t frames, int32_t channels, float gain,
                    float target, float* out, uint64_t seed = kDitherSeedBasis) {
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

// A written sample as 24-bit PCM: libsndfile's own float conversion (rounded
// to nearest, scaled by 8,388,607), kept in the top three bytes as it reads
// back.
void TakeToPcm24(const float* samples, int32_t* pcm, size_t count) {
    for (size_t i = 0; i < count; ++i)
        pcm[i] = static_cast<int32_t>(std::lrintf(std::clamp(samples[i], -1.0f, 1.0f) * 8388607.0f)) * 256;
}

// The level the take is written at: the peak brought to target, or with
// normalize off never raised.
float TakeGain(float peak, float target, bool normalize) {
    if (peak <= 1e-6f) return 1.0f;
    const float gain = target / peak;
    return normalize ? gain : std::min(gain, 1.0f);
}

// The trim's test: a frame of the tail goes when both sides, as scaled,
// stay below the silence floor. It only grows with |left| and |right|, so a
// slice whose loudest frame passes it holds no frame that does not.
inline bool QuietFrame(float left, float right, float gain) {
    return std::fabs(Finite(left) * gain) < 0.0003f && std::fabs(Finite(right) * gain) < 0.0003f;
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
        TakeToPcm24(samples.data() + at, pcm32.data() + at, n);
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
using TakeFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// Where a take lies and how long it is.
struct TakeSpan {
    float start = 0.0f;       // the selection's first second
    int32_t rate = 0;
    int64_t frames = 0;       // with the reverb's tail
    int64_t dryFrames = 0;    // the selection's own span; the trim keeps at least these
    double tail = 0.0;        // seconds of reverb
};

// The seconds the room renders: the whole take, its sounds and their tail,
// so the room rings on to the end of a take longer than its tail and the
// tail follows the last sound, not the take's start.
float TakeWetSeconds(const TakeSpan& span) {
    return static_cast<float>(static_cast<double>(span.frames) / span.rate);
}

// False when the selection has no audible block or the take passes one hour.
bool MeasureTakeSpan(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                     const ReverbParams* params, TakeSpan& take) {
    float start = 0.0f, end = 0.0f;
    if (!BounceTimeRange(engine.blocks, selection, start, end)) return false;
    const int32_t rate = engine.sampleRate.load();
    if (rate < 1) return false;
    const double tail = VariationReverbTail(reverb, params);
    const double span = static_cast<double>(end) - start;
    const int64_t frames = static_cast<int64_t>(std::ceil((tail + span) * rate)) + 1;
    if (frames < 1 || frames > static_cast<int64_t>(rate) * 3600) return false;
    take = {start, rate, frames, static_cast<int64_t>(std::ceil(rate * span)) + 1, tail};
    return true;
}

// The take's file opened for writing, its bext and iXML set before the
// first frame; null when it cannot be created.
TakeFile OpenTakeFile(const VariationTakeFile& out, int32_t rate, int32_t channels, bool& deferIxml) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (out.bitDepth == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    TakeFile file(sf_open(out.path.c_str(), SFM_WRITE, &info));
    if (!file) return file;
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
    return file;
}

// After the close: a take written whole gets its deferred iXML; one cut
// short (a full disk, a stop) or left without its metadata is removed, so
// it never passes for a delivered take.
bool FinishTakeFile(const VariationTakeFile& out, bool whole, bool deferIxml) {
    if (whole && (!deferIxml || AppendIXML(out.path, out.ixml.data(), out.ixml.size()))) return true;
    ::unlink(out.path.c_str());
    return false;
}

// A take of at most this many slices keeps them from its first pass for
// the passes after it instead of making them again: a short take (the
// usual one) is rendered once, and what it holds stays a few slices.
inline constexpr int64_t kTakeSlicesKept = 4;

// The take's slices: the selected blocks in engine order (the order the
// whole render adds them in) and the room's tail, each pass from frame 0.
class TakeSlices {
public:
    TakeSlices(const AudioEngine& engine, const std::set<int32_t>& selection, const ReverbParams* params,
               const TakeSpan& span, const std::vector<Result>* layers)
        : engine_(engine), params_(params), span_(span), layers_(layers),
          keep_(span.frames <= kTakeSlicesKept * ExportSliceFrames()) {
        for (size_t i = 0; i < engine.blocks.size(); ++i)
            if (selection.count(engine.blocks[i].eventIdx)) indices_.push_back(i);
    }

    void Start() {
        // A pass after a first one that kept its slices gives them again.
        replay_ = keep_ && started_;
        started_ = true;
        if (replay_) return;
        blocks_.emplace(engine_, layers_, indices_, span_.start, span_.rate);
        room_.reset();
        // The room hears every block, an evicted one made again for it, as
        // the whole render's reverb does.
        if (span_.tail > 0.0)
            room_.emplace(engine_, *params_, span_.rate, TakeWetSeconds(span_), span_.start, layers_);
    }

    bool Make(OutputSpan span, float* const* out) {
        const size_t k = static_cast<size_t>(span.from / ExportSliceFrames());
        if (replay_) {
            for (size_t c = 0; c < 2; ++c) std::copy_n(kept_[2 * k + c].data(), span.frames, out[c]);
            return true;
        }
        blocks_->ForEach(span, [&](const CacheBlock& block, size_t i) {
            RenderBounceSpan(block, static_cast<int32_t>(i), engine_, out[0], out[1], span, span_.rate,
                             engine_.busGain[std::clamp(block.group, 0, 15)].load(), span_.start);
        });
        const int64_t wet = room_ && room_->Active() ? std::min(span.frames, room_->Frames() - span.from) : 0;
        if (wet > 0) {
            wetL_.ResizeForOverwrite(static_cast<size_t>(wet));
            wetR_.ResizeForOverwrite(static_cast<size_t>(wet));
            room_->Render(OutputSpan{span.from, wet}, wetL_.data(), wetR_.data(), nullptr);
            for (size_t i = 0; i < static_cast<size_t>(wet); ++i) {
                out[0][i] += wetL_[i];
                out[1][i] += wetR_[i];
            }
        }
        if (keep_)
            for (size_t c = 0; c < 2; ++c) kept_.emplace_back(out[c], out[c] + span.frames);
        return true;
    }

private:
    const AudioEngine& engine_;
    const ReverbParams* params_;
    TakeSpan span_;
    const std::vector<Result>* layers_;
    std::vector<size_t> indices_;
    std::optional<SpanBlocks> blocks_;
    std::optional<ReverbStream> room_;
    SampleBuffer wetL_, wetR_;
    bool keep_, started_ = false, replay_ = false;
    std::vector<std::vector<float>> kept_;  // left, right of each slice of the first pass
};

} // namespace

double VariationReverbTail(bool reverb, const ReverbParams* params) {
    if (!reverb || !params || !params->enabled) return 0.0;
    return (params->decay * 9.7 + 0.3) * 1.1 + 0.1;
}

bool VariationTakeMade(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                       const ReverbParams* params) {
    TakeSpan span;
    return MeasureTakeSpan(engine, selection, reverb, params, span);
}

bool RenderVariationTake(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                         const ReverbParams* params, VariationTakeAudio& take, const std::vector<Result>* layers) {
    TakeSpan span;
    if (!MeasureTakeSpan(engine, selection, reverb, params, span)) return false;
    const int64_t frames = span.frames;
    const int32_t rate = span.rate;
    take.dryFrames = span.dryFrames;
    take.sampleRate = rate;
    take.tail = span.tail > 0.0;

    std::vector<float>& left = take.left;
    std::vector<float>& right = take.right;
    left.assign(static_cast<size_t>(frames), 0.0f);
    right.assign(static_cast<size_t>(frames), 0.0f);
    CacheBlock restored;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        if (!selection.count(engine.blocks[i].eventIdx)) continue;
        const CacheBlock& block = layers ? BlockWithAudio(engine, i, *layers, restored) : engine.blocks[i];
        RenderBounce(block, static_cast<int32_t>(i), engine, left.data(), right.data(), frames, rate,
                     engine.busGain[std::clamp(block.group, 0, 15)].load(), span.start);
    }
    if (span.tail > 0.0) {
        SampleBuffer wetL, wetR;
        if (RenderReverbStem(engine, *params, rate, TakeWetSeconds(span), span.start, wetL, wetR, nullptr, layers)) {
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
    const float peak = std::bit_cast<float>(
        std::max(PeakBits(left.data(), static_cast<size_t>(frames)), PeakBits(right.data(), static_cast<size_t>(frames))));
    const float target = std::pow(10.0f, out.level / 20.0f);
    const float gain = TakeGain(peak, target, out.normalize);
    // The trim looks at the samples as they will be scaled.
    if (take.tail)
        while (frames > take.dryFrames &&
               QuietFrame(left[static_cast<size_t>(frames - 1)], right[static_cast<size_t>(frames - 1)], gain))
            --frames;

    const int32_t outChannels = out.channels == 1 ? 1 : 2;
    sf_count_t written = 0;
    bool deferIxml = false;
    {
        TakeFile file = OpenTakeFile(out, take.sampleRate, outChannels, deferIxml);
        if (!file) return false;
        std::vector<float> interleaved(static_cast<size_t>(frames * outChannels));
        const uint64_t seed =
            out.bitDepth == 16
                ? Interleave<true>(left.data(), right.data(), frames, outChannels, gain, target, interleaved.data())
                : Interleave<false>(left.data(), right.data(), frames, outChannels, gain, target, interleaved.data());
        written = WriteTakeSamples(file.get(), interleaved, out.bitDepth, outChannels, seed, pcmHash);
    }
    return FinishTakeFile(out, written == frames, deferIxml);
}

bool SaveVariationTake(const AudioEngine& engine, const std::set<int32_t>& selection, bool reverb,
                       const ReverbParams* params, const VariationTakeFile& out, uint64_t* pcmHash,
                       const std::vector<Result>* layers) {
    TakeSpan span;
    if (!MeasureTakeSpan(engine, selection, reverb, params, span)) return false;
    TakeSlices slices(engine, selection, params, span, layers);
    const SliceMaker make = [&](OutputSpan s, float* const* channels) { return slices.Make(s, channels); };
    const int64_t sliceFrames = ExportSliceFrames();

    // Pass 1, what needs the whole take: its peak, and for the trim the
    // loudest frame of each slice's part the trim may cut.
    int32_t peakBits = 0;
    std::vector<int32_t> tailPeaks;
    slices.Start();
    if (!ForEachSlice(2, span.frames, make, [&](OutputSpan s, float* const* slice) {
            const size_t n = static_cast<size_t>(s.frames);
            peakBits = std::max({peakBits, PeakBits(slice[0], n), PeakBits(slice[1], n)});
            const int64_t from = std::clamp(span.dryFrames - s.from, int64_t{0}, s.frames);
            const size_t rest = static_cast<size_t>(s.frames - from);
            tailPeaks.push_back(std::max(PeakBits(slice[0] + from, rest), PeakBits(slice[1] + from, rest)));
        }))
        return false;
    const float target = std::pow(10.0f, out.level / 20.0f);
    const float gain = TakeGain(std::bit_cast<float>(peakBits), target, out.normalize);

    // The later passes end with the last slice that has a frame the trim
    // keeps (or the selection's own span); where in it the take ends is
    // found as it is made.
    const bool trims = span.tail > 0.0 && span.frames > span.dryFrames;
    int64_t upTo = span.frames;
    if (trims) {
        upTo = span.dryFrames;
        for (size_t k = tailPeaks.size(); k-- > 0;) {
            const float loudest = std::bit_cast<float>(tailPeaks[k]);
            if (QuietFrame(loudest, loudest, gain)) continue;
            upTo = std::max(upTo, std::min(span.frames, static_cast<int64_t>(k + 1) * sliceFrames));
            break;
        }
    }
    // The frames of slice s that are written.
    const auto kept = [&](OutputSpan s, float* const* slice) {
        if (!trims || s.from + s.frames < upTo) return s.frames;
        int64_t end = span.dryFrames;
        for (int64_t i = upTo; i-- > std::max(s.from, span.dryFrames);)
            if (!QuietFrame(slice[0][i - s.from], slice[1][i - s.from], gain)) {
                end = i + 1;
                break;
            }
        return end - s.from;
    };

    const int32_t outChannels = out.channels == 1 ? 1 : 2;
    std::vector<float> interleaved;
    // Pass 2, 16-bit only: the dither seed, over the samples as written.
    uint64_t seed = kDitherSeedBasis;
    if (out.bitDepth == 16) {
        slices.Start();
        if (!ForEachSlice(2, upTo, make, [&](OutputSpan s, float* const* slice) {
                interleaved.resize(static_cast<size_t>(s.frames * outChannels));
                seed = Interleave<true>(slice[0], slice[1], kept(s, slice), outChannels, gain, target,
                                        interleaved.data(), seed);
            }))
            return false;
    }

    // The writing pass: each slice levelled, converted (the dither carrying
    // on from slice to slice) and written, and fingerprinted as written.
    int64_t frames = 0;
    bool whole = false, deferIxml = false;
    {
        TakeFile file = OpenTakeFile(out, span.rate, outChannels, deferIxml);
        if (!file) return false;
        PcmHasher hasher;
        std::vector<int16_t> pcm16;
        std::vector<int32_t> pcm32;
        uint64_t dither = seed;
        bool cut = false;  // a short write: no slice is made after it
        slices.Start();
        const SliceMaker makeUntilCut = [&](OutputSpan s, float* const* channels) {
            return !cut && slices.Make(s, channels);
        };
        const bool made = ForEachSlice(2, upTo, makeUntilCut, [&](OutputSpan s, float* const* slice) {
            const int64_t n = kept(s, slice);
            const size_t count = static_cast<size_t>(n * outChannels);
            interleaved.resize(count);
            Interleave<false>(slice[0], slice[1], n, outChannels, gain, target, interleaved.data());
            sf_count_t got = 0;
            if (out.bitDepth == 16) {
                pcm16.resize(count);
                DitherToInt16Continued(interleaved.data(), pcm16.data(), count, dither);
                got = sf_writef_short(file.get(), pcm16.data(), n);
                if (got == n) hasher.AddInt16(pcm16.data(), count);
            } else {
                pcm32.resize(count);
                TakeToPcm24(interleaved.data(), pcm32.data(), count);
                got = sf_writef_int(file.get(), pcm32.data(), n);
                if (got == n) hasher.AddInt32(pcm32.data(), count);
            }
            frames += std::max<sf_count_t>(got, 0);
            cut = got != n;
        });
        whole = made && !cut;
        if (whole && pcmHash) *pcmHash = hasher.Finish(static_cast<uint64_t>(frames), static_cast<uint32_t>(outChannels));
    }
    return FinishTakeFile(out, whole, deferIxml);
}

bool BounceSaveVariation(const AudioEngine& engine, const std::set<int32_t>& selection, const std::string& path,
                         int32_t channels, int32_t bitDepth, bool reverb, const ReverbParams* params, float level,
                         bool normalize, const std::string& description, const std::string& ixml,
                         uint64_t* pcmHash) {
    const VariationTakeFile file{path, description, ixml, channels, bitDepth, level, normalize};
    if (!gExportWholeBuffers) return SaveVariationTake(engine, selection, reverb, params, file, pcmHash);
    VariationTakeAudio take;
    if (!RenderVariationTake(engine, selection, reverb, params, take)) return false;
    return WriteVariationTake(take, file, pcmHash);
}
