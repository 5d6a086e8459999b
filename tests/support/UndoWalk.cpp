/*
 * Replays the undo history in both directions, comparing gDocument's events and results with a
 * recorded state after each step.
 */
#include "support/UndoWalk.h"

#include <gtest/gtest.h>

namespace {

bool SameEventsAndLayers(const EditState& want) {
    return gDocument.events == want.events && gDocument.results == want.results;
}

}  // namespace

void ExpectUndoRedoWalk(const std::vector<EditState>& states) {
    // With three states k takes 1, then 0; states must hold at least one entry.
    for (size_t k = states.size() - 1; k-- > 0;) {
        PerformUndo();
        EXPECT_TRUE(SameEventsAndLayers(states[k])) << "undo to state " << k;
    }
    for (size_t k = 1; k < states.size(); ++k) {
        PerformRedo();
        EXPECT_TRUE(SameEventsAndLayers(states[k])) << "redo to state " << k;
    }
}
