// The multichannel monitor (5.1, 7.1.4, and the twelve virtual speakers of
// the binaural monitor), the channel-identification noise, the binaural
// fold-down and the mixer set-up.
//
// RenderMultichannel mirrors the stereo render: the same skips, fades,
// envelopes, bus rules and transport, but each block is placed on speakers
// (its own channels by role or B-format decode, else its placement through
// PushBusToSpeakers), with a decorrelated diffuse field and the reverb's
// eight lines spread around the room. Longer buffers than 4,096 frames loop.
#include "engine/Playback.h"

#include "engine/AudioDevice.h"
#include "engine/MixKernels.h"
#include "model/UIState.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace {

// Run when the transport has faded out or the cache is not ready, so the meters fall to zero
// instead of holding the last rendered chunk's peaks. The return after a failed lock does not pass
// here and leaves the meters as they were.
void ClearMultichannelMeters(AudioEngine& engine, PlaybackState& ps) {
    ps.outputPeakLeft.store(0.0f, std::memory_order_relaxed);
    ps.outputPeakRight.store(0.0f, std::memory_order_relaxed);
    for (int b = 0; b < 16; ++b) {
        ps.busPeakLeft[b].store(0.0f, std::memory_order_relaxed);
        ps.busPeakRight[b].store(0.0f, std::memory_order_relaxed);
    }
    engine.gainReduction.store(0.0f, std::memory_order_relaxed);
}

// UI thread (InitMixerReverb): one monitor layout and what the render
// derives from it.
void MakePreparedLayout(PlaybackState::PreparedLayout& made, int32_t index) {
    made.layout = GetSpeakerLayout(index);
    DecodeSpatial(made.layout, made.decode);
    std::vector<float> g;
    for (int k = 0; k < 8; ++k) {
        ReverbTapGains(k, 8, made.layout, g);
        // Every column is written: with six gains in g, columns 6 to 11 become zero, so the render
        // can read a whole row whatever the layout.
        for (int c = 0; c < kMaxMonitorChannels; ++c) made.tapGains[k][c] = c < static_cast<int>(g.size()) ? g[c] : 0.0f;
    }
}

// Audio thread: the layout monitorLayout names (stereo for anything else).
const PlaybackState::PreparedLayout& SelectPreparedLayout(PlaybackState& ps) {
    const uint32_t wanted = ps.monitorLayout.load(std::memory_order_relaxed);
    // The index is kept in ps because the speaker gain memo uses it as part of its key. The
    // compare is unsigned, so an index past the end falls back to 0.
    ps.layoutIndex = wanted < ps.layouts.size() ? static_cast<int32_t>(wanted) : 0;
    return ps.layouts[static_cast<size_t>(ps.layoutIndex)];
}

// Second-order low-pass at 250 Hz with a Q of 0.707 (alpha is sin(w) / 2Q) and unity gain at DC.
// The render subtracts its output from the diffuse sends, which takes the low end out of the
// field.
void MakeDiffuseFilter(PlaybackState& ps, int32_t rate) {
    // An unchanged rate must return before the states are cleared: this runs in every chunk with
    // the field on, and zeroing z1 and z2 each time would break the signal at the chunk borders.
    if (ps.diffuseRate == rate) return;
    const double w = 2.0 * std::numbers::pi * 250.0 / rate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double c = std::cos(w);
    for (DiffuseFilter& f : ps.diffuseFilter) {
        f.b0 = f.b2 = static_cast<float>((1.0 - c) / 2.0 / (1.0 + alpha));
        f.b1 = static_cast<float>((1.0 - c) / (1.0 + alpha));
        f.a1 = static_cast<float>(-2.0 * c / (1.0 + alpha));
        f.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
        f.z1 = f.z2 = 0.0f;
    }
    ps.diffuseRate = rate;
}

} // namespace

// Drops what the room still holds from before a jump. The exchange consumes seekPending, so one
// seek clears the filters and both diffuser banks once. The reverb is only flagged here, since it
// may be switched off now; the flag waits until the reverb next runs.
void TakeSeekForTheRoom(AudioEngine& engine, PlaybackState& ps) {
    if (!engine.seekPending.exchange(false)) return;
    for (DiffuseFilter& f : ps.diffuseFilter) f.z1 = f.z2 = 0.0f;
    for (auto& bank : ps.diffusers)
        for (SpeakerDiffuser& d : bank) RestartDiffuser(d);
    ps.reverbRestartPending = true;
}

namespace {

// Transposed direct form II: two state values carry the filter from one sample to the next, so
// each signal needs its own DiffuseFilter and must be fed in frame order.
float RunFilter(DiffuseFilter& f, float in) {
    const float out = f.b0 * in + f.z1;
    f.z1 = f.b1 * in - f.a1 * out + f.z2;
    f.z2 = f.b2 * in - f.a2 * out;
    return out;
}

// Whether a block's own channels are usable; fills rows (12 x 12) with the
// speaker gains of each of its first 12 channels.
int32_t SourceChannelRows(const CacheBlock& block, PlaybackState& ps, const PlaybackState::PreparedLayout& lay,
                          int32_t K) {
    // Zero sends the caller to the placement path; otherwise the result is the number of rows to
    // mix.
    const int32_t n = BlockSpeakerChannels(block);
    if (n == 0) return 0;
    // The rows are shared by all blocks. Without the clear, a channel skipped below, or speakers
    // beyond the gains returned for a role, would play with the previous block's gains.
    std::fill(ps.sourceRows.begin(), ps.sourceRows.end(), 0.0f);
    for (int32_t k = 0; k < n; ++k) {
        float* row = &ps.sourceRows[static_cast<size_t>(k) * kMaxMonitorChannels];
        if (block.sourceIsBFormat) {
            // The decode matrix has four columns, so B-format channels from the fifth on keep a
            // silent row although they count in the returned n.
            if (k > 3) continue;
            // The decode matrix is stored speaker by speaker, four values each: speaker 2, channel
            // 3 is entry 2 * 4 + 3 = 11.
            for (int32_t c = 0; c < K; ++c) row[c] = lay.decode[static_cast<size_t>(c) * 4 + static_cast<size_t>(k)];
        } else {
            RouteChannelRole(static_cast<int32_t>(block.sourceChannelRoles[static_cast<size_t>(k)]), lay.layout,
                             ps.gains[4]);
            for (int32_t c = 0; c < K && c < static_cast<int32_t>(ps.gains[4].size()); ++c) row[c] = ps.gains[4][static_cast<size_t>(c)];
        }
    }
    return n;
}

// Takes a waiting seek, mixes the blocks into one row per speaker, adds the diffuse field and the
// reverb, applies fades and limiter, then interleaves into out and moves the playhead. The early
// returns write nothing to out, so the caller must have zeroed it.
void RenderMultichannelChunk(AudioEngine& engine, PlaybackState& ps, float* out, int32_t Cp, int32_t F, int32_t Fstride) {
    // out has Cp channels; F <= kRenderChunk frames here; Fstride unused beyond F.
    (void)Fstride;
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    const int32_t N = F;
    const bool playing = engine.playing.load(std::memory_order_relaxed);
    // a seek waiting for the fade
    int64_t pending = ps.pendingSeek.load(std::memory_order_acquire);
    // The jump waits until the fade has reached silence, so it cannot click. The exchange succeeds
    // only if pendingSeek still holds the value read above; a newer target written in between
    // stays there for the next chunk.
    if (pending >= 0 && engine.playFade.load(std::memory_order_relaxed) <= 0.0001f &&
        ps.pendingSeek.compare_exchange_strong(pending, -1)) {
        engine.playhead.store(pending);
        engine.seekPending.store(true);
    }
    TakeSeekForTheRoom(engine, ps);
    // Read again after the exchange: a seek that was not taken holds the fade target at 0 further
    // down, which brings the fade to the level at which a later chunk can take it.
    const bool seekWaiting = ps.pendingSeek.load(std::memory_order_relaxed) >= 0;
    // A stopped transport still renders while playFade is above the threshold, so a stop fades out
    // instead of cutting.
    if ((!playing && engine.playFade.load(std::memory_order_relaxed) <= 0.0001f) ||
        !engine.cacheReady.load(std::memory_order_acquire)) {
        ClearMultichannelMeters(engine, ps);
        if (!playing) engine.playFade.store(0.0f, std::memory_order_relaxed);
        return;
    }
    // The rows and sends are accumulated into by the mix below, so they have to start at zero in
    // each chunk.
    for (int32_t c = 0; c < Cp; ++c) std::fill_n(ps.speakers[static_cast<size_t>(c)].data(), N, 0.0f);
    std::fill_n(ps.sendLeft.data(), N, 0.0f);
    std::fill_n(ps.sendRight.data(), N, 0.0f);
    engine.callbacks.fetch_add(1, std::memory_order_relaxed);
    // The audio thread does not wait for the lock. On failure the chunk stays silent, counts as a
    // dropout and leaves the playhead where it was. On success the mutex is held until the unlock
    // on the last line, so a return added in between would have to release it.
    if (!TryLockEngine(engine)) {
        engine.dropouts.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const PlaybackState::PreparedLayout& lay = SelectPreparedLayout(ps);
    // Speakers are mixed as far as both layout and stream reach: twelve roles on a 6-channel
    // stream give K = 6.
    const int32_t K = std::min<int32_t>(Cp, static_cast<int32_t>(lay.layout.roles.size()));
    const int64_t p0 = engine.playhead.load();
    const float diffuse = ps.spatialDiffuse.load(std::memory_order_relaxed);
    const bool diffuseOn = diffuse > 0.001f;
    // With the field off these buffers keep old content, which goes unheard because the diffuse
    // pass below is skipped.
    if (diffuseOn) {
        std::fill_n(ps.diffuseLeft.data(), N, 0.0f);
        std::fill_n(ps.diffuseRight.data(), N, 0.0f);
    }
    float busPeak[16] = {};
    bool anySolo = false;
    for (int b = 0; b < 16; ++b) anySolo = anySolo || engine.busSolo[b].load(std::memory_order_relaxed);
    // A block index, with a negative value for no solo; it is separate from the bus solos gathered
    // in anySolo.
    const int32_t solo = engine.soloBlock.load(std::memory_order_relaxed);
    std::vector<float>& gL = ps.gains[0];
    std::vector<float>& gR = ps.gains[1];

    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const CacheBlock& block = engine.blocks[i];
        if (i + 1 < engine.blocks.size()) PrefetchBlockSamples(engine.blocks[i + 1], ps.bypassInEffect, p0, rate, N);
        if (solo >= 0 && static_cast<size_t>(solo) != i) continue;
        BlockMix mix;
        if (!PrepareBlockMix(engine, ps, block, i < engine.blockFadeIns.size() ? engine.blockFadeIns[i] : 0.04f,
                             i < engine.blockFadeOuts.size() ? engine.blockFadeOuts[i] : 0.05f, anySolo, rate, p0, N, mix))
            continue;
        // A soloed block plays even when it is muted; the other blocks were already skipped above.
        if (block.muted && solo < 0) continue;
        const int32_t ownChannels = SourceChannelRows(block, ps, lay, K);
        // D stays 0 for a block that plays its own channels, so such a block feeds the reverb but
        // not the diffuse field.
        float D = 0.0f;
        int32_t active[kMaxMonitorChannels];
        int32_t activeCount = 0;
        const float* gainsL = nullptr;
        const float* gainsR = nullptr;
        if (ownChannels == 0) {
            // Remembers the speaker gains so a still block skips the panning work. Blocks whose
            // indices differ by the memo's size share a slot; they recompute in turn but cannot
            // get each other's gains, because the inputs are compared as well. A further input to
            // PushBusToSpeakers must join both the compare and the stores below.
            PlaybackState::SpeakerGainMemo& memo = ps.speakerGainMemo[i % ps.speakerGainMemo.size()];
            const uint8_t stereo = mix.stereo ? 1 : 0;
            if (memo.layoutIndex != ps.layoutIndex || memo.azimuth != block.azimuth || memo.width != block.width ||
                memo.elevation != block.elevation || memo.amount != mix.amount || memo.stereo != stereo ||
                memo.hasPlacement != block.hasPlacement) {
                PushBusToSpeakers(block, mix.stereo, lay.layout, mix.amount, gL, gR, ps.panScratch);
                // Padded with zeros to the full width, since K can exceed the number of gains
                // returned.
                for (int32_t c = 0; c < kMaxMonitorChannels; ++c) {
                    memo.left[c] = c < static_cast<int32_t>(gL.size()) ? gL[static_cast<size_t>(c)] : 0.0f;
                    memo.right[c] = c < static_cast<int32_t>(gR.size()) ? gR[static_cast<size_t>(c)] : 0.0f;
                }
                memo.azimuth = block.azimuth;
                memo.width = block.width;
                memo.elevation = block.elevation;
                memo.amount = mix.amount;
                memo.stereo = stereo;
                memo.hasPlacement = block.hasPlacement;
                memo.layoutIndex = ps.layoutIndex;
            }
            gainsL = memo.left;
            gainsR = memo.right;
            // Speakers that get neither side of the block are left out here, so the mixing loops
            // spend no time on them. The right gain counts only for a stereo block.
            for (int32_t c = 0; c < K; ++c)
                if (gainsL[c] > 0.0f || (mix.stereo && gainsR[c] > 0.0f)) active[activeCount++] = c;
            if (diffuseOn) D = DiffuseSendGain(diffuse, block.weight, block.frontBack);
        }
        // The reverb hears the block's stereo pan, as the stereo monitor's
        // and every delivery's reverb do.
        float sendLL, sendLR, sendRL, sendRR;
        StereoPanGains(block.azimuth, block.width, mix.stereo, mix.amount, &sendLL, &sendLR, &sendRL, &sendRR);
        float* gains = ps.blockGain.data();
        if (!FillBlockGains(block, mix, p0, rate, gains)) continue;
        // Frame j of the chunk is sample j + off of the block. With p0 = 10000, a start at 10100
        // and j0 = 100, off is -100 and the first sample read is 0.
        const int64_t off = p0 - mix.startFrame;
        const int32_t j0 = mix.j0, n = mix.j1 - j0;
        const float* srcL = block.left.data() + (j0 + off);
        const float* srcR = mix.stereo ? block.right.data() + (j0 + off) : nullptr;
        const float* g = gains + j0;
        // Four speakers at a time over the frames, then the sends and the peak.
        int32_t q = 0;
        // Seven active speakers make one pass of four here and three single passes after it. A
        // mono block has no srcR, so its right gains are passed as 0.
        for (; q + 4 <= activeCount; q += 4) {
            float a0[4], a1[4];
            float* sp[4];
            for (int k = 0; k < 4; ++k) {
                const size_t c = static_cast<size_t>(active[q + k]);
                a0[k] = gainsL[c];
                a1[k] = srcR ? gainsR[c] : 0.0f;
                sp[k] = ps.speakers[c].data() + j0;
            }
            MixBlockSpeakers4(srcL, srcR, g, n, a0, a1, sp[0], sp[1], sp[2], sp[3]);
        }
        for (; q < activeCount; ++q) {
            const size_t c = static_cast<size_t>(active[q]);
            MixBlockSpeaker(srcL, srcR, g, n, gainsL[c], srcR ? gainsR[c] : 0.0f, ps.speakers[c].data() + j0);
        }
        // A block with its own channels left activeCount at 0, so the two loops above did nothing
        // and it is mixed here by its rows instead.
        for (int32_t ch = 0; ch < ownChannels; ++ch) {
            const SampleBuffer& src = block.sourceChannels[static_cast<size_t>(ch)];
            const float* row = &ps.sourceRows[static_cast<size_t>(ch) * kMaxMonitorChannels];
            // Frames past the end of a shorter channel add nothing.
            const int64_t have = static_cast<int64_t>(src.size()) - (j0 + off);
            // A channel of 1000 samples read from 900 with n = 256 gives 100 frames; read from
            // 1200, have is -200 and clamps to 0.
            const int32_t m = static_cast<int32_t>(std::clamp<int64_t>(have, 0, n));
            if (m <= 0) continue;
            const float* x = src.data() + (j0 + off);
            for (int32_t c = 0; c < K; ++c)
                MixChannelSpeaker(x, g, m, row[c], ps.speakers[static_cast<size_t>(c)].data() + j0);
        }
        // The sends come from the block's left and right signals even where its own channels fed
        // the speakers.
        MixBlockSends(srcL, srcR, g, n, sendLL, sendLR, sendRL, sendRR, mix.send, D, ps.sendLeft.data() + j0,
                      ps.sendRight.data() + j0, ps.diffuseLeft.data() + j0, ps.diffuseRight.data() + j0,
                      busPeak[mix.bus]);
    }

    // Applied to the direct sound before the field and the reverb are added. Those two carry
    // master in their own gains, so moving this loop below them would apply it twice.
    const float master = engine.masterGain.load(std::memory_order_relaxed);
    for (int32_t c = 0; c < K; ++c)
        for (int32_t j = 0; j < N; ++j) ps.speakers[static_cast<size_t>(c)][static_cast<size_t>(j)] *= master;

    // The field runs in every buffer while it is on, also where no layer
    // feeds it, so its tails ring out as the delivery's do.
    if (diffuseOn && ps.mixerInitialised && N >= 1) {
        MakeDiffuseFilter(ps, rate);
        for (int32_t j = 0; j < N; ++j) {
            // What remains after subtracting the low-pass is the part above roughly 250 Hz; the
            // field gets no bass.
            ps.diffuseLeft[static_cast<size_t>(j)] -= RunFilter(ps.diffuseFilter[0], ps.diffuseLeft[static_cast<size_t>(j)]);
            ps.diffuseRight[static_cast<size_t>(j)] -= RunFilter(ps.diffuseFilter[1], ps.diffuseRight[static_cast<size_t>(j)]);
        }
        int32_t positioned = 0;
        for (int32_t c = 0; c < K; ++c) positioned += RoleHasPosition(lay.layout.roles[static_cast<size_t>(c)]) ? 1 : 0;
        // The speakers' diffusers make their signals unlike each other, so powers add rather than
        // amplitudes. Four positioned speakers get a scale of 0.5 each, and 4 * 0.5 * 0.5 keeps
        // the total power at 1.
        const float scale = std::sqrt(1.0f / static_cast<float>(std::max(1, positioned))) * master;
        for (int32_t c = 0; c < K; ++c) {
            const int32_t role = lay.layout.roles[static_cast<size_t>(c)];
            if (!RoleHasPosition(role)) continue;
            // Crossfades the two sends by the speaker's side: an azimuth of +90 degrees gives w =
            // 1 and hears diffuseLeft alone, 0 gives half of each, -90 degrees gives diffuseRight
            // alone.
            const float w = 0.5f + 0.5f * std::sin(RoleAzimuth(role));
            // One diffuser per speaker, with its state kept across chunks; it has to run for every
            // frame in order.
            SpeakerDiffuser& d = ps.diffusers[1][c];
            for (int32_t j = 0; j < N; ++j) {
                const float x = w * ps.diffuseLeft[static_cast<size_t>(j)] + (1.0f - w) * ps.diffuseRight[static_cast<size_t>(j)];
                ps.speakers[static_cast<size_t>(c)][static_cast<size_t>(j)] += scale * RunDiffuser(d, x);
            }
        }
    }

    if (ps.reverbParams.enabled && N >= 1) {
        // After a seek the room starts afresh, as an offline render starts it.
        if (std::exchange(ps.reverbRestartPending, false)) RestartReverb(ps.reverb);
        UpdateReverb(ps.reverb, ps.reverbParams);
        float* taps[8];
        for (int k = 0; k < 8; ++k) taps[k] = ps.taps[static_cast<size_t>(k)].data();
        // With taps the reverb also delivers its eight lines separately, to be spread over the
        // speakers. Without them the two-channel return is used further down.
        ProcessReverb(ps.reverb, ps.sendLeft.data(), ps.sendRight.data(), ps.returnLeft.data(), ps.returnRight.data(), N,
                      ps.mixerInitialised ? taps : nullptr, ps.mixerInitialised ? 8 : 0);
        if (ps.mixerInitialised) {
            // The lines placed as every delivered speaker mix places them.
            for (int k = 0; k < 8; ++k)
                for (int32_t c = 0; c < K; ++c) {
                    const float g = lay.tapGains[k][c] * master;
                    // Lines that do not reach this speaker are skipped; the zero padding of
                    // tapGains falls out here too.
                    if (g <= 1e-6f) continue;
                    for (int32_t j = 0; j < N; ++j)
                        ps.speakers[static_cast<size_t>(c)][static_cast<size_t>(j)] += g * taps[k][j];
                }
        } else {
            // The tap gains are prepared in InitMixerReverb. Until that has run, the stereo return
            // goes to the first front left and front right speaker, and a side whose speaker is
            // not in the layout is dropped.
            int32_t fl = -1, fr = -1;
            for (int32_t c = 0; c < K; ++c) {
                if (lay.layout.roles[static_cast<size_t>(c)] == kRoleFrontLeft && fl < 0) fl = c;
                if (lay.layout.roles[static_cast<size_t>(c)] == kRoleFrontRight && fr < 0) fr = c;
            }
            for (int32_t j = 0; j < N; ++j) {
                if (fl >= 0) ps.speakers[static_cast<size_t>(fl)][static_cast<size_t>(j)] += ps.returnLeft[static_cast<size_t>(j)] * master;
                if (fr >= 0) ps.speakers[static_cast<size_t>(fr)][static_cast<size_t>(j)] += ps.returnRight[static_cast<size_t>(j)] * master;
            }
        }
    }

    // transport fade, switching ramp, monitor gain
    const float step = 1.0f / std::max(1.0f, static_cast<float>(rate) * 0.006f);
    const float target = playing && !seekWaiting ? 1.0f : 0.0f;
    const bool off = engine.deconflictionOff.load(std::memory_order_relaxed);
    // bypassInEffect is the state the blocks were just mixed with. While the requested state
    // differs, the ramp heads to 0; the flip happens further down, once it has arrived.
    const float switchTarget = off == ps.bypassInEffect ? 1.0f : 0.0f;
    float fade = engine.playFade.load(std::memory_order_relaxed);
    float ramp = ps.switchRamp;
    const float monitor = engine.monitorGain.load(std::memory_order_relaxed);
    const bool binaural = ps.binaural.load(std::memory_order_relaxed);
    // A NaN in the envelope would feed back into itself for ever, so it is cleared before the
    // limiter runs.
    if (!std::isfinite(engine.limiterEnvelope)) engine.limiterEnvelope = 0.0f;
    // Speaker by speaker, not frame by frame across the speakers: the rows
    // lie 16 KiB apart, and a walk across them fought over the same cache
    // sets. The per-frame state (fades, limiter) runs in its own passes.
    float* frameGain = ps.frameGain.data();
    float* framePeak = ps.framePeak.data();
    for (int32_t j = 0; j < N; ++j) {
        // The min and max make the fade land exactly on its target and then stay there. The ramp
        // needs this, as the bypass flip tests for 0.
        fade = fade < target ? std::min(target, fade + step) : std::max(target, fade - step);
        ramp = ramp < switchTarget ? std::min(switchTarget, ramp + step) : std::max(switchTarget, ramp - step);
        frameGain[j] = fade * ramp * monitor;
        framePeak[j] = 0.0f;
    }
    for (int32_t c = 0; c < K; ++c) {
        float* sp = ps.speakers[static_cast<size_t>(c)].data();
        for (int32_t j = 0; j < N; ++j) {
            float v = sp[j] * frameGain[j];
            // One bad sample is replaced by silence here, before it can reach the peak, the
            // limiter's envelope or the device.
            if (!std::isfinite(v)) v = 0.0f;
            sp[j] = v;
            // The peak is taken across the speakers, so the limiter turns them all down by the
            // same amount and the image does not shift.
            framePeak[j] = std::max(framePeak[j], std::fabs(v));
        }
    }
    float gMin = 1.0f;
    if (!binaural) {  // the binaural fold-down has its own limiter
        float* limit = frameGain;  // the fade gains are spent: reused for the limiter's
        for (int32_t j = 0; j < N; ++j) {
            // LimitFrame carries its envelope in engine from frame to frame, so it must run once
            // per frame and in order. Overwriting frameGain is possible because the loop above has
            // already applied it.
            limit[j] = LimitFrame(engine, framePeak[j]);
            gMin = std::min(gMin, limit[j]);
        }
        for (int32_t c = 0; c < K; ++c) {
            float* sp = ps.speakers[static_cast<size_t>(c)].data();
            for (int32_t j = 0; j < N; ++j) sp[j] = SoftClip(sp[j] * limit[j]);
        }
    }
    engine.playFade.store(fade, std::memory_order_relaxed);
    ps.switchRamp = ramp;
    // The switch takes effect between chunks at silence. At 48000 Hz and 512 frames the ramp
    // reaches 0 after 288 frames, the other 224 are silent, and the next chunk is mixed in the new
    // state while the ramp rises.
    if (ramp <= 0.0f && off != ps.bypassInEffect) ps.bypassInEffect = off;
    if (!binaural) engine.gainReduction.store(1.0f - gMin, std::memory_order_relaxed);

    // Mute acts at the output alone: playhead, fades, reverb and limiter run on, so unmuting
    // returns to the running mix.
    const bool muted = engine.masterMuted.load(std::memory_order_relaxed) || engine.monitorMuted.load(std::memory_order_relaxed);
    float outPeak = 0.0f;
    for (int32_t c = 0; c < K; ++c) {
        // Maps a speaker to the stream channel that carries it. An entry outside the stream falls
        // back to c, which is below K and so within Cp.
        int32_t ch = ps.mixerInitialised ? ps.monitorChannelMap[c].load(std::memory_order_relaxed) : c;
        if (ch < 0 || ch >= Cp) ch = c;
        for (int32_t j = 0; j < N; ++j) {
            const float s = muted ? 0.0f : ps.speakers[static_cast<size_t>(c)][static_cast<size_t>(j)];
            // The sample is stored, not added: if two speakers map to one channel, the later one
            // is heard.
            out[static_cast<size_t>(j) * Cp + ch] = s;
            outPeak = std::max(outPeak, std::fabs(s));
        }
    }
    // Both output meters show the same value, the highest peak over all speakers.
    ps.outputPeakLeft.store(outPeak, std::memory_order_relaxed);
    ps.outputPeakRight.store(outPeak, std::memory_order_relaxed);
    for (int b = 0; b < 16; ++b) {
        // The bus peaks were measured before the master gain, which is applied here so they follow
        // it.
        const float v = muted ? 0.0f : master * busPeak[b];
        ps.busPeakLeft[b].store(v, std::memory_order_relaxed);
        ps.busPeakRight[b].store(v, std::memory_order_relaxed);
    }
    // The playhead also advances while a stop is still fading out, because those frames were
    // played.
    engine.playhead.store(p0 + F);
    engine.mutex->unlock();
}

} // namespace

void AudioEngine::RenderMultichannel(float* out, int32_t C, int32_t F) {
    if (F <= 0 || C < 1) return;
    const int32_t Cp = std::min(C, kMaxMonitorChannels);
    // Silence is the default result: the returns below and those inside the chunk renderer leave
    // the buffer untouched.
    std::fill_n(out, static_cast<size_t>(C) * static_cast<size_t>(F), 0.0f);
    if (!playback || sampleRate.load(std::memory_order_relaxed) < 1) return;
    // While the identification noise sounds it replaces the mix, and the playhead stands still
    // because no chunk is rendered.
    if (RenderIdentNoise(out, C, F)) return;
    PlaybackState& ps = *playback;
    // A buffer of 10000 frames is rendered as 4096, 4096 and 1808.
    for (int32_t done = 0; done < F; done += kRenderChunk) {
        const int32_t n = std::min(kRenderChunk, F - done);
        if (Cp == C) {
            RenderMultichannelChunk(*this, ps, out + static_cast<size_t>(done) * C, Cp, n, n);
        } else {
            // A stream wider than 12 channels: render 12 and spread the frames.
            float* o = out + static_cast<size_t>(done) * C;
            RenderMultichannelChunk(*this, ps, o, Cp, n, n);
            // The chunk lies packed at Cp channels and is widened in place. A sample's target
            // index is at or above its source, so going from the last frame and channel down
            // overwrites nothing still unread. With C = 16, frame 1 channel 0 moves from 12 to 16.
            for (int32_t j = n - 1; j >= 0; --j)
                for (int32_t c = Cp - 1; c >= 0; --c) {
                    const float v = o[static_cast<size_t>(j) * Cp + c];
                    // Cleared before the write, because in frame 0 source and target are the same
                    // element.
                    o[static_cast<size_t>(j) * Cp + c] = 0.0f;
                    o[static_cast<size_t>(j) * C + c] = v;
                }
        }
    }
}

// Plays pink-like noise on one channel and returns true when it has filled the buffer. A negative
// request keeps the last channel sounding while the level falls; a different channel takes over at
// once at the present level.
bool AudioEngine::RenderIdentNoise(float* out, int32_t C, int32_t F) {
    if (!playback) return false;
    PlaybackState& ps = *playback;
    const int32_t requested = ps.identRequested.load(std::memory_order_relaxed);
    if (requested >= 0) ps.identCurrent = requested;
    const int32_t rate = sampleRate.load(std::memory_order_relaxed);
    // Nothing is requested and the fade has ended, or there is no usable rate: the state is reset
    // and the caller renders the mix.
    if (ps.identCurrent < 0 || (requested < 0 && ps.identLevel <= 0.0001f) || rate < 1) {
        ps.identCurrent = -1;
        ps.identLevel = 0.0f;
        return false;
    }
    std::fill_n(out, static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(F, 0)), 0.0f);
    // The noise fades over 15 ms, which is 720 frames at 48000 Hz.
    const float step = 1.0f / std::max(1.0f, static_cast<float>(rate) * 0.015f);
    const float target = requested >= 0 ? 1.0f : 0.0f;
    for (int32_t j = 0; j < F; ++j) {
        ps.identLevel = ps.identLevel < target ? std::min(target, ps.identLevel + step) : std::max(target, ps.identLevel - step);
        // A linear congruential generator that relies on unsigned wrap-around at 32 bits. Read as
        // a signed number and scaled by 2^-31, it gives white noise between -1 and 1.
        ps.identState = ps.identState * 1664525u + 1013904223u;
        const float white = static_cast<float>(static_cast<int32_t>(ps.identState)) * 4.656613e-10f;
        // Three one-pole low-passes with different corners, summed with some of the white noise,
        // approximate a fall of 3 dB per octave.
        ps.pink[0] = 0.99765f * ps.pink[0] + 0.099046f * white;
        ps.pink[1] = 0.963f * ps.pink[1] + 0.2965164f * white;
        ps.pink[2] = 0.57f * ps.pink[2] + 1.0526913f * white;
        const float s = (ps.pink[0] + ps.pink[1] + ps.pink[2] + 0.1848f * white) * 0.03f * ps.identLevel;
        // A channel beyond the stream stays silent, while the level and the noise state move on as
        // usual.
        if (ps.identCurrent < C) out[static_cast<size_t>(j) * C + ps.identCurrent] = s;
    }
    if (requested < 0 && ps.identLevel <= 0.0001f) ps.identCurrent = -1;
    return true;
}

// Renders the virtual speakers interleaved into binauralScratch, folds them to two ears, adds the
// reflections and limits the result with a look-ahead. RenderMultichannel leaves its own limiter
// out while binaural is set, so this one does the work.
void AudioEngine::RenderAudioBlock(float* L, float* R, int32_t F) {
    if (F <= 0) return;
    std::fill_n(L, F, 0.0f);
    std::fill_n(R, F, 0.0f);
    if (!playback) return;
    PlaybackState& ps = *playback;
    // Zero means the bands are being set up, and silence is played. The acquire pairs with the
    // release store in EnableBinauralMonitoring: once a count is seen here, the configured bands
    // are visible too.
    const int32_t n = ps.virtualSpeakers.load(std::memory_order_acquire);
    if (n < 1) return;
    const int32_t rate = std::max(1, sampleRate.load(std::memory_order_relaxed));
    // Smoothing per sample for the envelope: 0.6 ms when the peak rises and 120 ms when it falls.
    const float a = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.0006f));
    const float b = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.12f));
    for (int32_t done = 0; done < F; done += kRenderChunk) {
        const int32_t m = std::min(kRenderChunk, F - done);
        // A scratch buffer that is too small ends the render in silence rather than growing it on
        // the audio thread.
        if (ps.binauralScratch.size() < static_cast<size_t>(n) * static_cast<size_t>(m)) return;
        float* l = L + done;
        float* r = R + done;
        RenderMultichannel(ps.binauralScratch.data(), n, m);
        processBands(ps.bands, ps.binauralScratch.data(), n, m, l, r);
        processReflections(ps.reflections, l, r, m);
        if (!std::isfinite(ps.binauralEnvelope)) ps.binauralEnvelope = 0.0f;
        for (int32_t j = 0; j < m; ++j) {
            float x = l[j] * 0.70710677f, y = r[j] * 0.70710677f;
            if (!std::isfinite(x)) x = 0.0f;
            if (!std::isfinite(y)) y = 0.0f;
            const float pk = std::max(std::fabs(x), std::fabs(y));
            float env = ps.binauralEnvelope;
            // One envelope follows the louder ear, so both ears get the same gain and the
            // direction holds. An envelope at twice the threshold gives g = 0.5.
            env += (pk - env) * (pk > env ? a : b);
            if (env < 1e-15f) env = 0.0f;
            ps.binauralEnvelope = env;
            const float g = env > limiterThreshold ? limiterThreshold / env : 1.0f;
            // The ring is read before it is written, so the output lags 48 frames, or 1 ms at
            // 48000 Hz, behind the signal that drives g. In that time the envelope covers about 81
            // percent of a sudden step, and SoftClip takes what is left.
            const float oldL = ps.lookAheadLeft[ps.lookAheadPos], oldR = ps.lookAheadRight[ps.lookAheadPos];
            ps.lookAheadLeft[ps.lookAheadPos] = x;
            ps.lookAheadRight[ps.lookAheadPos] = y;
            ps.lookAheadPos = ps.lookAheadPos + 1 == 48 ? 0 : ps.lookAheadPos + 1;
            l[j] = SoftClip(oldL * g);
            r[j] = SoftClip(oldR * g);
        }
    }
}

// [SECTION] Set-up

void InitMixerReverb(AudioEngine& engine) {
    if (!engine.playback) engine.playback = std::make_unique<PlaybackState>();
    PlaybackState& ps = *engine.playback;
    for (int i = 0; i < kMaxMonitorChannels; ++i) ps.monitorChannelMap[i].store(i);
    // The seeds step by an odd constant per speaker, so every diffuser in a bank starts from a
    // different one.
    uint32_t s1 = 12345u, s2 = 0x9E3779B1u;
    for (int i = 0; i < kMaxMonitorChannels; ++i) {
        resetDiffuser(ps.diffusers[0][i], s1);
        resetDiffuser(ps.diffusers[1][i], s2);
        s1 += 0x9E3779B1u;
        s2 += 0x85EBCA77u;
    }
    // Capacity is set aside here so that filling up to twelve gains on the audio thread needs no
    // allocation.
    for (std::vector<float>& g : ps.gains) g.reserve(kMaxMonitorChannels);
    ReserveSpeakerScratch(ps.panScratch);
    ps.sourceRows.assign(static_cast<size_t>(kMaxMonitorChannels) * kMaxMonitorChannels, 0.0f);
    ps.binauralScratch.assign(static_cast<size_t>(kMaxMonitorChannels) * kRenderChunk, 0.0f);
    for (size_t i = 0; i < ps.layouts.size(); ++i) MakePreparedLayout(ps.layouts[i], static_cast<int32_t>(i));
    // Called with the rate already stored, because a playback state created above still needs its
    // reverb set up for it.
    SetEngineSampleRate(engine, engine.sampleRate.load());
    // Set last: the render uses the diffusers and the tap gains only when it finds this flag.
    ps.mixerInitialised = true;
}

// A rate below 1 changes nothing. Otherwise the limiter gets 2 ms attack and 200 ms release, about
// 0.0104 per sample for the attack at 48000 Hz, and the reverb is set up again. The diffuse filter
// notices a new rate by itself.
void SetEngineSampleRate(AudioEngine& engine, int32_t rate) {
    if (rate < 1) return;
    engine.sampleRate.store(rate);
    engine.limiterAttack = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.002f));
    engine.limiterRelease = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.2f));
    if (engine.playback) InitEngineReverb(engine.playback->reverb, rate);
}

void EnableBinauralMonitoring(AudioEngine& engine) {
    if (!engine.playback) return;
    PlaybackState& ps = *engine.playback;
    ps.virtualSpeakers.store(0, std::memory_order_release);  // the audio thread plays silence meanwhile
    const SpeakerLayout layout = GetSpeakerLayout(2);
    const int32_t rate = engine.sampleRate.load() >= 1 ? engine.sampleRate.load() : 48000;
    configureBands(ps.bands, layout, static_cast<float>(rate));
    resetBands(ps.bands);
    configureReverb(ps.reflections, static_cast<float>(rate));
    // Published after the bands and reflections are configured; moved earlier, it would let the
    // audio thread run them half set up.
    ps.virtualSpeakers.store(static_cast<int32_t>(layout.roles.size()), std::memory_order_release);
    ps.monitorLayout.store(2);
    ps.binaural.store(true);
}

void FitMonitorLayoutToStream(AudioEngine& engine, const AudioDeviceContext& ctx) {
    if (!engine.playback) return;
    PlaybackState& ps = *engine.playback;
    // In binaural mode the layout describes the virtual speakers, not the stream, so the stream's
    // width must not change it.
    if (!ps.binaural.load())
        ps.monitorLayout.store(static_cast<uint32_t>(MonitorLayoutForStream(ctx.requestedLayout, ctx.channels)));
    ApplyMonitorChannelMap(engine, ctx);
}

// Format 1 is 5.1, 2 is 7.1.4, 3 is binaural and anything else stereo. The result tells whether
// the device reopened; a stream that opened narrower than asked still returns true, with a message
// naming the layout in use.
bool ApplyMonitorFormat(AudioEngine& engine, AudioDeviceContext& ctx, int32_t format) {
    if (!engine.playback) return false;
    PlaybackState& ps = *engine.playback;
    // Stereo and binaural both keep this count, as the binaural fold-down delivers two ears.
    int32_t channels = DeviceChannelsForStereo(ctx);
    const bool surround = format == 1 || format == 2;
    if (format == 3) {
        EnableBinauralMonitoring(engine);
    } else {
        ps.binaural.store(false);
        ps.monitorLayout.store(surround ? static_cast<uint32_t>(format) : 0u);
        if (format == 1) channels = 6;
        if (format == 2) channels = 12;
    }
    // Playback waits until the layout that plays and its routing match the
    // stream that opened, so no buffer puts a wider layout's speakers on
    // its channels.
    const bool wasPlaying = ctx.playingFlag && ctx.playingFlag->exchange(false);
    const bool ok = ReopenForChannels(ctx, channels, surround ? format : 0);
    if (!ok) {
        SetDeviceMessage(ctx, "Could not reopen the audio device for this monitor format");
    } else if (surround && ctx.channels < channels) {
        // The stream opened narrower than the layout: the widest layout that
        // fits it plays (the one its channels were named for), and the user
        // is told which.
        const int32_t playing = MonitorLayoutForStream(format, ctx.channels);
        ps.monitorLayout.store(static_cast<uint32_t>(playing));
        std::string device = "the audio device";
        for (const AudioBackendDevice& d : ctx.devices)
            if (d.id == ctx.deviceId) device = "\"" + d.name + "\"";
        SetDeviceMessage(ctx, "Could not open " + std::to_string(channels) + " channels on " + device + " for " +
                                  (format == 2 ? "7.1.4" : "5.1") + " - monitoring in " +
                                  (playing == 0 ? std::string("stereo") : GetSpeakerLayout(playing).name));
        std::printf("[Audio] %s\n", ctx.message.c_str());
    }
    // Comes after the reopen and any narrowing, since the routing depends on the stream and layout
    // finally in use.
    ApplyMonitorChannelMap(engine, ctx);
    // wasPlaying can be true only if playingFlag was not null, so the pointer needs no second
    // test.
    if (wasPlaying) ctx.playingFlag->store(true);
    return ok;
}
