// The first frame's preset steps.
#include "presets/PresetStartup.h"

#include "presets/Chains.h"
#include "presets/DemoContent.h"
#include "presets/LegacyPresetFolders.h"
#include "presets/Preferences.h"
#include "presets/Recipes.h"

#include <cstdio>
#include <exception>

namespace {

// Set before the steps run, so a step that fails is not retried next frame.
bool gPresetStartupDone = false;

} // namespace

// The try block sits inside the loop, so an exception ends its own step and not the ones after it.
// The second catch takes thrown values that do not derive from std::exception.
int RunStartupSteps(const std::vector<StartupStep>& steps) {
    int failed = 0;
    for (const StartupStep& step : steps) {
        try {
            step.run();
        } catch (const std::exception& e) {
            std::printf("[Startup] %s failed: %s\n", step.name, e.what());
            ++failed;
        } catch (...) {
            std::printf("[Startup] %s failed: unknown error\n", step.name);
            ++failed;
        }
    }
    return failed;
}

std::vector<StartupStep> PresetStartupSteps() {
    // Building the list runs nothing: the calls wait in their lambdas until RunStartupSteps
    // reaches them, so LoadPrefs has returned or thrown before the second step starts.
    return {
        {"LoadPrefs", [] { LoadPrefs(); }},
        {"MigrateLegacyPresetFolders", [] { MigrateLegacyPresetFolders(); }},
        {"InstallDemoContent", [] { InstallDemoContent(false); }},
        {"RefreshRecipes", [] { RefreshRecipes(); }},
        {"RefreshChains", [] { RefreshChains(); }},
    };
}

// The result says whether this call was the first, not whether the steps worked; the failure count
// is dropped.
bool RunPresetStartup() {
    if (gPresetStartupDone) return false;
    gPresetStartupDone = true;
    RunStartupSteps(PresetStartupSteps());
    return true;
}
