// One event's blocks after its layers changed.
#include "engine/IncrementalRebuild.h"

#include "engine/CacheUpkeep.h"
#include "engine/RenderPass.h"
#include "library/DecodedAudioCache.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"

#include <algorithm>

// Brings the engine's blocks for one event in line with the document once its layers have changed.
// The tracks are repacked and the buses recounted first, so that the bus count, loudness targets
// and event gains handed to the engine describe the new layout. UpdateCacheBlock then works from
// them, and the engine's events are remapped last.
void IncrementalRebuild(AudioEngine& engine, Document& document, int32_t event) {
    if (event >= 0 && event < static_cast<int32_t>(document.events.size())) {
        const TimelineEvent& e = document.events[static_cast<size_t>(event)];
        if (e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0') RequestFileWaveform(e.pinnedFile);
    }
    RepackAllTracks(document);
    RecountBusTracks(document);
    engine.normalizeLUFS.store(document.normalizeLUFS);
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t b = 0; b < busCount; ++b) engine.busTargetLufs[b] = document.trackLayout.groups[b].targetLUFS;
    std::vector<float> gains;
    gains.reserve(document.events.size());
    // Kept in event order, because a render looks its gain up by the layer's eventIdx.
    for (const TimelineEvent& e : document.events) gains.push_back(e.gain);
    const bool none = document.events.empty();
    UpdateCacheBlock(engine, event, document.results.Mutable(), gUIState.project.projectSampleRate, none ? nullptr : gains.data(),
                     static_cast<int32_t>(document.events.size()), none ? nullptr : document.events.data(),
                     document.scaleType, document.scaleRoot);
    RemapEngineEvents(engine, document);
}

void IncrementalRebuild(int32_t event) { IncrementalRebuild(gAudioEngine, gDocument, event); }
