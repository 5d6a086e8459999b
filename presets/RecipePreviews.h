// Recipe previews: the short WAV rendered beside each saved recipe, the one
// background job that bakes it, reading it back for playback, and the sweep
// that removes previews no recipe claims and the program's own temporary
// files from the recipe folder. The render itself is the build engine's; it
// installs it with SetRecipePreviewBaker at start-up.
//
// Protocol: only the UI thread starts or joins the job (a save, the
// shutdown). gRecipeJobBusy is set by the job while it bakes; the sweep
// checks it before it starts and again before each temporary file it
// deletes, so a bake that begins meanwhile keeps its temporary file.
#pragma once

#include "model/EventRecipe.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The one recipe job thread. Joined by the next bake start and by
// JoinRecipeJob at shutdown. UI thread.
extern std::thread gRecipeJob;
// True while the job bakes. Written by the job, read by the UI thread.
extern std::atomic<bool> gRecipeJobBusy;

// Renders recipe into GetRecipePreviewPath(recipe) (a mono 16-bit 48 kHz
// WAV written through a temporary file). Runs on the recipe job thread.
using RecipePreviewBaker = std::function<void(const EventPreset& recipe)>;
// Installed by the build engine at start-up (it sits above this folder);
// until then a bake does nothing.
void SetRecipePreviewBaker(RecipePreviewBaker baker);
bool RecipePreviewBakerInstalled();

// The preview file of a recipe: beside its file, named after the file's stem
// plus "_preview.wav", so two recipes whose names sanitise alike (and whose
// files therefore differ) keep apart previews; for a recipe not read from a
// file, the recipe folder plus the sanitised name plus "_preview.wav"; ""
// when there is no recipe folder.
std::string GetRecipePreviewPath(const EventPreset& recipe);

// True when something stands at the preview path.
bool HasRecipePreview(const EventPreset& recipe);

// Removes the recipe's preview file; a missing file or a failed removal is
// ignored. UI thread.
void DeletePreviewFile(const EventPreset& recipe);

// Reads at most 60 seconds of the preview as mono floats (the mean of its
// channels). False, with samples and sampleRate untouched, when there is no
// path, the file cannot be opened, has no frames, 0 or more than 64
// channels, or a rate below 1.
bool LoadRecipePreviewWav(const EventPreset& recipe, std::vector<float>& samples, int& sampleRate);

// Waits for a running bake, then bakes a shared copy of recipe on the job.
void StartRecipePreviewBake(const EventPreset& recipe);

// The job's body: busy flag set, bake, flag cleared.
void RecipeJobThread(std::shared_ptr<const EventPreset> recipe);

// Joins the job when it is joinable (shutdown).
void JoinRecipeJob();

// Deletes from the recipe folder the previews ("*_preview.wav") that no
// listed recipe and no recipe file of the folder claims, and the program's
// own leftover temporary files (recipe, chain and preview names followed by
// ".tmp"). Nothing else is touched: a user's own WAV files stay. Does
// nothing while a bake runs.
void RecipePreviewSweep();

// The sweep's pass over one folder; live holds preview stems (file names
// without ".wav").
void RecipePreviewFolderWalk(const std::set<std::string>& live, const std::string& folder);
