// Moving presets out of the folders older versions used ("$HOME/Library/
// Preferences/QuillfenPresets" and "QuillfenGroupPresets", and
// "$HOME/Library/Application Support/Quillfen/RecipePreviews") into the
// documents folder's "Recipes" and "Chains". Runs on every first frame;
// a legacy folder is deleted once it is empty. A move never replaces an
// existing file, and an entry whose target cannot be checked stays where it
// is until a later start. UI thread.
#pragma once

#include <string>
#include <system_error>

// The whole migration. Nothing without "HOME" or a documents folder.
void MigrateLegacyPresetFolders();

// Moves every direct entry of legacyFolder into destination under its own
// name, unless something already stands there; deletes legacyFolder when it
// ends up empty. error receives the outcome of the last file-system call.
void WalkLegacyPresetFolder(std::error_code& error, const std::string& legacyFolder, const std::string& destination);

// Moves from to to (a file or a whole folder, across file systems too)
// only when nothing stands at to. False when nothing was moved.
bool MoveWithoutReplacing(const std::string& from, const std::string& to, std::error_code& error);
