// The list's row model (time order, per-event layer facts, folder groups)
// and the clicks of an event row.
#include "ui/panels/EventList.h"

#include "engine/AudioEngine.h"
#include "model/FixedText.h"
#include "model/Selection.h"
#include "model/Timecode.h"
#include "ui/timeline/DrawMode.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <unordered_map>

EventListState gEventList;

// [SECTION] Row model

namespace {

// Equal times count as ordered, so events moved onto the same time keep their places. The entries
// must be valid indices, which is why RebuildEventRows compares the counts before calling this.
bool InTimeOrder(const std::vector<int32_t>& order, const std::vector<TimelineEvent>& events) {
    for (size_t k = 1; k < order.size(); ++k)
        if (events[static_cast<size_t>(order[k])].time < events[static_cast<size_t>(order[k - 1])].time)
            return false;
    return true;
}

} // namespace

void RebuildEventRows(EventRowModel& m, const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                      int32_t layerCount, uint32_t generation) {
    const int32_t n = static_cast<int32_t>(events.size());
    // The kept order stays while it is still a time order of the same
    // events: a check is one pass, a sort of ten thousand events is not.
    if (static_cast<int32_t>(m.eventOrder.size()) != n || !InTimeOrder(m.eventOrder, events)) {
        m.eventOrder.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            m.eventOrder[static_cast<size_t>(i)] = i;
        // Starting from index order, the stable sort leaves events of equal time in index order.
        std::stable_sort(m.eventOrder.begin(), m.eventOrder.end(), [&](int32_t a, int32_t b) {
            return events[static_cast<size_t>(a)].time < events[static_cast<size_t>(b)].time;
        });
        ++m.orderSorts;
    }
    layerCount = std::clamp(layerCount, 0, static_cast<int32_t>(layers.size()));
    const int32_t gen = static_cast<int32_t>(generation);
    // The layer facts alone hang on this key; the order was checked above in any case. The key
    // starts at -1, which no event count equals, so the first call builds.
    if (m.rowsCacheKey[0] == n && m.rowsCacheKey[1] == layerCount && m.rowsCacheKey[2] == gen)
        return;
    m.rowsCacheKey[0] = n;
    m.rowsCacheKey[1] = layerCount;
    m.rowsCacheKey[2] = gen;
    m.layerCountByEvent.assign(static_cast<size_t>(n), 0);
    m.weightSampleCount.assign(static_cast<size_t>(n), 0);
    m.weightSamples.assign(static_cast<size_t>(n), {});
    std::vector<std::vector<float>> weights(static_cast<size_t>(n));
    for (int32_t k = 0; k < layerCount; ++k) {
        const Result& r = layers[static_cast<size_t>(k)];
        if (r.eventIdx < 0 || r.eventIdx >= n)
            continue;
        ++m.layerCountByEvent[static_cast<size_t>(r.eventIdx)];
        // A muted layer still counts as a row of the expanded event but gives no weight cell.
        if (!r.muted)
            weights[static_cast<size_t>(r.eventIdx)].push_back(r.weight);
    }
    for (int32_t e = 0; e < n; ++e) {
        std::vector<float>& v = weights[static_cast<size_t>(e)];
        std::sort(v.begin(), v.end());
        const size_t count = v.size();
        auto& out = m.weightSamples[static_cast<size_t>(e)];
        if (count <= 5) {
            std::copy(v.begin(), v.end(), out.begin());
            m.weightSampleCount[static_cast<size_t>(e)] = static_cast<int32_t>(count);
        } else {
            // Smallest, largest and three ranks spread between them: nine sorted weights give
            // indices 0, 2, 4, 6 and 8, six give 0, 1, 3, 4 and 5.
            out = {v[0], v[count / 4], v[count / 2], v[3 * count / 4], v[count - 1]};
            m.weightSampleCount[static_cast<size_t>(e)] = 5;
        }
    }
}

std::vector<EventsTabItem> BuildEventGroups(const EventRowModel& model, const Document& document, int32_t scene) {
    const bool filter = scene >= 0 && scene < static_cast<int32_t>(document.scenes.size());
    const float in = filter ? document.scenes[static_cast<size_t>(scene)].inTime : 0.0f;
    const float out = filter ? document.scenes[static_cast<size_t>(scene)].outTime : 0.0f;
    std::vector<EventsTabItem> groups;
    // Holds positions in groups, not pointers, because push_back may move the groups.
    std::unordered_map<std::string, size_t> byName;
    for (int32_t i : model.eventOrder) {
        if (i < 0 || i >= static_cast<int32_t>(document.events.size()))
            continue;
        const TimelineEvent& e = document.events[static_cast<size_t>(i)];
        if (filter && (e.time < in || e.time > out))
            continue;
        const std::string name(FixedText(e.folder));
        auto [it, added] = byName.try_emplace(name, groups.size());
        // The walk is in time order, so a folder's first event in range gives its firstTime.
        // Folder A at 1, B at 2 and A at 3 make group A with two members, then B.
        if (added)
            groups.push_back(EventsTabItem{name, {}, e.time});
        groups[it->second].members.push_back(i);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const EventsTabItem& a, const EventsTabItem& b) { return a.firstTime < b.firstTime; });
    return groups;
}

EventRowFacts EventRowFactsOf(const TimelineEvent& event) {
    EventRowFacts f;
    // Bits compare exactly, so a NaN time equals itself and doesn't force a rebuild every frame.
    // The folder is copied whole, so bytes after its terminator take part in the comparison too.
    f.timeBits = std::bit_cast<uint32_t>(event.time);
    std::copy(std::begin(event.folder), std::end(event.folder), f.folder.begin());
    return f;
}

const std::vector<EventsTabItem>& KeepEventGroups(KeptEventGroups& kept, EventRowModel& model, const Document& document,
                                                  int32_t layerCount, int32_t scene) {
    // Rows come first and groups second, because BuildEventGroups walks the eventOrder that
    // RebuildEventRows keeps. The returned reference is to kept.groups, whose contents the next
    // call may replace.
    const bool fresh = KeepEventFacts(kept.facts, document, EventRowFactsOf);
    const int32_t n = static_cast<int32_t>(document.events.size());
    if (layerCount < 0) {
        // The layers are not to be read this frame: the rows keep the layers
        // they had, unless the events changed.
        static const std::vector<Result> kNoLayers;
        // Changed events get empty layer facts of the right length here. That leaves a layer count
        // of 0 in the key, so the next frame that may read the layers finds a mismatch and fills
        // them in, if there are any.
        if (fresh || model.rowsCacheKey[0] != n)
            RebuildEventRows(model, document.events, kNoLayers, 0, static_cast<uint32_t>(model.rowsCacheKey[2]));
    } else {
        const int32_t layers = std::clamp(layerCount, 0, static_cast<int32_t>(document.results.size()));
        const int32_t key[3] = {n, layers, static_cast<int32_t>(document.layersGeneration)};
        if (fresh || !std::equal(std::begin(key), std::end(key), std::begin(model.rowsCacheKey)))
            RebuildEventRows(model, document.events, document.results, layerCount, document.layersGeneration);
    }
    const bool filter = scene >= 0 && scene < static_cast<int32_t>(document.scenes.size());
    const float in = filter ? document.scenes[static_cast<size_t>(scene)].inTime : 0.0f;
    const float out = filter ? document.scenes[static_cast<size_t>(scene)].outTime : 0.0f;
    // Layers are absent from this test because the groups don't depend on them. The range is
    // compared as well as the scene number, so moving a scene's edge regroups the list.
    if (!kept.valid || kept.factsSerial != kept.facts.serial || kept.scene != scene ||
        std::bit_cast<uint32_t>(kept.sceneIn) != std::bit_cast<uint32_t>(in) ||
        std::bit_cast<uint32_t>(kept.sceneOut) != std::bit_cast<uint32_t>(out)) {
        kept.groups = BuildEventGroups(model, document, scene);
        kept.valid = true;
        kept.factsSerial = kept.facts.serial;
        kept.scene = scene;
        kept.sceneIn = in;
        kept.sceneOut = out;
    }
    return kept.groups;
}

// The floors hold for small fonts: size 15 gives 32, 22 and 2, while size 20 gives 40, 26 and 2.4.
EventListMetrics::EventListMetrics(float fontSize)
    : eventRowHeight(std::max(2.0f * fontSize, 32.0f)),
      layerRowHeight(std::max(1.3f * fontSize, 22.0f)),
      rowGap(std::max(0.12f * fontSize, 2.0f)) {}

// Must agree with what DrawEventRow lays out, since skipped rows take this height. At font size 20
// a closed row spans 43.4, and one open with two layers 40 + 2.4 + 2 * 40 + 2 = 124.4.
float EventListMetrics::RowSpan(bool expanded, int32_t layerCount) const {
    if (!expanded)
        return eventRowHeight + rowGap + 1.0f;
    return eventRowHeight + rowGap + static_cast<float>(layerCount) * (layerRowHeight + 14.0f) + 2.0f;
}

std::string EventRowTimecode(const Document& document, const TimelineEvent& event) {
    return FormatTimelineTimecode(document.startTC, event.time, document.fps);
}

std::string EventDisplayName(const Document& document, const TimelineEvent& event) {
    if (event.presetName[0] != '\0')
        return std::string(FixedText(event.presetName));
    // A user shape index past the list falls through to the built-in shape's name, and an invalid
    // shape to the first name.
    if (event.userShapeIdx >= 0 && event.userShapeIdx < static_cast<int32_t>(document.userShapes.size()))
        return std::string(FixedText(document.userShapes[static_cast<size_t>(event.userShapeIdx)].name));
    const int32_t shape = static_cast<int32_t>(event.shape);
    return kShapeTypeNames[IsValidShapeType(shape) ? shape : 0];
}

// [SECTION] Clicks

void ClickEventRow(int32_t index, bool shift, bool ctrl, bool alt) {
    // Shift wins over Ctrl, and its range runs through eventOrder, so it covers neighbours in time
    // and not in index. A plain click on the only selected row opens or closes its layers; on one
    // of several it goes to the last branch and selects anew.
    UIState& ui = gUIState;
    if (shift)
        SelectEventRange(ui, index, gEventList.rows.eventOrder);
    else if (ctrl)
        ToggleSelectEvent(ui, index);
    else if (IsSelected(ui, index) && ui.editing.selectedEvents.size() == 1)
        ui.editing.expandedEvent = ui.editing.expandedEvent == index ? -1 : index;
    else
        SelectEventMulti(ui, index, gDocument.events, alt);
    FollowSelectionInDrawMode(gDocument, ui);
    // Any row click ends a layer played alone.
    if (ui.timeline.soloLayer >= 0) {
        gAudioEngine.soloBlock.store(-1);
        // Remembered before it is cleared, so the last layer played alone stays known.
        gEventList.lastSoloLayer = ui.timeline.soloLayer;
        ui.timeline.soloLayer = -1;
    }
}

void ClickFolderHeader(const std::string& name, const std::vector<int32_t>& members, bool ctrl) {
    UIState& ui = gUIState;
    // An empty list would pass the all_of test below, and front() needs a member.
    if (members.empty())
        return;
    const bool allSelected = std::all_of(members.begin(), members.end(), [&](int32_t i) { return IsSelected(ui, i); });
    if (ctrl) {
        // Ctrl works on the folder as a unit: with two of three members selected it adds the
        // third, with all three selected it removes them.
        for (int32_t i : members) {
            if (allSelected)
                ui.editing.selectedEvents.erase(i);
            else
                ui.editing.selectedEvents.insert(i);
        }
        if (!allSelected)
            ui.editing.primaryEvent = members.front();
        return;
    }
    if (allSelected) {
        // erase returns 0 when the folder was open, so this one test flips between open and
        // collapsed. It takes a folder that is already fully selected; the click before that just
        // selects it.
        if (!gEventList.collapsedFolders.erase(name))
            gEventList.collapsedFolders.insert(name);
        return;
    }
    ui.editing.selectedEvents = std::set<int32_t>(members.begin(), members.end());
    ui.editing.primaryEvent = members.front();
}
