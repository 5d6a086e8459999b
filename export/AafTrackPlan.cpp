// The AAF track plan. See AafTrackPlan.h.
#include "export/AafTrackPlan.h"

#include "engine/Eviction.h"
#include "engine/SpeakerLayout.h"

#include "model/BusChannels.h"
#include "model/TrackLayout.h"

#include <sndfile.h>

#include <algorithm>
#include <memory>

namespace {

// Indexed by role number, so the order of the entries must follow the numbering of the roles.
const char* const kRoleSuffixes[12] = {".L", ".R", ".C", ".LFE", ".Ls", ".Rs", ".Lrs", ".Rrs", ".Ltf", ".Rtf", ".Ltr", ".Rtr"};

// Channels count from 0 and the suffix from 1: channel 2 gives ".3".
std::string Numbered(int32_t channel) {
    std::string out = ".";
    out += std::to_string(static_cast<long long>(channel) + 1);
    return out;
}

struct SndfileCloser {
    void operator()(SNDFILE* file) const {
        if (file) sf_close(file);
    }
};

} // namespace

// Returns the channel count and fills map. A file that cannot be opened counts as one channel with
// a default map, so its track still gets a place in the plan.
int32_t ProbeSource(const std::string& path, int32_t fallback, ClipChannelMap& map) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        map = ClipChannelMap{};
        return 1;
    }
    const int32_t channels = std::max(1, info.channels);
    map = ResolveChannelMap(file.get(), channels, fallback, 0);
    return channels;
}

// A map of one role or none needs no suffix. A channel beyond the map, or with a role outside the
// table, falls back to its number: role 3 gives ".LFE", while role 12 on channel 4 gives ".5".
std::string ChannelSuffix(const ClipChannelMap& map, int32_t channel) {
    if (map.roles.size() <= 1) return "";
    if (channel < 0 || static_cast<size_t>(channel) >= map.roles.size()) return Numbered(channel);
    const int32_t role = map.roles[static_cast<size_t>(channel)];
    return role >= 0 && role < 12 ? kRoleSuffixes[role] : Numbered(channel);
}

std::string ConformedChannelSuffix(int32_t channel, int32_t channels) {
    if (channels == 2) return channel == 0 ? ".L" : ".R";
    // Channel c of the 5.1 or 7.1 layout the conformed essence is spread over.
    const SpeakerLayout layout = GetSpeakerLayout(channels < 7 ? 1 : 4);
    // The layout's roles index the suffix table directly, so they must lie in 0 to 11. Channels
    // past the layout are numbered.
    return channel >= 0 && static_cast<size_t>(channel) < layout.roles.size()
               ? kRoleSuffixes[layout.roles[static_cast<size_t>(channel)]]
               : Numbered(channel);
}

// True when the roles fill each film position exactly once. As there are as many channels as
// positions, rejecting a repeat is enough to prove that none is left empty; two channels with the
// same role therefore fail.
bool IsFilmCombinable(const ClipChannelMap& map, int32_t channels) {
    if ((channels != 2 && channels != 6 && channels != 8) || map.roles.size() < static_cast<size_t>(channels)) return false;
    std::vector<bool> taken(static_cast<size_t>(channels), false);
    for (int32_t i = 0; i < channels; ++i) {
        const int32_t position = FilmChannelOrder(map.roles[static_cast<size_t>(i)], channels);
        if (position < 0 || position >= channels || taken[static_cast<size_t>(position)]) return false;
        taken[static_cast<size_t>(position)] = true;
    }
    return true;
}

bool IsPlanEligible(const Result& layer, const AafPlanInputs& in) {
    if (layer.filepath.empty() || layer.muted) return false;
    if (layer.deliveryFoldState == 1 || layer.deliveryFoldState == 3) return false;
    // Both comparisons are strict, so a layer that only touches the range is out: one running from
    // 5 to 10 is not delivered for an in point of 10.
    if (in.rangeValid && !(layer.startTime + layer.duration > in.inPoint && in.outPoint > layer.startTime)) return false;
    return true;
}

// Works in passes: declared names and widths, names from the blocks, channel counts per session
// track, then the numbering. Only tracks with an entry in plan.channels are numbered, so a name
// alone does not create an AAF track.
AafTrackPlan BuildAafTrackPlan(const AafPlanInputs& in, const std::vector<const CacheBlock*>& renderedBlocks) {
    AafTrackPlan plan;
    const std::vector<Result>& blocks = *in.blocks;
    const std::vector<std::string> noNames;
    const std::vector<std::string>& busNames = in.busNames ? *in.busNames : noNames;

    // Declared names.
    if (const TrackLayout* layout = in.declaredLayout) {
        for (int32_t g = 0; g < layout->busCount && g < 16; ++g) {
            const TrackGroup& group = layout->groups[g];
            if (group.slotCount <= 0) continue;
            const int32_t first = GroupFirstTrack(*layout, g);
            for (int32_t c = 0; c < BusWidth(*layout, g); ++c) {
                int32_t code = 0;
                if (!DeclaredChannelToSubTrack(group, c, code)) break;
                const int32_t t = first + c;
                // A declared track keeps its place even when no clip lands on it, since both
                // counting branches below take these widths in.
                plan.declaredChannels[t] = ChannelCountForLayout(code);
                plan.declaredFormat[t] = code;
                char name[64];
                DeclaredTrackName(group, static_cast<uint32_t>(c), name, sizeof name);
                plan.trackNames[t] = name;
            }
        }
    }
    // Names from the blocks.
    for (const Result& layer : blocks) {
        // Leaves out the range test that IsPlanEligible makes, so a track's name may come from a
        // block outside the range.
        if (layer.filepath.empty() || layer.muted || layer.deliveryFoldState == 1 || layer.deliveryFoldState == 3) continue;
        // A declared name wins, and after that the first block found on the track.
        if (plan.trackNames.count(layer.track)) continue;
        const std::string base = layer.group >= 0 && static_cast<size_t>(layer.group) < busNames.size()
                                     ? busNames[static_cast<size_t>(layer.group)]
                                     : "Track";
        std::string name = base;
        name += ' ';
        name += std::to_string(layer.groupTrack + 1);
        plan.trackNames[layer.track] = name;
    }
    // Channel counts.
    if (in.keepSourceChannels) {
        for (const Result& layer : blocks) {
            if (!IsPlanEligible(layer, in)) continue;
            ClipChannelMap map;
            const int32_t count = ProbeSource(layer.filepath, in.channelOrderFallback, map);
            auto it = plan.channels.find(layer.track);
            // The widest source on a track sets both its count and its map. On a tie the earlier
            // block's map stays.
            if (it == plan.channels.end() || count > it->second) {
                plan.channels[layer.track] = count;
                plan.sourceChannelMap[layer.track] = map;
            }
        }
        // Can widen a track beyond its map: with 2 mapped roles and 6 declared channels, the last
        // four are named ".3" to ".6" and the track is not combined.
        for (const auto& [t, declared] : plan.declaredChannels)
            plan.channels[t] = std::max(plan.channels.count(t) ? plan.channels[t] : 0, declared);
    } else {
        plan.channels = plan.declaredChannels;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Result& layer = blocks[i];
            // A declared width is final here, so blocks on declared tracks are not measured.
            if (!IsPlanEligible(layer, in) || plan.declaredChannels.count(layer.track)) continue;
            const CacheBlock* rendered = i < renderedBlocks.size() ? renderedBlocks[i] : nullptr;
            // An undeclared track on which no block has rendered frames gets no width, and so no
            // AAF track.
            if (!rendered || rendered->frames < 1) continue;
            // An undeclared track is 1 or 2 wide: 2 for any nonzero fmt, or for a stereo render
            // that really has a second channel.
            const int32_t width = layer.fmt != 0 ? 2 : (rendered->stereo != 0 && BlockHasSecondChannel(*rendered)) ? 2 : 1;
            plan.channels[layer.track] = std::max(plan.channels.count(layer.track) ? plan.channels[layer.track] : 0, width);
        }
    }
    // Numbering, dense in ascending session-track order.
    int32_t k = 0;
    auto nameTrack = [&](int32_t aafTrack, const std::string& name) {
        if (plan.aafTrackNames.size() <= static_cast<size_t>(aafTrack)) plan.aafTrackNames.resize(static_cast<size_t>(aafTrack) + 1);
        plan.aafTrackNames[static_cast<size_t>(aafTrack)] = name;
    };
    for (const auto& [t, count] : plan.channels) {
        // Widths 2, 1 and 6 on session tracks 0, 3 and 4 start at AAF tracks 0, 2 and 3 when split
        // into mono, but at 0, 1 and 2 when the wide ones are combined.
        plan.firstAafTrack[t] = k;
        auto named = plan.trackNames.find(t);
        std::string name = named != plan.trackNames.end() ? named->second : std::string("Track ");
        if (named == plan.trackNames.end()) name += std::to_string(static_cast<long long>(t) + 1);
        int32_t n = count;
        if (in.keepSourceChannels) {
            // Indexing adds a default map for a track that is declared but had no source to probe.
            const ClipChannelMap& map = plan.sourceChannelMap[t];
            if (in.multichannelTracks && IsFilmCombinable(map, n)) {
                nameTrack(k, name);
                plan.combine.trackChannels[k] = n;
                ++k;
            } else {
                for (int32_t c = 0; c < n; ++c) nameTrack(k++, name + ChannelSuffix(map, c));
            }
        } else {
            n = std::max(1, n);
            // More than 8 channels are not combined; such a track is split into mono tracks below.
            if (in.multichannelTracks && n >= 2 && n <= 8) {
                nameTrack(k, name);
                plan.combine.trackChannels[k] = n;
                ++k;
            } else if (n == 1) {
                nameTrack(k++, name);
            } else {
                for (int32_t c = 0; c < n; ++c) nameTrack(k++, name + ConformedChannelSuffix(c, n));
            }
        }
    }
    // Stays off when no track qualified; AddReverbTrack may still turn it on later.
    plan.combine.enabled = in.multichannelTracks && !plan.combine.trackChannels.empty();
    return plan;
}
