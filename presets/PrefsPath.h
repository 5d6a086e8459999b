// Where the preferences file, the bus layout templates and the legacy
// delivery templates live: one per-user folder. No state; any thread.
#pragma once

#include <string>

// "<app data>/com.quillfen.prefs" (GetAppDataDir: $APPDATA/Quillfen, else
// the XDG data folder), creating the folder and its parents each time
// (failures ignored); "" when the user has no application-data folder, in
// which case nothing of the preferences is read or written.
std::string GetPrefsPath();

// The folder part of GetPrefsPath() (up to and including its last slash)
// followed by fileName; "" when GetPrefsPath() is "".
std::string PrefsFolderFile(const char* fileName);
