// Saving recipes and the recipe list.
#include "presets/Recipes.h"

#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "model/StoreNotice.h"
#include "model/TextCase.h"
#include "presets/PresetFolders.h"
#include "presets/RecipeFiles.h"
#include "presets/RecipePreviews.h"
#include "library/FileIdRegistry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

// Turns timeline events into recipes, writes recipes to disk and holds the sorted list of those
// found there. MakePresetFromEvent copies an event's settings into an EventPreset, and
// SaveEventRecipe writes a preset under a free file name and starts its preview bake. A save
// leaves the list as it is; RefreshRecipes picks the new file up from the folder. That call
// rebuilds the list whole, so indexes and references taken before it no longer hold.
std::vector<EventPreset> gSavedRecipes;
bool gPlaceMenusDirty = false;

namespace {

// Entries directly in folder whose extension is exactly one of the two, in
// listing order; nothing when the folder is missing or cannot be listed.
std::vector<std::string> ListPresetFiles(const std::string& folder, const char* extension) {
    std::vector<std::string> paths;
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return paths;
    // The error_code overloads keep a listing error from throwing: the loop ends and the paths
    // found so far are returned.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string ext = path.extension().string();
        if (ext == extension || ext == ".json") paths.push_back(path.string());
    }
    return paths;
}

} // namespace

void SortPresetsByName(std::vector<EventPreset>& recipes) {
    std::sort(recipes.begin(), recipes.end(), [](const EventPreset& a, const EventPreset& b) {
        return LessNoCase(FixedText(a.name), FixedText(b.name));
    });
}

EventPreset MakePresetFromEvent(const TimelineEvent& e) {
    EventPreset p;
    SetFixedText(p.keywords, FixedText(e.keywords));
    p.shape = static_cast<int32_t>(e.shape);
    p.intensityMode = e.intensityMode;
    p.duration = e.duration;
    p.syncOffset = e.syncOffset;
    p.spread = e.spread;
    p.weightCenter = e.weightCenter;
    p.intensityScale = e.intensityScale;
    p.weightOffset = e.weightOffset;
    p.alloyMorph = e.alloyMorph;
    p.pitchVariation = e.pitchVariation;
    p.reverbSend = e.reverbSend;
    p.fillLayers = e.fillLayers;
    p.groupOverride = e.groupOverride;
    p.fmtOverride = e.fmtOverride;
    SetFixedText(p.libFilter, FixedText(e.libFilter));
    p.pinnedFiles = e.pinnedFiles;
    p.pinnedFileIds = e.pinnedFileIds;
    p.bedLayerLoop = e.bedLayerLoop;
    p.bedLayerWeight = e.bedLayerWeight;
    std::copy(std::begin(e.weight), std::end(e.weight), p.weight);
    std::copy(std::begin(e.intensity), std::end(e.intensity), p.intensity);
    // Clip fields are taken only from a Clip event that has a source. Otherwise they keep
    // EventPreset's own defaults, so leftovers in an event of another shape do not reach the
    // recipe.
    if (e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0') {
        SetFixedText(p.pinnedFile, FixedText(e.pinnedFile));
        p.pinnedFileId = e.pinnedFileId;
        p.clipSourceOffset = e.clipSourceOffset;
        p.clipSourceDuration = e.clipSourceDuration;
        p.clipFadeIn = e.clipFadeIn;
        p.clipFadeOut = e.clipFadeOut;
        p.clipPitchRate = e.clipPitchRate;
        p.clipReverse = e.clipReverse;
        p.clipWeight = e.clipWeight;
    }
    return p;
}

std::string SaveEventRecipe(const EventPreset& recipe) {
    const std::string folder = GetRecipesDir();
    if (folder.empty()) return {};
    std::filesystem::create_directories(folder);  // throws "create_directories" on failure

    EventPreset saved = recipe;
    std::string written;
    // The path is settled before the write because the preview is named after the file's stem: a
    // recipe stored as Door_2.qfrecipe gets Door_2_preview.wav beside it.
    const std::string path = PresetSavePath(folder, recipe.name, "recipe", ".qfrecipe");
    if (!path.empty()) {
        saved.sourcePath = path;  // the preview follows the file, even when the write failed
        std::string why;
        if (AtomicWriteFile(path, RecipeJsonText(recipe), why)) written = path;
        else TellStoreProblem("Recipe", "Could not save the recipe to " + path + ": " + why);
    }
    // Waits for a bake still running before it starts the new one. The job gets its own copy, so
    // saved may go out of scope.
    StartRecipePreviewBake(saved);
    return written;
}

void RefreshRecipes() {
    gPlaceMenusDirty = true;
    gSavedRecipes.clear();
    // One hash per pinned file per refresh, however many recipes name it.
    FileHashMemoScope memo;
    for (const std::string& path : ListPresetFiles(GetRecipesDir(), ".qfrecipe")) gSavedRecipes.push_back(LoadRecipe(path));
    SortPresetsByName(gSavedRecipes);
    // Last, because the sweep reads gSavedRecipes to learn which previews are claimed. It returns
    // at once while a bake runs, leaving strays for a later refresh.
    RecipePreviewSweep();
}
