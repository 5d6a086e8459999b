// Bus edits of the project tab (see BusLayoutEdits.h).
#include "session/BusLayoutEdits.h"
#include "session/EditScope.h"

#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"
#include "export/DeliveryFitRefresh.h"
#include "interchange/TrackListImport.h"
#include "model/BusTemplate.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

constexpr int32_t kPaletteSize = 13;

// The send lives in the playback state when there is one and in the preferences otherwise. It
// returns a reference, so reading and writing go to the same place. The bus index isn't checked
// here.
float& BusSend(int32_t bus) {
    return gAudioEngine.playback ? gAudioEngine.playback->reverbParams.groupSends[bus]
                                 : gUIState.prefs.reverb.groupSends[bus];
}

// The engine's and the timeline's per-bus values of one slot.
struct BusMix {
    // These defaults are what a new bus starts with, and what a slot falls back to when its bus is
    // gone or its id has no remembered mix.
    float gain = 1.0f;
    bool mute = false, solo = false;
    float targetLufs = -24.0f;
    float send = 0.2f;
    bool visible = true;
};

BusMix ReadBusMix(int32_t bus) {
    const AudioEngine& engine = gAudioEngine;
    // Filled by position, so the values must stay in the order in which BusMix declares its
    // fields.
    return {engine.busGain[bus].load(), engine.busMute[bus].load(), engine.busSolo[bus].load(),
            engine.busTargetLufs[bus], BusSend(bus), gUIState.panels.busVisible[bus]};
}

void WriteBusMix(int32_t bus, const BusMix& mix) {
    AudioEngine& engine = gAudioEngine;
    engine.busGain[bus].store(mix.gain);
    engine.busMute[bus].store(mix.mute);
    engine.busSolo[bus].store(mix.solo);
    engine.busTargetLufs[bus] = mix.targetLufs;
    BusSend(bus) = mix.send;
    gUIState.panels.busVisible[bus] = mix.visible;
}

// The mixes of busses that left the layout (removed, or taken away by an
// undo), by bus id, for the undo or redo that brings them back.
std::map<int32_t, BusMix> gMixesOfAbsentBusses;

// A bus entry as a new project has it, out of use.
TrackGroup EmptyBus() {
    TrackGroup g;
    g.busId = -1;
    return g;
}

// Appends a prepared entry at slot busCount; the caller pushed the undo.
void AppendBus(const TrackGroup& entry, const BusMix& mix) {
    TrackLayout& layout = gDocument.trackLayout;
    // The old count is the new slot's index, so callers must have checked that it is below
    // kMaxBusses.
    const int32_t n = layout.busCount;
    layout.groups[n] = entry;
    WriteBusMix(n, mix);
    // The display order holds slot indices; slot n at position n puts the new bus last.
    layout.busOrder[n] = n;
    ++layout.busCount;
    gUIState.project.projectDirty = true;
    RestackTracks();
}

} // namespace

int32_t NextFreeBusColor() {
    const TrackLayout& layout = gDocument.trackLayout;
    bool used[kPaletteSize] = {};
    // The double modulo brings any stored index, even a negative one, into 0..12: 14 becomes 1 and
    // -1 becomes 12.
    for (int32_t i = 0; i < std::clamp(layout.busCount, 0, kMaxBusses); ++i)
        used[((layout.groups[i].colorIdx % kPaletteSize) + kPaletteSize) % kPaletteSize] = true;
    for (int32_t c = 0; c < kPaletteSize; ++c)
        if (!used[c])
            return c;
    // Reached only when all 13 colours are taken. A nextBusId of 20 then gives colour 7, so
    // colours repeat in a cycle.
    return ((layout.nextBusId % kPaletteSize) + kPaletteSize) % kPaletteSize;
}

bool AddBus() {
    TrackLayout& layout = gDocument.trackLayout;
    if (layout.busCount >= kMaxBusses || RefuseWhileExporting())
        return false;
    EditScope edit("Add bus");
    if (!edit.Held())
        return false;
    TrackGroup g;
    // The number is the bus count plus one, not the id: with three busses the new one is "Bus 4".
    std::snprintf(g.name, sizeof g.name, "Bus %d", layout.busCount + 1);
    // The id is used up before the colour is chosen, so the fallback in NextFreeBusColor works
    // from the id after this one: a bus with id 13 would get 14 modulo 13, colour 1.
    g.busId = layout.nextBusId++;
    g.colorIdx = NextFreeBusColor();
    AppendBus(g, BusMix{});
    return true;
}

bool DuplicateBus(int32_t s) {
    TrackLayout& layout = gDocument.trackLayout;
    if (s < 0 || s >= layout.busCount || layout.busCount >= kMaxBusses || RefuseWhileExporting())
        return false;
    EditScope edit("Duplicate bus");
    if (!edit.Held())
        return false;
    // A full copy of the entry, track groups included; the lines below replace what must not be
    // shared, above all the id, by which homes, pins and mixes find their bus.
    TrackGroup g = layout.groups[s];
    char name[sizeof g.name];
    // The source name is cut to 24 characters, so with " copy" the result is at most 29 long.
    std::snprintf(name, sizeof name, "%.24s copy", layout.groups[s].name);
    SetFixedText(g.name, name);
    g.tracksInUse = 0;
    g.busId = layout.nextBusId++;
    g.colorIdx = NextFreeBusColor();
    BusMix mix = ReadBusMix(s);
    // The copy starts neither muted nor soloed, so duplicating a soloed bus doesn't add a second
    // solo.
    mix.mute = mix.solo = false;
    // The loudness target comes from the layout entry rather than from the engine's value that
    // ReadBusMix returned.
    mix.targetLufs = g.targetLUFS;
    mix.visible = true;
    AppendBus(g, mix);
    return true;
}

bool RemoveBus(int32_t s) {
    Document& doc = gDocument;
    TrackLayout& layout = doc.trackLayout;
    const int32_t count = std::clamp(layout.busCount, 0, kMaxBusses);
    if (s < 0 || s >= count || count < 2 || RefuseWhileExporting())
        return false;
    EditScope edit("Remove bus");
    if (!edit.Held())
        return false;
    // Read before the slots move down; afterwards groups[s] is the next bus, and the homes, the
    // pins and the kept mix would be matched against the wrong id.
    const int32_t id = layout.groups[s].busId;

    // Shapes homed on the bus: Fill and Bed to the last other bus in display
    // order, the rest to the first.
    int32_t first = -1, last = -1;
    // Walks display positions, not slots. With ids 5, 7, 9 shown in that order, removing 5 gives
    // first 7 and last 9; with only two busses both are the one that remains.
    for (int32_t p = 0; p < count; ++p) {
        const int32_t other = layout.groups[DisplayBusIndex(layout, p)].busId;
        if (other == id)
            continue;
        if (first < 0)
            first = other;
        last = other;
    }
    for (int32_t shape = 0; shape < kShapeTypeCount; ++shape) {
        if (layout.shapeHome[shape] != id)
            continue;
        const bool tail = shape == ShapeIndex(ShapeType::Fill) || shape == ShapeIndex(ShapeType::Bed);
        layout.shapeHome[shape] = tail ? last : first;
    }

    // Must come before the shift overwrites slot s. CarryBusMixesAcrossRestore reads it back when
    // an undo returns this id.
    gMixesOfAbsentBusses[id] = ReadBusMix(s);
    // Ascending order matters, since each slot is read before it is overwritten. Removing slot 1
    // moves 2 to 1, 3 to 2 and so on through the whole array, so a bus's mix stays with its entry.
    for (int32_t i = s; i + 1 < kMaxBusses; ++i) {
        layout.groups[i] = layout.groups[i + 1];
        WriteBusMix(i, ReadBusMix(i + 1));
    }
    // The shift leaves the last slot as a duplicate of the one before it, so its entry and its mix
    // are both reset.
    layout.groups[kMaxBusses - 1] = EmptyBus();
    WriteBusMix(kMaxBusses - 1, BusMix{});
    // Takes the slot rather than the id, because the display order is a list of slots.
    RemoveBusFromOrder(layout, s);

    // Pins are stored by id, so pins to the other busses stay right although their slots have
    // changed.
    for (TimelineEvent& e : doc.events)
        if (e.groupOverride == id)
            e.groupOverride = -1;
    // The layers follow their events' busses (pinned, else the shape's home,
    // else the first or last bus) in the restack.
    RestackTracks();
    gUIState.project.projectDirty = true;
    return true;
}

bool MoveBusInOrder(int32_t from, int32_t to) {
    TrackLayout& layout = gDocument.trackLayout;
    const int32_t count = std::clamp(layout.busCount, 0, kMaxBusses);
    if (from < 0 || from >= count || to < 0 || to >= count || from == to || RefuseWhileExporting())
        return false;
    EditScope edit("Move bus");
    if (!edit.Held())
        return false;
    // Only the order array changes; slots, and with them the engine's mix, stay put. For order 0 1
    // 2 3, moving 0 to 2 closes the gap to 1 2 2 3 and then writes 0 at position 2, giving 1 2 0
    // 3. Moving 3 to 1 gives 0 3 1 2. The ranges overlap, hence copy in one direction and
    // copy_backward in the other.
    const int32_t moved = layout.busOrder[from];
    if (from < to)
        std::copy(layout.busOrder + from + 1, layout.busOrder + to + 1, layout.busOrder + from);
    else
        std::copy_backward(layout.busOrder + to, layout.busOrder + from, layout.busOrder + from + 1);
    layout.busOrder[to] = moved;
    RestackTracks();
    gUIState.project.projectDirty = true;
    return true;
}

BusLayerCounts BusLayerStats(int32_t b) {
    const TrackLayout& layout = gDocument.trackLayout;
    const DeliveryFitState& state = gDeliveryFitState;
    BusLayerCounts counts;
    if (b < 0 || b >= std::clamp(layout.busCount, 0, kMaxBusses) || layout.groups[b].slotCount <= 0 || !state.valid)
        return counts;
    const TrackGroup& group = layout.groups[b];
    counts.declared = true;
    for (int32_t s = 0; s < std::min(group.slotCount, kBusSlots); ++s)
        counts.declaredTracks += group.slots[s].n;
    const DeliveryFit& fit = state.fit;
    // A set, so that layers sharing one delivery track count it once.
    std::set<int32_t> used;
    for (size_t i = 0; i < fit.results.size(); ++i) {
        const Result& r = fit.results[i];
        if (r.group != b)
            continue;
        // Comes before the mute and file tests, so an unplaced layer is counted as out even when
        // it is muted or has no file.
        if (r.deliveryFoldState == kFoldUnplaced) {
            ++counts.layersOut;
            continue;
        }
        // A comp stands for its members, so only the comp takes a track.
        const bool ownLayer = static_cast<int32_t>(i) < fit.layerCount;
        // Entries from fit.layerCount on are counted only when they are comps; a member is left
        // out wherever it stands.
        if (r.deliveryFoldState != kFoldMember && !r.muted && !r.filepath.empty() && r.groupTrack >= 0 &&
            (ownLayer || r.deliveryFoldState == kFoldComp))
            used.insert(r.groupTrack);
    }
    counts.usedTracks = static_cast<int32_t>(used.size());
    for (const FoldRecord& fold : fit.folds) {
        // Skips folds without members and guards the index, since comp is used directly to look up
        // the result.
        if (fold.members.empty() || fold.comp < 0 || static_cast<size_t>(fold.comp) >= fit.results.size())
            continue;
        const Result& lead = fit.results[static_cast<size_t>(fold.comp)];
        if (lead.group == b && lead.deliveryFoldState == kFoldComp)
            ++counts.folds;
    }
    return counts;
}

namespace {

// Points into the live layout, so writing through it edits the project. It is null for a slot not
// in use, which the callers turn into false.
TrackGroup* BusAt(int32_t bus) {
    TrackLayout& layout = gDocument.trackLayout;
    if (bus < 0 || bus >= std::clamp(layout.busCount, 0, kMaxBusses))
        return nullptr;
    return &layout.groups[bus];
}

} // namespace

void SetShapeHome(int32_t shape, int32_t busId) {
    TrackLayout& layout = gDocument.trackLayout;
    // The array's own length is the bound. The busId is stored as given, without a check that such
    // a bus exists.
    if (shape < 0 || shape >= static_cast<int32_t>(sizeof layout.shapeHome / sizeof layout.shapeHome[0]))
        return;
    EditScope edit("Shape home");
    if (!edit.Held())
        return;
    layout.shapeHome[shape] = busId;
}

bool SetTrackGroupFormat(int32_t bus, int32_t slot, int32_t format) {
    TrackGroup* g = BusAt(bus);
    if (!g || slot < 0 || slot >= std::min(g->slotCount, kBusSlots))
        return false;
    EditScope edit("Track group format");
    if (!edit.Held())
        return false;
    g->slots[slot].fmt = format;
    return true;
}

bool RemoveTrackGroup(int32_t bus, int32_t slot) {
    TrackGroup* g = BusAt(bus);
    if (!g || slot < 0 || slot >= std::min(g->slotCount, kBusSlots))
        return false;
    EditScope edit("Remove track group");
    if (!edit.Held())
        return false;
    // Closes the gap, so used groups stay packed at the front: removing slot 1 of A B C leaves A
    // C, and the last entry is reset to the default.
    for (int32_t i = slot; i + 1 < kBusSlots; ++i)
        g->slots[i] = g->slots[i + 1];
    g->slots[kBusSlots - 1] = TrackSlot{};
    --g->slotCount;
    return true;
}

bool AddTrackGroup(int32_t bus) {
    TrackGroup* g = BusAt(bus);
    if (!g || g->slotCount < 0 || g->slotCount >= kBusSlots)
        return false;
    EditScope edit("Add track group");
    if (!edit.Held())
        return false;
    // The first unused entry is index slotCount, so it is filled before the count goes up. A count
    // of 0 has no predecessor to copy.
    g->slots[g->slotCount] = g->slotCount > 0 ? g->slots[g->slotCount - 1] : TrackSlot{};
    ++g->slotCount;
    return true;
}

bool ApplySavedLayout(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(gBusTemplates.size()) || RefuseWhileExporting())
        return false;
    EditScope edit("Apply layout");
    if (!edit.Held())
        return false;
    // Held by value, so the choice stays intact even if the list of templates changes during the
    // apply.
    const BusTemplate chosen = gBusTemplates[static_cast<size_t>(index)];
    gCurrentLayoutName = chosen.name;
    const int32_t reflowed = ApplyTrackLayout(chosen);
    RestackTracks();
    if (reflowed > 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%d pinned sound%s re-flowed to Auto (bus name not in this layout) - Undo restores everything",
                      reflowed, reflowed == 1 ? "" : "s");
        SetStatus(gUIState, StatusKind::Warning, text, 6.0f);
    }
    return true;
}

bool ImportTrackListLayout(const std::string& path) {
    if (RefuseWhileExporting())
        return false;
    std::vector<TrackListBus> busses;
    bool found = false;
    ImportProToolsTrackLayout(busses, path, found);
    // This and the limit below are checked before the edit scope opens, so a refused file costs no
    // undo step.
    if (!found) {
        SetStatus(gUIState, StatusKind::Warning, "No track names found in that file", 5.0f);
        return false;
    }
    if (busses.size() > static_cast<size_t>(kMaxBusses)) {
        SetStatus(gUIState, StatusKind::Error,
                  "Track list needs " + std::to_string(busses.size()) + " busses - the maximum is " +
                      std::to_string(kMaxBusses),
                  5.0f);
        return false;
    }
    // "/a/Mix.v2.txt" becomes "Mix.v2", as only the last extension goes. Without a slash, npos + 1
    // wraps to 0 and the whole path is taken.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    int32_t reflowed = 0;
    {
        // The inner block ends the edit before the status text is composed; reflowed is declared
        // outside because the text still needs it.
        EditScope edit("Import track list");
        if (!edit.Held())
            return false;
        if (!ApplyTrackListLayout(busses, name, reflowed))
            return false;
        RestackTracks();
    }
    std::string text = "Imported " + std::to_string(busses.size()) + " busses from the track list - declarations included";
    if (reflowed > 0)
        text += " (" + std::to_string(reflowed) + " pinned re-flowed - Undo restores)";
    SetStatus(gUIState, reflowed > 0 ? StatusKind::Warning : StatusKind::Success, text, 5.0f);
    return true;
}

void CarryBusMixesAcrossRestore(const TrackLayout& before) {
    const TrackLayout& after = gDocument.trackLayout;
    const int32_t was = std::clamp(before.busCount, 0, kMaxBusses);
    const int32_t is = std::clamp(after.busCount, 0, kMaxBusses);
    // Starts from the parked mixes, then lets the live ones overwrite them, so a bus present
    // before the restore carries its current fader.
    std::map<int32_t, BusMix> byId = gMixesOfAbsentBusses;
    // The engine's slots still follow the old layout here, so they are paired with the ids of
    // before. All are read before the first write; otherwise a moved bus could pick up another's
    // values.
    for (int32_t s = 0; s < was; ++s)
        byId[before.groups[s].busId] = ReadBusMix(s);
    {
        // The render passes read the targets under the engine lock.
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        for (int32_t s = 0; s < is; ++s) {
            const auto it = byId.find(after.groups[s].busId);
            // Going from ids 1 2 3 to 1 3, id 3 finds the mix it had in slot 2 and takes it to
            // slot 1. An id never seen gets the defaults.
            BusMix mix = it != byId.end() ? it->second : BusMix{};
            mix.targetLufs = after.groups[s].targetLUFS;
            WriteBusMix(s, mix);
        }
    }
    std::set<int32_t> present;
    for (int32_t s = 0; s < is; ++s)
        present.insert(after.groups[s].busId);
    // Parks the mix of each bus the restored layout lacks, id 2 in that example, so the opposite
    // step can bring it back.
    for (const auto& [id, mix] : byId)
        if (!present.count(id))
            gMixesOfAbsentBusses[id] = mix;
    // A present bus has its mix in the engine again, so the parked copy would only go stale.
    for (int32_t id : present)
        gMixesOfAbsentBusses.erase(id);
}
