// Where a relink meets the project: the sources' paths brought up to date
// from the file identity registry through the edit door, and the end of a
// relink of the library tab. UI thread.
#pragma once

#include <cstdint>

// Brings every stored source path up to date from the registry, and makes a
// layer of each silent placeholder whose source can be read again (at open
// it could not), as one change through the edit door without an undo step:
// the project is marked and the redo stack emptied. Changes nothing while a
// Build or an export owns the document (the save or export then writes the
// paths as they stand; the ids beside them still find the files). Returns
// whether anything changed. Save, export and relink call it.
bool RefreshProjectSources();

// The same for the state Undo or Redo has just put back (its layers may be
// copies from before a relink): under the edit locks, recording nothing, as
// the restore has marked the project and its redo stack must stay.
void RefreshRestoredSources();

// The end of a relink that re-pointed `count` files in the registry: the
// project follows (RefreshProjectSources), the missing list is rebuilt, and
// the revived layers are rendered again from their files unless a task holds
// the worker. The status line says "Relinked N file(s)", or "No matching
// files found", for 4 seconds.
void FinishSourceRelink(int32_t count);
