// Rendered sessions for the export tests (see ExportFixtures.h).
#include "support/ExportFixtures.h"

#include "engine/RenderPass.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"

#include <sndfile.h>

#include <algorithm>

void RenderSession(const std::vector<SessionLayer>& layers, Document& document, AudioEngine& engine) {
    gUIState.projectSampleRate = 48000;
    document.events.clear();
    document.results.clear();
    float end = 1.0f;
    for (size_t i = 0; i < layers.size(); ++i) {
        const SessionLayer& spec = layers[i];
        TimelineEvent event;
        event.time = spec.startTime;
        event.duration = spec.duration;
        event.shape = ShapeType::Spot;
        event.panManual = spec.manualPan;
        event.panX = spec.panX;
        event.panY = spec.panY;
        event.panZ = spec.panZ;
        document.events.push_back(event);

        Result layer;
        layer.name = "layer" + std::to_string(i);
        layer.filepath = spec.path;
        layer.sourceOffset = spec.sourceOffset;
        layer.sourceDuration = spec.duration;
        layer.startTime = spec.startTime;
        layer.duration = spec.duration;
        layer.weight = 0.5f;
        layer.eventIdx = static_cast<int32_t>(i);
        layer.group = spec.group;
        layer.track = static_cast<int32_t>(i);
        layer.procMode = 2;
        layer.fmt = spec.fmt;
        layer.pitchShift = spec.pitchShift;
        layer.pitchVarShift = spec.pitchShift;  // what the render's pitch analysis keeps
        document.results.push_back(layer);
        end = std::max(end, spec.startTime + spec.duration);
    }
    document.totalDuration = end + 1.0f;
    document.layerCount.store(static_cast<int32_t>(document.results.size()));
    RebuildCache(engine, document, false);
}

bool WriteBFormatTone(const std::string& path, double seconds) {
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.channels = 4;
    spec.frames = static_cast<int64_t>(seconds * 48000.0);
    spec.frequencyHz = 500.0;
    spec.amplitude = 0.4f;
    spec.channelGains = {1.0f, 0.75f, 0.5f, 0.25f};
    spec.ambisonicBFormat = true;
    return WriteSoundFixture(path, spec);
}
