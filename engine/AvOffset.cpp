// How far the picture lags the heard playhead (see Playback.h).
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "model/UIState.h"

double AVOffsetSeconds() {
    const AudioDeviceContext& dev = gAudioDevice;
    double offset = static_cast<double>(gUIState.avSyncOffsetMs) * 0.001;
    if (dev.outputLatency >= 1) {
        const double rate = dev.deviceRate >= 1 ? dev.deviceRate : 48000.0;
        offset += static_cast<double>(dev.outputLatency) / rate;
    }
    return offset;
}
