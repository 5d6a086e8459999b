// Recipe previews: paths, the bake job, reading and the sweep. The job
// protocol is described in RecipePreviews.h.
#include "presets/RecipePreviews.h"

#include "library/SoundFile.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "presets/PresetFolders.h"
#include "presets/Recipes.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

std::thread gRecipeJob;
std::atomic<bool> gRecipeJobBusy{false};

namespace {

// Set once at start-up before any bake; read by the job thread.
RecipePreviewBaker& Baker() {
    static RecipePreviewBaker baker;
    return baker;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The temporary files this program leaves in the recipe folder: a recipe's,
// a chain's or a preview's name followed by ".tmp" (and any per-writer
// suffix the atomic writer adds after it).
bool IsOwnTemporaryName(const std::string& name) {
    for (const char* own : {".qfrecipe.tmp", ".json.tmp", "_preview.wav.tmp", ".qfchain.tmp"}) {
        const size_t at = name.find(own);
        if (at != std::string::npos && at > 0) return true;
    }
    return false;
}

constexpr const char* kPreviewSuffix = "_preview";

} // namespace

void SetRecipePreviewBaker(RecipePreviewBaker baker) { Baker() = std::move(baker); }

bool RecipePreviewBakerInstalled() { return static_cast<bool>(Baker()); }

std::string GetRecipePreviewPath(const EventPreset& recipe) {
    if (!recipe.sourcePath.empty()) {
        const std::filesystem::path source(recipe.sourcePath);
        return (source.parent_path() / (source.stem().string() + kPreviewSuffix + ".wav")).string();
    }
    const std::string folder = GetRecipesDir();
    if (folder.empty()) return {};
    return folder + "/" + SanitizeFileName(recipe.name) + kPreviewSuffix + ".wav";
}

void DeletePreviewFile(const EventPreset& recipe) {
    const std::string path = GetRecipePreviewPath(recipe);
    if (!path.empty()) unlink(path.c_str());
}

bool HasRecipePreview(const EventPreset& recipe) {
    const std::string path = GetRecipePreviewPath(recipe);
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool LoadRecipePreviewWav(const EventPreset& recipe, std::vector<float>& samples, int& sampleRate) {
    const std::string path = GetRecipePreviewPath(recipe);
    if (path.empty()) return false;
    SoundFileHandle file = OpenSoundFile(path);
    if (!file) return false;
    const SF_INFO info = file.info();
    if (info.channels < 1 || info.channels > 64 || info.frames <= 0 || info.samplerate < 1) return false;
    const sf_count_t wanted = std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(info.samplerate) * 60);
    std::vector<float> interleaved(static_cast<size_t>(wanted) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), wanted);
    file.Close();
    if (got <= 0) return false;
    samples.assign(static_cast<size_t>(got), 0.0f);
    const float scale = 1.0f / static_cast<float>(info.channels);
    for (sf_count_t f = 0; f < got; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(f * info.channels + c)];
        samples[static_cast<size_t>(f)] = sum * scale;
    }
    sampleRate = info.samplerate;
    return true;
}

void RecipeJobThread(std::shared_ptr<const EventPreset> recipe) {
    gRecipeJobBusy.store(true);
    if (Baker()) {
        try {
            Baker()(*recipe);
        } catch (...) {
            // A failed bake leaves the recipe without a preview until it is saved again.
        }
    }
    gRecipeJobBusy.store(false);
}

void StartRecipePreviewBake(const EventPreset& recipe) {
    JoinRecipeJob();
    auto copy = std::make_shared<const EventPreset>(recipe);
    // Raised before the thread runs, so a sweep right after a save never
    // sees the flag clear while the bake has not yet begun.
    gRecipeJobBusy.store(true);
    try {
        gRecipeJob = std::thread(RecipeJobThread, std::move(copy));
    } catch (...) {
        gRecipeJobBusy.store(false);
        throw;
    }
}

void JoinRecipeJob() {
    if (gRecipeJob.joinable()) gRecipeJob.join();
}

void RecipePreviewFolderWalk(const std::set<std::string>& live, const std::string& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
    std::vector<std::pair<std::filesystem::path, bool>> doomed;  // path, is a temporary file
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        // Folders are never touched, whatever their name.
        if (it->is_directory(kindError)) continue;
        const std::filesystem::path& path = it->path();
        if (IsOwnTemporaryName(path.filename().string())) {
            doomed.emplace_back(path, true);
        } else if (path.extension() == ".wav") {
            const std::string stem = path.stem().string();
            if (EndsWith(stem, kPreviewSuffix) && live.count(stem) == 0) doomed.emplace_back(path, false);
        }
    }
    for (const auto& [path, temporary] : doomed) {
        // A bake that started meanwhile is writing its temporary file.
        if (temporary && gRecipeJobBusy.load()) continue;
        std::error_code removeError;
        std::filesystem::remove(path, removeError);  // a failed deletion is ignored
    }
}

void RecipePreviewSweep() {
    if (gRecipeJobBusy.load()) return;
    std::set<std::string> live;
    for (const EventPreset& recipe : gSavedRecipes) {
        const std::string path = GetRecipePreviewPath(recipe);
        if (!path.empty()) live.insert(std::filesystem::path(path).stem().string());
    }
    // A recipe file that could not be read this time still owns its preview.
    const std::string folder = GetRecipesDir();
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            const std::string ext = path.extension().string();
            if (ext == ".qfrecipe" || ext == ".json") live.insert(path.stem().string() + kPreviewSuffix);
        }
    }
    RecipePreviewFolderWalk(live, folder);
}
