// The project tab's stored values (see ProjectValues.h).
#include "session/ProjectValues.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/FixedText.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/Transport.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

// Sets `field` to `value` and marks the project unsaved; false, changing
// nothing, when it already holds it or while a job owns the project (the
// reason on the status line).
template <typename T>
bool ChangeStoredValue(T& field, T value, UIState& ui = gUIState) {
    // Equality is tested before the busy check, so setting a value to what it already holds stays
    // silent, even while a job owns the project. Floats are compared exactly, which is why the
    // callers clamp before they pass the value in.
    if (field == value || RefuseEditWhileBusy(ui))
        return false;
    field = value;
    ui.project.projectDirty = true;
    return true;
}

// Turns a suggestion's index into its record, or null when the index is negative or past the end.
// The pointer goes into the vector itself, so use it at once and never keep it across a change to
// the list.
TraceRecord* TraceSuggestion(UIState& ui, int32_t suggestion) {
    std::vector<TraceRecord>& events = ui.video.trace.events;
    if (suggestion < 0 || suggestion >= static_cast<int32_t>(events.size()))
        return nullptr;
    return &events[static_cast<size_t>(suggestion)];
}

// Runs after the new scale is stored, so the rebuild reads the new value. With no built layers
// there is nothing to render again. While a task is busy only the deferred flag is set, so several
// scale changes in that time leave one request.
void RebuildForScale() {
    UIState& ui = gUIState;
    if (gDocument.results.empty())
        return;
    if (ui.workers.busy.load())
        ui.workers.deferredRebuild.store(true);
    else
        RebuildCacheAsync("Applying musical scale\xE2\x80\xA6", false);
}

} // namespace

void MarkProjectValueChanged() { gUIState.project.projectDirty = true; }

// Gains are stored as given, without a clamp, and there is no test for an unchanged value: every
// call with a known strip marks the project unsaved.
void SetMixerGain(int32_t strip, float gain) {
    // An export mixes through the faders as they stand, from its first
    // sample to its last: a move now would change the file part-way.
    if (RefuseWhileExporting())
        return;
    AudioEngine& engine = gAudioEngine;
    // Master and Ref have negative numbers, so they are matched by name before the range test that
    // guards the bus array.
    if (strip == kMixerMasterBus) {
        engine.masterGain.store(gain);
    } else if (strip == kMixerRefBus) {
        engine.refGain.store(gain);
        // While the guide sound is muted the player is given 0, so moving the fader does not make
        // it audible; the fader's own value is still kept in refGain.
        if (gLiveVideoPlayer.loaded)
            SetVideoRefAudioGain(gLiveVideoPlayer, engine.refAudioMuted.load() ? 0.0f : gain);
    } else if (strip >= 0 && strip < kMaxBusses) {
        engine.busGain[strip].store(gain);
    } else {
        // An unknown strip leaves before the project is marked unsaved.
        return;
    }
    // The mix limit reads the master and the bus faders.
    if (strip != kMixerRefBus)
        FollowLevelEdit();
    MarkProjectValueChanged();
}

// A rate of zero or below is ignored, not clamped, so the stored rate stays as it was.
void SetProjectFrameRate(float fps) {
    if (fps > 0.0f)
        ChangeStoredValue(gDocument.fps, fps);
}

void SetProjectStartTimecode(float seconds) { ChangeStoredValue(gDocument.startTC, std::max(0.0f, seconds)); }

void SetProjectDuration(float seconds) { ChangeStoredValue(gDocument.totalDuration, std::max(1.0f, seconds)); }

void SetVideoStart(float seconds) {
    VideoPlayer& player = gLiveVideoPlayer;
    // The length below is worked out from the start the player now holds. With a 60 s timeline and
    // a 20 s video, a start of 50 gives 70 s; moving the start back to 10 leaves it at 70, since
    // this path only lengthens.
    ChangeStoredValue(player.startTime, std::max(0.0f, seconds));
    ChangeStoredValue(gDocument.totalDuration, std::max(gDocument.totalDuration, player.startTime + player.duration));
}

void SetProjectScale(int32_t type) {
    // Only an accepted change asks for a rebuild; a repeated or refused value costs no render.
    if (ChangeStoredValue(gDocument.scaleType, type))
        RebuildForScale();
}

void SetProjectScaleRoot(int32_t root) {
    if (ChangeStoredValue(gDocument.scaleRoot, root))
        RebuildForScale();
}

void SetNormalizeLoudness(bool on) {
    // The export check comes into play only when the switch would really change, so repeating its
    // present state gives no refusal.
    if (on != gDocument.normalizeLUFS && RefuseWhileExporting())
        return;
    {
        // The document's value and the engine's copy change under one hold of the engine lock. The
        // inner block ends before the restack, so the tracks are not restacked with this lock
        // still held here.
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        if (!ChangeStoredValue(gDocument.normalizeLUFS, on))
            return;
        gAudioEngine.normalizeLUFS.store(on);
    }
    if (!gDocument.results.empty())
        RestackTracks();
}

void SetBusTargetLufs(int32_t bus, float lufs) {
    TrackLayout& layout = gDocument.trackLayout;
    // The stored bus count is itself clamped to the array's size, so the index stays inside the
    // groups whatever the layout holds.
    if (bus < 0 || bus >= std::clamp(layout.busCount, 0, kMaxBusses))
        return;
    // Clamped before the comparison: -70 becomes -60 and -3 becomes -6, so a second request beyond
    // the same end is seen as no change.
    const float target = std::clamp(lufs, -60.0f, -6.0f);
    if (layout.groups[bus].targetLUFS == target || RefuseWhileExporting())
        return;
    {
        // The layout is part of every undo step, so the change without a
        // step of its own goes through the edit scope; the render passes
        // read the engine's entry under the engine lock.
        EditScope edit{WithoutUndoStep{}};
        if (!edit.Held())
            return;
        // Taken after the edit scope, and so released before the scope closes. Both copies of the
        // target are written under it.
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        layout.groups[bus].targetLUFS = target;
        gAudioEngine.busTargetLufs[bus] = target;
    }
    if (!gDocument.results.empty())
        RestackTracks();
}

void RenameBus(int32_t bus, const char* name) {
    TrackLayout& layout = gDocument.trackLayout;
    if (bus < 0 || bus >= std::clamp(layout.busCount, 0, kMaxBusses) || name == nullptr)
        return;
    if (FixedText(layout.groups[bus].name) == name || RefuseWhileExporting())
        return;
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    SetFixedText(layout.groups[bus].name, name);
}

void SetTrackGroupSize(int32_t bus, int32_t slot, int32_t tracks) {
    TrackLayout& layout = gDocument.trackLayout;
    if (bus < 0 || bus >= std::clamp(layout.busCount, 0, kMaxBusses) || slot < 0 ||
        slot >= std::min(layout.groups[bus].slotCount, kBusSlots))
        return;
    TrackSlot& s = layout.groups[bus].slots[slot];
    // Clamped first, so 0 counts as 1 and 40 as 32; a drag held past either end then matches the
    // stored size and opens no edit scope.
    const int32_t n = std::clamp(tracks, 1, 32);
    if (s.n == n || RefuseWhileExporting())
        return;
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    s.n = n;
}

void SetTrackGroupLabel(int32_t bus, int32_t slot, const char* label) {
    TrackLayout& layout = gDocument.trackLayout;
    if (bus < 0 || bus >= std::clamp(layout.busCount, 0, kMaxBusses) || slot < 0 ||
        slot >= std::min(layout.groups[bus].slotCount, kBusSlots) || label == nullptr)
        return;
    TrackSlot& s = layout.groups[bus].slots[slot];
    if (FixedText(s.label) == label || RefuseWhileExporting())
        return;
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    SetFixedText(s.label, label);
}

void SetWorkArea(UIState& ui, float in, float out) {
    // In and Out are stored separately and as given: no clamp, so -1 for unset gets through, and
    // no check that In comes before Out.
    ChangeStoredValue(ui.timeline.workAreaIn, in, ui);
    ChangeStoredValue(ui.timeline.workAreaOut, out, ui);
}

void SetTraceSuggestionAccepted(UIState& ui, int32_t suggestion, bool accepted) {
    if (TraceRecord* record = TraceSuggestion(ui, suggestion))
        ChangeStoredValue(record->accepted, accepted, ui);
}

void SetTraceSuggestionRecipe(UIState& ui, int32_t suggestion, const char* recipe) {
    TraceRecord* record = TraceSuggestion(ui, suggestion);
    if (record == nullptr || recipe == nullptr)
        return;
    // The recipe is cut into a buffer of the record's own size, so the comparison below looks at
    // the very bytes that would be stored.
    char cut[sizeof record->presetName];
    SetFixedText(cut, recipe);
    if (std::memcmp(cut, record->presetName, sizeof cut) == 0 || RefuseEditWhileBusy(ui))
        return;
    std::memcpy(record->presetName, cut, sizeof cut);
    ui.project.projectDirty = true;
}

void SetTraceSlice(UIState& ui, float level, bool keepAbove) {
    // The level is clamped to 0..1 before it is compared. Level and side are two separate changes,
    // and either may be the one that marks the project unsaved.
    ChangeStoredValue(ui.project.opticalDetail, std::clamp(level, 0.0f, 1.0f), ui);
    ChangeStoredValue(ui.project.traceKeepAbove, keepAbove, ui);
}

void SetFolderLinked(UIState& ui, const std::string& folder, bool linked) {
    // A folder is linked when its name is in the set, so asking for the state it already has ends
    // here, before the busy check can refuse anything.
    if (linked == (ui.editing.linkedGroups.count(folder) > 0) || RefuseEditWhileBusy(ui))
        return;
    const bool changed = linked ? ui.editing.linkedGroups.insert(folder).second : ui.editing.linkedGroups.erase(folder) > 0;
    if (changed)
        ui.project.projectDirty = true;
}
