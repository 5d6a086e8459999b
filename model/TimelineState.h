// The timeline's and events tab's rules on model records, kept free of the
// UI so they can be tested headless: how many layers the timeline may draw
// while a job rebuilds them, the inspector's toggles and their texts, a
// layer's sound-history steps and fold instructions, and the re-making of an
// event's intensity when its sync point moves.
#pragma once

#include "model/Document.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <string>

// [SECTION] Layers on the timeline

// The kind of busy job that is changing the layer list, if any.
enum class LayerJobKind {
    None,        // no job: every layer may be drawn
    Building,    // the build appends layers ("Building…"): layerCount says how many are done
    Rebuilding,  // the full render remakes them ("Rebuilding…"): its finished count says
};

// How many of document.results the timeline may draw this frame. Call only
// while holding layersMutex (the timeline try-locks it and draws no layers in
// a frame where it is held). renderedLayers is the render engine's count of
// finished layers, used only for Rebuilding. Never more than results holds.
int32_t DrawableLayerCount(const Document& document, LayerJobKind job, int32_t renderedLayers);
// A count DrawableLayerCount gave earlier in the frame, cut to what
// document.results holds now (an edit of the same frame, the event menu's
// delete or revert, may have dropped layers). A count of 0 stays 0 without
// reading the list: a frame that could not take layersMutex draws no layer
// and must not read it.
int32_t DrawableLayersLeft(const Document& document, int32_t drawable);

// The event menu's "Bounce to Clip" and "Export Variations" run on built
// layers: something selected, the project built, and edits allowed (no busy
// task, no export). nullptr when they may run, else the tooltip that says why
// the entry is disabled: "Nothing to bounce yet" for the bounce, "Build the
// selection first" for the variations.
const char* BounceDisabledReason(const Document& document, size_t selectedCount, bool editable);
const char* VariationsDisabledReason(const Document& document, size_t selectedCount, bool editable);

// [SECTION] Event inspector

// Switches manual placement on or off. Switching it off remembers the
// position (panKept); switching it on with no remembered position starts
// from the centre front (panX 0, panY 1).
void ToggleManualPlacement(TimelineEvent& event);

// The pitch variation (0..1) is shown and dragged in semitones, 24 at full
// range. The format is the drag fields' own, so their rounding to whole
// semitones and PitchVariationText agree.
inline constexpr float kPitchVariationSemitones = 24.0f;
inline constexpr const char* kPitchVariationFormat = "\xC2\xB1%.0f semi";
float PitchVariationSemitones(float pitchVariation);
// The variation for a number of semitones, kept within 0..1.
float PitchVariationFromSemitones(float semitones);
// "±%.0f semi" of the variation's semitones.
std::string PitchVariationText(float pitchVariation);

// A new pitch variation in semitones from the inspector or the batch section,
// kept within 0..24; an edited event no longer keeps its layers on a build,
// so it is unlocked.
void SetPitchVariation(TimelineEvent& event, float semitones);

// The scale-tune button's next value: 0 and 1 (following the project) become
// 2 (off); 2 and anything out of range (read as unsigned, above 1) become 0.
int32_t ToggledScaleTune(int32_t scaleTuneOverride);
// "Pitch-tune to scale: Follow Project - click to toggle" for 0 and 1, else
// "... Force Off ...".
std::string ScaleTuneTooltip(int32_t scaleTuneOverride);

// Fill and Bed events keep a drawn intensity (mode 2); returns whether the
// mode was changed.
bool KeepDrawnIntensityMode(TimelineEvent& event);
// "VOLUME" for a Bed, "INTENSITY" for every other shape.
const char* IntensityCurveLabel(ShapeType shape);

// After the sync point moves: an event without a user shape whose intensity
// follows the sync point (mode 0) gets a cosine peak at syncOffset/duration
// (halfway when the duration is not positive). Others are left as they are.
void RecomputeEventWeight(TimelineEvent& event);

// [SECTION] Layer sound history and fold instructions

// Records the layer's current pick at the end of its history, before a
// re-pick and on the first step back: while an entry is shown (the cursor on
// it), that entry and the ones after it go, since the layer plays it and the
// record brings it back; the cursor returns to the live pick, and the oldest
// entry goes when the history is full.
void PushLayerTake(Result& layer);

// The history's back step. From the live pick the live pick is recorded first
// so forward can return to it; the entry shown is the one that was last
// before that record, so with a full history (whose oldest entry the record
// drops) the first step back keeps the sound and the second reaches the one
// before. Returns false, changing nothing, when there is no earlier entry.
bool StepSoundHistoryBack(Result& layer);
// The forward step; false when the cursor is already at the newest entry
// (or on the live pick).
bool StepSoundHistoryForward(Result& layer);

// "Delivery" / "Never fold": toggles foldPin between 1 and 0 and forgets any
// preferred partner.
void ToggleNeverFold(Result& layer);
// The fold-with choice: prefer folding with the layer whose serial is
// partnerSerial (foldPin 2), or with -1 clear the instruction.
void SetFoldPartner(Result& layer, int32_t partnerSerial);
