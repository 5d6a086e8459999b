// The playback render driven directly and through AudioCallback with a
// device context of our own: the pan law, fades, transport stop without a
// click, limiter and soft clip, the reverb under the master fader, the
// 4,096-frame chunking, dropouts, the preview voice, the device rate
// converter's alias products and a fault inside the render.
#include "engine/AudioDevice.h"
#include "engine/Resampler.h"
#include "engine/Playback.h"
#include "support/PlaybackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// One rendered stretch, with left and right in separate buffers of equal length.
struct Stereo {
    std::vector<float> l, r;
};

// Renders the next `frames` frames. Calls on the same engine follow on from each other, so a test
// can compare the end of one buffer with the start of the next.
Stereo RenderFrames(AudioEngine& engine, int32_t frames) {
    Stereo s{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
    engine.Render(s.l.data(), s.r.data(), frames);
    return s;
}

float MaxAbs(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    float m = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

// Largest jump between neighbouring samples, the measure of a click. A 440 Hz tone with a peak of
// 0.354 at 48 kHz moves by at most about 0.354 * 2 * pi * 440 / 48000 = 0.020 per sample, so a cut
// near its peak stands out.
float MaxStep(const std::vector<float>& v) {
    float m = 0.0f;
    for (size_t i = 1; i < v.size(); ++i) m = std::max(m, std::fabs(v[i] - v[i - 1]));
    return m;
}

TEST(StereoPanGainsTest, CentreAtAmountZeroAndConstantPowerWhenPanned) {
    float ll, lr, rl, rr;
    // At amount 0 the angles 0.7 and 0.3 have no effect. With the flag false, the source goes
    // equally to both sides; with it true, left and right pass straight through and do not cross.
    StereoPanGains(0.7f, 0.3f, false, 0.0f, &ll, &lr, &rl, &rr);
    EXPECT_NEAR(ll, 0.70710677f, 1e-6f);
    EXPECT_NEAR(lr, 0.70710677f, 1e-6f);
    StereoPanGains(0.7f, 0.3f, true, 0.0f, &ll, &lr, &rl, &rr);
    EXPECT_NEAR(ll, 1.0f, 1e-6f);
    EXPECT_NEAR(rr, 1.0f, 1e-6f);
    EXPECT_NEAR(lr, 0.0f, 1e-6f);
    EXPECT_NEAR(rl, 0.0f, 1e-6f);
    for (float az : {-1.5f, -0.5f, 0.0f, 0.4f, 1.2f}) {
        StereoPanGains(az, 0.0f, false, 1.0f, &ll, &lr, &rl, &rr);
        EXPECT_NEAR(ll * ll + lr * lr, 1.0f, 1e-5f) << az;
        // Both sides of the comparison are bools, so azimuth 0 is covered too: there the left gain
        // must not be greater than the right.
        EXPECT_EQ(az > 0.0f, ll > lr) << "a positive azimuth moves the sound left: " << az;
    }
}

TEST(PlaybackRenderTest, BlockPlaysFromItsRoundedStartFrameWithWholeSamples) {
    auto engine = MakePlayingEngine();
    std::vector<float> ramp(4800);
    // A sawtooth from 0 to 0.099 that repeats every 100 frames. Neighbours differ by 0.001, so
    // blending them at the start's 0.3 fraction would miss by about 0.0002, far more than the 1e-6
    // allowed.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.001f * static_cast<float>(i % 100);
    CacheBlock b = MakeBlock(ramp, 100.3f / 48000.0f);  // starts between frames 100 and 101
    b.duration = 10.0f;                                 // keeps the fade-out away
    AddBlock(*engine, b, 0.0f, 0.0f);
    // 15 ms is 720 frames, so from a start at frame 100 the fade-in ends at 820; the loop below
    // reads from 900.
    engine->blockFadeIns[0] = 0.0015f;  // raised to the 15 ms floor: read after it
    const Stereo out = RenderFrames(*engine, 2048);
    EXPECT_EQ(out.l[99], 0.0f);
    // Past the fade-in the output is the source sample exactly (x 0.7071),
    // never a blend of two neighbours.
    for (size_t j = 900; j < 1000; ++j)
        EXPECT_NEAR(out.l[j], ramp[j - 100] * 0.70710677f, 1e-6f) << j;
    EXPECT_EQ(engine->playhead.load(), 2048);
}

TEST(PlaybackRenderTest, StopInMidPlayFadesWithoutAStepAndSeeksAfterTheFade) {
    auto engine = MakePlayingEngine();
    const std::vector<float> tone = SineSamples(48000, 440.0, 0.5);
    AddBlock(*engine, MakeBlock(tone, 0.0f));
    Stereo before = RenderFrames(*engine, 4917);  // ends near a crest of the tone
    // The tone's own steepest step at the output level, taken after the first 2000 frames to leave
    // out the fade-in. A stop may not move faster than this, give or take 5%.
    const float ownStep = MaxStep(std::vector<float>(before.l.begin() + 2000, before.l.end()));
    // The transport's stop: back to the start and not playing.
    SeekPlayhead(*engine, 0.0);
    // The seek is asked for while the engine still plays, so it has to wait for the fade. The
    // position shown to the UI changes at once, the playhead used by the render does so later.
    engine->playing.store(false);
    EXPECT_NEAR(PlayheadSeconds(*engine), 0.0, 1e-9) << "the UI sees the seek at once";
    const Stereo after = RenderFrames(*engine, 512);
    // Compares across the two buffers; MaxStep on `after` alone cannot see a jump between the last
    // old sample and the first new one.
    EXPECT_LE(std::fabs(after.l[0] - before.l.back()), ownStep * 1.05f) << "no click at the buffer boundary";
    EXPECT_LE(MaxStep(after.l), ownStep * 1.05f);
    EXPECT_EQ(MaxAbs(after.l, 300), 0.0f) << "silent within 6 ms";
    // Gives the engine one more buffer in which to finish the pending seek. The playhead then
    // stays at 0, since a stopped transport does not advance.
    RenderFrames(*engine, 256);
    EXPECT_EQ(engine->playhead.load(), 0) << "the seek lands once the fade is at 0";
    EXPECT_EQ(engine->playFade.load(), 0.0f);
}

TEST(PlaybackRenderTest, SeekWhilePlayingDipsAndResumesAtTheNewPlace) {
    auto engine = MakePlayingEngine();
    AddBlock(*engine, MakeBlock(SineSamples(96000, 300.0), 0.0f));
    RenderFrames(*engine, 4800);
    SeekPlayhead(*engine, 1.0);
    const Stereo dip = RenderFrames(*engine, 512);
    EXPECT_EQ(MaxAbs(dip.l, 300), 0.0f);
    const Stereo back = RenderFrames(*engine, 1024);
    EXPECT_GT(MaxAbs(back.l, 600), 0.3f);
    // The last buffer alone adds 1024 frames to the target of 48000. It is a lower bound because
    // playback may already have resumed at the new place during the dip's buffer.
    EXPECT_GE(engine->playhead.load(), 48000 + 1024);
}

TEST(PlaybackRenderTest, LimiterAndSoftClipHoldEveryLoudSampleUnder0891) {
    auto engine = MakePlayingEngine();
    CacheBlock loud = MakeBlock(SineSamples(24000, 200.0, 1.0), 0.0f);
    // A full-scale tone at 6 times gain is about 6 * 0.7071 = 4.24 after the centre pan, far above
    // the ceiling of 0.891 (-1 dBFS).
    loud.gain = 6.0f;
    AddBlock(*engine, loud);
    const Stereo out = RenderFrames(*engine, 24000);
    EXPECT_LE(MaxAbs(out.l), 0.891f);
    EXPECT_GT(engine->gainReduction.load(), 0.5f);
    // Below the knee the clip leaves a sample unchanged; however large the input, the result
    // levels off at the ceiling, with the same shape for both signs.
    EXPECT_FLOAT_EQ(SoftClip(0.5f), 0.5f);
    EXPECT_NEAR(SoftClip(100.0f), 0.891f, 1e-4f);
    EXPECT_NEAR(SoftClip(-100.0f), -0.891f, 1e-4f);
}

TEST(PlaybackRenderTest, ReverbFollowsTheMasterFaderToSilence) {
    auto engine = MakePlayingEngine(48000, true);
    CacheBlock b = MakeBlock(SineSamples(4800, 500.0), 0.0f);
    b.reverbSend = 1.0f;
    AddBlock(*engine, b);
    // Exactly the block's 4800 frames, so that nothing but reverb is left for the next buffer.
    RenderFrames(*engine, 4800);
    const Stereo tail = RenderFrames(*engine, 2048);  // the block has ended: only the room rings
    EXPECT_GT(MaxAbs(tail.l), 1e-3f) << "the tail rings after the block";
    engine->masterGain.store(0.0f);
    // The check covers the buffer from its first frame, so the fader must also reach the reverb's
    // output at once and not only what is sent into it.
    const Stereo silent = RenderFrames(*engine, 2048);
    EXPECT_EQ(MaxAbs(silent.l), 0.0f);
    EXPECT_EQ(MaxAbs(silent.r), 0.0f);
}

TEST(PlaybackRenderTest, LongDeviceBuffersAreRenderedInChunksWithoutSilentGaps) {
    auto engine = MakePlayingEngine();
    AddBlock(*engine, MakeBlock(SineSamples(48000, 250.0), 0.0f));
    // More than two chunks: 4096 + 4096 + 1808. The peaks are looked for past frame 8192, in the
    // third chunk, which would be silent if only the first were rendered.
    const int32_t frames = 10000;
    // Planar entry
    const Stereo planar = RenderFrames(*engine, frames);
    EXPECT_GT(MaxAbs(planar.l, 9000, 10000), 0.3f);
    // Interleaved entry with 4 channels
    std::vector<float> inter(static_cast<size_t>(4 * frames));
    // Goes on from frame 10000 on the same engine, hence the playhead of 2 * frames at the end;
    // the 48000-frame tone covers both renders.
    engine->RenderInterleaved(inter.data(), 4, frames);
    float tailPeak = 0.0f;
    for (int32_t j = 8200; j < frames; ++j) tailPeak = std::max(tailPeak, std::fabs(inter[static_cast<size_t>(4 * j)]));
    EXPECT_GT(tailPeak, 0.3f) << "frames past 4,096 carry sound";
    EXPECT_EQ(engine->playhead.load(), 2 * frames);
}

// A one-channel device (a stream moved to a mono sink) hears both sides of
// the stereo mix, not one of them.
TEST(PlaybackRenderTest, AOneChannelStreamCarriesBothSides) {
    // Two different pitches, so a missing side cannot be hidden by the other one. Each path gets
    // its own engine, because a render moves the playhead and both must start at frame 0.
    const std::vector<float> left = SineSamples(9600, 250.0), right = SineSamples(9600, 700.0);
    auto stereo = MakePlayingEngine();
    auto mono = MakePlayingEngine();
    AddBlock(*stereo, MakeBlock(left, 0.0f, 48000, right));
    AddBlock(*mono, MakeBlock(left, 0.0f, 48000, right));
    const int32_t frames = 4800;
    const Stereo both = RenderFrames(*stereo, frames);
    std::vector<float> one(static_cast<size_t>(frames));
    mono->RenderInterleaved(one.data(), 1, frames);
    // Both sides must sound, or the comparison below could pass on silence. One channel is
    // expected to carry 0.5 * (left + right).
    ASSERT_GT(MaxAbs(both.l), 0.1f);
    ASSERT_GT(MaxAbs(both.r), 0.1f);
    float worst = 0.0f;
    for (int32_t j = 0; j < frames; ++j)
        worst = std::max(worst, std::fabs(one[static_cast<size_t>(j)] - 0.5f * (both.l[static_cast<size_t>(j)] + both.r[static_cast<size_t>(j)])));
    EXPECT_LT(worst, 1e-5f);
}

TEST(PlaybackRenderTest, BusyEngineGivesACountedDropoutAndLeavesThePlayhead) {
    auto engine = MakePlayingEngine();
    AddBlock(*engine, MakeBlock(SineSamples(4800, 250.0), 0.0f));
    std::vector<float> samples = SineSamples(48000, 1000.0, 0.25);
    StartPreviewVoice(*engine, samples, 48000);
    Stereo out{std::vector<float>(512), std::vector<float>(512)};
    {
        std::lock_guard<std::recursive_mutex> held(*engine->mutex);
        // The render needs a thread of its own: the mutex is recursive, so this thread could lock
        // it again and would never find it busy. Joining while the lock is held also shows that
        // the render does not wait for it, since waiting would deadlock here.
        std::thread audio([&] { engine->Render(out.l.data(), out.r.data(), 512); });
        audio.join();
    }
    EXPECT_EQ(engine->dropouts.load(), 1u);
    EXPECT_EQ(engine->callbacks.load(), 1u);
    EXPECT_EQ(engine->playhead.load(), 0);
    // The 1 kHz voice has a period of 48 frames, so 512 frames contain its peak. That peak comes
    // out at the full 0.25: no centre pan is applied, and the block adds nothing.
    EXPECT_NEAR(MaxAbs(out.l), 0.25f, 1e-3f) << "only the preview voice sounds";
}

TEST(PlaybackRenderTest, PreviewVoicePlaysWhileStoppedAndEndsAtItsLength) {
    auto engine = MakePlayingEngine();
    engine->playing.store(false);
    // Stopped and already faded out, so the transport adds nothing and the voice must sound
    // without it.
    engine->playFade.store(0.0f);
    StartPreviewVoice(*engine, std::vector<float>(100, 0.5f), 24000);  // half rate: 200 output frames
    const Stereo out = RenderFrames(*engine, 512);
    EXPECT_FLOAT_EQ(out.l[0], 0.5f);
    EXPECT_FLOAT_EQ(out.r[99], 0.5f);
    EXPECT_EQ(out.l[100], 0.0f) << "length counts output frames";
    EXPECT_FALSE(PreviewVoicePlaying(*engine));
    EXPECT_EQ(engine->playhead.load(), 0);
}

TEST(PlaybackRenderTest, MutedOrSoloedBussesAndBlocks) {
    auto engine = MakePlayingEngine();
    CacheBlock a = MakeBlock(SineSamples(48000, 250.0), 0.0f);
    CacheBlock b = a;
    b.group = 3;
    // The other pitch and the lower level of 0.2 make b recognisable: soloed, it peaks at 0.2 *
    // 0.7071 = 0.141, while a would add to that.
    b.left = SampleBuffer(SineSamples(48000, 700.0, 0.2));
    AddBlock(*engine, a);
    AddBlock(*engine, b);
    engine->busSolo[3].store(true);
    const Stereo soloed = RenderFrames(*engine, 4800);
    EXPECT_NEAR(MaxAbs(soloed.l, 2000), 0.2f * 0.7071f, 0.01f);
    engine->busSolo[3].store(false);
    engine->busMute[0].store(true);
    // Each block is silenced for its own reason: b because block 0 is soloed, a because its bus is
    // muted.
    engine->soloBlock.store(0);  // a soloed block on a muted bus stays silent
    const Stereo both = RenderFrames(*engine, 4800);
    EXPECT_EQ(MaxAbs(both.l), 0.0f);
}

// [SECTION] Stream callback and the device rate converter

struct ToneSource {
    double hz = 1000.0;
    // Frames made so far, kept across calls. The converter may ask for any number of frames at a
    // time, and a phase that restarted on each call would add clicks that the residual would count
    // as alias products.
    int64_t n = 0;
    void Render(float* l, float* r, int32_t frames) {
        for (int32_t j = 0; j < frames; ++j, ++n) {
            l[j] = r[j] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0));
        }
    }
};

// Everything in x that is not the tone at hz (least-squares fit), in dB
// under the tone.
double ResidualDb(const std::vector<double>& x, double hz, double rate) {
    // Sums for fitting a * sin + b * cos to x. Fitting both parts finds the tone at any phase and
    // level, so the converter's delay and gain do not count as error.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
    }
    // Solves the two normal equations by Cramer's rule. It needs a tone that is neither 0 Hz nor
    // half the rate, where the sine is 0 throughout and det with it.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double res = 0, sig = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        res += (x[i] - fit) * (x[i] - fit);
        sig += fit * fit;
    }
    // A ratio of powers, hence 10 and not 20: a residual with a thousandth of the tone's amplitude
    // gives -60 dB.
    return 10.0 * std::log10(res / sig);
}

TEST(AudioCallbackTest, DeviceRateConverterLeavesNoAliasAbove60dB) {
    // Higher tones are harder: the image of 15000 Hz lies at 48000 - 15000 = 33000 Hz and, unless
    // it is filtered out, folds to 44100 - 33000 = 11100 Hz, well within hearing.
    for (double hz : {1000.0, 6000.0, 10000.0, 15000.0}) {
        AudioDeviceContext ctx;
        ToneSource tone{hz};
        ctx.planarRender = [&](float* l, float* r, int32_t f) { tone.Render(l, r, f); };
        ctx.engineRate = 48000;
        ctx.deviceRate = 44100;
        ctx.channels = 2;
        ctx.bufferFrames = 441;
        ResetDeviceResampler(ctx);
        std::vector<float> out(2 * 441);
        std::vector<double> left;
        for (int buffer = 0; buffer < 40; ++buffer) {
            AudioCallback(out.data(), nullptr, 441, 0.0, 0, &ctx);
            // The first two buffers are left out, as they hold the converter's start. The other 38
            // give 16758 samples for the fit.
            for (int j = 0; j < 441; ++j)
                if (buffer >= 2) left.push_back(out[static_cast<size_t>(2 * j)]);
        }
        EXPECT_LT(ResidualDb(left, hz, 44100.0), -60.0) << hz << " Hz";
        // Engine frames made for each device frame played, about 1.088 here. The tolerance leaves
        // room for frames made ahead and not yet used.
        const double ratio = static_cast<double>(ctx.framesProduced.load()) / static_cast<double>(ctx.framesConsumed.load());
        EXPECT_NEAR(ratio, 48000.0 / 44100.0, 0.01);
    }
}

TEST(AudioCallbackTest, EqualRatesUseNoFifoAndInterleaveStereo) {
    AudioDeviceContext ctx;
    ctx.planarRender = [](float* l, float* r, int32_t f) {
        // Opposite signs show both that the samples are interleaved and that left comes first.
        for (int32_t j = 0; j < f; ++j) l[j] = 1.0f, r[j] = -1.0f;
    };
    ctx.engineRate = ctx.deviceRate = 48000;
    ctx.channels = 2;
    ctx.bufferFrames = 64;
    ResetDeviceResampler(ctx);
    std::vector<float> out(2 * 64);
    AudioCallback(out.data(), nullptr, 64, 0.0, 0, &ctx);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
    // The count of frames made for the converter stays at 0, so equal rates bypass it.
    EXPECT_EQ(ctx.framesProduced.load(), 0u);
    ctx.planarRender = nullptr;
    // The buffer still holds the +1 and -1 of the previous call, so the zeros must have been
    // written by this one.
    AudioCallback(out.data(), nullptr, 64, 0.0, 0, &ctx);
    EXPECT_EQ(MaxAbs(out), 0.0f) << "no render function: silence";
}

TEST(AudioCallbackTest, AFaultInTheRenderSilencesThisAndLaterBuffers) {
    AudioDeviceContext ctx;
    int calls = 0;
    ctx.planarRender = [&](float* l, float*, int32_t) {
        ++calls;
        // A sample is written before the throw, so the test also shows that a half-rendered buffer
        // is not played.
        l[0] = 1.0f;
        throw std::runtime_error("bad block");
    };
    ctx.channels = 2;
    ctx.bufferFrames = 32;
    ResetDeviceResampler(ctx);
    std::vector<float> out(2 * 32, 0.7f);
    // The exception must not leave the callback, which is called from the audio library; it
    // returns 0 as usual and records the fault in the context.
    EXPECT_EQ(AudioCallback(out.data(), nullptr, 32, 0.0, 0, &ctx), 0);
    EXPECT_EQ(MaxAbs(out), 0.0f);
    EXPECT_TRUE(ctx.callbackCrashed.load());
    // Filled again, so the second silence is shown to be written too and not left over from the
    // first call.
    std::fill(out.begin(), out.end(), 0.7f);
    AudioCallback(out.data(), nullptr, 32, 0.0, 0, &ctx);
    EXPECT_EQ(calls, 1) << "the render is not called again";
    EXPECT_EQ(MaxAbs(out), 0.0f);
}

TEST(PlayheadTest, StepAndOffset) {
    float t = 1.0f;
    // 10 frames at 25 per second add 0.4 s. The next 100 would lead to 5.4 s and are held at the
    // end, 2.0.
    StepPlayhead(&t, 25.0f, 2.0f, 10);
    EXPECT_FLOAT_EQ(t, 1.4f);
    StepPlayhead(&t, 25.0f, 2.0f, 100);
    EXPECT_FLOAT_EQ(t, 2.0f);
    // With a negative end the result is 0, not -1: the lower limit wins over the upper one.
    StepPlayhead(&t, 25.0f, -1.0f, -1);
    EXPECT_FLOAT_EQ(t, 0.0f);
    EXPECT_EQ(ResamplerFramesNeeded(1.25, 0.5, 4), 5);
    EXPECT_EQ(ResamplerFramesNeeded(1.0, 2.0, 3), 8);
    // Even when no output is asked for, the answer is 1 and not 0.
    EXPECT_EQ(ResamplerFramesNeeded(0.3, 1.0, 0), 1);
}

} // namespace
