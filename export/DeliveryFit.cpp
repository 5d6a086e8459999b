// Delivery fit, in order: copy the layers and mark muted events -> keep
// source channels, or nothing declared: report and stop -> build each
// declaring bus's pools from its slots -> send every placeable layer to its
// cheapest pool -> the protected set (hero transients and each hero event's
// loudest layer) -> plan every pool, spilling into the bus's next pool ->
// mark what found no track -> the delivered numbering -> the comps' audio
// (when asked) -> the report.
#include "export/DeliveryFit.h"

#include "builder/CandidateScoring.h"
#include "engine/Eviction.h"
#include "export/FoldCompHandles.h"
#include "export/FoldComps.h"
#include "model/BusChannels.h"
#include "model/TrackLayout.h"
#include "model/TrackPacking.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// An index that is negative or past the end of events counts as not muted, so a layer without an
// event stays audible here.
bool EventMuted(const std::vector<TimelineEvent>& events, int32_t eventIdx) {
    return eventIdx >= 0 && static_cast<size_t>(eventIdx) < events.size() && events[static_cast<size_t>(eventIdx)].muted;
}

// One report line, formatted into 512 bytes (longer lines are cut).
void AppendLine(std::string& report, const char* format, ...) {
    // vsnprintf returns the length the full line would have had, not what it wrote, so the append
    // is capped at 511 characters: a result of 600 appends 511. A negative result, a formatting
    // error, appends nothing.
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) report.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

const char* LayoutName(int32_t code) {
    switch (code) {
        case 0: return "mono";
        case 1: return "stereo";
        case 2: return "5.1";
        case 3: return "7.1";
        default: return "?";
    }
}

// One slot is enough, even a slot of 0 tracks. A bus can therefore declare and still get no pool,
// which is why the fit asks hasPools, not this, before it places a layer.
bool Declares(const TrackGroup& group) { return group.slotCount >= 1; }

// A bus's pools in order of first appearance of each code.
void BuildPools(const TrackLayout& layout, int32_t g, std::vector<DeliveryPool>& pools, std::vector<int32_t>& first,
                std::vector<int32_t>& count) {
    // Slots of the same code share one pool, while tracks are numbered through the whole bus in
    // slot order. Slots of 2 mono, 1 stereo and 1 mono give a mono pool with tracks 0, 1, 3 and a
    // stereo pool with track 2.
    const TrackGroup& group = layout.groups[g];
    first[static_cast<size_t>(g)] = static_cast<int32_t>(pools.size());
    int32_t groupTrack = 0;
    const int32_t slots = std::min(group.slotCount, kBusSlots);
    for (int32_t s = 0; s < slots; ++s) {
        const TrackSlot& slot = group.slots[s];
        if (slot.n < 1) continue;
        const int32_t code = std::clamp(slot.fmt, 0, 3);
        // The search starts at this bus's first pool, so a slot never joins another bus's pool of
        // the same code. It also keeps a bus's pools side by side, which first and count rely on
        // to describe them.
        size_t p = static_cast<size_t>(first[static_cast<size_t>(g)]);
        while (p < pools.size() && pools[p].code != code) ++p;
        if (p == pools.size()) {
            DeliveryPool pool;
            pool.group = g;
            pool.code = code;
            pools.push_back(pool);
        }
        for (int32_t k = 0; k < slot.n; ++k) pools[p].tracks.push_back(groupTrack++);
    }
    count[static_cast<size_t>(g)] = static_cast<int32_t>(pools.size()) - first[static_cast<size_t>(g)];
}

// Costs 0 only for the layer's own code, and otherwise grows with the difference in channels,
// whether the pool is wider or narrower. With 6 channels for 5.1, a 5.1 layer costs 1 + 2*4 = 9 in
// a stereo pool and 1 + 2*2 = 5 in a 7.1 pool, so it goes to the 7.1 one.
int32_t PoolCost(int32_t poolCode, int32_t layerFmt) {
    return (poolCode != layerFmt ? 1 : 0) +
           2 * std::abs(ChannelCountForLayout(poolCode) - ChannelCountForLayout(layerFmt));
}

// Reads two layouts: sessionLayout for what each bus declared, and fit.layout for the widths after
// fitting. placements runs parallel to pools, so index p means the same pool in both.
void BuildReport(DeliveryFit& fit, const TrackLayout& sessionLayout, const std::vector<DeliveryPool>& pools,
                 const std::vector<PoolPlacement>& placements) {
    std::string& r = fit.report;
    int32_t declaring = 0;
    for (int32_t g = 0; g < sessionLayout.busCount; ++g) declaring += Declares(sessionLayout.groups[g]) ? 1 : 0;
    AppendLine(r, "Delivery: %d bus%s declare%s tracks\n", declaring, declaring == 1 ? "" : "ses",
               declaring == 1 ? "s" : "");
    const int32_t folds = CountActiveFolds(fit);
    AppendLine(r, "Session %d tracks -> delivery %d tracks, %d fold%s\n\n", static_cast<int>(fit.sessionTracks),
               static_cast<int>(fit.deliveredTracks), folds, folds == 1 ? "" : "s");
    r += "Busses\n";
    for (int32_t g = 0; g < sessionLayout.busCount; ++g) {
        const TrackGroup& group = sessionLayout.groups[g];
        if (!Declares(group)) {
            const int32_t width = BusWidth(fit.layout, g);
            AppendLine(r, "  %-20s free  (%d track%s, as the session)\n", group.name, width, width == 1 ? "" : "s");
            continue;
        }
        std::string declaration;
        for (int32_t s = 0; s < group.slotCount && s < kBusSlots; ++s) {
            if (s > 0) declaration += " + ";
            declaration += std::to_string(group.slots[s].n) + " " + LayoutName(group.slots[s].fmt);
        }
        int32_t used = 0;
        for (size_t p = 0; p < pools.size(); ++p)
            if (pools[p].group == g) used += placements[p].used;
        AppendLine(r, "  %-20s declares %-24s  %d used\n", group.name, declaration.c_str(), used);
    }
    if (!fit.folds.empty()) {
        r += "\nFolds\n";
        for (const FoldRecord& fold : fit.folds) {
            // A fold record without members or without a comp layer is passed over, not erased:
            // the comp recipes refer to folds by their index in this list.
            if (fold.members.empty() || fold.comp < 0) continue;
            AppendLine(r, "  %s  (%s, %d layers)\n", fit.results[static_cast<size_t>(fold.comp)].name.c_str(),
                       fold.reason.c_str(), static_cast<int>(fold.members.size()));
            for (int32_t m : fold.members) {
                const Result& member = fit.results[static_cast<size_t>(m)];
                AppendLine(r, "      %-40s  %7.2fs  %5.2fs\n", member.name.c_str(),
                           static_cast<double>(member.startTime), static_cast<double>(member.duration));
            }
        }
        r += "\nEvery folded clip carries the Revert-to-Source manifest of its\nmembers, so it can be exploded back into "
             "them - in-project, or from\nthe exported BWAV after a round trip through Pro Tools.\n";
    }
    if (fit.unplacedCount > 0)
        AppendLine(r,
                   "\n*** WARNING: %d layer%s could not be placed and are NOT in this\ndelivery. Raise the declaration "
                   "on the bus that is full, or bounce\nevents together on the timeline.\n",
                   fit.unplacedCount, fit.unplacedCount == 1 ? "" : "s");
}

// The comp's block as the delivery takes it: placed on its comp layer.
void StampCompBlock(CacheBlock& block, int32_t compIndex, const Result& comp) {
    // Both the first render and MakeCompAgain pass through here, so a comp made again carries the
    // same layer index, serial and track as the block it stands in for.
    block.resultIndex = compIndex;
    block.resultSerial = comp.serial;
    block.group = comp.group;
    block.track = comp.groupTrack;
    block.eventIdx = comp.eventIdx;
}

// A comp block without its samples, evicted as the engine evicts a block:
// what the fit and the AAF's plan read (frames, timing, level, stereo, its
// speaker layout) stays; it is made again to be written.
void LetCompAudioGo(CacheBlock& block) {
    // The speaker layout flag is saved across the eviction and put back, because the plan still
    // reads it once the samples are gone. As a result, this flag alone does not tell whether a
    // comp still has its audio; CompAudioLetGo looks at the sample vectors for that.
    const auto layout = block.hasSourceChannels;
    EvictBlockAudio(block);
    block.hasSourceChannels = layout;
}

// Renders each fold's comp from the cached audio of its members and settles what becomes of
// members that could not take part. It runs after the numbering, since the block copies its group
// and track from the comp layer. blocks and compRecipes grow together, one entry each per comp, so
// one index serves both.
void RenderComps(DeliveryFit& fit, const AudioEngine& engine, int32_t sampleRate, const std::vector<DeliveryPool>& pools,
                 bool curvesAsClipGain, bool keepCompAudio) {
    // Looked up once for all folds and sized to the original layers.
    const std::vector<int32_t> blockOfLayer = FirstBlockOfLayers(engine, static_cast<size_t>(fit.layerCount));
    FoldComp made;
    for (FoldRecord& fold : fit.folds) {
        if (fold.members.empty() || fold.comp < 0) continue;
        Result& compLayer = fit.results[static_cast<size_t>(fold.comp)];
        // A comp that found no track, or that was itself folded into another comp, no longer has
        // the comp state and is not rendered.
        if (compLayer.deliveryFoldState != kFoldComp) continue;
        // The comp takes the layout of the pool it was planned into; a fold with no pool keeps the
        // layout of its comp layer.
        const int32_t code = fold.pool >= 0 ? pools[static_cast<size_t>(fold.pool)].code : compLayer.fmt;
        // One LFE send level serves the whole comp, taken from the source channels of its first
        // member.
        const float lfe = LfeSendFor(PlanSourceChannels(fit.results[static_cast<size_t>(fold.members.front())], code));
        BuildFoldComp(fit.results, fold, engine, sampleRate, code, lfe, curvesAsClipGain, made, &blockOfLayer);
        // Keeps the arguments of this render so that MakeCompAgain can repeat it with the same
        // values. The fold is held as an index, not a pointer, which stays valid when the
        // DeliveryFit is copied or moved but not when folds is reordered.
        const DeliveryFit::CompRecipe recipe{static_cast<size_t>(&fold - fit.folds.data()), code, lfe, curvesAsClipGain,
                                             sampleRate};
        // A member without cached audio is not in the mix, so it goes back to being an ordinary
        // layer; left as a member it would count as folded and be heard nowhere.
        for (int32_t m : made.missing) {
            Result& member = fit.results[static_cast<size_t>(m)];
            member.deliveryFoldState = kFoldNormal;
            member.deliveryFoldIndex = -1;
            std::printf("[Delivery] fold member %d had no cached audio - shipping it unfolded\n", m);
        }
        Result& comp = fit.results[static_cast<size_t>(fold.comp)];
        if (made.block.frames > 0) {
            CacheBlock& block = made.block;
            StampCompBlock(block, fold.comp, comp);
            // The layer takes its start, length and fades from the block that was really rendered,
            // so the timeline and the audio agree.
            comp.startTime = block.start;
            comp.duration = block.duration;
            comp.fadeIn = made.fadeIn;
            comp.fadeOut = made.fadeOut;
            if (made.hasCurve) {
                comp.hasIntGain = true;
                comp.intGain.Set(made.curve);
            }
            // Done only after the layer has been updated. The block is still pushed without its
            // samples, because its frames and timing are needed later.
            if (!keepCompAudio) LetCompAudioGo(block);
            fit.blocks.push_back(std::move(block));
            fit.compRecipes.push_back(recipe);
        } else {
            // Nothing was rendered, so the remaining members go back to ordinary layers and the
            // comp is marked unplaced. Members already reverted as missing no longer have the
            // member state and are skipped.
            for (int32_t m : fold.members) {
                Result& member = fit.results[static_cast<size_t>(m)];
                if (member.deliveryFoldState != kFoldMember) continue;
                member.deliveryFoldState = kFoldNormal;
                member.deliveryFoldIndex = -1;
            }
            comp.deliveryFoldState = kFoldUnplaced;
            std::printf("[Delivery] fold comp %d had no audio - %d member(s) reverted to unfolded\n", fold.comp,
                        static_cast<int>(fold.members.size()));
        }
    }
}

} // namespace

bool AnyBusDeclares(const TrackLayout& layout) {
    for (int32_t g = 0; g < std::min(layout.busCount, kMaxBusses); ++g)
        if (Declares(layout.groups[g])) return true;
    return false;
}

// All three tests must hold: a comp that is marked evicted but still has samples in either form
// does not count as let go.
bool CompAudioLetGo(const CacheBlock& comp) { return comp.evicted != 0 && comp.left.empty() && comp.sourceChannels.empty(); }

// Renders a comp again from its recipe, for a caller that needs samples the fit did not keep. On
// false, out is untouched.
bool MakeCompAgain(const DeliveryFit& fit, size_t at, const AudioEngine& engine, CacheBlock& out) {
    if (at >= fit.blocks.size() || at >= fit.compRecipes.size()) return false;
    const DeliveryFit::CompRecipe& recipe = fit.compRecipes[at];
    if (recipe.fold >= fit.folds.size()) return false;
    const FoldRecord& fold = fit.folds[recipe.fold];
    const CacheBlock& kept = fit.blocks[at];
    const int32_t compIndex = kept.resultIndex;
    if (compIndex < 0 || static_cast<size_t>(compIndex) >= fit.results.size()) return false;
    // Looked up anew on each call rather than kept in the recipe, so it reflects the engine's
    // blocks as they stand now.
    const std::vector<int32_t> blockOfLayer = FirstBlockOfLayers(engine, static_cast<size_t>(fit.layerCount));
    FoldComp made;
    BuildFoldComp(fit.results, fold, engine, recipe.sampleRate, recipe.layoutCode, recipe.lfeGain,
                  recipe.curvesAsClipGain, made, &blockOfLayer);
    // The kept block's length is what the rest of the delivery was planned with. If the cached
    // audio now gives another length, say 47000 frames against 48000, the new comp is refused
    // rather than delivered out of step with that plan.
    if (made.block.frames != kept.frames) return false;
    out = std::move(made.block);
    StampCompBlock(out, compIndex, fit.results[static_cast<size_t>(compIndex)]);
    return true;
}

int32_t CountActiveFolds(const DeliveryFit& fit) {
    int32_t n = 0;
    for (const FoldRecord& fold : fit.folds) n += fold.members.empty() ? 0 : 1;
    return n;
}

// Compares serials over the length of layers only, since fitted may be longer by the comps. With
// 10 layers and 12 fitted results, the first 10 must match in order; a shorter fitted list fails,
// and an empty layers list passes.
bool IndicesStillAligned(const std::vector<Result>& fitted, const std::vector<Result>& layers) {
    if (layers.empty()) return true;
    if (fitted.size() < layers.size()) return false;
    for (size_t i = 0; i < layers.size(); ++i)
        if (fitted[i].serial != layers[i].serial) return false;
    return true;
}

// Works on a copy, so the caller's layers keep their own tracks, formats and fold states.
void FitDelivery(DeliveryFit& out, const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                 const TrackLayout& layout, const AudioEngine& engine, int32_t sampleRate,
                 const DeliveryFitOptions& options) {
    FitDeliveryOwned(out, std::vector<Result>(layers), events, layout, engine, sampleRate, options);
}

// Takes over the layer list and changes it in place. The list must not be out.results itself,
// because out is cleared before the list is moved in.
void FitDeliveryOwned(DeliveryFit& out, std::vector<Result>&& layers, const std::vector<TimelineEvent>& events,
                      const TrackLayout& layout, const AudioEngine& engine, int32_t sampleRate,
                      const DeliveryFitOptions& options) {
    out = DeliveryFit{};
    out.results = std::move(layers);
    std::vector<Result>& results = out.results;
    // Counted before planning, which can lengthen results with comps; the block lookups for
    // rendering depend on this original count.
    out.layerCount = static_cast<int32_t>(results.size());
    // Clears fold states left by an earlier fit and copies an event's mute onto its layers.
    for (Result& layer : results) {
        layer.deliveryFoldState = kFoldNormal;
        layer.deliveryFoldIndex = -1;
        if (EventMuted(events, layer.eventIdx)) layer.muted = true;
    }
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    // Only the copy in out.layout is refitted below. layout stays as the session has it, and the
    // report compares the two.
    out.sessionTracks = TotalBusChannels(layout);
    out.layout = layout;
    for (int32_t g = 0; g < busCount; ++g) out.groupNames.emplace_back(layout.groups[g].name);
    // Holds for both early returns, where the delivery is as wide as the session; a conformed
    // delivery overwrites it.
    out.deliveredTracks = out.sessionTracks;

    char line[512];
    // This choice wins over any declaration. Mutes and group names are already set by now, but no
    // layer has been moved, folded or renumbered.
    if (options.keepSourceChannels) {
        std::snprintf(line, sizeof line,
                      "Delivery: Channels = \"Keep source channels\" - every layer ships with its own channels, at "
                      "full width (%u tracks). Nothing folded, nothing converted. Bus declarations apply to "
                      "\"Conform to layout\" deliveries and are not used by this export.\n",
                      out.sessionTracks);
        out.report = line;
        return;
    }
    if (busCount < 1 || !AnyBusDeclares(layout)) {
        std::snprintf(line, sizeof line, "Delivery: no bus declares tracks - the session ships at full width (%u tracks).\n",
                      out.sessionTracks);
        out.report = line;
        return;
    }
    out.conformed = 1;

    // Pools.
    std::vector<DeliveryPool> pools;
    std::vector<int32_t> firstPool(static_cast<size_t>(busCount), 0), poolCount(static_cast<size_t>(busCount), 0);
    for (int32_t g = 0; g < busCount; ++g)
        if (Declares(layout.groups[g])) BuildPools(layout, g, pools, firstPool, poolCount);
    // False for a group index out of range, for a free bus, and for a declaring bus whose slots
    // all hold 0 tracks.
    const auto hasPools = [&](int32_t g) { return g >= 0 && g < busCount && poolCount[static_cast<size_t>(g)] > 0; };

    // Assignment.
    std::vector<std::vector<int32_t>> assigned(pools.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& layer = results[i];
        // Layers passed over here are not expected to get a track. The search for unplaced layers
        // below repeats these conditions, and the two must stay in step, or a layer left out on
        // purpose would be counted as lost.
        if (layer.muted || layer.filepath.empty() || EventMuted(events, layer.eventIdx) || !hasPools(layer.group)) continue;
        const int32_t p0 = firstPool[static_cast<size_t>(layer.group)];
        int32_t best = p0, bestCost = PoolCost(pools[static_cast<size_t>(p0)].code, layer.fmt);
        for (int32_t p = p0 + 1; p < p0 + poolCount[static_cast<size_t>(layer.group)]; ++p) {
            const int32_t cost = PoolCost(pools[static_cast<size_t>(p)].code, layer.fmt);
            // A strict comparison, so on equal cost the pool declared first wins.
            if (cost < bestCost) {
                bestCost = cost;
                best = p;
            }
        }
        assigned[static_cast<size_t>(best)].push_back(static_cast<int32_t>(i));
    }

    // Protected layers: a hero event's transients and its loudest layer.
    std::vector<uint8_t> protectedLayers(results.size(), 0);
    std::vector<int32_t> loudest(events.size(), -1);
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& layer = results[i];
        if (!IsHeroLayer(events, layer)) continue;
        if (IsTransientLayer(layer)) protectedLayers[i] = 1;
        // The event index is used unchecked, which rests on IsHeroLayer accepting only layers
        // whose event lies within events. On equal gain the earlier layer stays the loudest.
        int32_t& best = loudest[static_cast<size_t>(layer.eventIdx)];
        if (best < 0 || layer.layerGain > results[static_cast<size_t>(best)].layerGain) best = static_cast<int32_t>(i);
    }
    for (int32_t i : loudest)
        if (i >= 0) protectedLayers[static_cast<size_t>(i)] = 1;

    // Planning, pool by pool; a bus's spill moves on to its next pool.
    std::vector<PoolPlacement> placements(pools.size());
    // The planner's results come back through placements and out.folds, which the steps below
    // read.
    FoldPlanContext context{results, out.folds, pools, placements, events, protectedLayers};
    for (int32_t g = 0; g < busCount; ++g) {
        // Made anew for each bus, so a layer that finds no room can move to another pool of its
        // own bus but never to another bus.
        std::vector<int32_t> spill;
        const int32_t p0 = firstPool[static_cast<size_t>(g)], n = poolCount[static_cast<size_t>(g)];
        for (int32_t p = p0; p < p0 + n; ++p) {
            std::vector<int32_t> members = assigned[static_cast<size_t>(p)];
            // Layers spilled from the pool before join those assigned here, in index order and
            // without doubles: {2, 7} with a spill of {5, 7} becomes {2, 5, 7}. Only after this
            // copy is spill emptied to take the overflow of this pool. The last pool gets no spill
            // list, as there is nowhere further to go.
            members.insert(members.end(), spill.begin(), spill.end());
            std::sort(members.begin(), members.end());
            members.erase(std::unique(members.begin(), members.end()), members.end());
            spill.clear();
            PlanFoldMerges(context, p, members, p + 1 < p0 + n ? &spill : nullptr);
        }
    }

    // The unplaced.
    std::vector<uint8_t> placed(results.size(), 0);
    // Sized after planning, so that comps added meanwhile are covered too.
    for (const PoolPlacement& pp : placements)
        for (const auto& [layer, track] : pp.placement) placed[static_cast<size_t>(layer)] = 1;
    for (size_t i = 0; i < results.size(); ++i) {
        Result& layer = results[i];
        // Folded members are left out because they are heard through their comp. What remains
        // should have had a track and got none.
        if (layer.deliveryFoldState == kFoldMember || layer.deliveryFoldState == kFoldUnplaced || layer.muted ||
            layer.filepath.empty() || EventMuted(events, layer.eventIdx) || !hasPools(layer.group) || placed[i])
            continue;
        layer.deliveryFoldState = kFoldUnplaced;
        layer.groupTrack = 0;
        layer.track = -1;
        ++out.unplacedCount;
    }

    // Delivered numbering.
    for (int32_t g = 0; g < busCount; ++g) {
        // A declaring bus is delivered at its declared width, used or not: 2 mono and 1 stereo
        // make 3 tracks even when one is filled. The total and the first track of each bus are
        // read from this layout, so the widths must be set before them.
        TrackGroup& group = out.layout.groups[g];
        if (!Declares(group)) continue;
        int32_t width = 0;
        for (int32_t s = 0; s < std::min(group.slotCount, kBusSlots); ++s) width += std::max(0, group.slots[s].n);
        group.tracksInUse = std::max(1, width);
    }
    out.deliveredTracks = TotalBusChannels(out.layout);
    std::vector<int32_t> firstTrack(static_cast<size_t>(busCount), 0);
    for (int32_t g = 0; g < busCount; ++g) firstTrack[static_cast<size_t>(g)] = GroupFirstTrack(out.layout, g);
    for (size_t p = 0; p < pools.size(); ++p) {
        const DeliveryPool& pool = pools[p];
        for (const auto& [index, t] : placements[p].placement) {
            Result& layer = results[static_cast<size_t>(index)];
            layer.group = pool.group;
            // t counts within the pool, and the pool's list turns it into a track of the bus. In a
            // pool with tracks 0, 1, 3, a t of 2 is bus track 3; if the bus starts at track 4, the
            // layer lands on track 7.
            layer.groupTrack = pool.tracks[static_cast<size_t>(t)];
            layer.track = layer.groupTrack + firstTrack[static_cast<size_t>(pool.group)];
            // The layer's former format is noted only when the pool's differs, as the mark of a
            // conversion still to be made.
            if (layer.fmt != pool.code) {
                layer.srcFmt = layer.fmt;
                layer.fmt = pool.code;
            }
        }
    }
    // Free busses keep their packing; their numbers follow the fitted widths
    // of the busses shown before them.
    for (Result& layer : results)
        if (layer.group >= 0 && layer.group < busCount && !hasPools(layer.group) && layer.deliveryFoldState == kFoldNormal &&
            layer.track >= 0)
            layer.track = layer.groupTrack + firstTrack[static_cast<size_t>(layer.group)];
    // A member takes the place of the comp that is really delivered. When its comp was folded
    // again, the chain is followed: layer 3 in comp 10, itself in comp 12, ends with the track and
    // index of 12. This comes after the placement loop because it copies the host's final numbers.
    for (Result& layer : results) {
        if (layer.deliveryFoldState != kFoldMember) continue;
        int32_t at = layer.deliveryFoldIndex;
        // The limit of 8 steps ends the walk even if the indices were to form a ring.
        for (int step = 0; step < 8 && at >= 0 && static_cast<size_t>(at) < results.size(); ++step) {
            if (results[static_cast<size_t>(at)].deliveryFoldState != kFoldMember) break;
            at = results[static_cast<size_t>(at)].deliveryFoldIndex;
        }
        if (at < 0 || static_cast<size_t>(at) >= results.size()) continue;
        const Result& host = results[static_cast<size_t>(at)];
        layer.group = host.group;
        layer.groupTrack = host.groupTrack;
        layer.track = host.track;
        layer.deliveryFoldIndex = at;
    }

    // Without this option blocks and compRecipes stay empty, and MakeCompAgain returns false for
    // any index.
    if (options.renderComps)
        RenderComps(out, engine, sampleRate, pools, options.curvesAsClipGain, options.keepCompAudio);
    BuildReport(out, layout, pools, placements);
}
