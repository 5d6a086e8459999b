// Walking the undo history back and forth against the states it should give.
#pragma once

#include "model/UndoHistory.h"

#include <vector>

// Undoes states.size() - 1 steps, then redoes them: after each step the
// document's events and layers equal (==) the state that step should give.
// states[0] is the oldest, states.back() the document as it stands now.
void ExpectUndoRedoWalk(const std::vector<EditState>& states);
