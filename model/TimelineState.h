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

// nullptr when "Bounce to Clip" and "Export Variations" may run, else the
// tooltip that explains why they are disabled.
const char* BounceDisabledReason(const Document& document);

// [SECTION] Event inspector

// Switches manual placement on or off. Switching it off remembers the
// position (panKept); switching it on with no remembered position starts
// from the centre front (panX 0, panY 1).
void ToggleManualPlacement(TimelineEvent& event);

// The pitch variation as the inspector shows it, "±%.0f semi" of 24 semitones.
std::string PitchVariationText(float pitchVariation);

// A new pitch variation from the inspector; an edited event no longer keeps
// its layers on a build, so it is unlocked.
void SetPitchVariation(TimelineEvent& event, float pitchVariation);

// Scale tuning toggles between following the project (0 or 1) and off (2).
void ToggleScaleTuneOverride(TimelineEvent& event);
// "Pitch-tune to scale: Follow Project - click to toggle" or "... Force Off ...".
std::string ScaleTuneTooltip(const TimelineEvent& event);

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

// Records the layer's current pick at the end of its history, as a re-pick
// does: entries after a shown one are dropped, the cursor returns to the live
// pick, and the oldest entry goes when the history is full.
void PushLiveSoundPick(Result& layer);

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
// The fold-with choice: prefer folding with partner (foldPin 2, its serial),
// or with nullptr clear the instruction.
void SetFoldPartner(Result& layer, const Result* partner);
