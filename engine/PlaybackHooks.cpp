// Start-up wiring of playback: the project commands' hook slots that the
// engine and the device answer, and the reference-audio mixer.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "engine/VideoRefAudio.h"
#include "documents/ProjectHooks.h"

#include <algorithm>

namespace {

// After a stream closes no buffer will finish the fade: settle it here.
void SettleTransport(AudioEngine& engine) {
    engine.playFade.store(0.0f);
    if (!engine.playback) return;
    const int64_t pending = engine.playback->pendingSeek.exchange(-1);
    if (pending >= 0) {
        engine.playhead.store(pending);
        engine.seekPending.store(true);
    }
}

} // namespace

void InstallPlaybackHooks() {
    gReferenceAudioHook = &MixVideoRefAudioCallback;
    gAudioDevice.streamClosed = [] { SettleTransport(gAudioEngine); };
    gProjectHooks.stopPlayback = [] { gAudioEngine.playing.store(false); };
    gProjectHooks.isPlaying = [] { return gAudioEngine.playing.load(); };
    gProjectHooks.setPlaying = [](bool on) { gAudioEngine.playing.store(on); };
    gProjectHooks.streamSampleRate = [] { return gAudioDevice.streamOpen.load() ? gAudioDevice.deviceRate : 0; };
    gProjectHooks.openStream = [](int32_t rate) {
        if (!gAudioDevice.instance) return false;
        if (rate == gAudioDevice.engineRate && gAudioDevice.streamOpen.load()) return true;
        return OpenStream(gAudioDevice, gAudioDevice.deviceId, rate);
    };
    gProjectHooks.driverCrashReported = [] { return gAudioDevice.crashNotePending; };
    gProjectHooks.setDeviceMessage = [](const std::string& message) { gAudioDevice.message = message; };
    gProjectHooks.setEngineSampleRate = [](int32_t rate) { SetEngineSampleRate(gAudioEngine, rate); };
    gProjectHooks.setSpatial = [](float amount, float diffuse) {
        if (!gAudioEngine.playback) return;
        gAudioEngine.playback->spatialAmount.store(amount);
        gAudioEngine.playback->spatialDiffuse.store(diffuse);
    };
    gProjectHooks.getMix = [] {
        ProjectMix mix;
        mix.masterGain = gAudioEngine.masterGain.load();
        mix.refGain = gAudioEngine.refGain.load();
        for (int b = 0; b < 16 && b < kMaxBusses; ++b) mix.groupGains[b] = gAudioEngine.busGain[b].load();
        if (gAudioEngine.playback) mix.reverb = gAudioEngine.playback->reverbParams;
        return mix;
    };
    gProjectHooks.setMix = [](const ProjectMix& mix) {
        gAudioEngine.masterGain.store(mix.masterGain);
        gAudioEngine.refGain.store(mix.refGain);
        SetVideoRefGain(mix.refGain);
        for (int b = 0; b < 16 && b < kMaxBusses; ++b) gAudioEngine.busGain[b].store(mix.groupGains[b]);
        if (gAudioEngine.playback) gAudioEngine.playback->reverbParams = mix.reverb;
    };
}
