// The layer render.
//
// CacheLayerRender, in order: path resolution (file identities) -> block
// fields from the layer -> seed -> base gain, bus, track, mute, event gain ->
// samples (placeholder, fill replay or fill render, plain read, alloy; any
// failure gives silence of the layer's duration) -> EQ -> scale retune ->
// fill length after a retune -> pitch shift -> envelopes -> event curve ->
// overview -> peak limit -> loudness gain -> source channels (or, far from
// the playhead, the samples let go) -> append under the engine's mutex.
// Everything before the append works on a private block.
// CacheLayerRenderBoth takes two layers through the steps before the
// overview, then the overview and loudness of both in one pass (the
// measure's filter recursion is a chain of latencies two signals share),
// then the rest of each.
#include "engine/LayerRender.h"

#include "engine/AlloyFillEntry.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/FadeCurve.h"
#include "engine/LayerPitch.h"
#include "engine/LayerRestore.h"
#include "engine/Loudness.h"
#include "engine/SourceReading.h"
#include "engine/SpatialPlacement.h"
#include "engine/WaveformOverview.h"
#include "library/FileIdRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Turns a layer into a block of samples with its gains and curves, and later works out how loud
// that block is at a given frame. A render fills a private LayerInMaking, writes what it learned
// (path, pitch, fill plan, normalizing gain) back into the layer, and moves the block into the
// engine. Fills rest on a chunk plan that is kept with the layer, so the same audio can be
// stitched again for a reopened project or for more channels. The loudness of a block is measured
// once and kept in it, so that a new bus target needs just a new gain. For playback,
// PrepareLayerLevels settles what is constant over a block, and BlockGainAt combines that with the
// fades and envelopes of each frame.
void ResolveAlloyPartner(AlloySource& source) {
    if (source.fileId.empty()) return;
    std::string path = ResolveSourcePath(gFileIdRegistry, source.fileId, source.filepath);
    if (!path.empty()) source.filepath = std::move(path);
}

void SilentBlock(CacheBlock& block, int32_t sampleRate, float duration) {
    // At least one frame, so that a layer of zero duration still gives a block with samples in it.
    const int32_t n = std::max(1, static_cast<int32_t>(static_cast<double>(sampleRate) * duration));
    block.left.assign(static_cast<size_t>(n), 0.0f);
    block.right.clear();
    block.stereo = 0;
    block.frames = n;
}

// A chunk adds its length less the part that overlaps the chunk before: lengths 1000 and 1000 with
// an overlap of 200 on the second come to 1800 frames.
int64_t FillPlanLength(const std::vector<FillChunk>& chunks) {
    int64_t total = 0;
    for (const FillChunk& c : chunks) total += static_cast<int64_t>(c.l) - c.x;
    return total;
}

// Builds one channel along a chunk plan (equal-power crossfades), sample
// for sample as the fill render that made the plan wrote it: the same
// single-precision crossfade, so a layer rendered again from its saved plan
// (a reopened project) sounds exactly as it did.
template <typename Buffer>
void StitchChunks(const Buffer& src, const std::vector<FillChunk>& chunks, Buffer& out, CacheBlock* marks) {
    // The output must hold zeros on entry: frames the plan does not reach are left as they are,
    // and a crossfade mixes with what is already there.
    const int64_t n = static_cast<int64_t>(out.size());
    const int64_t srcN = static_cast<int64_t>(src.size());
    const float pi2 = std::numbers::pi_v<float> / 2.0f;
    int64_t w = 0;
    for (const FillChunk& chunk : chunks) {
        // An overlap longer than its chunk would move the write position backwards, hence the
        // clamp.
        const int64_t a = chunk.s, m = chunk.l, c = std::clamp<int64_t>(chunk.x, 0, chunk.l);
        for (int64_t k = 0; k < m; ++k) {
            // w is where the audio written so far ends, and the chunk starts c frames before it.
            // With w = 1000 and c = 200 the chunk begins at 800, and frames 800 to 999 are
            // crossfaded.
            const int64_t o = w - c + k, s = a + k;
            // Frames outside the source or the output are passed over one by one, so a plan longer
            // than the output is simply cut at its end.
            if (o < 0 || o >= n || s < 0 || s >= srcN) continue;
            if (k < c) {
                // The sine and cosine gains keep their squares summing to 1, which holds the power
                // steady across the join.
                const float th = static_cast<float>(k) / static_cast<float>(c) * pi2;
                const float fadeIn = std::sin(th), fadeOut = std::cos(th);
                out[static_cast<size_t>(o)] =
                    fadeIn * src[static_cast<size_t>(s)] + fadeOut * out[static_cast<size_t>(o)];
            } else {
                out[static_cast<size_t>(o)] = src[static_cast<size_t>(s)];
            }
        }
        if (marks) {
            if (c > 0 && marks->spliceCount < kMaxSplices && n > 0) {
                // The mark sits at the middle of the crossfade, as a fraction of the output: for w
                // = 1000, c = 200 and n = 1800 that is 900 / 1800 = 0.5, with a width of 0.11.
                const float t = static_cast<float>((static_cast<double>(w) - c / 2.0) / n);
                const float f = static_cast<float>(static_cast<double>(c) / n);
                if (t > 0.0f && t < 1.0f) AddSpliceMark(*marks, t, f);
            }
            // The plan is recorded in the block as it is laid, so that AssembleFillChannels can
            // follow it later.
            AddFillChunk(*marks, chunk);
        }
        w += m - c;
    }
}

// max(peak, the largest |v|), NaNs passed over as std::max passes them, in
// eight running maxima the processor keeps apart (max is exact, so the
// order does not change the answer).
float PeakOf(const SampleBuffer& samples, float peak) {
    float lanes[8] = {peak, peak, peak, peak, peak, peak, peak, peak};
    const size_t n = samples.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k) lanes[k] = std::max(lanes[k], std::fabs(samples[i + k]));
    for (; i < n; ++i) lanes[0] = std::max(lanes[0], std::fabs(samples[i]));
    for (size_t k = 1; k < 8; ++k) lanes[0] = std::max(lanes[0], lanes[k]);
    return lanes[0];
}

// The scale retune: the layer's pitch from up to three readings around its
// loudest window, then the correction to the project's scale.
void RetuneLayer(Result& layer, const CacheBlock& block, int32_t sampleRate, const TimelineEvent* event,
                 int32_t scaleType, int32_t scaleRoot) {
    const int32_t frames = block.frames;
    SampleBuffer mono;
    const float* signal = block.left.data();
    // Two channels are averaged for the detector; if their sizes differ, the left one is used
    // alone.
    if (block.stereo && block.right.size() == block.left.size()) {
        mono.resize(static_cast<size_t>(frames));
        for (int32_t i = 0; i < frames; ++i)
            mono[static_cast<size_t>(i)] = (block.left[static_cast<size_t>(i)] + block.right[static_cast<size_t>(i)]) * 0.5f;
        signal = mono.data();
    }
    // Windows of 4096 frames overlap by half, and the one with the most energy wins, the earliest
    // on a tie. A shorter block is one window.
    const int32_t W = std::min(frames, 4096);
    const int32_t hop = std::max(1, W / 2);
    int32_t loudest = 0;
    double best = -1.0;
    for (int32_t s = 0; s + W <= frames; s += hop) {
        double e = 0.0;
        for (int32_t i = 0; i < W; ++i) e += static_cast<double>(signal[s + i]) * signal[s + i];
        if (e > best) {
            best = e;
            loudest = s;
        }
    }
    float freq[3], conf[3];
    int readings = 0;
    for (int k = 0; k < 3; ++k) {
        // The readings start 8192 frames apart from the loudest window on. Each takes up to 32768
        // frames, so they overlap but do not share their beginning.
        const int32_t start = loudest + 8192 * k;
        if (start >= frames) break;
        const int32_t length = std::min(32768, frames - start);
        if (length < 129) break;
        float c = 0.0f;
        const float f = DetectLayerPitch(signal + start, length, static_cast<float>(sampleRate), &c);
        // Readings outside 20 to 10000 Hz or of low confidence are dropped here, so the arrays
        // hold just the usable ones, packed from index 0.
        if (f > 20.0f && f < 10000.0f && c > 0.25f) {
            freq[readings] = f;
            conf[readings] = c;
            ++readings;
        }
    }
    // Without a usable reading the layer keeps the pitch fields and the shift it came with.
    if (readings == 0) return;
    float f = freq[0], c = conf[0];
    // Of three readings the median is taken, so that a single octave slip is outvoted: 110, 220
    // and 221 Hz give 220. Two readings have no middle, and the more confident one wins, the first
    // on a tie.
    if (readings == 3) {
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&](int a, int b) { return freq[a] < freq[b]; });
        f = freq[order[1]];
        c = conf[order[1]];
    } else if (readings == 2 && conf[1] > conf[0]) {
        f = freq[1];
        c = conf[1];
    }
    // MIDI note with A4 = 440 Hz at 69. A reading of 450 Hz is 69.389, hence note 69 and 38.9
    // cents.
    const double midi = 12.0 * std::log2(f / 440.0) + 69.0;
    const double note = std::round(midi);
    const float cents = static_cast<float>((midi - note) * 100.0);
    layer.detectedPitchHz = f;
    layer.detectedMidiNote = std::clamp(static_cast<int32_t>(note), 0, 127);
    layer.detectedCents = cents;
    layer.pitchStrength = c;
    // The layer's own variation counts as part of the pitch to be corrected, so what lands on the
    // scale is the pitch as it will sound. For 69.389 with a variation of 0.5, major on root 0,
    // the current pitch is 69.889, the correction -0.889 and the total shift -0.389, which ends on
    // 69.
    const float current = static_cast<float>(note) + cents / 100.0f + layer.pitchVarShift;
    // An event with override 2 still gets its pitch measured and stored; just the correction is
    // zero, and the variation remains as the shift.
    const float correction =
        event && event->scaleTuneOverride == 2 ? 0.0f : ScaleCorrection(current, scaleType, scaleRoot);
    layer.scaleShift = correction;
    layer.pitchShift = correction + layer.pitchVarShift;
}

} // namespace

// A type outside 1 to 16 gives a count of 0 and leaves the intervals unwritten, so callers must
// look at the count first.
void GetScaleIntervals(int32_t scaleType, int32_t intervals[12], int32_t& count) {
    // The first number of a row is how many semitone steps follow it; the row index is the scale
    // type.
    static constexpr int8_t kScales[17][13] = {
        {0},
        {7, 0, 2, 4, 5, 7, 9, 11},
        {7, 0, 2, 3, 5, 7, 8, 10},
        {7, 0, 2, 3, 5, 7, 8, 11},
        {7, 0, 2, 3, 5, 7, 9, 10},
        {7, 0, 2, 4, 5, 7, 9, 10},
        {5, 0, 2, 4, 7, 9},
        {5, 0, 3, 5, 7, 10},
        {6, 0, 3, 5, 6, 7, 10},
        {6, 0, 2, 4, 6, 8, 10},
        {12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
        {4, 0, 4, 7, 11},
        {4, 0, 3, 7, 10},
        {4, 0, 4, 7, 10},
        {3, 0, 5, 7},
        {3, 0, 2, 7},
        {2, 0, 7},
    };
    count = 0;
    if (scaleType < 1 || scaleType > 16) return;
    count = kScales[scaleType][0];
    for (int32_t i = 0; i < count; ++i) intervals[i] = kScales[scaleType][i + 1];
}

// The signed distance in semitones to the nearest note of the scale in either direction, or 0 when
// the type names no scale. When two notes are equally near, the one listed first in the scale is
// kept.
float ScaleCorrection(float current, int32_t scaleType, int32_t scaleRoot) {
    int32_t intervals[12];
    int32_t count = 0;
    GetScaleIntervals(scaleType, intervals, count);
    if (count == 0) return 0.0f;
    // The 1200 added, a hundred octaves, changes nothing modulo 12 but keeps the argument of fmod
    // positive, since fmod would return a negative remainder for a negative one.
    const float pc = std::fmod(current - static_cast<float>(scaleRoot) + 1200.0f, 12.0f);
    float best = 0.0f;
    bool have = false;
    for (int32_t i = 0; i < count; ++i) {
        float d = static_cast<float>(intervals[i]) - pc;
        // Distances wrap to at most half an octave. At 71.6 on root 0 the pitch class is 11.6; the
        // root is -11.6 away, which wraps to 0.4 and beats the -0.6 to step 11, so the note goes
        // up to 72.
        if (d > 6.0f) d -= 12.0f;
        if (d < -6.0f) d += 12.0f;
        if (!have || std::fabs(d) < std::fabs(best)) {
            best = d;
            have = true;
        }
    }
    return best;
}

void BuildWaveformOverview(CacheBlock& block) {
    // The smaller of the frame count and the samples held, so a block whose audio is shorter than
    // it says is not read past its end.
    const int64_t frames = std::min<int64_t>(block.frames, static_cast<int64_t>(block.left.size()));
    const bool stereo = block.stereo && !block.right.empty();
    block.overviewRms.resize(kOverviewBins);
    float peaks[kOverviewBins];
    FillWaveformOverview(block.left.data(), block.right.data(), frames,
                         stereo ? static_cast<int64_t>(block.right.size()) : 0, peaks, block.overviewRms.data());
    StorePeakOverview(peaks, block.overviewPeak);
}

namespace {

// What RelevelBlock measures of a block whose loudness is not known yet:
// its first `frames` frames of left and right (null for one channel);
// `whole` when those are every sample the block holds.
struct RelevelSpan {
    const float* right = nullptr;
    int64_t frames = 0;
    bool whole = false;
};

RelevelSpan RelevelSpanOf(const CacheBlock& block) {
    RelevelSpan span;
    const bool stereo = block.stereo && block.right.size() >= static_cast<size_t>(block.frames);
    span.frames = std::min<int64_t>(block.frames, static_cast<int64_t>(block.left.size()));
    span.right = stereo ? block.right.data() : nullptr;
    // The loudness pass can stand in for a separate peak scan when the span leaves no sample out.
    span.whole =
        static_cast<size_t>(span.frames) == block.left.size() && (!stereo || block.right.size() == block.left.size());
    return span;
}

bool RelevelMeasures(const AudioEngine& engine, const CacheBlock& block) {
    // A loudness below -900 marks a block that has not been measured. Without normalization
    // nothing is measured, and the block keeps its mark for the day it is switched on.
    return engine.normalizeLUFS.load() && block.frames > 0 && block.lufs < -900.0f;
}

// Whether the overview's pass measures the block too: RelevelBlock is
// about to measure it and the pass reads every sample the measure needs.
// Then `m` holds its samples and where its overview goes (its peaks into
// peaks[kOverviewBins], for StorePeakOverview after the pass).
bool MeasuredWithOverview(const AudioEngine& engine, CacheBlock& block, LoudnessMeasurement& m, float* peaks) {
    if (!RelevelMeasures(engine, block)) return false;
    const RelevelSpan span = RelevelSpanOf(block);
    // The overview reads the right channel wherever the block has one.
    const bool sameChannels = (span.right != nullptr) == (block.stereo && !block.right.empty());
    if (!span.whole || !sameChannels) return false;
    // The measurement points into the block's buffers and the caller's peaks, so neither may move
    // or go out of scope before TakeMeasurement has run.
    m.left = block.left.data();
    m.right = span.right;
    m.frames = span.frames;
    block.overviewRms.resize(kOverviewBins);
    m.overviewPeak = peaks;
    m.overviewRms = block.overviewRms.data();
    return true;
}

void TakeMeasurement(CacheBlock& block, const LoudnessMeasurement& m) {
    // Storing the loudness clears the unmeasured mark, so that RelevelBlock, called next in
    // FinishLayerBlock, goes straight to the gain.
    block.lufs = m.lufs;
    block.peak = m.peak;
    StorePeakOverview(m.overviewPeak, block.overviewPeak);
}

// The block's overview, and when RelevelBlock is about to measure the
// block its loudness and peak too, in one pass over the samples.
void OverviewAndMeasure(const AudioEngine& engine, CacheBlock& block, int32_t sampleRate) {
    LoudnessMeasurement m;
    float peaks[kOverviewBins];
    if (!MeasuredWithOverview(engine, block, m, peaks)) {
        BuildWaveformOverview(block);
        return;
    }
    m.lufs = MeasureLufsPeakAndOverview(m.left, m.right, m.frames, sampleRate, m.peak, m.overviewPeak,
                                        m.overviewRms);
    TakeMeasurement(block, m);
}

// The same for two blocks, measured side by side where both are measured.
void OverviewAndMeasureBoth(const AudioEngine& engine, CacheBlock& a, CacheBlock& b, int32_t sampleRate) {
    LoudnessMeasurement ma, mb;
    float peaksA[kOverviewBins], peaksB[kOverviewBins];
    // If the second block does not qualify, the first has been prepared but not measured;
    // OverviewAndMeasure prepares it afresh, so nothing is lost.
    if (!MeasuredWithOverview(engine, a, ma, peaksA) || !MeasuredWithOverview(engine, b, mb, peaksB)) {
        OverviewAndMeasure(engine, a, sampleRate);
        OverviewAndMeasure(engine, b, sampleRate);
        return;
    }
    MeasureLufsPeakAndOverviewBoth(ma, mb, sampleRate);
    TakeMeasurement(a, ma);
    TakeMeasurement(b, mb);
}

} // namespace

// Sets the gain that brings the block to the loudness target of its bus, measuring it first if
// needed. It can be called again after the target changes and then works from the stored loudness
// and peak. With normalization off or no frames the gain is 1.
void RelevelBlock(const AudioEngine& engine, CacheBlock& block, int32_t sampleRate, float* normGainOut) {
    float g = 1.0f;
    if (engine.normalizeLUFS.load() && block.frames > 0) {
        if (RelevelMeasures(engine, block)) {
            const RelevelSpan span = RelevelSpanOf(block);
            const bool stereo = span.right != nullptr;
            const float* right = span.right;
            const int64_t n = span.frames;
            if (span.whole) {
                // The measure reads every sample the peak covers: one pass.
                block.lufs = MeasureLufsAndPeak(block.left.data(), right, n, sampleRate, block.peak);
            } else {
                // Here the loudness covers the span alone while the peak covers the samples beyond
                // it too, so the ceiling below holds for the entire buffer.
                block.lufs = MeasureLufs(block.left.data(), right, n, sampleRate);
                const float peak = PeakOf(block.left, 0.0f);
                block.peak = stereo ? PeakOf(block.right, peak) : peak;
            }
        }
        // A block at -90 or lower is as good as silent and keeps gain 1; raising it would bring up
        // nothing but noise.
        if (block.lufs > -90.0f) {
            const float target = engine.busTargetLufs[std::clamp(block.group, 0, 15)];
            // The correction runs from 30 dB down to 18 dB up. With a target of -23 and a loudness
            // of -35 it is 12 dB, a factor of 3.98.
            const float d = std::max(std::min(target - block.lufs, 18.0f), -30.0f);
            g = std::pow(10.0f, d / 20.0f);
            // The loudest sample may reach 0.891 and no more. With a peak of 0.5 the factor 3.98
            // is cut to 1.78, and the block stays below its target.
            if (block.peak > 0.0f) g = std::min(g, 0.891f / block.peak);
        }
    }
    block.loudnessGain = g;
    if (normGainOut) *normGainOut = g;
}

// Chunk positions are frames counted from the start of the source at this sample rate, so a source
// passed in must have been read from its beginning at the same rate. With no source given it is
// read here; that read is the one way this can fail.
bool ReplayFillChunks(const Result& layer, int32_t sampleRate, CacheBlock& block, const SampleBuffer* srcLeft,
                      const SampleBuffer* srcRight, int32_t stereo, float D) {
    // Holds the shared range alive while srcLeft and srcRight point into it.
    std::shared_ptr<const DecodedRange> own;
    if (!srcLeft) {
        own = ReadSourceShared(layer.filepath, 0.0f, 600.0f, sampleRate, layer.fmt != 0);
        if (!own) return false;
        srcLeft = &own->left;
        srcRight = own->stereo ? &own->right : nullptr;
        stereo = own->stereo;
    }
    if (D <= 0.0f) D = layer.duration;
    const int32_t n = std::max(0, static_cast<int32_t>(static_cast<double>(sampleRate) * D));
    const bool two = stereo && srcRight && !srcRight->empty();
    block.left.assign(static_cast<size_t>(n), 0.0f);
    if (two) {
        block.right.assign(static_cast<size_t>(n), 0.0f);
    }
    else block.right.clear();
    block.stereo = two ? 1 : 0;
    block.frames = n;
    // Stitching adds marks and chunks to the block, so those of an earlier fill have to go first.
    ClearSpliceMarks(block);
    ClearFillChunks(block);
    StitchChunks(*srcLeft, layer.fillChunks, block.left, &block);
    // No marks for the right channel, or the plan would be recorded twice.
    if (two) StitchChunks(*srcRight, layer.fillChunks, block.right, nullptr);
    return true;
}

// Whether a saved plan still serves a length of want frames. It does when it is within 50 ms of
// it, or when it is longer but needs its last chunk to get there. At 48000 Hz with want = 96000, a
// plan of 120000 whose last chunk adds 30000 fits, since 90000 would be too short; if that chunk
// added 20000, the other chunks would do and the plan is refused.
bool FillPlanFits(const std::vector<FillChunk>& plan, int64_t want, int32_t sampleRate) {
    if (plan.empty()) return false;
    const int64_t length = FillPlanLength(plan);
    if (std::llabs(length - want) <= static_cast<int64_t>(sampleRate * 0.05)) return true;
    const FillChunk& last = plan.back();
    return length > want && length - (static_cast<int64_t>(last.l) - last.x) < want;
}

// Prefers the saved plan, so that the fill sounds as before, and draws a new one when the plan no
// longer fits. D is the length before the pitch shift, not the layer's duration.
bool MakeFillAudio(const Result& layer, int32_t sampleRate, float D, CacheBlock& block, bool* replayed) {
    const int64_t want = static_cast<int64_t>(static_cast<double>(sampleRate) * D);
    const bool fits = FillPlanFits(layer.fillChunks, want, sampleRate);
    if (replayed) *replayed = false;
    if (fits && ReplayFillChunks(layer, sampleRate, block, nullptr, nullptr, 0, D)) {
        if (replayed) *replayed = true;
        return true;
    }
    // A fitting plan fails just because its source cannot be read, so a new fill is not tried, and
    // the layer's plan is left untouched for when the file is back.
    if (fits) return false;
    return LoadAudioFill(layer.filepath, layer.sourceOffset, D, sampleRate, layer.fmt != 0, block, layer.groupTrack,
                         layer.fillLoop);
}

// Lays the block's plan over each channel of the source file, with roles as the read reports them.
// The channels come back at their length before the pitch shift. A block without a plan, or a
// source that cannot be read, gives false.
bool AssembleFillChannels(const Result& layer, const CacheBlock& block, int32_t sampleRate,
                          std::vector<SampleBuffer>& channels, std::vector<uint32_t>& roles) {
    if (block.fillChunkCount < 1) return false;
    std::vector<SampleBuffer> source;
    if (!ReadSourceChannels(layer.filepath, 0.0f, 600.0f, sampleRate, source, roles, nullptr) || source.empty())
        return false;
    const std::vector<FillChunk>& plan = block.fillChunks;
    // The block's frames are counted after the pitch shift, the plan's before it. Up 12 semitones
    // p is 2, so a block of 48000 frames needs 96000 stitched.
    const double p = std::fabs(layer.pitchShift) > 0.01f ? std::pow(2.0, layer.pitchShift / 12.0) : 1.0;
    const int32_t n = std::max(1, static_cast<int32_t>(block.frames * p + 0.5));
    channels.resize(source.size());
    for (size_t c = 0; c < source.size(); ++c) {
        channels[c].AssignZeros(static_cast<size_t>(n));
        StitchChunks(source[c], plan, channels[c], nullptr);
    }
    return true;
}

namespace {

// What a render is given besides the layer: the document's events and
// their gains (either may be null), its scale, and whether it only
// refreshes the layer's audio.
struct LayerRenderCall {
    const float* eventGains;
    int32_t eventCount;
    const TimelineEvent* events;
    int32_t scaleType, scaleRoot;
    bool refreshOnly;
};

// A layer's block until its overview and loudness are taken.
struct LayerInMaking {
    CacheBlock block;
    int32_t fileChannels = 0;  // 0: not known from the read
};

// The render's steps up to the overview: the block's placement, gains and
// audio with everything done to it.
void MakeLayerAudio(AudioEngine& engine, Result& layer, int32_t resultIndex, int32_t sampleRate,
                    const LayerRenderCall& call, LayerInMaking& made) {
    layer.sourceMissing = false;
    if (!layer.fileId.empty()) {
        std::string path = ResolveSourcePath(gFileIdRegistry, layer.fileId, layer.filepath);
        // If the identity leads nowhere, the old path is kept and still tried below, with the
        // layer flagged as missing.
        if (!path.empty()) layer.filepath = std::move(path);
        else layer.sourceMissing = true;
    }
    if (layer.procMode == 3) {
        ResolveAlloyPartner(layer.alloyMid);
        ResolveAlloyPartner(layer.alloyHigh);
        ResolveAlloyPartner(layer.alloyEnv);
    }

    // A layer may name an event that does not exist; it then renders without an event's gain, mute
    // or curves.
    const bool eventValid = layer.eventIdx >= 0 && layer.eventIdx < call.eventCount;
    const TimelineEvent* event = call.events && eventValid ? &call.events[layer.eventIdx] : nullptr;

    CacheBlock& block = made.block;
    block.start = LayerStartSeconds(layer.startTime, layer.deconOffset);
    block.startTime = layer.startTime;
    block.audioSyncOffset = layer.audioSyncOffset;
    block.hasSyncPoint = layer.syncAligned ? 1 : 0;
    block.duration = layer.duration;
    block.eventIdx = layer.eventIdx;
    block.resultSerial = layer.serial;
    PlaceBlockFromLayer(block, layer, event);

    const float w = layer.weight;
    // Heavy layers are turned down: full gain up to a weight of 0.7, falling evenly to 0.7 at 0.85
    // and staying there. A weight of 0.775 gives 0.85.
    const float weightCut = w > 0.7f ? 1.0f - 0.3f * std::clamp((w - 0.7f) / 0.15f, 0.0f, 1.0f) : 1.0f;
    block.baseGain = weightCut * layer.layerGain * layer.userVolume;
    block.group = layer.group;
    block.track = layer.track;
    block.muted = layer.muted ? 1 : 0;
    if (call.eventGains && eventValid) block.eventGain = call.eventGains[layer.eventIdx];
    if (event) {
        block.reverbSend = event->reverbSend;
        // An event's mute adds to the layer's own; an unmuted event does not bring a muted layer
        // back.
        if (event->muted) block.muted = 1;
    }

    const bool stereo = layer.fmt != 0;
    bool ok = false;
    bool replayedPlan = false;
    int32_t& fileChannels = made.fileChannels;
    if (layer.isSketch) {
        // Silence is the intended result for a sketch, so it counts as success and no source is
        // reported missing.
        SilentBlock(block, sampleRate, layer.duration);
        ok = true;
    } else if (layer.procMode == 1) {
        // Pitching up shortens the audio, so a fill is made longer by the same factor: 3 seconds
        // to be raised 12 semitones start as 6.
        const float p = std::fabs(layer.pitchShift) > 0.01f ? std::pow(2.0f, layer.pitchShift / 12.0f) : 1.0f;
        ok = MakeFillAudio(layer, sampleRate, p * layer.duration, block, &replayedPlan);
        // A fill drawn anew keeps its plan, or none when it ran too long for one.
        if (ok && !replayedPlan && (block.fillChunkCount > 0 || block.fillPlanDropped))
            layer.fillChunks = block.fillChunks;
    } else if (layer.procMode == 3) {
        ok = LoadAlloySource(layer, sampleRate, stereo, block);
    } else {
        // A block about to let its samples go keeps no copy of its range.
        ok = LoadAudioRegion(layer.filepath, layer.sourceOffset, layer.sourceDuration, sampleRate, stereo, block,
                             &fileChannels,
                             EvictsAsRendered(engine, block) ? DecodedKeep::Never : DecodedKeep::OnSecondRead);
    }
    if (!ok) {
        if (!layer.filepath.empty()) {
            // The list of missing sources is shared with other threads, unlike the block, so this
            // step takes the lock.
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            engine.missingSources.push_back(layer.filepath);
        }
        if (!layer.filepath.empty()) layer.sourceMissing = true;
        // Outside a refresh the layer becomes a sketch, and later renders give silence without
        // reading the file. A refresh leaves that flag alone, so the layer can sound again once
        // its file is readable.
        if (!call.refreshOnly) layer.isSketch = true;
        SilentBlock(block, sampleRate, layer.duration);
    }
    block.resultIndex = resultIndex;

    if (layer.hasEqGains && block.frames >= 1 && !engine.deconflictionOff.load()) {
        ApplyEq(block.left, block.frames, sampleRate, layer.eqGains);
        if (block.stereo && !block.right.empty()) ApplyEq(block.right, block.frames, sampleRate, layer.eqGains);
    }

    // A refresh keeps the shift already stored. So does a replayed plan: its length was checked
    // against that shift, and a new one would ask for a different length.
    if (!call.refreshOnly && call.scaleType != 0 && block.frames >= 129 && !replayedPlan)
        RetuneLayer(layer, block, sampleRate, event, call.scaleType, call.scaleRoot);

    if (layer.procMode == 1 && std::fabs(layer.pitchShift) > 0.01f && !layer.filepath.empty() && block.frames >= 1) {
        const double p = std::pow(2.0, layer.pitchShift / 12.0);
        // The retune may have changed the shift after the fill was made. If 3 seconds at 48000 Hz
        // were made for no shift and the retune asks for -1 semitone, the need is 135918 frames
        // instead of 144000; the gap exceeds the 2400 allowed, so the fill is drawn again.
        const double need = p * layer.duration * sampleRate;
        if (std::fabs(block.frames - need) > 0.05 * sampleRate) {
            // Drawn into a block of its own, so that a failed read leaves the first fill in place.
            CacheBlock scratch;
            if (LoadAudioFill(layer.filepath, layer.sourceOffset, static_cast<float>(p * layer.duration), sampleRate,
                              stereo, scratch, layer.groupTrack, layer.fillLoop) &&
                scratch.frames >= 1) {
                block.left = std::move(scratch.left);
                block.right = std::move(scratch.right);
                block.stereo = scratch.stereo;
                block.frames = scratch.frames;
                block.spliceCount = scratch.spliceCount;
                block.spliceTime = std::move(scratch.spliceTime);
                block.spliceFade = std::move(scratch.spliceFade);
                block.fillChunks = std::move(scratch.fillChunks);
                block.fillChunkCount = scratch.fillChunkCount;
                block.fillPlanDropped = scratch.fillPlanDropped;
                layer.fillChunks = block.fillChunks;
            }
        }
    }

    // Runs after the retune and the length check, because both decide what is shifted and by how
    // much.
    PitchShiftBlock(block, layer.pitchShift, sampleRate);

    TakeLayerCurves(block, layer, event);
    TakeEventIntensity(block, layer, event);
}

// The steps after the overview and the loudness: the peak limit and the
// loudness gain, the source's own channels, then the append.
void FinishLayerBlock(AudioEngine& engine, Result& layer, int32_t sampleRate, LayerInMaking& made) {
    CacheBlock& block = made.block;
    const float peak = block.overviewPeak.largest;
    // Scales a block whose peak is above 0.5 down to 0.5, so a peak of 0.8 costs a factor of
    // 0.625; quieter blocks are not raised. The overview must have been taken by now, as the peak
    // comes from it.
    if (peak > 0.5f) block.baseGain *= 0.5f / peak;
    block.gain = block.baseGain;
    RelevelBlock(engine, block, sampleRate, &layer.normGain);

    block.sourceChannels.clear();
    block.sourceChannelRoles.clear();
    block.hasSourceChannels = 0;
    block.sourceIsBFormat = 0;
    // Measured and overviewed, a block far from the playhead lets its
    // samples go now; the eviction pass brings them back (with the source's
    // channels) as the playhead comes near.
    if (EvictsAsRendered(engine, block)) EvictBlockAudio(block);
    else if (KeepsSourceChannels(made.fileChannels)) LoadMultichannelSource(engine, block, layer, sampleRate);

    // Taken this late because the render itself changes the layer: its path, shift and fill plan
    // may differ from what came in.
    block.layerKey = LayerAudioKey(layer);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    // The fades and the blocks are parallel lists matched by index, so the three appends belong
    // under one lock; PrepareLayerLevels looks the fades up by the block's index.
    engine.blockFadeIns.push_back(layer.fadeIn);
    engine.blockFadeOuts.push_back(layer.fadeOut);
    engine.blocks.push_back(std::move(block));
    engine.blockCount.store(static_cast<uint32_t>(engine.blocks.size()));
}

// A layer with neither a file nor a sketch flag adds no block, so block indices can run behind
// layer indices; resultIndex in the block keeps the link.
bool Renders(const Result& layer) { return !layer.filepath.empty() || layer.isSketch; }

} // namespace

// The layer is changed in place while the lock is held just for short steps, so nothing else may
// use that layer during the call.
void CacheLayerRender(AudioEngine& engine, Result& layer, int32_t resultIndex, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const TimelineEvent* events, int32_t scaleType,
                      int32_t scaleRoot, bool refreshOnly) {
    if (!Renders(layer)) return;
    const LayerRenderCall call{eventGains, eventCount, events, scaleType, scaleRoot, refreshOnly};
    LayerInMaking made;
    MakeLayerAudio(engine, layer, resultIndex, sampleRate, call, made);
    OverviewAndMeasure(engine, made.block, sampleRate);
    FinishLayerBlock(engine, layer, sampleRate, made);
}

void CacheLayerRenderBoth(AudioEngine& engine, Result& first, int32_t firstIndex, Result& second,
                          int32_t secondIndex, int32_t sampleRate, const float* eventGains, int32_t eventCount,
                          const TimelineEvent* events, int32_t scaleType, int32_t scaleRoot, bool refreshOnly) {
    // With one of the two not rendering there is no pair to measure; the single calls skip it and
    // keep the order.
    if (!Renders(first) || !Renders(second)) {
        CacheLayerRender(engine, first, firstIndex, sampleRate, eventGains, eventCount, events, scaleType, scaleRoot,
                         refreshOnly);
        CacheLayerRender(engine, second, secondIndex, sampleRate, eventGains, eventCount, events, scaleType,
                         scaleRoot, refreshOnly);
        return;
    }
    const LayerRenderCall call{eventGains, eventCount, events, scaleType, scaleRoot, refreshOnly};
    LayerInMaking a, b;
    MakeLayerAudio(engine, first, firstIndex, sampleRate, call, a);
    MakeLayerAudio(engine, second, secondIndex, sampleRate, call, b);
    OverviewAndMeasureBoth(engine, a.block, b.block, sampleRate);
    // The first is appended before the second, as two single calls would do.
    FinishLayerBlock(engine, first, sampleRate, a);
    FinishLayerBlock(engine, second, sampleRate, b);
}

// The curves are copied, so the block does not depend on the layer afterwards. Each flag is set
// either way, and a curve whose flag is 0 keeps stale values that must not be read.
void TakeLayerCurves(CacheBlock& block, const Result& layer, const TimelineEvent* event) {
    block.hasIntGain = layer.hasIntGain ? 1 : 0;
    if (layer.hasIntGain) std::copy(std::begin(layer.intGain), std::end(layer.intGain), block.intGain);
    block.hasFillGain = layer.hasFillGain ? 1 : 0;
    if (layer.hasFillGain) {
        std::copy(std::begin(layer.fillGain), std::end(layer.fillGain), block.fillGain);
        // The fill envelope runs over the event, not the layer: in an event of 10 seconds, a layer
        // of 4 ends 40 percent of the way along the curve.
        block.fillGainSpan = event ? event->duration : layer.duration;
    }
    block.hasDeconGain = layer.hasDeconGain ? 1 : 0;
    if (layer.hasDeconGain) std::copy(std::begin(layer.deconGain), std::end(layer.deconGain), block.deconGain);
}

void TakeEventIntensity(CacheBlock& block, const Result& layer, const TimelineEvent* event) {
    if (layer.procMode == 1 && event && (event->shape == ShapeType::Fill || event->shape == ShapeType::Bed)) {
        // This points at the event's own curve and copies nothing, so the pointer has to be set
        // again whenever the events move in memory.
        block.eventCurve = event->intensity;
        block.eventCurveLength = kCurvePoints;
        block.eventIntensityScale = event->intensityScale;
        // A bed follows its curve as drawn, down to silence; a fill's curve is lifted by
        // BlockEnvelopeAt and does not fall below 0.3.
        block.eventCurveRaw = event->shape == ShapeType::Bed ? 1 : 0;
    } else {
        block.eventCurve = nullptr;
        block.eventCurveLength = 0;
        block.eventIntensityScale = 1.0f;
        block.eventCurveRaw = 0;
    }
}

// Works out what stays constant over a block, so that the gain of a frame needs little more than
// its time. The result is left inactive for a muted or empty block, a bad sample rate, or a gain
// below 1e-6.
LayerLevels PrepareLayerLevels(const CacheBlock& block, int32_t i, const AudioEngine& engine, float gainScale,
                               int32_t sampleRate, float timeOffset) {
    LayerLevels L;
    if (block.muted || block.frames <= 0 || sampleRate <= 0) return L;
    L.startFrame = BlockOutputFrame(block.start, timeOffset, sampleRate);
    // A start time usually falls between two frames. This is the distance from the exact start to
    // the first frame, and BlockGainAt adds it so that fades and curves follow the exact time.
    L.firstSampleSeconds = static_cast<double>(BlockStartFrame(block.start, sampleRate)) / sampleRate -
                           static_cast<double>(block.start);
    L.gain = block.loudnessGain * block.gain * block.eventGain * gainScale;
    if (L.gain < 1e-6f) return L;
    const size_t idx = static_cast<size_t>(std::max(0, i));
    // An index without an entry falls back to 40 ms in and 50 ms out.
    const float fadeIn = idx < engine.blockFadeIns.size() ? engine.blockFadeIns[idx] : 0.04f;
    const float fadeOut = idx < engine.blockFadeOuts.size() ? engine.blockFadeOuts[idx] : 0.05f;
    const float D = block.duration;
    float minimum = 0.015f;
    float longestIn = 0.45f * D;
    if (block.hasSyncPoint) {
        minimum = 0.0015f;
        // The fade-in has to be over when the sync point arrives, or it would soften the moment
        // that was aligned. With the point at 0.02 s, a fade of 0.04 s is cut to 0.02.
        longestIn = std::min(std::max(block.audioSyncOffset, 0.0015f), 0.45f * D);
    }
    // On a very short layer the longest fade would fall below the minimum, and std::clamp needs
    // its bounds in order, hence the inner max.
    L.fadeIn = std::clamp(fadeIn, minimum, std::max(minimum, longestIn));
    L.fadeOut = std::clamp(fadeOut, 0.015f, std::max(0.015f, 0.45f * D));
    // The two fades together may take 90 percent of the layer. At 0.03 s both are held to the
    // minimum of 0.015 and add up to the full length, so each shrinks to 0.0135.
    if (L.fadeIn + L.fadeOut > 0.9f * D && L.fadeIn + L.fadeOut > 0.0f) {
        const float s = 0.9f * D / (L.fadeIn + L.fadeOut);
        L.fadeIn *= s;
        L.fadeOut *= s;
    }
    L.secondsPerFrame = 1.0f / static_cast<float>(sampleRate);
    L.inverseDuration = D > 0.0f ? 1.0f / D : 0.0f;
    L.active = 1;
    return L;
}

namespace {

// Needs at least two points. Stopping at count - 2 keeps v[i + 1] inside the array: for 32 points,
// u = 31 uses i = 30 with f = 1, the last point. Positions beyond either end hold the end value.
float Lerp(const float* v, int count, float u) {
    const int i = std::clamp(static_cast<int>(std::floor(u)), 0, count - 2);
    const float f = std::clamp(u - static_cast<float>(i), 0.0f, 1.0f);
    return (1.0f - f) * v[i] + f * v[i + 1];
}

} // namespace

// The product of up to three envelopes at t seconds into the block; one that is absent or switched
// off counts as 1. With a zero duration the curves stay at their first point.
float BlockEnvelopeAt(const CacheBlock& block, float t, bool curves, bool fillEnvelope) {
    const float D = block.duration;
    const float inverseDuration = D > 0.0f ? 1.0f / D : 0.0f;
    float curve = 1.0f;
    if (curves) {
        // The event's curve replaces the layer's own intensity curve; the two are not multiplied.
        if (block.eventCurve && block.eventCurveLength > 1) {
            const int len = block.eventCurveLength;
            const float u = t * inverseDuration * static_cast<float>(len - 1);
            float c = std::clamp(Lerp(block.eventCurve, len, u) * block.eventIntensityScale, 0.0f, 1.0f);
            // Maps 0 to 1 onto 0.3 to 1, so a fill stays audible where its curve reaches zero: 0.5
            // becomes 0.65.
            if (!block.eventCurveRaw) c = 0.3f + 0.7f * c;
            curve = c;
        } else if (block.hasIntGain) {
            curve = Lerp(block.intGain, 256, t * inverseDuration * 255.0f);
        }
    }
    float fill = 1.0f;
    if (fillEnvelope && block.hasFillGain) {
        // Past the span the position stays at the last point.
        const float u = (block.fillGainSpan > 0.0f ? std::min(1.0f, t / block.fillGainSpan)
                                                   : std::min(1.0f, t * inverseDuration)) *
                        127.0f;
        fill = Lerp(block.fillGain, 128, u);
    }
    float decon = 1.0f;
    if (block.hasDeconGain && D > 0.0f) decon = Lerp(block.deconGain, 32, t / D * 31.0f);
    return curve * fill * decon;
}

float LayerFadeGainAt(const LayerLevels& levels, float t, float duration) {
    float fadeIn = 1.0f;
    if (levels.fadeIn > 0.0f && t < levels.fadeIn) fadeIn = FadeInGain(t, levels.fadeIn);
    float fadeOut = 1.0f;
    if (levels.fadeOut > 0.0f && duration - t < levels.fadeOut) {
        // The fourth power falls quickly at first and flattens towards the end: halfway through
        // the fade the gain is already 0.0625.
        const float r = std::clamp((duration - t) / levels.fadeOut, 0.0f, 1.0f);
        fadeOut = r * r * r * r;
    }
    return fadeOut * fadeIn;
}

float BlockGainAt(const CacheBlock& block, const LayerLevels& levels, int64_t frame) {
    // Computed in double and narrowed last, as a large frame number would lose its fraction of a
    // second in single precision.
    const float t = static_cast<float>(static_cast<double>(frame) * levels.secondsPerFrame + levels.firstSampleSeconds);
    const float D = block.duration;
    // Past the layer's end nothing sounds: the fade-out's r⁴ would grow again
    // and the envelopes would extrapolate.
    if (t < 0.0f || t >= D) return 0.0f;
    // Skipping the curves drops the intensity alone; the fill and deconfliction envelopes still
    // apply.
    return LayerFadeGainAt(levels, t, D) * levels.gain * BlockEnvelopeAt(block, t, !levels.skipCurves, true);
}

void SanitizeBuffer(float* samples, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        // std::clamp would let a NaN through, so it is tested first. An infinity becomes silence
        // too, not full scale.
        samples[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
}

int64_t BlockPlayableFrames(const CacheBlock& block, int32_t sampleRate) {
    const int64_t byDuration = std::llround(static_cast<double>(block.duration) * sampleRate);
    return std::max<int64_t>(0, std::min<int64_t>(block.frames, byDuration));
}
