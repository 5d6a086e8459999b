// The first frame's preset steps, in order: the preferences (with the bus
// templates and their legacy migration), the legacy preset folders, the
// demo content, then the recipe and chain lists. Each step runs once per
// run; one that fails is reported and the others still run. UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct StartupStep {
    const char* name;
    std::function<void()> run;
};

// Runs every step in order. A step that throws is reported on standard
// output as "[Startup] <name> failed: <reason>" and the next one runs.
// Returns how many failed.
int RunStartupSteps(const std::vector<StartupStep>& steps);

// LoadPrefs, MigrateLegacyPresetFolders, InstallDemoContent(false),
// RefreshRecipes, RefreshChains.
std::vector<StartupStep> PresetStartupSteps();

// Runs PresetStartupSteps the first time it is called in a run (after the
// library indexes were loaded) and does nothing on later calls, even when a
// step failed, so nothing is repeated every frame. True on the first call.
bool RunPresetStartup();
