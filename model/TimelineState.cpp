/*
 * Works on the document, event and layer records passed in and keeps no state of its own. A
 * drawable layer count is taken first and can be cut again later in the frame, before the layers
 * are indexed. The inspector functions change one event in place or turn a stored value into text,
 * with one semitone scale used in both directions. The history functions share a cursor kept in
 * each layer: -1 stands for the live pick, any other value is the index of the entry shown.
 * PushLayerTake records the live pick, and the two step functions move the cursor and then apply
 * the entry it lands on.
 */
#include "model/TimelineState.h"

#include "model/EventRecipe.h"
#include "model/ShapeCurves.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

// [SECTION] Layers on the timeline

int32_t DrawableLayerCount(const Document& document, LayerJobKind job, int32_t renderedLayers) {
    const int32_t held = static_cast<int32_t>(document.results.size());
    int32_t n = held;
    if (job == LayerJobKind::Building)
        n = document.layerCount.load(std::memory_order_acquire);
    else if (job == LayerJobKind::Rebuilding)
        n = renderedLayers;
    // The job's count and the list size are separate numbers, so a count of 12 with 10 layers held
    // gives 10, and a negative one gives 0.
    return std::clamp(n, 0, held);
}

int32_t DrawableLayersLeft(const Document& document, int32_t drawable) {
    if (drawable <= 0) return 0;
    return std::min(drawable, static_cast<int32_t>(document.results.size()));
}

namespace {

bool BuiltSelectionActionAllowed(const Document& document, size_t selectedCount, bool editable) {
    return selectedCount > 0 && document.hasBuild && editable;
}

}  // namespace

const char* BounceDisabledReason(const Document& document, size_t selectedCount, bool editable) {
    return BuiltSelectionActionAllowed(document, selectedCount, editable) ? nullptr : "Nothing to bounce yet";
}

const char* VariationsDisabledReason(const Document& document, size_t selectedCount, bool editable) {
    return BuiltSelectionActionAllowed(document, selectedCount, editable) ? nullptr : "Build the selection first";
}

// [SECTION] Event inspector

void ToggleManualPlacement(TimelineEvent& event) {
    if (event.panManual) {
        event.panKept = true;
        event.panManual = false;
        return;
    }
    // Only panX and panY start over here; panZ stays as it was in either case.
    if (!event.panKept) {
        event.panX = 0.0f;
        event.panY = 1.0f;
    }
    event.panManual = true;
}

float PitchVariationSemitones(float pitchVariation) { return pitchVariation * kPitchVariationSemitones; }

std::string PitchVariationText(float pitchVariation) {
    char text[48];
    std::snprintf(text, sizeof text, kPitchVariationFormat, static_cast<double>(PitchVariationSemitones(pitchVariation)));
    return text;
}

float PitchVariationFromSemitones(float semitones) {
    // 12 semitones give 0.5, while 30 would give 1.25 and is held at 1.
    return std::clamp(semitones / kPitchVariationSemitones, 0.0f, 1.0f);
}

void SetPitchVariation(TimelineEvent& event, float semitones) {
    event.pitchVariation = PitchVariationFromSemitones(semitones);
    event.locked = false;
}

int32_t ToggledScaleTune(int32_t scaleTuneOverride) {
    // Read as unsigned, -1 becomes 4,294,967,295, so one comparison sends both negative values and
    // those above 1 to 0.
    return static_cast<uint32_t>(scaleTuneOverride) > 1u ? 0 : 2;
}

std::string ScaleTuneTooltip(int32_t scaleTuneOverride) {
    const char* state = static_cast<uint32_t>(scaleTuneOverride) < 2u ? "Follow Project" : "Force Off";
    return std::string("Pitch-tune to scale: ") + state + " - click to toggle";
}

bool KeepDrawnIntensityMode(TimelineEvent& event) {
    if (event.shape != ShapeType::Fill && event.shape != ShapeType::Bed) return false;
    // Already drawn counts as no change, so a caller sees true only on the switch to mode 2.
    if (event.intensityMode == 2) return false;
    event.intensityMode = 2;
    return true;
}

const char* IntensityCurveLabel(ShapeType shape) {
    return shape == ShapeType::Bed ? "VOLUME" : "INTENSITY";
}

void RecomputeEventWeight(TimelineEvent& event) {
    if (event.userShapeIdx >= 0 || event.intensityMode != 0) return;
    // The peak's place is a fraction of the event: a sync point 0.5 s into a 2 s event gives 0.25.
    // The test also keeps a zero duration out of the division.
    const float p = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    PeakedCosineCurve(event.intensity, p, 0.0f, 1.0f);
}

// [SECTION] Layer sound history and fold instructions

void PushLayerTake(Result& layer) {
    // With five entries and the cursor on 2, entries 0 and 1 stay and the layer's current pick is
    // appended as the new entry 2.
    if (layer.soundHistoryCursor >= 0 && layer.soundHistoryCursor < static_cast<int32_t>(layer.soundHistory.size()))
        layer.soundHistory.resize(static_cast<size_t>(layer.soundHistoryCursor));
    layer.soundHistoryCursor = -1;
    // Leaves kLayerSoundHistoryMax - 1 of the newest entries, so the append below fills the list
    // exactly to its limit, even if it was longer before.
    if (layer.soundHistory.size() >= static_cast<size_t>(kLayerSoundHistoryMax))
        layer.soundHistory.erase(layer.soundHistory.begin(),
                                 layer.soundHistory.end() - (kLayerSoundHistoryMax - 1));
    SoundHistoryEntry live;
    live.name = layer.name;
    live.filepath = layer.filepath;
    live.fileId = layer.fileId;
    live.sourceOffset = layer.sourceOffset;
    live.sourceDuration = layer.sourceDuration;
    live.fadeIn = layer.fadeIn;
    live.fadeOut = layer.fadeOut;
    live.audioSyncOffset = layer.audioSyncOffset;
    layer.soundHistory.push_back(std::move(live));
}

bool StepSoundHistoryBack(Result& layer) {
    const int32_t size = static_cast<int32_t>(layer.soundHistory.size());
    const int32_t cursor = layer.soundHistoryCursor;
    // The target is chosen before the live pick is recorded: with a full
    // history the record drops the oldest entry, so the first step back lands
    // on the pick just recorded and the next one on the pick before it.
    const int32_t target = (cursor < 0 ? size : cursor) - 1;
    // Must come before PushLayerTake, so that a refused step leaves the history and cursor
    // untouched. With three entries and the live pick playing, target is 2, the live pick is
    // recorded as entry 3, and a forward step can reach it again.
    if (target < 0 || target >= size) return false;
    if (cursor < 0) PushLayerTake(layer);
    layer.soundHistoryCursor = target;
    // Copy first: applying may touch the layer that owns the history.
    const SoundHistoryEntry entry = layer.soundHistory[static_cast<size_t>(target)];
    ApplySoundRef(layer, entry);
    return true;
}

bool StepSoundHistoryForward(Result& layer) {
    const int32_t last = static_cast<int32_t>(layer.soundHistory.size()) - 1;
    // Stepping forward ends on the newest entry and never sets the cursor back to -1; the next
    // PushLayerTake does that.
    if (layer.soundHistoryCursor < 0 || layer.soundHistoryCursor >= last) return false;
    ++layer.soundHistoryCursor;
    const SoundHistoryEntry entry = layer.soundHistory[layer.soundHistoryCursor];
    ApplySoundRef(layer, entry);
    return true;
}

void ToggleNeverFold(Result& layer) {
    // A layer with a preferred partner (foldPin 2) also goes to 1 here, not to 0.
    layer.foldPin = layer.foldPin == 1 ? 0 : 1;
    layer.foldTarget = -1;
}

void SetFoldPartner(Result& layer, int32_t partnerSerial) {
    // foldPin and foldTarget change together, so a target is kept only beside foldPin 2. Any
    // negative serial clears both, not just -1.
    if (partnerSerial >= 0) {
        layer.foldPin = 2;
        layer.foldTarget = partnerSerial;
    } else {
        layer.foldPin = 0;
        layer.foldTarget = -1;
    }
}
