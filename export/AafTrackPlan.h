// Which AAF tracks an AAF delivery has: how many channels each session track
// carries, how the tracks are numbered and named, and which become one
// multichannel track. Built once per export, before any audio is written;
// the essence export (EssenceFiles.h) puts every clip on its track with it.
#pragma once

#include "engine/AudioEngine.h"
#include "interchange/AafComposition.h"
#include "library/ChannelMap.h"
#include "model/Document.h"
#include "model/Result.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AafTrackPlan {
    std::map<int32_t, std::string> trackNames;        // session track -> name
    std::map<int32_t, int32_t> declaredChannels;      // declared layout only
    std::map<int32_t, int32_t> declaredFormat;        // layout code of the declared slot
    std::map<int32_t, int32_t> channels;              // channels the export gives it
    std::map<int32_t, ClipChannelMap> sourceChannelMap;  // keep source channels: the widest source's
    std::map<int32_t, int32_t> firstAafTrack;         // session track -> its first AAF track
    std::vector<std::string> aafTrackNames;           // by AAF track; gaps hold ""
    AafChannelGroups combine;                         // combined tracks (trackChannels) and the flag
};

struct AafPlanInputs {
    const std::vector<Result>* blocks = nullptr;
    const TrackLayout* declaredLayout = nullptr;  // null: the fit does not conform
    const std::vector<std::string>* busNames = nullptr;
    bool keepSourceChannels = false;
    bool multichannelTracks = false;
    bool rangeValid = false;
    float inPoint = -1.0f, outPoint = -1.0f;
    int32_t channelOrderFallback = 0;
};

// The track and file-name suffix of one channel of a source channel map:
// "" for a map of at most one role, ".L", ".R", ".C", ".LFE", ".Ls", ".Rs",
// ".Lrs", ".Rrs", ".Ltf", ".Rtf", ".Ltr", ".Rtr" by role, "." and the channel
// number from 1 otherwise.
std::string ChannelSuffix(const ClipChannelMap& map, int32_t channel);
// The suffix of channel c of an n-channel conformed track: ".L"/".R" for
// two, the role of channel c in the 5.1 layout for 3 to 6, in the 7.1 layout
// (rear pair before side pair, as its mask orders them) beyond, and "."
// and the number past a table.
std::string ConformedChannelSuffix(int32_t channel, int32_t channels);
// True when a source of n channels (2, 6 or 8) with that map can be one
// multichannel AAF track: its roles land on distinct film positions.
bool IsFilmCombinable(const ClipChannelMap& map, int32_t channels);

// Channel count (at least 1) and channel map of a source file; one channel
// and an empty map when it cannot be opened.
int32_t ProbeSource(const std::string& path, int32_t channelOrderFallback, ClipChannelMap& map);

// Whether the block is delivered at all as far as the plan goes: a source,
// not muted, not folded into a comp or left unplaced, inside the range.
bool IsPlanEligible(const Result& layer, const AafPlanInputs& in);

// The plan. renderedBlock finds a block's rendered audio (nullptr: none).
AafTrackPlan BuildAafTrackPlan(const AafPlanInputs& in,
                               const std::vector<const CacheBlock*>& renderedBlocks);
