// Where a relink meets the project: the sources' paths brought up to date
// from the file identity registry through the edit door, and the end of a
// relink of the library tab. UI thread.
#pragma once

#include <cstdint>
#include <string>

// Brings every stored source path up to date from the registry, and makes a
// layer of each silent placeholder whose source can be read again (at open
// it could not), as one change through the edit door without an undo step:
// the project is marked and the redo stack emptied. Changes nothing while a
// Build or an export owns the document (the save or export then writes the
// paths as they stand; the ids beside them still find the files). Returns
// whether anything changed. Save, export and relink call it. Revived layers
// are rendered again into the cache once the worker is free; an export,
// which starts at once, passes reviveLayers false and delivers them as the
// placeholders they still are.
bool RefreshProjectSources(bool reviveLayers = true);

// The same for the state Undo or Redo has just put back (its layers may be
// copies from before a relink): under the edit locks, recording nothing, as
// the restore has marked the project and its redo stack must stay.
void RefreshRestoredSources();

// The library tab's relink of an offline library to `folder`: the library
// follows (RelinkLibraryFolder), and every layer path under its old folder
// whose file exists at the same place under the new one moves there, through
// the edit door without an undo step; layers that were silent placeholders
// and read again are rendered again. Returns how many paths moved; -1,
// changing nothing, while a Build or an export owns the document (the reason
// on the status line).
int32_t RelinkLayersToFolder(int32_t library, std::string folder);

// The end of a relink that re-pointed `count` files in the registry: the
// project follows (RefreshProjectSources), the missing list is rebuilt, and
// the revived layers are rendered again from their files unless a task holds
// the worker. The status line says "Relinked N file(s)", or "No matching
// files found", for 4 seconds.
void FinishSourceRelink(int32_t count);
