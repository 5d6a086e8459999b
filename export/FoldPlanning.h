// Fold planning: when the layers routed to one pool of a bus's declared
// delivery tracks cannot lie on its tracks without two sounding on one track
// at once, layers that sound together are merged into fold comps (a new
// layer carrying the members' mixed audio, FoldComps.h) until the pool fits
// or nothing more may be merged. Merges are chosen by passes that give up one
// separation rule after another: spectrally alike layers first, then layers
// of one event, then any layers of the same character, and only as a last
// resort transients with their tails, hero with non-hero layers, and finally
// any two layers that sound together.
//
// The fit's marks live in the layers' deliveryFoldState (0 normal, 1 folded
// member, 2 fold comp, 3 not placed) and deliveryFoldIndex (a member's comp
// index, else -1). Pure functions of the fit's own copies; no locks.
#pragma once

#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr int8_t kFoldNormal = 0;
inline constexpr int8_t kFoldMember = 1;
inline constexpr int8_t kFoldComp = 2;
inline constexpr int8_t kFoldUnplaced = 3;

// The most merge steps one pool may take.
inline constexpr int kMaxFoldSteps = 4097;

// One layout code's share of a bus's declared tracks: the bus, the code and
// the bus's delivery tracks (numbers within the bus) that carry it.
struct DeliveryPool {
    int32_t group = 0;
    int32_t code = 1;
    std::vector<int32_t> tracks;
};

// One fold: its members in the order they joined, its comp layer's index,
// its pool and the name of the pass that made it. A fold absorbed into
// another by a later merge is left empty.
struct FoldRecord {
    std::vector<int32_t> members;
    int32_t comp = -1;
    int32_t pool = -1;
    std::string reason;
};

// What planning leaves per pool: layer index -> pool track index, and the
// number of pool tracks used.
struct PoolPlacement {
    std::unordered_map<int32_t, int32_t> placement;
    int32_t used = 0;
};

// Everything one fit's planning works on. Comps are appended to `layers`.
struct FoldPlanContext {
    std::vector<Result>& layers;
    std::vector<FoldRecord>& folds;
    const std::vector<DeliveryPool>& pools;
    std::vector<PoolPlacement>& placements;  // one per pool
    const std::vector<TimelineEvent>& events;
    const std::vector<uint8_t>& protectedLayers;  // per layer index; shorter lists leave the rest unprotected
};

// [SECTION] Measures

// procMode is not 1 (fill) and the layer lasts 0.75 s or less.
bool IsTransientLayer(const Result& layer);

// 3 sub-heavy; 2 a fill or not transient; 1 no event or not a hero; else 0.
int32_t LayerPriorityClass(const Result& layer, const std::vector<TimelineEvent>& events);

// The Euclidean distance of the two layers' band profiles.
float SpectralDistance(const Result& a, const Result& b);

// The share of a's duration that b overlaps, 0..1 (not symmetric).
float TemporalOverlap(const Result& a, const Result& b);

// The time the most members first sound together; layers that touch count
// as sounding together. 0 for no members.
float PeakOverlapTime(const std::vector<Result>& layers, const std::vector<int32_t>& members);

// [SECTION] Planning

// The fit test: events in order of their members' earliest start, each
// event's layers by priority class, louder, earlier, lower index; a layer
// takes the lowest track free 1 ms before it starts. trackOf receives one
// track per member (-1 no room). True when every member found a track.
bool PackPoolTracks(const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                    const std::vector<int32_t>& members, int32_t capacity, std::vector<int32_t>& trackOf);

// One merge of a and b (either may be a comp) into one fold; edits members.
void ApplyFoldMerge(FoldPlanContext& context, int32_t a, int32_t b, int32_t pool, const char* reason,
                    std::vector<int32_t>& members);

// Plans one pool: members (ascending, no duplicates) is edited in place as
// layers fold; the layers that found no track go to spill when given, else
// stay unplaced. Fills the pool's placement.
void PlanFoldMerges(FoldPlanContext& context, int32_t pool, std::vector<int32_t>& members,
                    std::vector<int32_t>* spill);
