// The working state of one build pass and of the event it is building, shared
// by the pass (BuildPass.cpp) and the layer plans (LayerPlans.cpp,
// AlloyPlans.cpp, FillScatterPlans.cpp). Internal to the build folder.
#pragma once

#include "builder/CandidateSearch.h"
#include "builder/LayerParams.h"
#include "builder/SourceRegion.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/JobCopy.h"

#include <cstdint>
#include <string>
#include <vector>

// One pass: everything that lives from its start to its end.
struct PassContext {
    Document* document = nullptr;
    BuildInputs inputs;              // what the pass reads but never writes
    uint32_t rng = 0;                // the pass's generator state
    CandidatePool anyPool;                     // every enabled library
    std::vector<CandidatePool> boundPools;     // per bus, only when a library is bound to a bus
    const CandidatePool* busPools[16] = {};    // unfiltered candidates per bus
    BannedSounds banned;
    UsedSoundList placedUses;        // every sound placed in the project
    const LibraryManager* library = nullptr;
};

// One event being built.
struct EventContext {
    int32_t index = -1;
    TimelineEvent* event = nullptr;
    float anchor = 0.0f;            // event time - syncOffset, seconds
    std::vector<KeywordTerm> tokens;
    int32_t bus = 0;
    int32_t cap = 8;                // layer cap
    const CandidatePool* pool = nullptr;
    CandidatePool filteredPool;     // owns the pool when the event has a library filter
    float occupancy[5] = {};
    float peak = 0.0f;
    int32_t layerCount = 0;         // n
    int32_t pinnedCount = 0;
    float syncRatio = 0.5f;
};

// What one plan keeps for its event.
struct PlanState {
    UsedSoundList eventUses;
    float occupancy[5] = {};
    float noiseSum = 0.0f;
    int32_t pickCount = 0;

    float NoiseTarget() const { return pickCount > 0 ? noiseSum / static_cast<float>(pickCount) : -1.0f; }
    // The occupancy to score against: the copy when any load exceeds 0.01.
    const float* Occupancy() const;
};

PlanState StartPlan(const EventContext& ev);

// Records a pick in the plan's event-use list and in the pass's placedUses;
// counted picks also add to the noise sum, the pick count and the occupancy.
void RecordPick(PassContext& pass, PlanState& plan, const EventContext& ev, const AnalysedSound& sound,
                float offset, float sourceDuration, bool counted);

// The layer's sound: name, path, id, band shares and diffuseness.
void SetLayerSound(Result& layer, const AnalysedSound& sound);

// A new layer of the event with its place and plan fields.
Result MakePlanLayer(const EventContext& ev, float start, float duration, float weight, int32_t track,
                     int32_t procMode);

// fmt from the source's channels, the intensity gain curve, then appended.
void AppendLayerTail(PassContext& pass, const EventContext& ev, Result layer);

// Appends without touching intGain (layers that carry their own curve).
void AppendLayer(PassContext& pass, const EventContext& ev, Result layer);

// Stores the layer count with release ordering.
void PublishLayerCount(Document& document);

// The pick inputs of a plan's pick.
PickInputs MakePick(float target, float wanted, int32_t shape, float level, const float* occupancy,
                    float noiseTarget, int32_t chosenCount);

// The plans; each appends its layers to the Document.
void PlacePinnedFiles(PassContext& pass, EventContext& ev);
void BuildSpotLevels(PassContext& pass, EventContext& ev);
void BuildAlloyParts(PassContext& pass, EventContext& ev);
void BuildFillParts(PassContext& pass, EventContext& ev);
void BuildWashSegments(PassContext& pass, EventContext& ev);
void BuildScatterHits(PassContext& pass, EventContext& ev);
