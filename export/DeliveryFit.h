// Delivery fit: conforms the session's layers to the delivery tracks each
// bus declares (for example two stereo and four mono tracks). Every layer of
// a declaring bus goes to the pool of the closest layout, converted when its
// own layout differs; where a pool would need more tracks than it has,
// layers that sound together are folded into comps (FoldPlanning.h,
// FoldComps.h); what still does not fit is marked and counted, and a plain
// text report says how the session lands.
//
// A fit never changes the project: it works on a copy of the layer list and
// returns everything in a DeliveryFit. It takes no lock; the caller keeps
// its inputs (and, for comps, the engine's blocks) from changing meanwhile.
#pragma once

#include "engine/AudioEngine.h"
#include "export/FoldPlanning.h"
#include "model/Document.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The result of one fit. Move-only in practice: it carries the layer list
// and the comps' audio.
struct DeliveryFit {
    // The session's layers in their own order, then the comps the folds
    // made. Fields the fit writes: muted, deliveryFoldState,
    // deliveryFoldIndex, group, groupTrack, track, fmt, srcFmt, and the
    // comps' timing, fades and intensity gain.
    std::vector<Result> results;
    std::vector<FoldRecord> folds;
    std::vector<CacheBlock> blocks;           // the comps' audio, one per comp that got some
    // How each comp of `blocks` (same order) was made, so that a comp whose
    // samples the fit let go (keepCompAudio false) can be made again.
    struct CompRecipe {
        size_t fold = 0;
        int32_t layoutCode = 0;
        float lfeGain = 0.0f;
        bool curvesAsClipGain = false;
        int32_t sampleRate = 0;
    };
    std::vector<CompRecipe> compRecipes;
    std::map<int32_t, std::string> compIXml;  // comp layer index -> iXML; the export job fills it
    // A copy of the layout; in a conforming fit every declaring bus's
    // tracksInUse is its declared width, so GroupFirstTrack and
    // TotalBusChannels give the delivered track numbers.
    TrackLayout layout;
    std::vector<std::string> groupNames;  // names of busses 0..busCount-1
    std::string report;
    int32_t layerCount = 0;     // session layers (the first part of results)
    int32_t unplacedCount = 0;  // layers that could not be placed
    uint32_t sessionTracks = 0;
    uint32_t deliveredTracks = 0;
    uint8_t conformed = 0;  // the layers were conformed to bus declarations

    DeliveryFit() = default;
    DeliveryFit(DeliveryFit&&) = default;
    DeliveryFit& operator=(DeliveryFit&&) = default;
    DeliveryFit(const DeliveryFit&) = delete;
    DeliveryFit& operator=(const DeliveryFit&) = delete;
};

// What a fit is asked for besides its data.
struct DeliveryFitOptions {
    bool keepSourceChannels = false;  // "Keep source channels": nothing folded, nothing converted
    bool renderComps = false;         // mix the comps' audio from the engine's blocks
    bool curvesAsClipGain = false;    // a comp may carry its members' shared intensity curve
    // False: each comp's samples go as soon as its timing, fades, curve and
    // level are known (its block keeps those, marked evicted), so a
    // delivery never holds every comp at once; MakeCompAgain makes one when
    // it is written. The delivery preview plays the comps and keeps them.
    bool keepCompAudio = true;
};

// Fits `layers` (the session's, or an export's copy) into the buses'
// declarations. engine supplies the blocks comps are mixed from (only read,
// only with renderComps).
void FitDelivery(DeliveryFit& out, const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                 const TrackLayout& layout, const AudioEngine& engine, int32_t sampleRate,
                 const DeliveryFitOptions& options);

// The same, taking the layer list over (no second copy of a large session).
void FitDeliveryOwned(DeliveryFit& out, std::vector<Result>&& layers, const std::vector<TimelineEvent>& events,
                      const TrackLayout& layout, const AudioEngine& engine, int32_t sampleRate,
                      const DeliveryFitOptions& options);

// Whether the fit let this comp block's samples go (keepCompAudio false).
bool CompAudioLetGo(const CacheBlock& comp);

// The comp block of fit.blocks[at] with its samples, made again from the
// engine's member blocks as the fit made it (BuildFoldComp is
// deterministic: the same samples, bit for bit). False when it yields no
// audio. The engine's blocks must be those the fit was made from.
bool MakeCompAgain(const DeliveryFit& fit, size_t at, const AudioEngine& engine, CacheBlock& out);

// Fold records that still have members (a fold absorbed into another by a
// later merge is empty).
int32_t CountActiveFolds(const DeliveryFit& fit);

// True when some bus 0..busCount-1 declares at least one slot.
bool AnyBusDeclares(const TrackLayout& layout);

// The export's check that a fit kept the session's layer order: fitted holds
// at least as many layers as layers and carries the same serial at every
// session position (true at once for no layers).
bool IndicesStillAligned(const std::vector<Result>& fitted, const std::vector<Result>& layers);
