// Reference audio of the video: the one published soundtrack that playback
// mixes under the built layers as a guide track. The video opener decodes and
// publishes it; the audio engine's stereo render reads it on the audio thread
// through the reference-audio hook. Lives here, below the video library, so
// that the engine can mix it without knowing about video files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One decoded soundtrack: interleaved stereo 16-bit samples at 48 kHz.
// Immutable once published.
struct VideoRefAudio {
    std::vector<int16_t> samples; // left, right, left, right, ...
    int64_t frameCount = 0;       // samples / 2
    int32_t sampleRate = 48000;
    // Tag of the decoder that published it, so that unloading one video never
    // empties the sound another (newer) video has already published.
    uint64_t owner = 0;
};

// Replaces the published soundtrack (any thread). A null pointer empties it.
void PublishVideoRefAudio(std::shared_ptr<const VideoRefAudio> audio);

// Empties the slot only when it holds the soundtrack that owner published;
// returns true when it did.
bool ClearVideoRefAudio(uint64_t owner);

// The published soundtrack, or null. The caller's reference keeps it alive.
std::shared_ptr<const VideoRefAudio> CurrentVideoRefAudio();

// The guide track's gain (linear; 0 at start, so it is silent until the shell
// sets it). Written by the UI thread, read by the audio thread.
void SetVideoRefGain(float gain);
float VideoRefGain();

// Where the live video starts on the timeline, seconds. The video library
// refreshes it from the live player; the hook reads it on the audio thread.
void SetVideoRefStartTime(float seconds);
float VideoRefStartTime();

// Audio thread: no waiting locks, no allocation, no I/O.
// Adds the published soundtrack, at the guide gain, into left and right from
// time seconds of the video onward, stepping 48000 / outputRate reference
// frames per output frame with linear interpolation. Output frames whose
// position lies before the first or at or past the last reference frame are
// left untouched.
void MixVideoRefAudio(float* left, float* right, int32_t frames, double time, int32_t outputRate);

// Audio thread: no waiting locks, no allocation, no I/O.
// The engine's reference-audio hook: mixes with time = playhead time minus
// the live video's start on the timeline, so the video's first sound plays
// where its picture starts.
void MixVideoRefAudioCallback(float* left, float* right, int32_t frames, double playheadTime, int32_t outputRate);
