/*
 * Applies edits to the events, folders, scenes and layers of the global document and keeps the
 * audio engine's blocks in step with them. A typical edit first checks for a running export or
 * busy task and for valid indices, then opens an EditScope, gives up if the scope is not held, and
 * only then writes. Checking first means a refused call leaves no empty undo step behind. Mute
 * state lives both in the document and in the engine's blocks, so a mute edit writes both and then
 * calls FollowLevelEdit. Volume, gain and pitch drags continue a gesture without an undo step of
 * their own, while the layer sound jobs change the document from a queued busy task.
 */
#include "session/EventListEdits.h"

#include "builder/RandomizeEvent.h"
#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "library/LibraryManager.h"
#include "library/LibrarySearch.h"
#include "model/BusyTask.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/TimelineState.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace {

// Tests both ends of the range, so a negative index counts as no layer and the casts to size_t
// that follow such a check cannot wrap.
bool HasLayer(const Document& doc, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(doc.results.size());
}

// text cut to at most `limit` bytes without splitting a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    // Reading text[limit] is in range because the text is longer than limit here. While the first
    // byte to be dropped is a continuation byte (10xxxxxx), the cut would fall inside a character,
    // so it moves back to that character's lead byte. With limit 63 and a three-byte character at
    // bytes 62 to 64, the cut moves from 63 to 62 and the whole character goes.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// The one place a folder name is written, so names from RenameFolder and MoveSelectionToFolder are
// cut by the same rule.
void SetFolder(TimelineEvent& e, const std::string& name) { SetFixedText(e.folder, CutAtCharacter(name, 63)); }

// Every block of layer k muted (or not), so playback follows at once.
void MuteLayerBlocks(int32_t k, bool muted) {
    // A layer can have several blocks, so the scan does not stop at the first match.
    // FollowLevelEdit comes after the loop so that it sees the finished flags.
    for (CacheBlock& b : gAudioEngine.blocks)
        if (b.resultIndex == k)
            b.muted = muted;
    FollowLevelEdit();
}

// Needs a valid k and a held EditScope; the index is not checked here. The document's flag, the
// layer generation and the blocks change together, so what is saved and what is heard agree.
void SetLayerMuted(Document& doc, int32_t k, bool muted) {
    doc.results[static_cast<size_t>(k)].muted = muted;
    ++doc.layersGeneration;
    MuteLayerBlocks(k, muted);
}

} // namespace

// [SECTION] Events and folders

bool DeleteEventsWithUndo(const std::vector<int32_t>& indices) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (RefuseEditWhileBusy(ui))
        return false;
    std::vector<int32_t> valid;
    for (int32_t i : indices)
        if (HasEvent(doc, i))
            valid.push_back(i);
    // std::unique drops only neighbouring duplicates, so the list must be sorted first. For
    // example {5, 2, 5, -1} loses -1 above and becomes {2, 5} here; without this an event named
    // twice would be passed to DeleteEvents twice.
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    if (valid.empty())
        return false;
    EditScope edit("Delete events");
    if (!edit.Held())
        return false;
    DeleteEvents(ui, doc, valid);
    return true;
}

// Compares the whole name exactly. An empty name matches the events that are in no folder, which
// callers have to allow for.
std::vector<int32_t> FolderMembers(const Document& document, const std::string& name) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < document.events.size(); ++i)
        if (FixedText(document.events[i].folder) == name)
            out.push_back(static_cast<int32_t>(i));
    return out;
}

bool RenameFolder(const std::string& from, const std::string& to, std::set<std::string>& collapsed) {
    if (RefuseWhileExporting())
        return false;
    UIState& ui = gUIState;
    // Cut before comparing, so a long name that shortens to the present one counts as unchanged.
    // The cut name is also what goes into linkedGroups, where it has to equal the text stored in
    // the events.
    const std::string name = CutAtCharacter(to, 63);
    if (name.empty() || name == from || from.empty())
        return false;
    EditScope edit("Rename group");
    if (!edit.Held())
        return false;
    for (int32_t i : FolderMembers(gDocument, from))
        SetFolder(gDocument.events[static_cast<size_t>(i)], name);
    collapsed.erase(from);
    // erase returns how many entries it removed, so the new name becomes linked only if the old
    // one was.
    if (ui.editing.linkedGroups.erase(from) > 0)
        ui.editing.linkedGroups.insert(name);
    return true;
}

void MoveSelectionToFolder(const std::string& name) {
    if (RefuseWhileExporting())
        return;
    EditScope edit("Move to group");
    if (!edit.Held())
        return;
    for (int32_t i : ValidSelection(gUIState, gDocument))
        SetFolder(gDocument.events[static_cast<size_t>(i)], name);
}

void UngroupFolder(const std::string& name) {
    if (RefuseWhileExporting())
        return;
    EditScope edit("Ungroup");
    if (!edit.Held())
        return;
    for (int32_t i : FolderMembers(gDocument, name))
        gDocument.events[static_cast<size_t>(i)].folder[0] = '\0';
    gUIState.editing.linkedGroups.erase(name);
}

bool DeleteFolder(const std::string& name) {
    // FolderMembers would return every event outside a folder for an empty name, and all of them
    // would be deleted.
    if (name.empty())
        return false;
    return DeleteEventsWithUndo(FolderMembers(gDocument, name));
}

// [SECTION] Scenes

bool DeleteSceneWithFills(int32_t scene) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (scene < 0 || scene >= static_cast<int32_t>(doc.scenes.size()))
        return false;
    if (RefuseEditWhileBusy(ui))
        return false;
    EditScope edit("Delete scene");
    if (!edit.Held())
        return false;
    // The fills are found by their link to this scene, so they are collected and deleted before
    // the loop below clears or renumbers the links.
    std::vector<int32_t> fills;
    for (size_t i = 0; i < doc.events.size(); ++i)
        if (doc.events[i].sceneFill && doc.events[i].sceneLink == scene)
            fills.push_back(static_cast<int32_t>(i));
    if (!fills.empty())
        DeleteEvents(ui, doc, fills);
    // Links are indices into doc.scenes, so they must follow the erase below. Deleting scene 1 of
    // four turns the links 0, 1, 2, 3 into 0, -1, 1, 2.
    for (TimelineEvent& e : doc.events) {
        if (e.sceneLink == scene)
            e.sceneLink = -1;
        else if (e.sceneLink > scene)
            --e.sceneLink;
    }
    doc.scenes.erase(doc.scenes.begin() + scene);
    // After the erase the old index may name the following scene or none at all, so the selection
    // is cleared rather than kept.
    ui.timeline.selectedScene = -1;
    return true;
}

void RenameSceneFromList(int32_t scene, const char* name) {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    if (scene < 0 || scene >= static_cast<int32_t>(doc.scenes.size()) || name == nullptr)
        return;
    // This scope takes no undo step, unlike the one in DeleteSceneWithFills, but it still has to
    // be held before the name is written.
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    RenameScene(doc, scene, name);
}

// [SECTION] Layers

bool LayerPinned(const Document& document, const Result& layer) {
    // A layer whose event index is not valid has no list of pins to look in, so it counts as not
    // pinned. The match is by file path, not by file id.
    if (!HasEvent(document, layer.eventIdx))
        return false;
    const TimelineEvent& e = document.events[static_cast<size_t>(layer.eventIdx)];
    return std::find(e.pinnedFiles.begin(), e.pinnedFiles.end(), layer.filepath) != e.pinnedFiles.end();
}

bool LayerBanned(const Document& document, const Result& layer) { return IsBannedFile(document, layer.filepath); }

namespace {

// What the layer toggles check first: nothing while an export runs or for a
// layer that is gone.
bool CanEditLayer(const Document& doc, int32_t layer) { return !RefuseWhileExporting() && HasLayer(doc, layer); }

// Removes every entry equal to path from `paths` and the entry at the same
// position from the parallel `ids` when it is long enough.
void RemovePathWithId(std::vector<std::string>& paths, std::vector<std::string>& ids, const std::string& path) {
    // Runs from the end so that an erase shifts only entries already visited, and the i-- > 0 form
    // ends at zero without wrapping the unsigned index. With paths {a, b, a}, ids {1, 2} and path
    // a, index 2 loses its path alone, index 0 loses path and id, and {b} with {2} remains.
    for (size_t i = paths.size(); i-- > 0;) {
        if (paths[i] != path)
            continue;
        paths.erase(paths.begin() + static_cast<long>(i));
        if (i < ids.size())
            ids.erase(ids.begin() + static_cast<long>(i));
    }
}

} // namespace

void RemovePinnedFile(TimelineEvent& event, const std::string& path) {
    RemovePathWithId(event.pinnedFiles, event.pinnedFileIds, path);
    // Worked out again from the list, so taking away the last pin also switches the use of pins
    // off.
    event.usePinned = !event.pinnedFiles.empty();
}

void UnbanFile(Document& document, const std::string& path) {
    RemovePathWithId(document.bannedFiles, document.bannedFileIds, path);
}

bool ToggleLayerMute(int32_t layer) {
    if (RefuseWhileExporting())
        return false;
    Document& doc = gDocument;
    if (!HasLayer(doc, layer) || LayerBanned(doc, doc.results[static_cast<size_t>(layer)]))
        return false;
    // The undo scope names no events and just this layer, the one record the toggle changes.
    EditScope edit("Mute layer", UndoScope{{}, {layer}});
    if (!edit.Held())
        return false;
    SetLayerMuted(doc, layer, !doc.results[static_cast<size_t>(layer)].muted);
    return true;
}

uint32_t gLayerLevelsRevision = 0;

// The threshold keeps zero away from log10 and meets the curve without a jump, since 0.001 is
// itself -60 dB. A volume of 1.0 gives 0 dB and 0.5 about -6 dB.
float LayerVolumeDb(float userVolume) { return userVolume > 0.001f ? 20.0f * std::log10(userVolume) : -60.0f; }

void SetLayerVolumeDb(int32_t layer, float dB) {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    if (!HasLayer(doc, layer))
        return;
    // A frame of a volume drag, which takes no undo step: the layer and the
    // blocks the audio thread mixes change under their locks, and only while
    // both are free (a render job may hold the layers), so a frame never waits.
    EditScope edit(ContinueGesture{}, doc, gUIState.project.projectDirty,
                   {doc.results[static_cast<size_t>(layer)].eventIdx});
    if (!edit.Held())
        return;
    Result& r = doc.results[static_cast<size_t>(layer)];
    // Has to be read before userVolume changes, because the blocks below are scaled by the ratio
    // of the new base gain to this one.
    const float before = LayerBaseGain(r);
    // The dB limits decide the result: -24 dB gives about 0.063 and 6 dB about 1.995, which
    // already lies inside 0 to 2.
    r.userVolume = std::clamp(std::pow(10.0f, std::clamp(dB, -24.0f, 6.0f) / 20.0f), 0.0f, 2.0f);
    const float after = LayerBaseGain(r);
    // The gain pass's loudness and mix factors stay; only the layer's own
    // share changes.
    for (CacheBlock& b : gAudioEngine.blocks) {
        if (b.resultIndex != layer)
            continue;
        // Scaling by the ratio keeps the other factors in the block's gain: if the base gain goes
        // from 0.5 to 0.25, a block at 0.8 goes to 0.4. From a base gain of practically zero there
        // is no usable ratio, so the block takes the new base gain directly.
        b.gain = before > 1e-9f ? b.gain * (after / before) : after;
        b.baseGain = BlockBaseGain(r, b.overviewPeak.largest);
    }
    ++gLayerLevelsRevision;
    FollowLevelEdit();
}

void ToggleLayerLike(int32_t layer) {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    // The pin is stored in the event, so a layer without a valid event cannot be liked.
    if (!HasLayer(doc, layer) || !HasEvent(doc, doc.results[static_cast<size_t>(layer)].eventIdx))
        return;
    EditScope edit("Like sound");
    if (!edit.Held())
        return;
    Result& r = doc.results[static_cast<size_t>(layer)];
    TimelineEvent& e = doc.events[static_cast<size_t>(r.eventIdx)];
    if (LayerPinned(doc, r)) {
        RemovePinnedFile(e, r.filepath);
        return;
    }
    // The ban is lifted before the file is pinned, so the file does not end up both banned and
    // pinned to this event. Unmuting goes with it, because a ban mutes the layer and
    // ToggleLayerMute refuses to touch a banned one.
    if (LayerBanned(doc, r)) {
        UnbanFile(doc, r.filepath);
        SetLayerMuted(doc, layer, false);
    }
    PinSoundToEvent(e, r.filepath, r.fileId);
}

void ToggleLayerBan(int32_t layer) {
    Document& doc = gDocument;
    if (!CanEditLayer(doc, layer))
        return;
    EditScope edit("Ban sound");
    if (!edit.Held())
        return;
    Result& r = doc.results[static_cast<size_t>(layer)];
    // Lifting the ban unmutes this layer alone; blocks of other layers that play the same file are
    // not touched on this path.
    if (LayerBanned(doc, r)) {
        UnbanFile(doc, r.filepath);
        SetLayerMuted(doc, layer, false);
        return;
    }
    // One copy of the path serves the unpin, the ban and the comparison with the blocks below. The
    // pin goes first, the mirror of ToggleLayerLike, which unbans before it pins.
    const std::string path = r.filepath;
    if (HasEvent(doc, r.eventIdx) && LayerPinned(doc, r))
        RemovePinnedFile(doc.events[static_cast<size_t>(r.eventIdx)], path);
    BanFile(doc, path, r.fileId);
    SetLayerMuted(doc, layer, true);
    // Every event playing the file falls silent at once.
    for (CacheBlock& b : gAudioEngine.blocks)
        if (HasLayer(doc, b.resultIndex) && doc.results[static_cast<size_t>(b.resultIndex)].filepath == path)
            b.muted = 1;
    // SetLayerMuted has already called this once, but the loop above has changed further blocks
    // since then.
    FollowLevelEdit();
}

void ToggleLayerNeverFold(int32_t layer) {
    Document& doc = gDocument;
    if (!CanEditLayer(doc, layer))
        return;
    EditScope edit("Never fold", UndoScope{{}, {layer}});
    if (!edit.Held())
        return;
    ToggleNeverFold(doc.results[static_cast<size_t>(layer)]);
    edit.LayersChanged();
}

void ToggleLayerFoldInto(int32_t layer, uint32_t target) {
    Document& doc = gDocument;
    if (!CanEditLayer(doc, layer))
        return;
    EditScope edit("Fold into", UndoScope{{}, {layer}});
    if (!edit.Held())
        return;
    Result* edited = &doc.results[static_cast<size_t>(layer)];
    // The choice counts as already made only when foldPin is 2 and foldTarget is this same serial.
    // Picking the same target again therefore passes -1 and drops the choice, while picking
    // another target replaces it.
    const bool had = edited->foldPin == 2 && edited->foldTarget == static_cast<int32_t>(target);
    SetFoldPartner(*edited, had ? -1 : static_cast<int32_t>(target));
    edit.LayersChanged();
}

// [SECTION] Layer sound jobs

bool CanGoBack(const Result& layer) {
    // A cursor of zero or more is a position in the history, and stepping back needs an entry
    // before it. A negative cursor means no position is held, so any entry at all will do. With
    // three entries, cursor 0 cannot go back, while 2 and -1 can.
    if (layer.soundHistoryCursor >= 0)
        return layer.soundHistoryCursor >= 1;
    return !layer.soundHistory.empty();
}

bool CanGoForward(const Result& layer) {
    // The size is cast to a signed type before 1 is taken off, so an empty history gives -1
    // instead of a huge number. With three entries, cursors 0 and 1 can go forward; 2 and -1
    // cannot.
    return layer.soundHistoryCursor >= 0 &&
           layer.soundHistoryCursor < static_cast<int32_t>(layer.soundHistory.size()) - 1;
}

bool RunLayerSoundJob(LayerSoundJob kind, int32_t k, Document& document, const LibraryManager& library) {
    if (!HasLayer(document, k))
        return false;
    Result& layer = document.results[static_cast<size_t>(k)];
    bool changed = false;
    switch (kind) {
    case LayerSoundJob::Previous:
        changed = StepSoundHistoryBack(layer);
        break;
    case LayerSoundJob::NextInHistory:
        changed = StepSoundHistoryForward(layer);
        break;
    case LayerSoundJob::NewSound:
        changed = RandomizeEvent(document, k, library, false);
        break;
    }
    // Without a new sound the engine is left alone, so playback is not disturbed by a rebuild and
    // a seek.
    if (!changed)
        return false;
    ++document.layersGeneration;
    // Read through the document again instead of through `layer`, so it does not depend on that
    // reference still being good after RandomizeEvent has worked on the whole document.
    const int32_t event = document.results[static_cast<size_t>(k)].eventIdx;
    IncrementalRebuild(gAudioEngine, document, event);
    ValidateRenderCache(gAudioEngine, document);
    // Playback is set again to the time it already had, because the blocks under the playhead may
    // have been replaced. This follows the rebuild and the cache check so that the seek works on
    // the new blocks, and seekPending is raised last.
    SeekPlayhead(gAudioEngine, gUIState.transport.playheadTime);
    gAudioEngine.seekPending.store(true);
    return true;
}

bool StartLayerSoundJob(LayerSoundJob kind, int32_t layer) {
    if (!HasLayer(gDocument, layer))
        return false;
    const char* label = kind == LayerSoundJob::NewSound ? "Loading next sound\xE2\x80\xA6" : "Switching layer\xE2\x80\xA6";
    // kind and layer are captured by value because the job runs after this function has returned.
    auto job = [kind, layer] {
        try {
            RunLayerSoundJob(kind, layer, gDocument, gLibraryManager);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Layer] the sound job stopped: %s\n", e.what());
        }
        // Stored after the catch block, so a job that stopped with a std::exception still reports
        // that it is done and the busy state can end. The release order lets a thread that reads
        // the flag with acquire see what the job wrote.
        gUIState.workers.busyDone.store(true, std::memory_order_release);
    };
    if (!StartBusyTask(label, job, false, -1.0f))
        return false;
    // The job starts on a later frame, so this snapshot is the state before it.
    RecordStepBeforeJob("Change sound");
    return true;
}

// [SECTION] Batch edits of the selection

std::vector<int32_t> ValidSelection(const UIState& ui, const Document& document) {
    // Indices that name no event are left out, so the batch edits can index doc.events with the
    // result without checking again.
    std::vector<int32_t> out;
    for (int32_t i : ui.editing.selectedEvents)
        if (HasEvent(document, i))
            out.push_back(i);
    return out;
}

namespace {

// The selected events (without the Clips when skipClips) changed by edit in
// one undo step named for them (edit sees only their records); nothing
// (false) while an export runs or when none is left.
template <typename Edit>
bool EditSelectedEvents(bool skipClips, Edit edit) {
    if (RefuseWhileExporting())
        return false;
    Document& doc = gDocument;
    std::vector<int32_t> targets;
    for (int32_t i : ValidSelection(gUIState, doc))
        if (!skipClips || doc.events[static_cast<size_t>(i)].shape != ShapeType::Clip)
            targets.push_back(i);
    if (targets.empty())
        return false;
    // The undo scope lists just the targets, so the callback must change nothing beyond the event
    // it is given. BatchSetBus, which goes on to move other layers, has to widen the step
    // afterwards.
    EditScope scope("Edit selected events", UndoScope{targets, {}});
    if (!scope.Held())
        return false;
    for (int32_t i : targets)
        edit(doc.events[static_cast<size_t>(i)]);
    return true;
}

} // namespace

void BatchToggleMute() {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(gUIState, doc);
    if (sel.empty())
        return;
    // Mute is cleared only when the whole selection is muted. A mixed selection, say one muted
    // event and two audible ones, becomes all muted first, and a second call unmutes it.
    const bool allMuted =
        std::all_of(sel.begin(), sel.end(), [&](int32_t i) { return doc.events[static_cast<size_t>(i)].muted; });
    EditScope edit("Mute", UndoScope{sel, {}});
    if (!edit.Held())
        return;
    for (int32_t i : sel)
        doc.events[static_cast<size_t>(i)].muted = !allMuted;
    edit.LayersChanged();
    // A block is silent if its event or its layer is muted, so unmuting an event does not bring
    // back a layer muted on its own. The same formula holds for events outside the selection, so
    // going through all blocks does them no harm.
    for (CacheBlock& b : gAudioEngine.blocks)
        if (HasEvent(doc, b.eventIdx) && HasLayer(doc, b.resultIndex))
            b.muted = doc.events[static_cast<size_t>(b.eventIdx)].muted ||
                      doc.results[static_cast<size_t>(b.resultIndex)].muted;
    FollowLevelEdit();
}

void BatchSetLocked(bool locked) {
    EditSelectedEvents(false, [locked](TimelineEvent& e) { e.locked = locked; });
}

bool BatchToggleHero() {
    if (RefuseWhileExporting())
        return false;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(gUIState, doc);
    if (sel.empty())
        return false;
    const bool allHero =
        std::all_of(sel.begin(), sel.end(), [&](int32_t i) { return doc.events[static_cast<size_t>(i)].hero; });
    // No UndoScope is given, because the last loop unlocks events outside the selection as well.
    EditScope edit("Hero");
    if (!edit.Held())
        return false;
    for (int32_t i : sel)
        doc.events[static_cast<size_t>(i)].hero = !allHero;
    // A hero changes what every other event may pick: the whole project is
    // built again.
    for (TimelineEvent& e : doc.events)
        e.locked = false;
    return true;
}

std::vector<int32_t> BatchRebuildTargets() {
    Document& doc = gDocument;
    std::vector<int32_t> out;
    for (int32_t i : ValidSelection(gUIState, doc))
        if (doc.events[static_cast<size_t>(i)].shape != ShapeType::Clip)
            out.push_back(i);
    if (out.empty())
        return out;
    EditScope edit("Rebuild events");
    // An empty list tells the caller to rebuild nothing, which matters because the events have not
    // been unlocked.
    if (!edit.Held())
        return {};
    for (int32_t i : out)
        doc.events[static_cast<size_t>(i)].locked = false;
    return out;
}

namespace {

// Silence counts as -24 dB, the bottom of the range BatchShiftGainDb writes, so a drag can raise a
// silent event again: +3 dB takes it to -21 dB, a gain of about 0.089.
float GainDb(float gain) { return gain > 0.001f ? 20.0f * std::log10(gain) : -24.0f; }

} // namespace

float BatchGainDb(const UIState& ui, const Document& document) {
    const std::vector<int32_t> sel = ValidSelection(ui, document);
    if (sel.empty())
        return -24.0f;
    // Averages the linear gains and converts the mean, which is not the mean of the dB values.
    // Gains of 1.0 and 0.25 average 0.625, shown as about -4.1 dB, where averaging the dB would
    // give about -6.
    double sum = 0.0;
    for (int32_t i : sel)
        sum += document.events[static_cast<size_t>(i)].gain;
    return GainDb(static_cast<float>(sum / static_cast<double>(sel.size())));
}

void BatchShiftGainDb(float delta) {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(gUIState, doc);
    if (sel.empty() || delta == 0.0f)
        return;
    // A gesture's frame: its step was pushed when the drag began.
    EditScope edit(ContinueGesture{}, doc, gUIState.project.projectDirty, sel, EditLocks::Engine);
    if (!edit.Held())
        return;
    for (int32_t i : sel) {
        TimelineEvent& e = doc.events[static_cast<size_t>(i)];
        // The limit applies to each event separately, so events that reach it lose their distance
        // from the others. Shifting -2 and -10 dB by +5 gives 0 and -5, and shifting back by -5
        // gives -5 and -10.
        e.gain = std::pow(10.0f, std::clamp(GainDb(e.gain) + delta, -24.0f, 0.0f) / 20.0f);
        PlayEventGain(i, e.gain);
    }
}

float BatchPitchSemitones(const UIState& ui, const Document& document) {
    const std::vector<int32_t> sel = ValidSelection(ui, document);
    if (sel.empty())
        return 0.0f;
    // The stored pitchVariation values are averaged first and the mean is turned into semitones
    // once, at the end.
    double sum = 0.0;
    for (int32_t i : sel)
        sum += document.events[static_cast<size_t>(i)].pitchVariation;
    return PitchVariationSemitones(static_cast<float>(sum / static_cast<double>(sel.size())));
}

void BatchSetPitchSemitones(float semitones) {
    if (RefuseWhileExporting())
        return;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(gUIState, doc);
    if (sel.empty())
        return;
    EditScope edit(ContinueGesture{}, doc, gUIState.project.projectDirty, sel, EditLocks::Engine);
    if (!edit.Held())
        return;
    // Writes the same value to the whole selection, so differences between the events are not
    // kept, unlike the relative shift of BatchShiftGainDb.
    for (int32_t i : sel)
        SetPitchVariation(doc.events[static_cast<size_t>(i)], semitones);
}

int32_t BatchCommonBus(const UIState& ui, const Document& document) {
    int32_t common = -1;
    for (int32_t i : ValidSelection(ui, document)) {
        const int32_t bus = BusOfEvent(document.trackLayout, document.events[static_cast<size_t>(i)]);
        // common starts at -1, which lets the first event through without a comparison. Buses 2,
        // 2, 3 set it to 2, pass once and return -1 at the third event.
        if (common >= 0 && bus != common)
            return -1;
        common = bus;
    }
    return common;
}

void BatchSetBus(int32_t busId) {
    if (EditSelectedEvents(false, [busId](TimelineEvent& e) {
            e.groupOverride = busId;
            e.locked = false;
        })) {
        // Restacking can move the layers of events outside the selection.
        RestackTracks();
        // The step taken by EditSelectedEvents covers just the selected events, so its scope is
        // dropped for undo to cover the layers the restack moved too. Both calls are skipped when
        // the edit did not run.
        ForgetUndoScope();
    }
}

void BatchSetKeywords(const char* keywords) {
    EditSelectedEvents(false, [keywords](TimelineEvent& e) {
        SetFixedText(e.keywords, keywords);
        e.locked = false;
    });
}

void BatchSetLibraryFilter(const char* filter) {
    EditSelectedEvents(true, [filter](TimelineEvent& e) { SetFixedText(e.libFilter, filter); });
}

int32_t BatchScaleTuneMode(const UIState& ui, const Document& document) {
    int32_t follow = 0, off = 0;
    for (int32_t i : ValidSelection(ui, document)) {
        // Clamping puts stray values on the nearest valid one. A 1 counts for neither side, so 0,
        // 0, 2 gives 0, while 0, 2 is a tie and gives 2, as does an empty selection.
        const int32_t v = std::clamp(document.events[static_cast<size_t>(i)].scaleTuneOverride, 0, 2);
        follow += v == 0;
        off += v == 2;
    }
    return follow > off ? 0 : 2;
}

void RenameLibraryInFilters(const std::string& oldName, const std::string& newName) {
    EditScope edit("Rename library");
    if (!edit.Held())
        return;
    for (TimelineEvent& e : gDocument.events)
        ReplaceInCommaList(e.libFilter, sizeof e.libFilter, oldName, newName);
    for (EventPreset& recipe : gSavedRecipes) {
        // A copy of the field before the replacement shows whether this recipe named the library,
        // so recipes that did not change are not saved again.
        char before[sizeof recipe.libFilter];
        std::memcpy(before, recipe.libFilter, sizeof before);
        ReplaceInCommaList(recipe.libFilter, sizeof recipe.libFilter, oldName, newName);
        if (std::memcmp(before, recipe.libFilter, sizeof before) != 0)
            SaveEventRecipe(recipe);
    }
}

void MuteBannedLayer(int32_t layer) {
    Document& doc = gDocument;
    if (layer < 0 || layer >= static_cast<int32_t>(doc.results.size()))
        return;
    Result& r = doc.results[static_cast<size_t>(layer)];
    // An already muted layer ends the call here, so repeated calls neither raise the generation
    // nor touch the blocks.
    if (r.muted || !LayerBanned(doc, r))
        return;
    // Takes the engine's lock directly instead of an EditScope, so the mute adds no undo step. The
    // mutex is recursive, so a caller on this thread may already hold it.
    std::lock_guard<std::recursive_mutex> lock(gEngineMutex);
    r.muted = true;
    ++doc.layersGeneration;
    for (CacheBlock& b : gAudioEngine.blocks)
        if (b.resultIndex == layer)
            b.muted = 1;
    FollowLevelEdit();
}
