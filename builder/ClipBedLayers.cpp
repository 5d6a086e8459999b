#include "builder/ClipBedLayers.h"

#include "builder/CurveSampling.h"
#include "documents/EventSounds.h"
#include "library/BrightnessQueue.h"
#include "library/FileIdRegistry.h"
#include "library/SoundFile.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The event's bus: the bus with the override id among the first busCount,
// else the shape's home bus.
int32_t ClipBedBus(const TrackLayout& layout, const TimelineEvent& e) { return BusOfEvent(layout, e); }

std::string LayerNameFromPath(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int32_t FormatFor(const TimelineEvent& e, int32_t channels) {
    if (e.fmtOverride == 0) return 0;
    if (e.fmtOverride == 1) return 1;
    return channels >= 2 ? 1 : 0;
}

void FinishLayerChange(Document& document) {
    RepackAllTracks(document);
    ++document.layersGeneration;
    ForgetUndoScope();
    document.layerCount.store(static_cast<int32_t>(document.results.size()), std::memory_order_release);
}

} // namespace

namespace {

bool IsClipWithFile(const Document& document, int32_t eventIndex) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(document.events.size())) return false;
    const TimelineEvent& e = document.events[static_cast<size_t>(eventIndex)];
    return e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0';
}

// Rebuilds Clip event eventIndex's layer: in place of `existing`, or
// appended when that is null. The repack of the tracks is the caller's.
void LayOutClip(Document& document, int32_t eventIndex, Result* existing, const BuildInputs* inputs) {
    TimelineEvent& e = document.events[static_cast<size_t>(eventIndex)];
    if (!e.pinnedFileId.empty()) {
        const std::string current = CurrentSourcePath(GetFileIdRegistry(), e.pinnedFileId, e.pinnedFile);
        if (current != e.pinnedFile && current.size() < sizeof e.pinnedFile) {
            std::memcpy(e.pinnedFile, current.c_str(), current.size() + 1);
        }
    }
    const float start = e.time - e.syncOffset;
    Result layer;
    layer.eventIdx = eventIndex;
    layer.track = 0;
    layer.weight = e.clipWeight < 0.0f ? 0.5f : e.clipWeight;
    layer.procMode = 2;
    layer.group = ClipBedBus(document.trackLayout, e);
    layer.filepath = e.pinnedFile;
    layer.name = LayerNameFromPath(layer.filepath);
    layer.fileId = e.pinnedFileId;
    layer.startTime = start;

    SoundFileHandle file = OpenSoundFile(layer.filepath);
    if (!file) {
        layer.sourceOffset = 0.0f;
        layer.sourceDuration = layer.duration = e.duration;
        layer.fadeIn = 0.01f;
        layer.fadeOut = 0.05f;
        layer.isSketch = true;
        layer.name = "[Missing] " + layer.name;
    } else {
        const SF_INFO& info = file.info();
        const float fileDuration = info.samplerate >= 1 ? static_cast<float>(static_cast<double>(info.frames) / info.samplerate) : 0.0f;
        layer.fmt = FormatFor(e, info.channels);
        layer.sourceOffset = e.clipSourceOffset;
        float sd = std::max(0.0f, fileDuration - layer.sourceOffset);
        if (e.clipSourceDuration > 0.0f && e.clipSourceDuration <= sd) sd = e.clipSourceDuration;
        const float totalDuration = inputs ? inputs->totalDuration : document.totalDuration;
        sd = std::min(sd, std::max(0.01f, totalDuration - start));
        layer.sourceDuration = sd;
        layer.fadeIn = e.clipFadeIn >= 0.0f ? e.clipFadeIn : std::min(0.01f, 0.02f * sd);
        layer.fadeOut = e.clipFadeOut >= 0.0f ? e.clipFadeOut : std::min(0.05f, 0.05f * sd);
        layer.duration = sd;
    }
    file.Close();

    const float E = std::max(0.001f, e.duration);
    LayerCurve<256>::Points gain;
    for (int i = 0; i < 256; ++i) {
        const float x = std::clamp(static_cast<float>(i) / 255.0f * layer.duration / E, 0.0f, 1.0f);
        float g = SampleCurveClamped(e.intensity, x) * e.intensityScale;
        if (e.hasTraceGain) g *= SampleCurveClamped(e.traceGain, x);
        gain[i] = std::clamp(g, 0.0f, 1.0f);
    }
    layer.intGain.Set(gain);
    layer.hasIntGain = true;

    if (!existing) {
        document.results.push_back(std::move(layer));
    } else {
        // Replaced in place: the same layer to the render cache, which knows
        // it by its serial; the user's mute and levels stay.
        layer.serial = existing->serial;
        layer.muted = existing->muted;
        layer.layerGain = existing->layerGain;
        layer.userVolume = existing->userVolume;
        *existing = std::move(layer);
    }
}

} // namespace

bool UpdateClipLayer(Document& document, int32_t eventIndex, const BuildInputs* inputs) {
    if (!IsClipWithFile(document, eventIndex)) return false;
    Result* existing = nullptr;
    for (Result& r : document.results)
        if (r.eventIdx == eventIndex) {
            existing = &r;
            break;
        }
    LayOutClip(document, eventIndex, existing, inputs);
    FinishLayerChange(document);
    document.hasBuild = true;
    return true;
}

namespace {

// The indices of event eventIndex's layers, ascending.
std::vector<size_t> LayersOfEvent(const std::vector<Result>& results, int32_t eventIndex) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].eventIdx == eventIndex) mine.push_back(i);
    return mine;
}

// Lays out Bed event eventIndex's layers, `mine` being their indices
// (ascending), which it leaves as the indices of the event's layers after
// the layout. True when it changed them; `removed` tells whether it took
// layers out (every later layer then moved). The repack of the tracks is the
// caller's, once for however many Beds it lays out.
bool LayOutBed(Document& document, int32_t eventIndex, std::vector<size_t>& mine, bool& removed,
               const BuildInputs* inputs) {
    TimelineEvent& e = document.events[static_cast<size_t>(eventIndex)];
    bool changed = false;
    const size_t count = e.pinnedFiles.size();
    e.pinnedFileIds.resize(count);
    e.bedLayerLoop.resize(count, 0);
    e.bedLayerWeight.resize(count, -1.0f);
    e.usePinned = count > 0;

    for (size_t k = 0; k < count; ++k) {
        if (e.pinnedFileIds[k].empty()) continue;
        e.pinnedFiles[k] = CurrentSourcePath(GetFileIdRegistry(), e.pinnedFileIds[k], e.pinnedFiles[k]);
    }

    const float start = e.time - e.syncOffset;
    const float fps = inputs ? inputs->fps : document.fps;
    const float frame = fps > 0.0f ? 1.0f / fps : 0.04f;
    const float crossfade = e.sceneLink >= 0 ? static_cast<float>(std::max(0, e.sceneCrossfade)) * frame : frame;
    const float length = std::max(0.05f, e.duration + crossfade);
    const int32_t bus = ClipBedBus(document.trackLayout, e);

    // Pair layers with pinned files one to one. A layer pairs with file k
    // when id and path both agree; failing that (an id met by a path that
    // moved, or a path without an id), when either agrees. Each layer and
    // each file is paired once, so two copies of one sound (the same id at
    // two paths) keep one layer each.
    std::vector<Result>& results = document.results.Mutable();
    std::vector<int64_t> layerFor(count, -1);
    std::vector<uint8_t> taken(mine.size(), 0);
    auto pair = [&](bool strict) {
        for (size_t k = 0; k < count; ++k) {
            if (layerFor[k] >= 0) continue;
            for (size_t m = 0; m < mine.size(); ++m) {
                if (taken[m]) continue;
                const Result& r = results[mine[m]];
                const bool idMatch = !r.fileId.empty() && r.fileId == e.pinnedFileIds[k];
                const bool pathMatch = r.filepath == e.pinnedFiles[k];
                if (strict ? (idMatch && pathMatch) || (pathMatch && r.fileId.empty() && e.pinnedFileIds[k].empty())
                           : (idMatch || pathMatch)) {
                    layerFor[k] = static_cast<int64_t>(mine[m]);
                    taken[m] = 1;
                    break;
                }
            }
        }
    };
    pair(true);
    pair(false);

    // Remove the layers that pair with no file (last to first keeps the indices of the others).
    std::vector<size_t> doomed;
    std::vector<size_t> kept;  // the event's remaining layers, where they stand after the removal
    for (size_t m = 0; m < mine.size(); ++m) {
        if (!taken[m]) doomed.push_back(mine[m]);
        else kept.push_back(mine[m] - doomed.size());
    }
    removed = !doomed.empty();
    if (!doomed.empty()) {
        changed = true;
        for (size_t d = doomed.size(); d-- > 0;) {
            const size_t at = doomed[d];
            results.erase(results.begin() + static_cast<ptrdiff_t>(at));
            for (int64_t& l : layerFor)
                if (l > static_cast<int64_t>(at)) --l;
        }
    }

    const size_t firstAdded = results.size();
    for (size_t k = 0; k < count; ++k) {
        if (layerFor[k] < 0) {
            Result layer;
            layer.eventIdx = eventIndex;
            layer.track = static_cast<int32_t>(k);
            layer.procMode = 1;
            layer.group = bus;
            layer.weight = e.bedLayerWeight[k] < 0.0f ? 0.5f : e.bedLayerWeight[k];
            layer.filepath = e.pinnedFiles[k];
            layer.fileId = e.pinnedFileIds[k];
            layer.name = LayerNameFromPath(layer.filepath);
            SoundFileHandle file = OpenSoundFile(layer.filepath);
            layer.fmt = file ? FormatFor(e, file.info().channels) : 0;
            layer.startTime = start;
            layer.duration = length;
            layer.fillLoop = e.bedLayerLoop[k] != 0;
            results.push_back(std::move(layer));
            layerFor[k] = static_cast<int64_t>(results.size() - 1);
            changed = true;
        }
        Result& layer = results[static_cast<size_t>(layerFor[k])];
        const bool loop = e.bedLayerLoop[k] != 0;
        if (std::fabs(layer.duration - length) > 0.001f || layer.fillLoop != loop) {
            layer.fillChunks.clear();
            layer.duration = length;
            layer.fillLoop = loop;
            changed = true;
        }
        if (std::fabs(layer.startTime - start) > 0.0001f) {
            layer.startTime = start;
            changed = true;
        }
        layer.weight = e.bedLayerWeight[k] < 0.0f ? 0.5f : e.bedLayerWeight[k];
        layer.fadeIn = layer.fadeOut = crossfade;
    }

    // Order: the event's layers take the files' order in the positions they
    // hold (those it kept, then those added at the end).
    std::vector<size_t>& A = mine;
    if (changed) {
        A = std::move(kept);
        for (size_t i = firstAdded; i < results.size(); ++i) A.push_back(i);
    }
    std::vector<size_t> B;
    for (int64_t l : layerFor) B.push_back(static_cast<size_t>(l));
    if (A.size() == B.size() && A != B) {
        std::vector<Result> ordered;
        ordered.reserve(B.size());
        for (size_t b : B) ordered.push_back(results[b]);
        for (size_t i = 0; i < A.size(); ++i) results[A[i]] = std::move(ordered[i]);
        changed = true;
    }
    return changed;
}

} // namespace

bool UpdateBedLayers(Document& document, int32_t eventIndex, const BuildInputs* inputs) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(document.events.size())) return false;
    if (document.events[static_cast<size_t>(eventIndex)].shape != ShapeType::Bed) return false;
    std::vector<size_t> mine = LayersOfEvent(document.results, eventIndex);
    bool removed = false;
    const bool changed = LayOutBed(document, eventIndex, mine, removed, inputs);
    if (changed) {
        FinishLayerChange(document);
        document.hasBuild = !document.results.empty();
    }
    return changed;
}

void IndexDerivedLayers(const Document& document, DerivedLayerIndex& index) {
    std::vector<std::vector<size_t>>& byEvent = index.byEvent;
    for (std::vector<size_t>& positions : byEvent) positions.clear();
    byEvent.resize(document.events.size());
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    for (size_t i = 0; i < document.results.size(); ++i) {
        const int32_t event = document.results[i].eventIdx;
        if (event >= 0 && event < eventCount) byEvent[static_cast<size_t>(event)].push_back(i);
    }
}

bool RefreshDerivedLayers(Document& document, int32_t eventIndex, DerivedLayerIndex& index,
                          const BuildInputs* inputs) {
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= index.byEvent.size() ||
        eventIndex >= static_cast<int32_t>(document.events.size()))
        return false;
    std::vector<size_t>& mine = index.byEvent[static_cast<size_t>(eventIndex)];
    switch (document.events[static_cast<size_t>(eventIndex)].shape) {
    case ShapeType::Clip: {
        if (!IsClipWithFile(document, eventIndex)) return false;
        LayOutClip(document, eventIndex, mine.empty() ? nullptr : &document.results.Mutable()[mine.front()], inputs);
        if (mine.empty()) mine.push_back(document.results.size() - 1);
        return true;
    }
    case ShapeType::Bed: {
        bool removed = false;
        const bool changed = LayOutBed(document, eventIndex, mine, removed, inputs);
        // A removal moved every later layer.
        if (removed) IndexDerivedLayers(document, index);
        return changed;
    }
    default: return false;
    }
}

bool UpdateAllBedLayers(Document& document, const BuildInputs* inputs) {
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    // Each event's layers, found in one pass over the layers and again only
    // after a Bed took some out (a removed layer moves the ones after it).
    DerivedLayerIndex index;
    IndexDerivedLayers(document, index);
    bool changed = false;
    for (int32_t i = 0; i < eventCount; ++i)
        if (document.events[static_cast<size_t>(i)].shape == ShapeType::Bed)
            changed = RefreshDerivedLayers(document, i, index, inputs) || changed;
    if (changed) {
        FinishLayerChange(document);
        document.hasBuild = !document.results.empty();
    }
    return changed;
}

void InstallBuildHooks() {
    SetBedLayersUpdater([](Document& document, int32_t event) { UpdateBedLayers(document, event); });
    SetBrightnessBedRebuild([](Document& document, int32_t event) { UpdateBedLayers(document, event); });
}
