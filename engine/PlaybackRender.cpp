// The stereo playback render, the interleaved entry, the stream callback with
// its rate converter, the preview voice and the playhead helpers.
//
// Per buffer (AudioEngine::Render, at most 4,096 frames a pass; longer device
// buffers loop, so no frame is left silent while the playhead moves):
//   - a seek that waited for the fade is applied once the fade is at 0
//   - binaural monitoring hands the whole buffer to RenderAudioBlock
//   - idle, or no cache yet: silence (the playhead moves on while playing)
//   - try-lock the engine mutex (spin bounded in time; failure = counted dropout)
//   - mix every overlapping block with fades, envelopes, placement, sends
//   - master gain on the dry mix and on the reverb returns alike
//   - transport fade (6 ms), comparison-switch ramp, monitor gain
//   - non-finite samples to 0, linked limiter, soft clip, mutes, meters
//   - the preview voice, then the reference audio, then the playhead moves
#include "engine/Playback.h"

#include "engine/AudioDevice.h"
#include "engine/BlockPlacement.h"
#include "engine/Eviction.h"
#include "engine/FadeCurve.h"
#include "engine/MixKernels.h"
#include "engine/Resampler.h"
#include "engine/VideoRefAudio.h"
#include "model/UIState.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

// The monitor map starts as the identity, entry i holding device channel i, so RenderInterleaved
// sends left to channel 0 and right to channel 1 until someone stores another map.
PlaybackState::PlaybackState() {
    for (int i = 0; i < kMaxMonitorChannels; ++i) monitorChannelMap[i].store(i);
    for (int b = 0; b < 16; ++b) {
        busPeakLeft[b].store(0.0f);
        busPeakRight[b].store(0.0f);
    }
}

// Members are destroyed only after this body has run, so resetting the restorer here ends it while
// the mutex and the blocks still exist.
AudioEngine::~AudioEngine() {
    restorer.reset();  // its thread takes the mutex: it stops first
}

// [SECTION] Shared block mixing

bool TryLockEngine(AudioEngine& engine) {
    if (engine.mutex->try_lock()) return true;
    engine.audioWantsLock.store(true);
    const auto until = std::chrono::steady_clock::now() + kEngineLockSpin;
    bool locked = false;
    for (int attempt = 1; !locked; ++attempt) {
        locked = engine.mutex->try_lock();
        // The clock is read only on every 64th failed try, because reading it costs more than a
        // try. At least 64 tries are therefore made before giving up, however short the time limit
        // is.
        if (!locked && attempt % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    engine.audioWantsLock.store(false);
    return locked;
}

// The other half of TryLockEngine, for threads that take the mutex again and again. It has to be
// called with the mutex released, since waiting here while holding it would keep the audio thread
// out. The time limit keeps a flag that stays up from stalling the caller.
void LetAudioIn(const AudioEngine& engine) {
    const auto until = std::chrono::steady_clock::now() + kEngineLockSpin;
    while (engine.audioWantsLock.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Hints the CPU to load the samples that the next block will need, without changing any state. The
// start time and the overlap test match those of PrepareBlockMix, so a block that will not sound
// in this buffer costs only the comparison.
void PrefetchBlockSamples(const CacheBlock& block, bool bypass, int64_t p0, int32_t rate, int32_t frames) {
    const double s = bypass ? block.startTime : block.start;
    const double t0 = static_cast<double>(p0) / rate;
    if (s >= static_cast<double>(p0 + frames) / rate || s + block.duration <= t0) return;
    const int64_t have = std::min<int64_t>(static_cast<int64_t>(block.left.size()), block.frames);
    // For a block that starts inside the buffer the difference is negative and the read begins at
    // sample 0. For one already running, with p0 at 48000 and a first frame of 24000, it begins at
    // sample 24000. If that lies past the held samples, k1 is below k0 and the loop does nothing.
    const int64_t k0 = std::max<int64_t>(0, p0 - BlockStartFrame(s, rate));
    const int64_t k1 = std::min<int64_t>(have, k0 + std::min(frames, 1024));
    const bool stereo = BlockPlaysStereo(block);
    // Sixteen floats are 64 bytes, the usual cache line, so one hint per step is enough. The
    // 1024-frame cap keeps a long buffer from pushing out what the current block is still using.
    for (int64_t k = k0; k < k1; k += 16) {
        __builtin_prefetch(block.left.data() + k);
        if (stereo) __builtin_prefetch(block.right.data() + k);
    }
}

// Decides whether a block sounds in the frames from p0 to p0 + frames, and if so fills `mix` with
// its gain, fades, envelope choice and frame range. It returns false for blocks outside the range,
// evicted, on a muted bus, or on an unsoloed bus while another is soloed; `mix` is then not filled
// in. The range is based on time alone, and FillBlockGains must still trim it to the samples held.
bool PrepareBlockMix(const AudioEngine& engine, const PlaybackState& ps, const CacheBlock& block, float fadeIn,
                     float fadeOut, bool anySolo, int32_t rate, int64_t p0, int32_t frames, BlockMix& mix) {
    // The overlap first: its fields share the block's first cache lines,
    // while `evicted` sits tens of kilobytes further on.
    const double s = ps.bypassInEffect ? block.startTime : block.start;
    // The range is half open: a block that ends exactly at t0 or starts exactly at t1 is left out,
    // so adjoining buffers do not both claim it.
    const double t0 = static_cast<double>(p0) / rate, t1 = static_cast<double>(p0 + frames) / rate;
    const double dur = block.duration;
    if (s >= t1 || s + dur <= t0) return false;
    if (block.evicted) return false;
    // A group outside 0 to 15 lands on the nearest end bus, which keeps every per-bus array access
    // below in range.
    const int32_t bus = std::clamp(block.group, 0, 15);
    // Mute is tested before solo, so a bus that is both muted and soloed stays silent.
    if (engine.busMute[bus].load(std::memory_order_relaxed)) return false;
    if (anySolo && !engine.busSolo[bus].load(std::memory_order_relaxed)) return false;

    float fin = fadeIn, fout = fadeOut;
    const float d = block.duration;
    // Each fade is held between 15 ms, which avoids clicks, and 45 percent of the block. For
    // blocks so short that 45 percent is less than 15 ms, the 15 ms floor wins here and the
    // scaling further down shortens the fades again.
    float lo = 0.015f, hi = std::max(0.015f, 0.45f * d);
    if (block.hasSyncPoint) {
        // With a sync point the fade-in may be as short as 1.5 ms and is capped at the sync
        // offset, so the sound at that point is not still fading in. With an offset of 0.01 s in a
        // 1 s block, a requested 0.04 s becomes 0.01 s.
        lo = 0.0015f;
        hi = std::max(0.0015f, std::min(std::max(0.0015f, block.audioSyncOffset), 0.45f * d));
    }
    fin = fin < lo ? lo : std::min(fin, hi);
    fout = fout < 0.015f ? 0.015f : std::min(fout, std::max(0.015f, 0.45f * d));
    // Together the fades may fill at most 90 percent of the block, so they never overlap. In a
    // 0.02 s block both are 0.015 s at this point; 0.03 exceeds 0.018, k is 0.6, and each becomes
    // 0.009 s.
    if (fin + fout > 0.9f * d && fin + fout > 0.0f) {
        const float k = 0.9f * d / (fin + fout);
        fin *= k;
        fout *= k;
    }
    mix.fadeIn = fin;
    mix.fadeOut = fout;
    mix.duration = d;
    mix.bus = bus;
    mix.gain = block.loudnessGain * block.gain * block.eventGain * engine.busGain[bus].load(std::memory_order_relaxed);
    mix.stereo = BlockPlaysStereo(block);
    // A block with its own placement uses its amount as it stands; the others are scaled by the
    // global spatial setting.
    mix.amount = block.hasPlacement ? block.spatialAmount
                                    : block.spatialAmount * ps.spatialAmount.load(std::memory_order_relaxed);
    // A negative reverbSend means the block has no send of its own and takes that of its bus; 0 is
    // a real value and means dry.
    const float send = block.reverbSend >= 0.0f ? block.reverbSend : ps.reverbParams.groupSends[bus];
    mix.send = 0.5f * send;
    // The envelopes divide by the duration, so none is used on a block without length.
    const bool hasDur = d > 0.0f;
    // The event curve takes precedence over the intGain table, and the two are never applied
    // together. Two points are the least that can be interpolated.
    mix.useCurve = hasDur && block.eventCurve != nullptr && block.eventCurveLength >= 2;
    mix.useInt = hasDur && !mix.useCurve && block.hasIntGain;
    mix.useFill = hasDur && block.hasFillGain;
    // Bypass plays blocks at startTime instead of start and without deconGain. Both have to follow
    // the same flag, or the comparison would mix the two states.
    mix.useDecon = hasDur && block.hasDeconGain && !ps.bypassInEffect;

    // Adding 0.5 rounds to the nearest frame: a block starting 0.01 s into the buffer at 48000 Hz
    // gets j0 = 480. The clamps below then guarantee 0 <= j0 <= j1 <= frames.
    int32_t j0 = s <= t0 ? 0 : static_cast<int32_t>((s - t0) * rate + 0.5);
    int32_t j1 = s + dur >= t1 ? frames : static_cast<int32_t>((s + dur - t0) * rate + 0.5);
    j0 = std::clamp(j0, 0, std::max(frames, 0));
    j1 = std::clamp(j1, j0, std::max(frames, j0));
    mix.j0 = j0;
    mix.j1 = j1;
    mix.startSeconds = s;
    // Whole samples from the block's rounded first frame: a fixed fractional
    // read would be a low-pass, and the export reads whole samples too.
    mix.startFrame = BlockStartFrame(s, rate);
    return true;
}

namespace {

// Reads a table between its points by a straight line; `points` must be at least 2. The index
// stops one short of the last point so that m + 1 stays inside: for 256 points, v = 255 gives m =
// 254 and f = 1, which is exactly the last entry.
float Lerp(const float* table, int32_t points, float v) {
    int32_t m = static_cast<int32_t>(v);
    m = std::clamp(m, 0, points - 2);
    const float f = v - static_cast<float>(m);
    return (1.0f - f) * table[m] + f * table[m + 1];
}

} // namespace

// The gain of one frame, tSeconds after the block's start: the constant gain times the fades and
// whichever envelopes PrepareBlockMix enabled. It is the reference that FillBlockGains calls near
// the fades and samples between them.
float BlockFrameGain(const CacheBlock& block, const BlockMix& mix, double tSeconds) {
    const float t = static_cast<float>(tSeconds);
    float a = mix.gain;
    if (t < mix.fadeIn) a *= FadeInGain(t, mix.fadeIn);
    const float rest = mix.duration - t;
    if (rest < mix.fadeOut) {
        // The fade-out follows the fourth power of the time left, so halfway through it the gain
        // is already down to 0.0625. Rounding can put a frame slightly past the end, and the lower
        // bound of 0 keeps the even power from turning that into sound.
        const float r = std::max(0.0f, rest / mix.fadeOut);
        a *= r * r * r * r;
    }
    if (mix.useCurve) {
        const int32_t n = block.eventCurveLength;
        // Maps the time to a position among the curve's points. With 5 points over 2 s, t = 0.75
        // gives v = 1.5, halfway between points 1 and 2.
        const float v = t / mix.duration * static_cast<float>(n - 1);
        int32_t m = std::clamp(static_cast<int32_t>(v), 0, std::max(0, n - 2));
        const float f = v - static_cast<float>(m);
        float c = ((1.0f - f) * block.eventCurve[m] + f * block.eventCurve[m + 1]) * block.eventIntensityScale;
        c = std::clamp(c, 0.0f, 1.0f);
        // A curve not marked raw is squeezed into 0.3 to 1.0, so it shapes the level without
        // silencing the block: 0 becomes 0.3 and 0.5 becomes 0.65. The clamp has to come first for
        // those limits to hold.
        if (!block.eventCurveRaw) c = 0.3f + 0.7f * c;
        a *= c;
    } else if (mix.useInt) {
        a *= Lerp(block.intGain, 256, t / mix.duration * 255.0f);
    }
    if (mix.useFill) {
        // The fill table may cover a span other than the block's duration. Past the end of that
        // span the position stays at 1, so the last table value holds for the rest of the block.
        const float span = block.fillGainSpan > 0.0f ? block.fillGainSpan : mix.duration;
        a *= Lerp(block.fillGain, 128, std::min(1.0f, t / span) * 127.0f);
    }
    if (mix.useDecon) a *= Lerp(block.deconGain, 32, t / mix.duration * 31.0f);
    return a;
}

// Trims the frame range to the samples the block really holds and writes one gain per output
// frame. `gains` is indexed by output frame, and only the entries from j0 up to j1 are written.
// False means nothing is left to mix. The caller relies on this trimming for its source pointers
// to stay inside the sample vectors.
bool FillBlockGains(const CacheBlock& block, BlockMix& mix, int64_t p0, int32_t rate, float* gains) {
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(block.left.size()), block.frames) - 1;
    // With a start frame of 1000 and p0 at 960, `first` is 40: output frame 40 plays source sample
    // 0. If 100 samples are held, `last` is 99 and j1 is at most 140.
    const int64_t first = mix.startFrame - p0;  // the frame of source sample 0
    mix.j0 = static_cast<int32_t>(std::max<int64_t>(mix.j0, first));
    mix.j1 = static_cast<int32_t>(std::min<int64_t>(mix.j1, first + last + 1));
    if (mix.j1 <= mix.j0) return false;
    const bool plain = !mix.useCurve && !mix.useInt && !mix.useFill && !mix.useDecon;
    const double invRate = 1.0 / rate;
    // Computes each frame on its own. Without envelopes, a frame clear of both fades takes the
    // constant gain directly and skips the full calculation.
    auto exact = [&](int32_t from, int32_t to) {
        for (int32_t j = from; j < to; ++j) {
            const double t = static_cast<double>(p0 + j) * invRate - mix.startSeconds;
            gains[j] = (plain && t >= mix.fadeIn && mix.duration - t >= mix.fadeOut) ? mix.gain
                                                                                     : BlockFrameGain(block, mix, t);
        }
    };
    // Between the fades the gain is constant, or follows envelopes that are
    // straight lines between points milliseconds apart: only the frames near
    // the fades (with a frame of margin for rounding) are computed one by
    // one; envelopes are computed every 16 frames and joined by straight lines.
    const double midStart = (mix.startSeconds + mix.fadeIn) * rate - static_cast<double>(p0);
    const double midEnd = (mix.startSeconds + mix.duration - mix.fadeOut) * rate - static_cast<double>(p0);
    // Rounding inwards, plus the extra frame, keeps the middle stretch wholly outside the fades.
    // The clamps order the bounds as j0 <= a <= b <= j1, so when the fades leave no middle a
    // equals b and the exact passes cover everything.
    const int32_t a = static_cast<int32_t>(std::clamp(std::ceil(midStart) + 1.0, double(mix.j0), double(mix.j1)));
    const int32_t b = static_cast<int32_t>(std::clamp(std::floor(midEnd) - 1.0, double(a), double(mix.j1)));
    exact(mix.j0, a);
    if (plain) {
        std::fill(gains + a, gains + b, mix.gain);
    } else if (b > a) {
        constexpr int32_t kStep = 16;
        auto at = [&](int32_t j) { return BlockFrameGain(block, mix, static_cast<double>(p0 + j) * invRate - mix.startSeconds); };
        float g0 = at(a);
        for (int32_t j = a; j < b; j += kStep) {
            // The last anchor is b - 1, so no gain is sampled beyond the middle stretch. With a =
            // 0 and b = 40 the anchors are 0, 16, 32 and 39. When the final step holds a single
            // frame, end equals j, and the slope is set to 0 instead of dividing by zero.
            const int32_t end = std::min(j + kStep, b - 1);
            const float g1 = end > j ? at(end) : g0;
            const float slope = end > j ? (g1 - g0) / static_cast<float>(end - j) : 0.0f;
            for (int32_t k = j; k < std::min(j + kStep, b); ++k) gains[k] = g0 + slope * static_cast<float>(k - j);
            g0 = g1;
        }
    }
    exact(b, mix.j1);
    return true;
}

// [SECTION] Placement

void StereoPanGains(float azimuth, float width, bool stereo, float amount, float* ll, float* lr, float* rl, float* rr) {
    constexpr float kQuarterPi = std::numbers::pi_v<float> * 0.25f;
    // Amounts above 1 exaggerate the position of mono blocks only. With an azimuth sine of 0.5 and
    // amount 2, x reaches 1 and the sound is fully left; the stereo branch limits the amount to 1.
    const float k = std::clamp(amount, 0.0f, 2.0f);
    const float p = std::sin(azimuth);
    if (!stereo) {
        const float x = std::clamp(k * p, -1.0f, 1.0f);
        // Position 0 gives a quarter of pi, hence about 0.707 on both sides.
        const float th = (1.0f - x) * kQuarterPi;
        *ll = std::cos(th);
        *lr = std::sin(th);
        *rl = *rr = 0.0f;
        return;
    }
    const float m = std::min(k, 1.0f);
    const float h = std::clamp(std::sin(width), 0.0f, 0.9f);
    // Blends from the untouched stereo image to the placed one. At m = 0 the sources sit at 1 and
    // -1, so left stays left and right stays right. At m = 1 they sit h either side of the centre
    // p: with p = 0 and h = 0.5, the left source gives about 0.924 to the left and 0.383 to the
    // right.
    const float xl = (p + h) * m + (1.0f - m);
    const float xr = (p - h) * m - (1.0f - m);
    const float thl = (1.0f - std::clamp(xl, -1.0f, 1.0f)) * kQuarterPi;
    const float thr = (1.0f - std::clamp(xr, -1.0f, 1.0f)) * kQuarterPi;
    *ll = std::cos(thl);
    *lr = std::sin(thl);
    *rl = std::cos(thr);
    *rr = std::sin(thr);
}

// [SECTION] Preview voice

void MixPreviewVoice(AudioEngine& engine, float* left, float* right, int32_t frames) {
    if (!engine.playback) return;
    PreviewVoice& v = engine.playback->preview;
    const std::vector<float>& buf = v.buffers[v.activeIndex.load(std::memory_order_acquire) & 1u];
    uint32_t pos = v.position.load(std::memory_order_relaxed);
    const int32_t length = v.length.load(std::memory_order_acquire);
    if (static_cast<int64_t>(pos) >= length || buf.empty()) return;
    const int32_t rate = std::max(1, engine.sampleRate.load(std::memory_order_relaxed));
    const float step = static_cast<float>(v.sourceRate.load(std::memory_order_relaxed)) / static_cast<float>(rate);
    // The voice is mixed in after the master stage, so it has to apply the master gain itself.
    const float gain = engine.masterGain.load(std::memory_order_relaxed);
    for (int32_t j = 0; j < frames; ++j) {
        if (static_cast<int64_t>(pos) >= length) break;
        const size_t k = static_cast<size_t>(static_cast<float>(pos) * step);
        if (k >= buf.size()) break;
        ++pos;
        const float s = gain * buf[k];
        left[j] += s;
        right[j] += s;
    }
    v.position.store(pos, std::memory_order_relaxed);
}

void StartPreviewVoice(AudioEngine& engine, const std::vector<float>& samples, uint32_t sourceRate) {
    if (!engine.playback) return;
    PreviewVoice& v = engine.playback->preview;
    // A length of 0 silences the voice first, so a render that starts meanwhile mixes nothing. The
    // samples then go into the buffer that is not active, and the new length is stored last
    // because that is what starts the voice.
    v.length.store(0, std::memory_order_release);
    const uint32_t next = (v.activeIndex.load() & 1u) ^ 1u;
    v.buffers[next] = samples;
    v.sourceRate.store(sourceRate);
    v.activeIndex.store(next, std::memory_order_release);
    v.position.store(0);
    v.length.store(static_cast<int32_t>(std::min<size_t>(samples.size(), INT32_MAX)), std::memory_order_release);
}

void StopPreviewVoice(AudioEngine& engine) {
    if (engine.playback) engine.playback->preview.length.store(0, std::memory_order_release);
}

bool PreviewVoicePlaying(const AudioEngine& engine) {
    if (!engine.playback) return false;
    const PreviewVoice& v = engine.playback->preview;
    return static_cast<int64_t>(v.position.load()) < v.length.load();
}

// [SECTION] Playhead

double PlayheadSeconds(const AudioEngine& engine) {
    const double rate = engine.sampleRate.load();
    if (rate < 1.0) return 0.0;
    int64_t frame = engine.playhead.load();
    if (engine.playback) {
        const int64_t pending = engine.playback->pendingSeek.load();
        if (pending >= 0) frame = pending;
    }
    return static_cast<double>(frame) / rate;
}

// Moves a time by whole video frames and keeps it between 0 and the limit; a negative count steps
// back. At 24 frames per second, 12 steps from 1.0 s give 1.5 s. The negated comparison also
// rejects a rate that is not a number.
void StepPlayhead(float* time, float framesPerSecond, float limit, int32_t count) {
    if (!time || !(framesPerSecond > 0.0f)) return;
    *time = std::clamp(*time + static_cast<float>(count) / framesPerSecond, 0.0f, std::max(0.0f, limit));
}

// The user's offset plus the output latency of an open stream. A 40 ms preference and 480 frames
// of latency at 48000 Hz give 0.05 s. Latency is counted in hardware frames, so the hardware rate
// is preferred, with the engine's rate as the fallback.
double AVOffsetSeconds() {
    const AudioDeviceContext& device = gAudioDevice;
    const int32_t rate = device.hardwareRate > 0 ? device.hardwareRate : gAudioEngine.sampleRate.load();
    const double latency =
        device.streamOpen.load() && rate > 0 ? static_cast<double>(device.outputLatency) / rate : 0.0;
    return static_cast<double>(gUIState.prefs.avSyncOffsetMs) / 1000.0 + latency;
}

// [SECTION] The stereo render

namespace {

void ClearMeters(PlaybackState& ps, AudioEngine& engine) {
    ps.outputPeakLeft.store(0.0f, std::memory_order_relaxed);
    ps.outputPeakRight.store(0.0f, std::memory_order_relaxed);
    for (int b = 0; b < 16; ++b) {
        ps.busPeakLeft[b].store(0.0f, std::memory_order_relaxed);
        ps.busPeakRight[b].store(0.0f, std::memory_order_relaxed);
    }
    engine.gainReduction.store(0.0f, std::memory_order_relaxed);
}

// Applies a seek that waited for the transport fade. Audio thread.
void ApplyPendingSeek(AudioEngine& engine, PlaybackState& ps) {
    int64_t pending = ps.pendingSeek.load(std::memory_order_acquire);
    // -1 means that no seek waits. Jumping while the fade is still open would cut the waveform and
    // click, so the request stays in place until a later chunk finds the fade closed.
    if (pending < 0 || engine.playFade.load(std::memory_order_relaxed) > 0.0001f) return;
    // The exchange succeeds only if the same target is still waiting. If another thread has just
    // stored a newer one, nothing is applied and the newer target is taken on a later chunk.
    if (ps.pendingSeek.compare_exchange_strong(pending, -1)) {
        engine.playhead.store(pending);
        engine.seekPending.store(true);
    }
}

void CallReferenceAudio(AudioEngine& engine, float* left, float* right, int32_t frames, int64_t p0, int32_t rate) {
    if (!engine.refAudioMuted.load(std::memory_order_relaxed))
        MixVideoRefAudioCallback(left, right, frames, static_cast<double>(p0) / rate, rate);
}

// Renders one chunk of at most kRenderChunk frames into buffers that Render has cleared. The order
// matters: the seek comes before the playhead is read, the gains and fades before the limiter, the
// mutes before the meters, and the playhead moves last, while the mutex is still held.
void RenderStereoChunk(AudioEngine& engine, PlaybackState& ps, float* L, float* R, int32_t F) {
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    ApplyPendingSeek(engine, ps);
    TakeSeekForTheRoom(engine, ps);
    const bool playing = engine.playing.load(std::memory_order_relaxed);
    // Still true only when ApplyPendingSeek had to wait. It turns the fade target to 0 below,
    // which is what lets the seek go through on a later chunk.
    const bool seekWaiting = ps.pendingSeek.load(std::memory_order_relaxed) >= 0;
    float fade = engine.playFade.load(std::memory_order_relaxed);
    // After a stop the mixing goes on until the fade has closed; only then does the chunk count as
    // idle.
    if (!playing && fade <= 0.0001f) {
        engine.playFade.store(0.0f, std::memory_order_relaxed);
        ClearMeters(ps, engine);
        MixPreviewVoice(engine, L, R, F);
        return;
    }
    if (!engine.cacheReady.load(std::memory_order_acquire)) {
        ClearMeters(ps, engine);
        if (!playing) {
            engine.playFade.store(0.0f, std::memory_order_relaxed);
        } else {
            // While playing without a cache the fade is left as it is, and the reference audio and
            // the playhead carry on, so picture and sound stay in step until blocks can be mixed.
            const int64_t p0 = engine.playhead.load();
            CallReferenceAudio(engine, L, R, F, p0, rate);
            engine.playhead.store(p0 + F);
        }
        MixPreviewVoice(engine, L, R, F);
        return;
    }
    const int32_t N = std::min(F, kRenderChunk);
    std::fill_n(ps.sendLeft.data(), N, 0.0f);
    std::fill_n(ps.sendRight.data(), N, 0.0f);
    engine.callbacks.fetch_add(1, std::memory_order_relaxed);
    // On failure the playhead is left where it is, so the next chunk starts from the same frame.
    // From here to the unlock at the end, an added early return would have to release the mutex.
    if (!TryLockEngine(engine)) {
        engine.dropouts.fetch_add(1, std::memory_order_relaxed);
        MixPreviewVoice(engine, L, R, F);
        return;
    }
    const int64_t p0 = engine.playhead.load();
    float busPeakL[16] = {}, busPeakR[16] = {};
    bool anySolo = false;
    for (int b = 0; b < 16; ++b) anySolo = anySolo || engine.busSolo[b].load(std::memory_order_relaxed);
    const int32_t solo = engine.soloBlock.load(std::memory_order_relaxed);
    const bool previewOn = engine.previewActive != 0;
    const size_t own = engine.blocks.size();
    // Own blocks and preview blocks share one running index, the own ones first. The solo index
    // counts in that same order, so with 10 own blocks a solo of 12 picks preview block 2.
    const size_t total = own + (previewOn ? engine.previewBlocks.size() : 0);
    for (size_t i = 0; i < total; ++i) {
        const bool isPreview = i >= own;
        const size_t pi = isPreview ? i - own : i;
        const CacheBlock& block = isPreview ? engine.previewBlocks[pi] : engine.blocks[pi];
        // The next block's samples start coming in while this one mixes.
        if (i + 1 < total)
            PrefetchBlockSamples(i + 1 < own ? engine.blocks[i + 1] : engine.previewBlocks[i + 1 - own],
                                 ps.bypassInEffect, p0, rate, F);
        if (solo >= 0 && static_cast<size_t>(solo) != i) continue;
        // While a preview is active, the own blocks it stands in for are skipped; otherwise both
        // versions would sound together.
        if (!isPreview && previewOn && i < engine.previewReplaced.size() && engine.previewReplaced[i]) continue;
        const std::vector<float>& fi = isPreview ? engine.previewFadeIns : engine.blockFadeIns;
        const std::vector<float>& fo = isPreview ? engine.previewFadeOuts : engine.blockFadeOuts;
        BlockMix mix;
        // The fade lists run parallel to the block lists. An index beyond a list's end gets 40 ms
        // in and 50 ms out.
        if (!PrepareBlockMix(engine, ps, block, pi < fi.size() ? fi[pi] : 0.04f, pi < fo.size() ? fo[pi] : 0.05f,
                             anySolo, rate, p0, F, mix))
            continue;
        // Soloing a block lets it sound even if the block itself is muted; the mute and solo of
        // its bus were already applied above and still count.
        if (block.muted && solo < 0) continue;
        float LL, LR, RL, RR;
        StereoPanGains(block.azimuth, block.width, mix.stereo, mix.amount, &LL, &LR, &RL, &RR);
        float* gains = ps.blockGain.data();
        if (!FillBlockGains(block, mix, p0, rate, gains)) continue;
        // FillBlockGains has limited j0 and j1 to held samples, so j + off is a valid source
        // index. With p0 at 960 and a start frame of 1000, off is -40 and output frame 40 reads
        // sample 0.
        const int64_t off = p0 - mix.startFrame;  // source index = output frame + off
        const int32_t j0 = mix.j0, n = std::min(mix.j1, kRenderChunk) - j0;
        const float* srcL = block.left.data() + (j0 + off);
        const float* srcR = mix.stereo ? block.right.data() + (j0 + off) : nullptr;
        MixBlockStereo(srcL, srcR, gains + j0, n, LL, LR, RL, RR, mix.send, L + j0, R + j0, ps.sendLeft.data() + j0,
                       ps.sendRight.data() + j0, busPeakL[mix.bus], busPeakR[mix.bus]);
    }

    const float master = engine.masterGain.load(std::memory_order_relaxed);
    for (int32_t j = 0; j < F; ++j) {
        L[j] *= master;
        R[j] *= master;
    }
    if (ps.reverbParams.enabled && N > 0) {
        // After a seek the room starts afresh, as an offline render starts it.
        if (std::exchange(ps.reverbRestartPending, false)) RestartReverb(ps.reverb);
        UpdateReverb(ps.reverb, ps.reverbParams);
        ProcessReverb(ps.reverb, ps.sendLeft.data(), ps.sendRight.data(), ps.returnLeft.data(), ps.returnRight.data(),
                      N, nullptr, 0);
        // The master fader reaches the room as well as the dry mix, so the
        // wet/dry balance does not change with the fader.
        for (int32_t j = 0; j < N; ++j) {
            L[j] += ps.returnLeft[static_cast<size_t>(j)] * master;
            R[j] += ps.returnRight[static_cast<size_t>(j)] * master;
        }
    }
    // The change per frame for a full 6 ms ramp: at 48000 Hz that is 1/288. The lower bound avoids
    // dividing by less than one frame at very low rates.
    const float step = 1.0f / std::max(1.0f, static_cast<float>(rate) * 0.006f);
    const float target = playing && !seekWaiting ? 1.0f : 0.0f;
    const bool off = engine.deconflictionOff.load(std::memory_order_relaxed);
    // Changing the comparison setting first ramps the sound down, since the flag in effect no
    // longer matches the wanted one. Once they match, the ramp goes up again.
    const float switchTarget = off == ps.bypassInEffect ? 1.0f : 0.0f;
    float ramp = ps.switchRamp;
    for (int32_t j = 0; j < F; ++j) {
        fade = fade < target ? std::min(target, fade + step) : std::max(target, fade - step);
        ramp = ramp < switchTarget ? std::min(switchTarget, ramp + step) : std::max(switchTarget, ramp - step);
        const float g = fade * ramp;
        L[j] *= g;
        R[j] *= g;
    }
    engine.playFade.store(fade, std::memory_order_relaxed);
    ps.switchRamp = ramp;
    // The setting changes only at silence and after the whole chunk has been mixed, so no chunk
    // contains both states. In a chunk of 512 frames at 48000 Hz, the first 288 fade out, the rest
    // are silent, and the next chunk fades in with the new setting.
    if (ramp <= 0.0f && off != ps.bypassInEffect) ps.bypassInEffect = off;
    const float monitor = engine.monitorGain.load(std::memory_order_relaxed);
    if (monitor != 1.0f)
        for (int32_t j = 0; j < F; ++j) {
            L[j] *= monitor;
            R[j] *= monitor;
        }
    for (int32_t j = 0; j < F; ++j) {
        if (!std::isfinite(L[j])) L[j] = 0.0f;
        if (!std::isfinite(R[j])) R[j] = 0.0f;
    }
    // The envelope carries over between chunks, so a single value that is not finite would spoil
    // all later gains. The samples are cleaned just before for the same reason.
    if (!std::isfinite(engine.limiterEnvelope)) engine.limiterEnvelope = 0.0f;
    float gMin = 1.0f;
    for (int32_t j = 0; j < F; ++j) {
        // One gain, taken from the louder side, goes to both channels, so limiting does not shift
        // the stereo image.
        const float g = LimitFrame(engine, std::max(std::fabs(L[j]), std::fabs(R[j])));
        gMin = std::min(gMin, g);
        L[j] = SoftClip(L[j] * g);
        R[j] = SoftClip(R[j] * g);
    }
    // Reports the strongest reduction within the chunk: a lowest gain of 0.8 shows as 0.2.
    engine.gainReduction.store(1.0f - gMin, std::memory_order_relaxed);
    // Muting comes after the mix, the reverb and the limiter, so their state keeps running and
    // sound returns without a fresh start. The output meters then read 0, while the bus peaks,
    // collected during mixing, still show activity.
    if (engine.masterMuted.load(std::memory_order_relaxed) || engine.monitorMuted.load(std::memory_order_relaxed)) {
        std::fill_n(L, F, 0.0f);
        std::fill_n(R, F, 0.0f);
    }
    float peakL = 0.0f, peakR = 0.0f;
    for (int32_t j = 0; j < F; ++j) {
        peakL = std::max(peakL, std::fabs(L[j]));
        peakR = std::max(peakR, std::fabs(R[j]));
    }
    ps.outputPeakLeft.store(peakL, std::memory_order_relaxed);
    ps.outputPeakRight.store(peakR, std::memory_order_relaxed);
    for (int b = 0; b < 16; ++b) {
        ps.busPeakLeft[b].store(busPeakL[b], std::memory_order_relaxed);
        ps.busPeakRight[b].store(busPeakR[b], std::memory_order_relaxed);
    }
    // The preview voice sounds over everything, untouched by the transport,
    // the reverb, the limiter and the meters.
    MixPreviewVoice(engine, L, R, F);
    CallReferenceAudio(engine, L, R, F, p0, rate);
    engine.playhead.store(p0 + F);
    engine.mutex->unlock();
}

} // namespace

// Clears both buffers first, so every early exit leaves silence, then renders in chunks that the
// fixed work buffers can hold. The binaural path takes the whole length in one call and returns
// before the stereo chunks, so only the preview voice is added to it here.
void AudioEngine::Render(float* left, float* right, int32_t frames) {
    if (frames <= 0) return;
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    if (sampleRate.load(std::memory_order_relaxed) < 1 || !playback) return;
    PlaybackState& ps = *playback;
    if (ps.binaural.load(std::memory_order_relaxed)) {
        RenderAudioBlock(left, right, frames);
        MixPreviewVoice(*this, left, right, frames);
        return;
    }
    for (int32_t done = 0; done < frames; done += kRenderChunk)
        RenderStereoChunk(*this, ps, left + done, right + done, std::min(kRenderChunk, frames - done));
}

// Fills an interleaved buffer of C channels. A monitor layout other than 0 goes to
// RenderMultichannel unless binaural is on; otherwise the stereo render is placed on two channels
// and the others keep the zeros written first.
void AudioEngine::RenderInterleaved(float* out, int32_t C, int32_t F) {
    if (F <= 0 || C < 1) return;
    std::fill_n(out, static_cast<size_t>(C) * static_cast<size_t>(F), 0.0f);
    if (!playback) return;
    PlaybackState& ps = *playback;
    if (!ps.binaural.load(std::memory_order_relaxed) && ps.monitorLayout.load(std::memory_order_relaxed) != 0) {
        RenderMultichannel(out, C, F);
        return;
    }
    // When this returns true, the normal render is skipped for the buffer, and the playhead is not
    // moved here.
    if (RenderIdentNoise(out, C, F)) return;
    int32_t leftCh = ps.mixerInitialised ? ps.monitorChannelMap[0].load(std::memory_order_relaxed) : 0;
    int32_t rightCh = ps.mixerInitialised ? ps.monitorChannelMap[1].load(std::memory_order_relaxed) : 1;
    // A mapped channel the device lacks falls back to 0 for left and 1 for right, which keeps the
    // writes below inside each frame.
    if (leftCh < 0 || leftCh >= C) leftCh = 0;
    if (rightCh < 0 || rightCh >= C) rightCh = C > 1 ? 1 : 0;
    for (int32_t done = 0; done < F; done += kRenderChunk) {
        const int32_t n = std::min(kRenderChunk, F - done);
        Render(ps.interleaveLeft.data(), ps.interleaveRight.data(), n);
        float* o = out + static_cast<size_t>(done) * static_cast<size_t>(C);
        if (C == 1) {
            // A one-channel device hears both sides.
            for (int32_t j = 0; j < n; ++j)
                o[j] = 0.5f * (ps.interleaveLeft[static_cast<size_t>(j)] + ps.interleaveRight[static_cast<size_t>(j)]);
            continue;
        }
        for (int32_t j = 0; j < n; ++j) {
            o[static_cast<size_t>(j) * C + leftCh] = ps.interleaveLeft[static_cast<size_t>(j)];
            o[static_cast<size_t>(j) * C + rightCh] = ps.interleaveRight[static_cast<size_t>(j)];
        }
    }
}

// [SECTION] Stream callback and rate converter

void ResetDeviceResampler(AudioDeviceContext& ctx) {
    // Engine frames read per device frame: 48000 to 44100 gives about 1.088. This function resizes
    // the FIFOs and resets their state, so it must not run while the callback is using them. It is
    // needed again whenever either rate, the channel count or the buffer size changes.
    const double step = static_cast<double>(std::max(1, ctx.engineRate)) / std::max(1, ctx.deviceRate);
    std::shared_ptr<SincPhaseBank> bank;
    int32_t history = 0, reach = 0;
    if (ctx.engineRate != ctx.deviceRate) {
        bank = std::make_shared<SincPhaseBank>(MakeSincPhaseBank(step));
        // The kernel starts `first` frames from the read position, a negative offset, so that many
        // earlier frames must be kept. `reach` is how far it extends the other way.
        history = -bank->first;
        reach = bank->first + bank->taps;
    }
    ctx.resamplerBank = bank;
    ctx.resamplerPhase = 0.0;
    ctx.resamplerFill = history;  // silent history before the first read position
    // The back-ends hand the buffer size the stream opened with (the library
    // refuses a changed period; the null device keeps its own), so that is
    // the largest piece the FIFOs must hold. A device that hands more anyway
    // is rendered in pieces of this size.
    ctx.fifoFrames = static_cast<int32_t>(std::clamp<uint32_t>(ctx.bufferFrames, 1, INT32_MAX / 16));
    // The frames one piece reads: the kernel's reach either side of the
    // stepped read positions (see ResampleToDevice's `need`), with margin.
    const int32_t n = std::max<int32_t>(
        64, static_cast<int32_t>(std::ceil(std::max(1.0, step) * ctx.fifoFrames)) + history + reach + 8);
    // As an example, 512 device frames at a step of 1.088 read 558 engine frames; a kernel with 16
    // taps before and 16 after brings the size to 558 + 16 + 16 + 8 = 598.
    ctx.fifoLeft.assign(static_cast<size_t>(n), 0.0f);
    ctx.fifoRight.assign(static_cast<size_t>(n), 0.0f);
    ctx.fifoInterleaved.assign(static_cast<size_t>(n) * static_cast<size_t>(std::max(ctx.channels, 1)), 0.0f);
    ctx.framesProduced.store(0);
    ctx.framesConsumed.store(0);
    // Stored last with release order: a callback that sees the flag also sees the sized FIFOs and
    // the reset phase.
    ctx.callbackReady.store(true, std::memory_order_release);
}

namespace {

// Windowed-sinc conversion from the engine's rate to the device's, the same
// kernel as the render's (cutoff at the lower rate's Nyquist). The FIFO keeps
// `history` frames before the read position for the kernel's left taps.
void ResampleToDevice(AudioDeviceContext& ctx, float* out, int32_t C, int32_t F, bool planar) {
    const SincPhaseBank& bank = *ctx.resamplerBank;
    const double step = static_cast<double>(ctx.engineRate) / ctx.deviceRate;
    const int32_t history = -bank.first;
    const int32_t taps = bank.taps;
    const double pos0 = history + ctx.resamplerPhase;
    // The frames that must be held to compute the last output, with one to spare. With F = 512,
    // step 1.088, a history of 16 and 32 taps, the last read position is about 572, so need is 572
    // - 16 + 32 + 1 = 589.
    const int32_t need =
        static_cast<int32_t>(std::floor(pos0 + static_cast<double>(std::max(F - 1, 0)) * step)) + bank.first + taps + 1;
    const size_t width = planar ? 1 : static_cast<size_t>(C);
    // A piece of at most fifoFrames always fits (ResetDeviceResampler sizes
    // for it); this only keeps a broken context from writing past the end.
    const size_t held = planar ? std::min(ctx.fifoLeft.size(), ctx.fifoRight.size()) : ctx.fifoInterleaved.size() / width;
    if (static_cast<size_t>(need) > held) {
        std::fill_n(out, static_cast<size_t>(F) * static_cast<size_t>(C), 0.0f);
        return;
    }
    // Only the missing frames are rendered, straight behind those already held, so the engine's
    // playhead advances by what was consumed and nothing is rendered twice.
    if (ctx.resamplerFill < need) {
        const int32_t n = need - ctx.resamplerFill;
        const size_t at = static_cast<size_t>(ctx.resamplerFill);
        if (planar)
            ctx.planarRender(ctx.fifoLeft.data() + at, ctx.fifoRight.data() + at, n);
        else
            ctx.interleavedRender(ctx.fifoInterleaved.data() + at * width, C, n);
        ctx.resamplerFill = need;
        ctx.framesProduced.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    double pos = pos0;
    constexpr int kPhases = kSincPhaseCount;
    for (int32_t m = 0; m < F; ++m) {
        const double kf = std::floor(pos);
        const int32_t k0 = static_cast<int32_t>(kf);
        // The fractional position selects two neighbouring kernel phases, and `a` blends them. If
        // there were 256 phases, a fraction of 0.3 would give u = 76.8: row 76 and 0.8 of the way
        // to row 77. The last phase also reads the row after it, so the bank must hold kPhases + 1
        // rows and sums.
        const double u = (pos - kf) * kPhases;
        int p = std::min(static_cast<int>(u), kPhases - 1);
        const float a = static_cast<float>(u - p);
        const float* r0 = &bank.weights[static_cast<size_t>(p) * static_cast<size_t>(taps)];
        const float* r1 = r0 + taps;
        const double wsum = bank.sums[static_cast<size_t>(p)] +
                            (bank.sums[static_cast<size_t>(p) + 1] - bank.sums[static_cast<size_t>(p)]) * a;
        // Dividing by the blended weight sum keeps a constant signal at its level at every phase.
        // A sum near zero gives silence instead of a huge gain.
        const float norm = wsum > 1e-12 ? static_cast<float>(1.0 / wsum) : 0.0f;
        const int32_t lo = k0 + bank.first;
        if (planar) {
            float accL = 0.0f, accR = 0.0f;
            const float* sL = ctx.fifoLeft.data() + lo;
            const float* sR = ctx.fifoRight.data() + lo;
            for (int t = 0; t < taps; ++t) {
                const float w = r0[t] + (r1[t] - r0[t]) * a;
                accL += w * sL[t];
                accR += w * sR[t];
            }
            out[2 * m] = accL * norm;
            out[2 * m + 1] = accR * norm;
        } else {
            for (int32_t c = 0; c < C; ++c) {
                float acc = 0.0f;
                const float* s = ctx.fifoInterleaved.data() + static_cast<size_t>(lo) * width + c;
                for (int t = 0; t < taps; ++t) acc += (r0[t] + (r1[t] - r0[t]) * a) * s[static_cast<size_t>(t) * width];
                out[static_cast<size_t>(m) * C + c] = acc * norm;
            }
        }
        pos += step;
    }
    ctx.framesConsumed.fetch_add(static_cast<uint64_t>(F), std::memory_order_relaxed);
    // Whole frames the position has passed, less the history the next call needs. Continuing the
    // example, the position ends near 573.28, so 557 frames are dropped, 32 of the 589 stay, and
    // 0.28 is kept as the phase.
    const int32_t drop = static_cast<int32_t>(std::floor(pos)) - history;
    if (drop >= 1) {
        const int32_t keep = std::max(0, ctx.resamplerFill - drop);
        if (planar) {
            // The kept part can overlap its new place when little is dropped, which memmove allows
            // and memcpy does not.
            std::memmove(ctx.fifoLeft.data(), ctx.fifoLeft.data() + drop, sizeof(float) * static_cast<size_t>(keep));
            std::memmove(ctx.fifoRight.data(), ctx.fifoRight.data() + drop, sizeof(float) * static_cast<size_t>(keep));
        } else {
            std::memmove(ctx.fifoInterleaved.data(), ctx.fifoInterleaved.data() + static_cast<size_t>(drop) * width,
                         sizeof(float) * static_cast<size_t>(keep) * width);
        }
        ctx.resamplerFill = keep;
    }
    ctx.resamplerPhase = pos - std::floor(pos);
}

// One piece of a device buffer, F at most ctx.fifoFrames: the FIFOs hold it.
void RenderDevicePiece(AudioDeviceContext& ctx, float* out, int32_t C, int32_t F) {
    // At equal rates there is no bank and the FIFOs hold nothing between calls, so the code below
    // can use them as plain scratch space.
    const bool resample = ctx.engineRate != ctx.deviceRate && ctx.resamplerBank;
    if (resample) {
        ResampleToDevice(ctx, out, C, F, C == 2);
        return;
    }
    if (C == 2) {
        ctx.planarRender(ctx.fifoLeft.data(), ctx.fifoRight.data(), F);
        for (int32_t j = 0; j < F; ++j) {
            out[2 * j] = ctx.fifoLeft[static_cast<size_t>(j)];
            out[2 * j + 1] = ctx.fifoRight[static_cast<size_t>(j)];
        }
        return;
    }
    ctx.interleavedRender(ctx.fifoInterleaved.data(), C, F);
    std::memcpy(out, ctx.fifoInterleaved.data(), static_cast<size_t>(C) * static_cast<size_t>(F) * sizeof(float));
}

// The render and the resampler carry their state from one call to the next,
// so a buffer rendered in pieces sounds as it would in one go.
void CallbackBody(AudioDeviceContext& ctx, float* out, int32_t F) {
    const int32_t C = ctx.channels;
    // The acquire pairs with the release at the end of ResetDeviceResampler; until that has run,
    // the FIFOs have no usable size and the output is silence.
    if (!ctx.callbackReady.load(std::memory_order_acquire)) {
        std::fill_n(out, static_cast<size_t>(std::max(C, 1)) * static_cast<size_t>(F), 0.0f);
        return;
    }
    // Two channels need the planar render, any other count the interleaved one. A piece size below
    // 1 is refused as well, because the loop below would never advance.
    const bool canRender = C == 2 ? static_cast<bool>(ctx.planarRender) : ctx.interleavedRender && C >= 1;
    if (!canRender || ctx.fifoFrames < 1) {
        std::fill_n(out, static_cast<size_t>(std::max(C, 1)) * static_cast<size_t>(F), 0.0f);
        return;
    }
    for (int32_t done = 0; done < F; done += ctx.fifoFrames)
        RenderDevicePiece(ctx, out + static_cast<size_t>(done) * static_cast<size_t>(C), C,
                          std::min(ctx.fifoFrames, F - done));
}

} // namespace

int AudioCallback(void* output, void* /*input*/, unsigned int frames, double /*streamTime*/, unsigned int /*status*/,
                  void* userData) {
    auto* ctx = static_cast<AudioDeviceContext*>(userData);
    float* out = static_cast<float*>(output);
    if (!ctx || !out) return 0;
    // The cap keeps the frame count within a signed 32-bit integer, with room for the index
    // products in the pieces below.
    const int32_t F = static_cast<int32_t>(std::min<unsigned int>(frames, INT32_MAX / 16));
    const size_t samples = static_cast<size_t>(std::max(ctx->channels, 1)) * static_cast<size_t>(F);
    // Once set, this flag is not cleared here, so each later call writes silence without touching
    // the render again.
    if (ctx->callbackCrashed.load(std::memory_order_relaxed)) {
        std::fill_n(out, samples, 0.0f);
        return 0;
    }
    // An exception must not travel on into the code that called the callback. The code is stored
    // before the flag, so whoever sees the flag can read it. The buffer is cleared again because
    // the render may have stopped halfway through.
    try {
        CallbackBody(*ctx, out, F);
    } catch (...) {
        // A fault in the render: silence from now on; the health check
        // abandons the stream and reopens.
        ctx->callbackCrashCode.store(0xE06D7363u);
        ctx->callbackCrashed.store(true);
        std::fill_n(out, samples, 0.0f);
    }
    return 0;
}

// For use once the stream has closed. ApplyPendingSeek waits for a fade that only rendered buffers
// can bring down, so without a stream a waiting seek would stay stuck; here the fade is closed at
// once and the seek applied directly. Exchanging with -1 takes the request exactly once.
void SettleTransportAfterStreamClose(AudioEngine& engine) {
    engine.playFade.store(0.0f);
    if (!engine.playback) return;
    const int64_t pending = engine.playback->pendingSeek.exchange(-1);
    if (pending >= 0) {
        engine.playhead.store(pending);
        engine.seekPending.store(true);
    }
}
