// The recipe preview bake: a short mono preview of a saved recipe, built
// and rendered into a private document and engine on the recipe job
// thread, mixed down and written beside the recipe. The user's project and
// the playback engine are never touched.
#pragma once

#include "library/LibraryManager.h"
#include "model/EventRecipe.h"

// Bakes recipe's preview into GetRecipePreviewPath(recipe) (16-bit mono
// 48 kHz WAV, written atomically). False, leaving any older preview as it
// was, when the library is scanning, there is no preview path, nothing was
// built or rendered, or the file cannot be written. Reads library.libraries
// only under its reader lock, so a merge on the UI thread waits for the
// build instead of moving the sounds under it.
bool BakeRecipePreview(const EventPreset& recipe, const LibraryManager& library);

// Installs the bake as the recipe job's baker over gLibraryManager. Called
// once at start-up by the application.
void InstallRecipePreviewBaker(const LibraryManager& library);
