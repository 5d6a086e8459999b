// Playback: the stream callback and the engine's renders that turn the
// render cache into sound while the project plays, the preview voice, the
// playhead helpers and the mixer set-up. See PlaybackRender.cpp for the
// per-buffer order.
//
// Audio thread rules, for everything marked so: no allocation, no waiting
// lock (the engine mutex is only try-locked; a buffer that cannot get it is
// a counted dropout and plays silence), no blocking system call.
#pragma once

#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

struct AudioDeviceContext;

// Audio thread. The library's stream callback; user data is the
// AudioDeviceContext. Returns 0 always. A fault inside the render turns this
// and every later buffer into silence and is reported to the health check.
int AudioCallback(void* output, void* input, unsigned int frames, double streamTime, unsigned int status,
                  void* userData);

// Audio thread. Adds the preview voice into both buffers.
void MixPreviewVoice(AudioEngine& engine, float* left, float* right, int32_t frames);

// UI thread: starts the preview voice with mono samples at a rate (the
// hand-over order that needs no lock); StopPreviewVoice sets its length to 0.
void StartPreviewVoice(AudioEngine& engine, const std::vector<float>& samples, uint32_t sourceRate);
void StopPreviewVoice(AudioEngine& engine);
bool PreviewVoicePlaying(const AudioEngine& engine);

// The playhead in seconds; a seek still waiting for the fade counts as done.
double PlayheadSeconds(const AudioEngine& engine);
void StepPlayhead(float* time, float framesPerSecond, float limit, int32_t count);
// How far the picture must lag the playhead: the A/V preference plus the
// open stream's output latency.
double AVOffsetSeconds();

// The stereo placement law. A positive sin(azimuth) moves the sound left.
void StereoPanGains(float azimuth, float width, bool stereo, float amount, float* ll, float* lr, float* rl, float* rr);

// UI thread, once at start-up before the stream opens: makes the engine's
// playback state (identity channel map, speaker diffusers, binaural scratch)
// and prepares its reverb for the engine's rate.
void InitMixerReverb(AudioEngine& engine);

// Sets the engine's rate and prepares its reverb for it (UI thread, stream
// paused or cache rebuilding).
void SetEngineSampleRate(AudioEngine& engine, int32_t rate);

// Monitor formats of the settings tab: 0 "Stereo", 1 "5.1", 2 "7.1.4",
// 3 "Headphones (binaural)". Sets the engine's layout and binaural flag and
// reopens the stream; false with the device's message when it did not reopen.
// A surround layout on a stream that opened narrower plays as 5.1 (six
// channels or more) or stereo, and the device's message says so.
bool ApplyMonitorFormat(AudioEngine& engine, AudioDeviceContext& ctx, int32_t format);
void EnableBinauralMonitoring(AudioEngine& engine);
// The stream now playing is ctx's, opened on another device in place of
// the one that played: the layout that plays is the widest of the one asked
// for that fits its channels, and the channel map is the new device's (UI
// thread).
void FitMonitorLayoutToStream(AudioEngine& engine, const AudioDeviceContext& ctx);

// The resampler's state for a freshly opened stream, and the FIFOs sized for
// its buffer size (device layer, UI thread, before the stream starts).
void ResetDeviceResampler(AudioDeviceContext& ctx);

// After the stream closes no buffer will finish the fade: ends it and applies
// a seek still waiting for it (UI thread).
void SettleTransportAfterStreamClose(AudioEngine& engine);

// [SECTION] Shared by the stereo and multichannel renders

// One block's mixing settled once per buffer: gains, fades, envelopes,
// frame range.
struct BlockMix {
    float gain = 1.0f;
    bool stereo = false;
    float fadeIn = 0.04f, fadeOut = 0.05f;
    float duration = 0.0f;
    int32_t bus = 0;
    float send = 0.0f;
    float amount = 0.0f;  // placement amount
    int32_t j0 = 0, j1 = 0;
    int64_t startFrame = 0;  // the block's first sample in engine frames
    double startSeconds = 0.0;
    bool useCurve = false, useInt = false, useFill = false, useDecon = false;
};

// False when the block is skipped for this window. Caller holds the mutex.
bool PrepareBlockMix(const AudioEngine& engine, const PlaybackState& ps, const CacheBlock& block, float fadeIn,
                     float fadeOut, bool anySolo, int32_t rate, int64_t p0, int32_t frames, BlockMix& mix);
// The fade and envelope gain at t seconds into the block.
float BlockFrameGain(const CacheBlock& block, const BlockMix& mix, double t);
// Narrows the block's frame range to frames that have a source sample and
// fills gains[j] (fades and envelopes) for them; false when none remain.
bool FillBlockGains(const CacheBlock& block, BlockMix& mix, int64_t p0, int32_t rate, float* gains);
// Limiter of one frame: follows the frame's peak and returns its gain.
// Inline: called per frame on the audio thread.
inline float LimitFrame(AudioEngine& engine, float peak) {
    float env = engine.limiterEnvelope;
    env += (peak - env) * (peak > env ? engine.limiterAttack : engine.limiterRelease);
    if (env < 1e-15f) env = 0.0f;
    engine.limiterEnvelope = env;
    return env > engine.limiterThreshold ? engine.limiterThreshold / env : 1.0f;
}
// Soft clip above 0.84: never beyond 0.891. Called per sample.
inline float SoftClip(float x) {
    const float m = std::fabs(x);
    if (m <= 0.84f) return x;
    const float y = 0.84f + 0.051f * std::tanh((m - 0.84f) * 10.0f);
    return x < 0.0f ? -y : y;
}
// Asks the memory system for the samples a block will play in the window
// [p0, p0 + frames) (at most 1,024 frames); nothing when it does not overlap.
void PrefetchBlockSamples(const CacheBlock& block, bool bypass, int64_t p0, int32_t rate, int32_t frames);
// How long the audio thread spins for the engine's mutex before the buffer
// is a dropout. Bounded by the clock, not by a count of attempts: a few
// thousand attempts pass in tens of microseconds, less than a short hold by
// the eviction's walk or its restorer takes on a busy machine, while this
// is a small part of any callback's period.
inline constexpr std::chrono::microseconds kEngineLockSpin{500};
// Try-lock with a spin bounded by kEngineLockSpin; never waits.
bool TryLockEngine(AudioEngine& engine);
// A thread that takes the mutex a few blocks at a time, before taking it
// again: while the audio thread spins for it, this thread waits its turn (at
// most the audio thread's own spin).
void LetAudioIn(const AudioEngine& engine);
// Audio thread, at the start of a buffer: a seek raised since the last one
// (every play starts with one) restarts the room as an offline render starts
// it: the diffuse field's filters and speaker diffusers at once, the reverb
// when it next runs (reverbRestartPending).
void TakeSeekForTheRoom(AudioEngine& engine, PlaybackState& ps);
