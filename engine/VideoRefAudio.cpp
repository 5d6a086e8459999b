// Reference audio slot and its mix (see VideoRefAudio.h).
//
// The slot is an atomic shared pointer: a publish while the audio thread
// mixes never frees the samples under it, because the mix holds its own
// reference for the length of one buffer. If a publish lands during that
// buffer, the mix drops the last reference and the old samples are freed on
// the audio thread; that happens at most once per video open.
#include "engine/VideoRefAudio.h"

#include <atomic>

namespace {

std::atomic<std::shared_ptr<const VideoRefAudio>> gRefAudioSlot;
std::atomic<float> gRefGain{0.0f};
std::atomic<float> gRefStartTime{0.0f};

static_assert(std::atomic<float>::is_always_lock_free);

} // namespace

void PublishVideoRefAudio(std::shared_ptr<const VideoRefAudio> audio) {
    gRefAudioSlot.store(std::move(audio));
}

bool ClearVideoRefAudio(uint64_t owner) {
    std::shared_ptr<const VideoRefAudio> current = gRefAudioSlot.load();
    while (current && current->owner == owner) {
        if (gRefAudioSlot.compare_exchange_weak(current, nullptr))
            return true;
    }
    return false;
}

std::shared_ptr<const VideoRefAudio> CurrentVideoRefAudio() {
    return gRefAudioSlot.load();
}

void SetVideoRefGain(float gain) { gRefGain.store(gain, std::memory_order_relaxed); }
float VideoRefGain() { return gRefGain.load(std::memory_order_relaxed); }

void SetVideoRefStartTime(float seconds) { gRefStartTime.store(seconds, std::memory_order_relaxed); }
float VideoRefStartTime() { return gRefStartTime.load(std::memory_order_relaxed); }

// Audio thread: no waiting locks, no allocation, no I/O.
void MixVideoRefAudio(float* left, float* right, int32_t frames, double time, int32_t outputRate) {
    std::shared_ptr<const VideoRefAudio> audio = gRefAudioSlot.load();
    const float gain = VideoRefGain();
    if (!audio || audio->frameCount < 2 || outputRate < 1 || gain <= 0.0001f || !left || !right)
        return;
    const float scale = gain * 3.0517578e-5f;
    const int16_t* s = audio->samples.data();
    const int64_t count = audio->frameCount;
    double pos = double(audio->sampleRate) * time;
    const double step = double(audio->sampleRate) / double(outputRate);
    for (int32_t i = 0; i < frames; ++i, pos += step) {
        // pos may be hugely negative or past the end; compare in double before
        // truncating so the conversion never overflows.
        if (pos < 0.0 || pos >= double(count - 1))
            continue;
        const int64_t k = int64_t(pos);
        if (k < 0 || k + 1 >= count)
            continue;
        const float f = float(pos - double(k));
        const float l0 = s[2 * k], l1 = s[2 * k + 2];
        const float r0 = s[2 * k + 1], r1 = s[2 * k + 3];
        left[i] += ((l1 - l0) * f + l0) * scale;
        right[i] += ((r1 - r0) * f + r0) * scale;
    }
}

// Audio thread: no waiting locks, no allocation, no I/O.
void MixVideoRefAudioCallback(float* left, float* right, int32_t frames, double playheadTime, int32_t outputRate) {
    MixVideoRefAudio(left, right, frames, playheadTime - double(VideoRefStartTime()), outputRate);
}
