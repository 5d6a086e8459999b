// The edit commands (see EditCommands.h).
#include "session/EditCommands.h"

#include "engine/CacheUpkeep.h"
#include "engine/Playback.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/Selection.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/SuggestedNames.h"
#include "session/EventListEdits.h"
#include "session/EditScope.h"
#include "session/Transport.h"
#include "session/EventMoves.h"
#include "session/SceneEdits.h"
#include "session/SourceRefresh.h"
#include "session/BusLayoutEdits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>

EditClipboard gEditClipboard;

void ClearEditClipboard() { gEditClipboard = EditClipboard{}; }

EditCommandState gEditCommands;

namespace {

// Readers of the layer list between renders use the published count.
void PublishLayers(Document& doc) {
    doc.layerCount.store(static_cast<int32_t>(doc.results.size()), std::memory_order_release);
    ++doc.layersGeneration;
}

// The engine's playhead set again from the interface's, so playback resumes
// from blocks that were just added or removed.
void ResyncEnginePlayhead(const UIState& ui) {
    SeekPlayhead(gAudioEngine, ui.transport.playheadTime);
    gAudioEngine.seekPending.store(true);
}

float ProjectLength(const Document& doc) { return std::max(0.0f, doc.totalDuration); }

} // namespace

bool EditsAllowed(const UIState& ui) { return !JobOwnsProject(ui); }

bool StructuralEditAllowed() { return !RefuseEditWhileBusy(gUIState); }

bool RefuseEditWhileBusy(UIState& ui) {
    if (EditsAllowed(ui))
        return false;
    if (!RefuseWhileExporting())
        ReportBusyRefusal(ui);
    return true;
}

bool RefuseWhileExporting() {
    UIState& ui = gUIState;
    if (!ui.workers.exportRunning.load())
        return false;
    SayUntilActed(ui, StatusKind::Info, kEditingWaitsForExport, true);
    return true;
}

std::string EditingWaitsText(const UIState& ui) {
    if (EditsAllowed(ui))
        return {};
    if (ui.workers.exportRunning.load())
        return kEditingWaitsForExport;
    return "Editing resumes when " + RunningJobName(ui) + " finishes";
}

void DeleteEvents(UIState& ui, Document& doc, const std::vector<int32_t>& selected) {
    const int32_t before = static_cast<int32_t>(doc.events.size());
    // The blocks that go leave the mix limit another sum; the engine's side
    // of the deletion runs the gain pass.
    NoteLevelEdit();
    {
        EventsEditGuard guard;
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
            DeleteEvent(doc, *it);
            OnEventRemoved(ui, *it);
        }
        PublishLayers(doc);
        SyncEngineEvent(gAudioEngine, doc, selected, before);
    }
    const int32_t count = static_cast<int32_t>(doc.events.size());
    if (count == 0)
        ui.editing.primaryEvent = -1;
    else if (ui.editing.primaryEvent >= count)
        ui.editing.primaryEvent = count - 1;
    ValidateRenderCache(gAudioEngine, doc);
    ResyncEnginePlayhead(ui);
}

namespace {

// The check every command on the selection shares: nothing while edits are
// refused, else the selected events (ascending); empty when the command is
// not to go on. The command's edit scope follows: one that changes the
// selected events in place and nothing else names them for its undo step,
// so the next snapshot copies only them.
std::vector<int32_t> SelectionToEdit() {
    if (RefuseEditWhileBusy(gUIState))
        return {};
    return ValidSelection(gUIState, gDocument);
}

} // namespace

void CopySelection() {
    const UIState& ui = gUIState;
    const Document& doc = gDocument;
    const std::vector<int32_t> selected = ValidSelection(ui, doc);
    if (selected.empty())
        return;
    // A render job replaces the layers, and the engine's blocks change with
    // it: both are read under their locks, in the order edits take them.
    std::lock_guard<std::recursive_mutex> engine(*gAudioEngine.mutex);
    std::lock_guard<std::recursive_mutex> layers(gDocument.layersMutex);
    EditClipboard clip;
    clip.anchor = doc.events[static_cast<size_t>(selected.front())].time;
    std::set<uint32_t> serials;
    for (int32_t i : selected) {
        const TimelineEvent& e = doc.events[static_cast<size_t>(i)];
        clip.anchor = std::min(clip.anchor, e.time);
        clip.events.push_back(e);
        clip.indices.push_back(i);
        for (const Result& r : doc.results)
            if (r.eventIdx == i) {
                clip.layers.push_back(r);
                serials.insert(r.serial);
            }
    }
    for (const CacheBlock& b : gAudioEngine.blocks)
        if (serials.count(b.resultSerial))
            clip.blocks.push_back(b);
    clip.sampleRate = gAudioEngine.sampleRate.load();
    gEditClipboard = std::move(clip);
}

void CutSelection() {
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    EditScope edit("Cut");
    if (!edit.Held())
        return;
    CopySelection();
    DeleteEvents(gUIState, gDocument, selected);
}

void DeleteSelection() {
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    EditScope edit("Delete");
    if (!edit.Held())
        return;
    DeleteEvents(gUIState, gDocument, selected);
}

void PasteAtPlayhead() {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    const EditClipboard& clip = gEditClipboard;
    if (clip.events.empty() || RefuseEditWhileBusy(ui))
        return;
    EditScope edit("Paste");
    if (!edit.Held())
        return;
    const float offset = ui.transport.playheadTime - clip.anchor;
    const bool withLayers = !clip.layers.empty();
    ui.editing.selectedEvents.clear();
    ui.editing.primaryEvent = -1;

    // Old event index -> new index and the distance that event really moved.
    std::unordered_map<int32_t, int32_t> newIndex;
    std::unordered_map<int32_t, float> moved;
    std::unordered_map<uint32_t, uint32_t> newSerial;
    AudioEngine& engine = gAudioEngine;
    {
        EventsEditGuard guard;
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        for (size_t i = 0; i < clip.events.size(); ++i) {
            TimelineEvent e = clip.events[i];
            const float start = std::clamp(e.time + offset, 0.0f, ProjectLength(doc));
            moved[clip.indices[i]] = start - e.time;
            e.time = start;
            e.sceneLink = -1;
            e.locked = withLayers;
            const int32_t index = static_cast<int32_t>(doc.events.size());
            doc.events.push_back(std::move(e));
            newIndex[clip.indices[i]] = index;
            ui.editing.selectedEvents.insert(index);
            if (ui.editing.primaryEvent < 0)
                ui.editing.primaryEvent = index;
        }
        std::unordered_map<uint32_t, const Result*> layerBySerial;
        for (const Result& r : clip.layers) {
            const auto to = newIndex.find(r.eventIdx);
            if (to == newIndex.end())
                continue;
            Result copy = r;
            copy.eventIdx = to->second;
            copy.startTime += moved[r.eventIdx];
            copy.deconOffset = 0.0f;
            copy.serial = TakeLayerSerial();
            newSerial[r.serial] = copy.serial;
            doc.results.push_back(std::move(copy));
            layerBySerial[r.serial] = &r;
        }
        if (withLayers)
            PublishLayers(doc);
        // Blocks rendered at another rate would play at the wrong pitch.
        if (!clip.blocks.empty() && clip.sampleRate == engine.sampleRate.load()) {
            for (const CacheBlock& b : clip.blocks) {
                const auto serial = newSerial.find(b.resultSerial);
                const auto to = newIndex.find(b.eventIdx);
                if (serial == newSerial.end() || to == newIndex.end())
                    continue;
                const TimelineEvent& e = doc.events[static_cast<size_t>(to->second)];
                CacheBlock copy = b;
                copy.resultSerial = serial->second;
                copy.start += moved[b.eventIdx];
                copy.startTime += moved[b.eventIdx];
                copy.eventIdx = to->second;
                copy.eventGain = e.gain;
                copy.reverbSend = e.reverbSend;
                if (copy.eventCurve)
                    copy.eventCurve = e.intensity;
                const Result* layer = layerBySerial[b.resultSerial];
                engine.blocks.push_back(std::move(copy));
                engine.blockFadeIns.push_back(layer ? layer->fadeIn : 0.02f);
                engine.blockFadeOuts.push_back(layer ? layer->fadeOut : 0.04f);
            }
            engine.blockCount.store(static_cast<uint32_t>(engine.blocks.size()));
        }
        if (withLayers) {
            RemapEngineEvents(engine, doc);
            // The pasted layers start without the copied ones' deconfliction
            // offset; their blocks start where the layers now do.
            SyncEngineChanged(engine, doc);
            engine.revision.fetch_add(1);
        }
    }
    if (withLayers) {
        RepackAllTracks(doc);
        RecountGroupTracks(doc.trackLayout, doc.results);
        ValidateRenderCache(engine, doc);
        ResyncEnginePlayhead(ui);
        // The pasted blocks came with the gains of the mix they were copied
        // from; the mix limit sums them with the others again.
        FollowLevelEdit();
    }
}

void StepFrame(int direction) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    const int d = direction < 0 ? -1 : 1;
    if (ui.transport.playing) {
        ui.transport.playing = false;
        gAudioEngine.playing.exchange(false);
    }
    const std::vector<int32_t> selected = ValidSelection(ui, doc);
    if (selected.empty()) {
        StepPlayhead(&ui.transport.playheadTime, doc.fps, ProjectLength(doc), d);
        return;
    }
    if (RefuseEditWhileBusy(ui))
        return;
    const float fps = doc.fps > 0.0f ? doc.fps : 24.0f;
    const float delta = static_cast<float>(d) / fps;
    auto step = [&] {
        for (int32_t i : selected)
            MoveEventTo(doc, i, doc.events[static_cast<size_t>(i)].time + delta);
    };
    // A held key steps once per repeat; the run is one undo step, and a step
    // inside the run takes none of its own.
    if (ui.shell.uiClock - gEditCommands.lastNudgeClock > 0.5) {
        EditScope edit("Nudge");
        if (!edit.Held())
            return;
        step();
    } else {
        EditScope edit(WithoutUndoStep{}, selected);
        if (!edit.Held())
            return;
        step();
    }
    gEditCommands.lastNudgeClock = ui.shell.uiClock;
    if (HasEvent(doc, ui.editing.primaryEvent))
        ui.transport.playheadTime = doc.events[static_cast<size_t>(ui.editing.primaryEvent)].time;
}

void ToggleMuteSelection() {
    Document& doc = gDocument;
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    const bool mute = std::any_of(selected.begin(), selected.end(),
                                  [&](int32_t i) { return !doc.events[static_cast<size_t>(i)].muted; });
    EditScope edit("Mute", UndoScope{selected, {}});
    if (!edit.Held())
        return;
    for (int32_t i : selected)
        doc.events[static_cast<size_t>(i)].muted = mute;
    // Heard at once: every block's flag from its event and layer.
    for (CacheBlock& b : gAudioEngine.blocks) {
        if (!HasEvent(doc, b.eventIdx) || b.resultIndex < 0 || b.resultIndex >= static_cast<int32_t>(doc.results.size()))
            continue;
        b.muted = doc.events[static_cast<size_t>(b.eventIdx)].muted || doc.results[static_cast<size_t>(b.resultIndex)].muted;
    }
    FollowLevelEdit();
}

void ToggleLockSelection() {
    Document& doc = gDocument;
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    const bool lock = std::any_of(selected.begin(), selected.end(), [&](int32_t i) {
        const TimelineEvent& e = doc.events[static_cast<size_t>(i)];
        return !e.muted && !e.locked;
    });
    EditScope edit("Lock", UndoScope{selected, {}});
    if (!edit.Held())
        return;
    for (int32_t i : selected) {
        TimelineEvent& e = doc.events[static_cast<size_t>(i)];
        if (!e.muted)
            e.locked = lock;
    }
}

void GroupSelection() {
    Document& doc = gDocument;
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    EditScope edit("Group", UndoScope{selected, {}});
    if (!edit.Held())
        return;
    std::set<std::string> used;
    for (const TimelineEvent& e : doc.events)
        if (e.folder[0] != '\0')
            used.insert(e.folder);
    const std::string name = SuggestGroupName(gUIState.editing.selectedEvents, used);
    for (int32_t i : selected) {
        TimelineEvent& e = doc.events[static_cast<size_t>(i)];
        std::snprintf(e.folder, sizeof e.folder, "%s", name.c_str());
    }
}

void UngroupSelection() {
    const std::vector<int32_t> selected = SelectionToEdit();
    if (selected.empty())
        return;
    EditScope edit("Ungroup", UndoScope{selected, {}});
    if (!edit.Held())
        return;
    for (int32_t i : selected)
        gDocument.events[static_cast<size_t>(i)].folder[0] = '\0';
}

void SelectAllEvents() {
    UIState& ui = gUIState;
    const int32_t count = static_cast<int32_t>(gDocument.events.size());
    if (count == 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        ui.editing.selectedEvents.insert(i);
    if (ui.editing.primaryEvent < 0)
        ui.editing.primaryEvent = 0;
}

void SelectNeighbourEvent(int direction) {
    UIState& ui = gUIState;
    const Document& doc = gDocument;
    const int32_t count = static_cast<int32_t>(doc.events.size());
    if (count == 0)
        return;
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return doc.events[static_cast<size_t>(a)].time < doc.events[static_cast<size_t>(b)].time;
    });
    const auto at = std::find(order.begin(), order.end(), ui.editing.primaryEvent);
    int32_t target;
    if (at == order.end()) {
        target = direction < 0 ? order.back() : order.front();
    } else {
        const int32_t pos = static_cast<int32_t>(at - order.begin()) + (direction < 0 ? -1 : 1);
        target = order[static_cast<size_t>(std::clamp(pos, 0, count - 1))];
    }
    SelectEvent(ui, target);
    if (ui.transport.playing)
        return;
    const TimelineEvent& e = doc.events[static_cast<size_t>(target)];
    ui.transport.playheadTime = std::clamp(e.time, 0.0f, ProjectLength(doc));
    const float lo = e.time - e.syncOffset, hi = lo + e.duration;
    if (lo < ui.timeline.viewStart || hi > ui.timeline.viewStart + ui.timeline.viewSpan)
        ui.timeline.viewStart = std::clamp(e.time - 0.5f * ui.timeline.viewSpan, 0.0f, std::max(ProjectLength(doc) - ui.timeline.viewSpan, 0.0f));
}

namespace {

bool RestoreHistory(bool undo) {
    UIState& ui = gUIState;
    if ((undo ? gUndoHistory.undoStack : gUndoHistory.redoStack).empty() || RefuseEditWhileBusy(ui))
        return false;
    const TrackLayout before = gDocument.trackLayout;
    // Levels may come back with the step: the mix limit's scale before it
    // is kept for the word after the gain pass that ends it.
    NoteLevelEdit();
    undo ? PerformUndo() : PerformRedo();
    ui.editing.selectedEvents.clear();
    ui.editing.primaryEvent = -1;
    ui.editing.expandedEvent = -1;
    ui.project.projectDirty = true;
    // The engine plays what a reopen of the restored state would: each bus
    // its own fader and the layout's loudness target, the sources where the
    // registry finds them now.
    CarryBusMixesAcrossRestore(before);
    RefreshRestoredSources();
    // A restored state without a build keeps its layers as they are; the
    // blocks of a Build that was undone still go with their layers, rather
    // than play on unseen.
    if (gDocument.hasBuild)
        SyncEngineAll(gAudioEngine, gDocument);
    else
        DropBlocksWithoutTheirLayers(gAudioEngine, gDocument);
    // The blocks take the restored loudness targets, and only then does the
    // gain pass sum them: its mix limit reads every block's loudness gain.
    RelevelBlocks(gAudioEngine, gDocument);
    FollowLevelEdit();
    SetStatus(ui, StatusKind::Info, undo ? "Undo" : "Redo", 1.5f);
    return true;
}

} // namespace

bool UndoEdit() { return RestoreHistory(true); }
bool RedoEdit() { return RestoreHistory(false); }

void SetInPoint() {
    UIState& ui = gUIState;
    if (RefuseEditWhileBusy(ui))
        return;
    const float t = ui.transport.playheadTime;
    if (ui.timeline.workAreaIn >= 0.0f && std::fabs(ui.timeline.workAreaIn - t) < 0.0001f) {
        ui.timeline.workAreaIn = -1.0f;
    } else {
        ui.timeline.workAreaIn = t;
        if (ui.timeline.workAreaOut >= 0.0f && t >= ui.timeline.workAreaOut)
            ui.timeline.workAreaOut = -1.0f;
    }
    ui.timeline.selectedScene = -1;
    ui.project.projectDirty = true;
}

void SetOutPoint() {
    UIState& ui = gUIState;
    if (RefuseEditWhileBusy(ui))
        return;
    const float t = ui.transport.playheadTime;
    if (ui.timeline.workAreaOut >= 0.0f && std::fabs(ui.timeline.workAreaOut - t) < 0.0001f) {
        ui.timeline.workAreaOut = -1.0f;
    } else {
        ui.timeline.workAreaOut = t;
        if (ui.timeline.workAreaIn >= 0.0f && ui.timeline.workAreaIn >= t)
            ui.timeline.workAreaIn = -1.0f;
    }
    ui.timeline.selectedScene = -1;
    ui.project.projectDirty = true;
}

void ClearWorkArea() {
    UIState& ui = gUIState;
    if (!HasValidRange(ui) || RefuseEditWhileBusy(ui))
        return;
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    ui.timeline.selectedScene = -1;
    ui.project.projectDirty = true;
}

int32_t SaveSceneFromWorkArea(bool thenBackground) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (!HasValidRange(ui)) {
        gEditCommands.sceneDrawArmed = !gEditCommands.sceneDrawArmed;
        return -1;
    }
    if (ui.timeline.selectedScene >= 0 || RefuseEditWhileBusy(ui))
        return -1;
    EditScope edit("Add scene");
    if (!edit.Held())
        return -1;
    Scene scene;
    std::snprintf(scene.name, sizeof scene.name, "Scene %d", static_cast<int>(doc.scenes.size()) + 1);
    scene.inTime = ui.timeline.workAreaIn;
    scene.outTime = ui.timeline.workAreaOut;
    // The keyword text for new things, cut to what a scene keeps.
    std::snprintf(scene.keywords, sizeof scene.keywords, "%.*s", static_cast<int>(sizeof scene.keywords - 1),
                  ui.timeline.sceneKeywords);
    InsertSceneSorted(doc, scene);
    const int32_t found = FindSceneByRange(doc, scene.inTime, scene.outTime, 0.0f);
    if (found < 0)
        return -1;
    ui.timeline.selectedScene = found;
    BeginSceneRename(doc, ui, found, thenBackground);
    return found;
}
