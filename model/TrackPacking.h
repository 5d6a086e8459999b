// Track packing: the layers of one bus go onto as few tracks as possible so
// that no two overlap on a track, greedily, heroes and busy events first.
// Also the two orderings the packing and the delivery fit use, and the hero
// test of a layer. The caller holds the document's layersMutex throughout.
#pragma once

#include "model/Document.h"

#include <cstdint>
#include <memory>
#include <vector>

// Packs the layers whose group is `bus`: writes their groupTrack (dense from
// 0) and sets their track to -1 for the caller to number. Returns the number
// of tracks used, 0 when the bus has no layers. Other layers are untouched.
int32_t PackBlocksIntoTracks(const std::vector<TimelineEvent>& events, std::vector<Result>& layers, int32_t bus);

// One layer of a bus as the packing sees it, for callers that pack many busses
// from one pass over the layers (RepackAllTracks).
struct PackItem {
    int32_t layerIndex = 0;
    int32_t eventIdx = -1;
    bool hero = false;  // eventIdx names an event that is hero
    float startTime = 0.0f;  // seconds
    float duration = 0.0f;   // seconds
    float layerGain = 1.0f;
};

// The packing itself over one bus's items, given in ascending layer index:
// trackOut[j] receives the track of items[j]. Returns the number of tracks.
// Reads nothing but the items, so a caller can pack from compact copies.
int32_t PackItemsIntoTracks(const std::vector<PackItem>& items, std::vector<int32_t>& trackOut);

// The tracks of one bus as layers are added to them one by one, each on the
// lowest track it fits (the fit test PackItemsIntoTracks uses), with nothing
// already placed ever moved. A Build places the layers each of its steps adds
// this way while it runs, and packs every bus whole once at its end.
class TrackFit {
public:
    TrackFit();
    ~TrackFit();
    TrackFit(TrackFit&&) noexcept;
    TrackFit& operator=(TrackFit&&) noexcept;
    TrackFit(const TrackFit&) = delete;
    TrackFit& operator=(const TrackFit&) = delete;

    // A layer already on `track` (opened, with those below it, if need be).
    void Occupy(int32_t track, float startTime, float duration);
    // The lowest track the layer fits, opened when none does; the layer
    // then occupies it.
    int32_t Place(float startTime, float duration);
    int32_t Count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Per-event facts the packing order compares, for one bus.
struct PackEventKey {
    int32_t eventIdx = -1;
    int32_t layerCount = 0;     // layers of the event on this bus
    float firstStart = 1e30f;   // earliest startTime of those layers, seconds
    bool hero = false;          // a valid event index whose event is hero
};

// Heroes first, then more layers, then earlier first start, then lower index.
bool HeroFirstOrder(const PackEventKey& a, const PackEventKey& b);

// Per-layer facts of the delivery fit's order.
struct BandKey {
    int32_t priorityClass = 0;  // 0..3, given by the fold planning
    float layerGain = 1.0f;
    float startTime = 0.0f;
    int32_t layerIndex = 0;
};

// Lower class first, then louder (gains differing by more than 0.001), then
// earlier start, then lower layer index. The gain tolerance makes this order
// intransitive in rare chains of near-equal gains: sort with std::stable_sort
// (merge based, never reads out of range) rather than std::sort.
bool BandKeyThenStartOrder(const BandKey& a, const BandKey& b);

// True when the layer's eventIdx names an event that is hero.
bool IsHeroLayer(const std::vector<TimelineEvent>& events, const Result& layer);
