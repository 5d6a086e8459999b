// Randomising one layer of an event: a new draw from the library for that
// layer alone (or, in vary mode, another region of the same sound or its
// nearest sound-alikes), with the replaced pick kept in the layer's take
// history (PushLayerTake) so the user can step back through them
// (StepSoundHistoryBack).
#pragma once

#include "builder/CandidateSearch.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/Result.h"

#include <cstdint>
#include <string>

// Gives layer `layerIndex` a new take; true when it got one. Alloy layers and
// layers without a valid event are never randomised. The caller follows a
// success with the event's incremental rebuild. Runs on the busy-task
// worker while no other build runs.
bool RandomizeEvent(Document& document, int32_t layerIndex, const LibraryManager& library, bool vary);

// The sound at path followed by up to five sounds whose profiles lie within
// 1.5 of it, nearest first; a copy of candidates when path is not among them.
CandidateList BuildNearestSounds(const CandidateList& candidates, const std::string& path);
