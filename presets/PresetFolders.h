// Where the user's recipes and chains live and the file a save goes to.
// No state; UI thread.
#pragma once

#include <string>

// "<documents>/Recipes" and "<documents>/Chains", or "" when there is no
// documents folder. Nothing is created.
std::string GetRecipesDir();
std::string GetChainsDir();

// The "name" a saved preset file holds (cut to 63 bytes), or "" when the
// file cannot be read or holds none.
std::string StoredPresetName(const std::string& path);

// The path a preset named name is saved to in folder: the sanitised name
// (fallback when nothing of it survives) plus extension. When that file
// already holds a preset of another name (or cannot be read as one), the
// first of "<stem>_2", "<stem>_3" ... that is free or holds this same name,
// so two names that sanitise alike never overwrite each other. "" when no
// such name is found below 1000, or the state of a candidate cannot be read.
std::string PresetSavePath(const std::string& folder, const char* name, const char* fallback,
                           const char* extension);
