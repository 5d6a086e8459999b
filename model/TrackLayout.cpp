/*
 * Resolves events to busses and rebuilds the bus layout when a template is applied. Events and
 * shape homes refer to a bus by its id, while the order list, the engine hooks and the visibility
 * flags use its index, so lookups go from id to index and then fall back on display order.
 * Applying a template writes the shared document, pushes each bus to the engine through optional
 * hooks, and remaps the events' explicit choices by bus name.
 */
#include "model/TrackLayout.h"

#include "model/BusChannels.h"
#include "model/EngineHooks.h"
#include "model/FixedText.h"
#include "model/UIState.h"

#include <algorithm>
#include <map>
#include <string>

namespace {

// The first bus index below busCount whose id is `busId`, or -1.
int32_t FindBusById(const TrackLayout& layout, int32_t busId) {
    const int32_t count = std::min(layout.busCount, kMaxBusses);
    for (int32_t i = 0; i < count; ++i)
        if (layout.groups[i].busId == busId) return i;
    return -1;
}

// Both limits are tested because busCount may exceed the array size; an index from busOrder must
// pass here before it is used.
bool IsValidBusIndex(const TrackLayout& layout, int32_t bus) {
    return bus >= 0 && bus < layout.busCount && bus < kMaxBusses;
}

}  // namespace

int32_t BusOfEvent(const TrackLayout& layout, const TimelineEvent& event) {
    return BusOfEventFields(layout, event.groupOverride, static_cast<int32_t>(event.shape));
}

int32_t BusOfEventFields(const TrackLayout& layout, int32_t groupOverride, int32_t shape) {
    if (groupOverride >= 0) {
        // An override whose bus no longer exists is not an error: the event falls through to its
        // shape's home.
        const int32_t bus = FindBusById(layout, groupOverride);
        if (bus >= 0) return bus;
    }
    return DefaultBusForKind(layout, shape);
}

int32_t DefaultBusForKind(const TrackLayout& layout, int32_t shape) {
    // shapeHome holds a bus id, not an index, so a home stays correct when busses shift; an id
    // that finds no bus drops to the display-order fallback.
    if (IsValidShapeType(shape) && layout.shapeHome[shape] >= 0) {
        const int32_t bus = FindBusById(layout, layout.shapeHome[shape]);
        if (bus >= 0) return bus;
    }
    const int32_t count = std::min(layout.busCount, kMaxBusses);
    // With three busses shown in the order 2, 0, 1, Fill and Bed get bus 1 and the other shapes
    // bus 2.
    if (shape == ShapeIndex(ShapeType::Fill) || shape == ShapeIndex(ShapeType::Bed)) {
        const int32_t last = count - 1;
        if (last < 0) return 0;
        return IsValidBusIndex(layout, layout.busOrder[last]) ? layout.busOrder[last] : last;
    }
    if (count < 1) return 0;
    return IsValidBusIndex(layout, layout.busOrder[0]) ? layout.busOrder[0] : 0;
}

int32_t DisplayBusIndex(const TrackLayout& layout, int32_t position) {
    if (position < 0 || position >= layout.busCount || position >= kMaxBusses) return 0;
    const int32_t bus = layout.busOrder[position];
    return IsValidBusIndex(layout, bus) ? bus : position;
}

int32_t BusWidth(const TrackLayout& layout, int32_t bus) {
    if (bus < 0 || bus >= kMaxBusses) return 0;
    const TrackGroup& g = layout.groups[bus];
    if (g.tracksInUse == 0) return 0;
    return std::max(TemplateBusChannels(g), g.tracksInUse);
}

void RecountGroupTracks(TrackLayout& layout, const std::vector<Result>& layers) {
    const int32_t count = std::min(layout.busCount, kMaxBusses);
    // The counts must start from zero, since the loop below can only raise them.
    for (int32_t i = 0; i < count; ++i) layout.groups[i].tracksInUse = 0;
    for (const Result& layer : layers) {
        if (layer.group < 0 || layer.group >= count) continue;
        int32_t& inUse = layout.groups[layer.group].tracksInUse;
        // groupTrack counts from 0 and gaps are included: layers on tracks 0 and 3 give 4.
        inUse = std::max(inUse, layer.groupTrack + 1);
    }
}

void RemoveBusFromOrder(TrackLayout& layout, int32_t bus) {
    const int32_t count = std::clamp(layout.busCount, 0, kMaxBusses);
    int32_t p = 0;
    while (p < count && layout.busOrder[p] != bus) ++p;
    for (int32_t q = p; q + 1 < count; ++q) layout.busOrder[q] = layout.busOrder[q + 1];
    // Indices above the removed one move down with the groups. Removing bus 0 from the order 2, 0,
    // 1 first closes the gap to 2, 1, then renumbers to 1, 0.
    for (int32_t& entry : layout.busOrder)
        if (entry > bus) --entry;
    if (layout.busCount > 0) --layout.busCount;
}

int32_t ApplyTrackLayout(const BusTemplate& busTemplate) {
    TrackLayout& layout = gDocument.trackLayout;

    // Explicit bus choices survive by bus name: remember the old names by id.
    std::map<int32_t, std::string> oldNames;
    // This must run before the groups are overwritten below, which destroys the old ids and names.
    const int32_t oldCount = std::clamp(layout.busCount, 0, kMaxBusses);
    for (int32_t i = 0; i < oldCount; ++i)
        oldNames[layout.groups[i].busId] = std::string(FixedText(layout.groups[i].name));

    layout.busCount = std::clamp(busTemplate.busCount, 1, kMaxBusses);
    for (int32_t i = 0; i < layout.busCount; ++i) layout.busOrder[i] = busTemplate.busOrder[i];

    for (int32_t i = 0; i < layout.busCount; ++i) {
        const BusTemplateBus& from = busTemplate.buses[i];
        TrackGroup& g = layout.groups[i];
        SetFixedText(g.name, FixedText(from.name));
        g.targetLUFS = from.targetLUFS;
        g.colorIdx = from.colorIdx;
        g.tracksInUse = 0;
        // Ids keep counting up from the layout's counter instead of restarting, so a new bus does
        // not take over an old bus's id.
        g.busId = layout.nextBusId++;
        g.slotCount = std::clamp(from.slotCount, 0, kBusSlots);
        for (int32_t s = 0; s < g.slotCount; ++s) g.slots[s] = from.slots[s];
        if (gEngineHooks.setBusTargetLUFS) gEngineHooks.setBusTargetLUFS(i, g.targetLUFS);
        if (gEngineHooks.resetBusMix) gEngineHooks.resetBusMix(i);
        gUIState.panels.busVisible[i] = true;
    }

    // Template homes are bus indices and become ids here, so the groups need their new ids first.
    // With three busses, a home of 5 is cut to index 2 and a negative one becomes 0.
    for (int s = 0; s < kShapeTypeCount; ++s) {
        const int32_t home = busTemplate.shapeHome[s];
        const int32_t index = home < 0 ? 0 : std::min(home, layout.busCount - 1);
        layout.shapeHome[s] = layout.groups[index].busId;
    }

    int32_t reset = 0;
    for (TimelineEvent& event : gDocument.events) {
        // A negative override means automatic, so there is no choice to carry over or count.
        if (event.groupOverride < 0) continue;
        int32_t newBusId = -1;
        auto old = oldNames.find(event.groupOverride);
        if (old != oldNames.end()) {
            // When several new busses share the name, the lowest index wins.
            for (int32_t i = 0; i < layout.busCount; ++i) {
                if (FixedText(layout.groups[i].name) == old->second) {
                    newBusId = layout.groups[i].busId < 0 ? -1 : layout.groups[i].busId;
                    break;
                }
            }
        }
        event.groupOverride = newBusId;
        if (newBusId == -1) ++reset;
    }

    gUIState.project.projectDirty = true;
    return reset;
}

void ApplyNewProjectDefaults() {
    // Assigning the layout does not reach the engine, so the loop below sends the default loudness
    // targets even if no template follows.
    gDocument.trackLayout = TrackLayout();
    const TrackLayout& layout = gDocument.trackLayout;
    for (int32_t i = 0; i < layout.busCount; ++i)
        if (gEngineHooks.setBusTargetLUFS) gEngineHooks.setBusTargetLUFS(i, layout.groups[i].targetLUFS);

    if (const BusTemplate* t = DefaultDeliveryTemplate()) {
        // ApplyTrackLayout sets projectDirty unconditionally, so the flag is saved here and put
        // back after the call.
        const bool wasDirty = gUIState.project.projectDirty;
        gCurrentLayoutName = t->name;
        // Copy first: applying must not read a template the list could drop.
        const BusTemplate copy = *t;
        ApplyTrackLayout(copy);
        gUIState.project.projectDirty = wasDirty;
    }
}
