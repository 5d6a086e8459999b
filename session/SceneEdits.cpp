// Scene edits (see SceneEdits.h).
#include "session/SceneEdits.h"
#include "session/EditScope.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/UndoHistory.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "session/RenderQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

namespace {

// Changes the scene list and keeps what points into it by index in step: the events' scene links,
// the selected scene and the work area. An edit checks its preconditions, opens an EditScope and
// changes nothing unless that scope is held. New scenes go through InsertSceneSorted, which may
// move other scenes and returns no index, so callers find theirs again with FindSceneByRange.
// Backgrounds are ordinary events tied to a scene by sceneLink and sceneFill, which is how
// deleting a scene finds them.
float ProjectFps(const Document& doc) { return doc.fps > 0.0f ? doc.fps : 25.0f; }

}  // namespace

// Replaces the whole scene vector, so references and indices into it taken before the call no
// longer hold. The caller must already hold the edit.
void InsertSceneSorted(Document& doc, const Scene& scene) {
    doc.scenes.push_back(scene);
    std::vector<int32_t> order(doc.scenes.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort is stable and the new scene sits last, so among equal in times it lands after the
    // existing ones.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return doc.scenes[(size_t)a].inTime < doc.scenes[(size_t)b].inTime;
    });
    // order maps new place to old, renumber old place to new. With scenes starting at 0 and 10 and
    // a new one at 5, order is 0, 2, 1, so an event linked to scene 1 becomes linked to scene 2.
    std::vector<int32_t> renumber(order.size());
    std::vector<Scene> sorted;
    sorted.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        renumber[(size_t)order[i]] = (int32_t)i;
        sorted.push_back(doc.scenes[(size_t)order[i]]);
    }
    for (TimelineEvent& e : doc.events)
        if (e.sceneLink >= 0 && e.sceneLink < (int32_t)renumber.size()) e.sceneLink = renumber[(size_t)e.sceneLink];
    doc.scenes = std::move(sorted);
}

// Both edges must match, and the lowest index wins among equal ranges. A tolerance of 0 works only
// for times copied unchanged into the scene.
int32_t FindSceneByRange(const Document& doc, float in, float out, float tolerance) {
    for (size_t i = 0; i < doc.scenes.size(); ++i)
        if (std::fabs(doc.scenes[i].inTime - in) <= tolerance && std::fabs(doc.scenes[i].outTime - out) <= tolerance)
            return (int32_t)i;
    return -1;
}

void BeginSceneRename(const Document& doc, UIState& ui, int32_t i, bool isNew) {
    if (!HasScene(doc, i)) return;
    ui.timeline.renameScene = i;
    std::snprintf(ui.timeline.renameBuf, sizeof ui.timeline.renameBuf, "%s", doc.scenes[(size_t)i].name);
    ui.timeline.renameFocus = true;
    ui.timeline.renameNew = isNew;
}

void MakeSceneFromWorkArea(Document& doc, UIState& ui) {
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    Scene scene;
    std::snprintf(scene.name, sizeof scene.name, "Scene %d", (int)doc.scenes.size() + 1);
    scene.inTime = ui.timeline.workAreaIn;
    scene.outTime = ui.timeline.workAreaOut;
    std::snprintf(scene.keywords, sizeof scene.keywords, "%.127s", ui.timeline.sceneKeywords);
    InsertSceneSorted(doc, scene);
    // The sort may have put the scene anywhere; its times were copied from the work area, so an
    // exact comparison finds it.
    const int32_t found = FindSceneByRange(doc, ui.timeline.workAreaIn, ui.timeline.workAreaOut, 0.0f);
    if (found >= 0) ui.timeline.selectedScene = found;
    BeginSceneRename(doc, ui, ui.timeline.selectedScene, true);
}

void SetSceneEdge(Document& doc, UIState& ui, int32_t scene, bool out, float t) {
    if (!HasScene(doc, scene)) return;
    // A frame of the edge drag, whose step was taken when it began.
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    // One frame is the shortest scene a drag can leave: at 25 fps, an In of 4.0 and an Out dragged
    // to 3.0 give an Out of 4.04. The list is not sorted again here, so the dragged index stays
    // the same from frame to frame.
    const float d = 1.0f / ProjectFps(doc);
    Scene& sc = doc.scenes[(size_t)scene];
    if (out) sc.outTime = std::max(t, sc.inTime + d);
    else sc.inTime = std::min(t, sc.outTime - d);
    if (scene == ui.timeline.selectedScene) {
        ui.timeline.workAreaIn = sc.inTime;
        ui.timeline.workAreaOut = sc.outTime;
    }
}

// Takes the times as given, with no minimum length and no sorting; the caller supplies a valid
// range.
void SetSceneTimes(Document& doc, int32_t scene, float in, float out) {
    if (!HasScene(doc, scene)) return;
    EditScope edit{WithoutUndoStep{}};
    if (!edit.Held())
        return;
    doc.scenes[(size_t)scene].inTime = in;
    doc.scenes[(size_t)scene].outTime = out;
}

bool NewSceneFromWorkArea(Document& doc, UIState& ui) {
    if (!HasValidRange(ui) || RefuseEditWhileBusy(ui)) return false;
    EditScope edit("New scene");
    if (!edit.Held())
        return false;
    MakeSceneFromWorkArea(doc, ui);
    return true;
}

bool CanSplitScene(const Document& doc, const UIState& ui) {
    if (!HasScene(doc, ui.timeline.selectedScene)) return false;
    const Scene& s = doc.scenes[(size_t)ui.timeline.selectedScene];
    // Two frames are kept clear on both sides, edges excluded: at 25 fps a scene from 1.0 to 2.0
    // can be split only between 1.08 and 1.92.
    const float d = 2.0f / ProjectFps(doc);
    return s.inTime + d < ui.transport.playheadTime && ui.transport.playheadTime < s.outTime - d;
}

bool SplitSceneAtPlayhead(Document& doc, UIState& ui) {
    if (!CanSplitScene(doc, ui) || RefuseEditWhileBusy(ui)) return false;
    EditScope edit("Split scene");
    if (!edit.Held())
        return false;
    const float fps = ProjectFps(doc);
    // Rounds to the nearest frame: at 25 fps, 1.49 s is frame 37.25, so the cut falls on frame 37
    // at 1.48 s.
    const float t = std::round(ui.transport.playheadTime * fps) / fps;
    Scene& a = doc.scenes[(size_t)ui.timeline.selectedScene];
    Scene b = a;
    // The copy's name keeps what fits of "<name> (B)" in the 64 bytes.
    const std::string copyName = std::string(a.name) + " (B)";
    std::snprintf(b.name, sizeof b.name, "%s", copyName.c_str());
    b.inTime = t;
    a.outTime = t;
    // Copied out because the insertion below replaces the vector that a refers to. Events linked
    // to the scene stay with its first part.
    const float in = a.inTime;
    InsertSceneSorted(doc, b);
    const int32_t found = FindSceneByRange(doc, in, t, 0.0f);
    if (found >= 0) ui.timeline.selectedScene = found;
    ui.timeline.workAreaIn = in;
    ui.timeline.workAreaOut = t;
    ui.project.projectDirty = true;
    return true;
}

bool DeletePendingEvent(Document& doc, UIState& ui) {
    const int32_t e = ui.timeline.pendingDeleteEvent;
    if (e < 0) return false;
    // An index past the end no longer names an event, so the request is dropped instead of being
    // tried again.
    if (e >= (int32_t)doc.events.size()) {
        ui.timeline.pendingDeleteEvent = -1;
        return false;
    }
    if (RefuseEditWhileBusy(ui)) return false;  // kept until the job is done
    ui.timeline.pendingDeleteEvent = -1;
    EditScope edit("Delete event");
    if (!edit.Held())
        return false;
    DeleteEvents(ui, doc, {e});
    ui.project.projectDirty = true;
    return true;
}

bool DeleteSceneWithBackgrounds(Document& doc, UIState& ui, int32_t s) {
    if (!HasScene(doc, s) || RefuseEditWhileBusy(ui)) return false;
    EditScope edit("Delete scene");
    if (!edit.Held())
        return false;
    std::vector<int32_t> removed;
    // Matches are collected before anything is removed or renumbered, since both event indices and
    // scene numbers shift afterwards. The walk runs backwards, and the list is turned round to
    // ascending order for DeleteEvents.
    for (int32_t i = (int32_t)doc.events.size() - 1; i >= 0; --i)
        if (doc.events[(size_t)i].sceneFill && doc.events[(size_t)i].sceneLink == s) removed.push_back(i);
    if (!removed.empty()) DeleteEvents(ui, doc, std::vector<int32_t>(removed.rbegin(), removed.rend()));
    // Runs after the background events are gone and before the scene is erased. Deleting scene 1
    // turns links 0, 1 and 2 into 0, -1 and 1.
    for (TimelineEvent& e : doc.events) {
        if (e.sceneLink == s) e.sceneLink = -1;
        else if (e.sceneLink > s) e.sceneLink -= 1;
    }
    doc.scenes.erase(doc.scenes.begin() + s);
    ui.timeline.selectedScene = -1;
    // The work area and the scene zoom may have belonged to the deleted scene, so they are reset
    // along with the selection.
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
    ui.project.projectDirty = true;
    return true;
}

int32_t AddEmptyBackground(Document& doc, UIState& ui, int32_t scene, bool bed) {
    if (RefuseEditWhileBusy(ui)) return -1;
    EditScope edit("Add background");
    if (!edit.Held())
        return -1;
    return bed ? CreateSceneBed(doc, scene) : CreateSceneFill(doc, scene);
}

int32_t ApplyBackgroundRecipe(Document& doc, UIState& ui, int32_t scene, const EventPreset& recipe) {
    if (RefuseEditWhileBusy(ui)) return -1;
    EditScope edit("Add background");
    if (!edit.Held())
        return -1;
    const bool bed = recipe.shape == (int32_t)ShapeType::Bed;
    int32_t e = -1;
    {
        EventsEditGuard guard;
        e = bed ? CreateSceneBed(doc, scene) : CreateSceneFill(doc, scene);
    }
    if (e >= 0) {
        TimelineEvent& ev = doc.events[(size_t)e];
        // Placement and scene ties are saved here and written back after ApplyPreset, so whatever
        // the recipe carries in these fields, the event still covers its scene and is still found
        // as its background.
        const float time = ev.time, duration = ev.duration;
        const int32_t link = ev.sceneLink, crossfade = ev.sceneCrossfade;
        const bool fill = ev.sceneFill;
        char folder[sizeof ev.folder];
        std::memcpy(folder, ev.folder, sizeof folder);
        ApplyPreset(ev, recipe);
        ev.time = time;
        ev.duration = duration;
        ev.sceneLink = link;
        ev.sceneCrossfade = crossfade;
        ev.sceneFill = fill;
        std::memcpy(ev.folder, folder, sizeof folder);
        std::snprintf(ev.presetName, sizeof ev.presetName, "%s", recipe.name);
        ev.locked = bed;
        if (bed) {
            // The bed's layers are updated first, so that the render queued next works on the new
            // ones.
            UpdateBedLayers(doc, e);
            QueueLayersRender(e);
        }
    }
    ui.project.projectDirty = true;
    return e;
}

int32_t AddSceneOverRange(Document& doc, UIState& ui, float lo, float hi) {
    EditScope edit("Add scene");
    if (!edit.Held())
        return -1;
    Scene scene;
    std::snprintf(scene.name, sizeof scene.name, "Scene %d", static_cast<int>(doc.scenes.size()) + 1);
    scene.inTime = lo;
    scene.outTime = hi;
    InsertSceneSorted(doc, scene);
    // The small tolerance is enough to find the scene just inserted; the work area then takes the
    // times stored in the scene that was found.
    const int32_t made = FindSceneByRange(doc, lo, hi, 0.001f);
    if (made >= 0) {
        ui.timeline.workAreaIn = doc.scenes[static_cast<size_t>(made)].inTime;
        ui.timeline.workAreaOut = doc.scenes[static_cast<size_t>(made)].outTime;
        ui.timeline.selectedScene = made;
    }
    ui.project.projectDirty = true;
    return made;
}
