// Start-up wiring of playback: the reference-audio mixer and the device's
// stream-closed call.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "engine/VideoRefAudio.h"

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
}
