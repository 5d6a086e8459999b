// Completing the file identities of an event's pinned files when it enters
// the project from outside the editor (a file, a preset, a re-conform, a
// manifest).
#pragma once

#include "model/TimelineEvent.h"

// pinnedFileIds resized to pinnedFiles; every empty id of a pinned path (and
// pinnedFileId of pinnedFile) acquired from the file-identity registry,
// staying empty when the file cannot be read. Present ids are kept.
void SyncEventDerived(TimelineEvent& event);
