// The placement edits (see PanEdits.h).
#include "session/PanEdits.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include "engine/AudioEngine.h"
#include "engine/SpatialPlacement.h"
#include "model/Document.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"

#include <algorithm>

namespace {

// Call this after the event's fields are written, with an index already checked: the engine is
// handed the live event array, and nothing here tests the range.
void Replace(int32_t index) {
    Document& doc = gDocument;
    UpdateSpatialPlacement(gAudioEngine, index, doc.events.data(), static_cast<int32_t>(doc.events.size()));
    NoteEventPlayValuesChanged(index);
    gUIState.project.projectDirty = true;
}

// edit on every listed event that exists, each re-placed after it.
template <typename Edit>
void PlaceEvents(const std::vector<int32_t>& events, Edit edit) {
    // Refusal comes before the loop, so a refused frame changes no event and does not mark the
    // project changed.
    if (RefuseGestureFrame())  // a drag's frame
        return;
    for (int32_t index : events) {
        if (TimelineEvent* e = EventAt(gDocument, index)) {
            edit(*e);
            Replace(index);
        }
    }
}

} // namespace

void PanEvents(const std::vector<int32_t>& events, float x, float y) {
    // panZ is left alone here, just as SetEventsPanHeight leaves panX and panY, so each pad keeps
    // the other's value.
    PlaceEvents(events, [x, y](TimelineEvent& e) {
        e.panManual = true;
        e.panX = x;
        e.panY = y;
    });
}

void ResetEventsPan(const std::vector<int32_t>& events) {
    const bool anyManual = std::any_of(events.begin(), events.end(), [](int32_t index) {
        const TimelineEvent* e = EventAt(gDocument, index);
        return e && e->panManual;
    });
    // Decided before the EditScope opens, so a reset with nothing to do adds no undo step.
    if (!anyManual)
        return;
    EditScope edit("Automatic placement");
    if (!edit.Held())
        return;
    for (int32_t index : events) {
        TimelineEvent* e = EventAt(gDocument, index);
        // The toggle would turn an automatic event manual, so each is tested again: with 3 manual
        // and 5 automatic, only 3 is toggled. An index listed twice is skipped the second time.
        if (!e || !e->panManual)
            continue;
        ToggleManualPlacement(*e);  // manual, so this switches it off and keeps the place
        Replace(index);
    }
}

void SetEventsPanHeight(const std::vector<int32_t>& events, float z) {
    PlaceEvents(events, [z](TimelineEvent& e) {
        e.panZ = z;
        e.panManual = true;
    });
}

void TogglePlacementMode(int32_t index) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    EditScope edit("Placement mode");
    if (!edit.Held())
        return;
    ToggleManualPlacement(*e);
    Replace(index);
}

