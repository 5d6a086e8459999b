// Per-user folders and small file queries: where the program keeps its
// per-user data, whether a file is there and when it changed, and the two
// name checks (path-like text, safe file names). No state; any thread.
#pragma once

#include <cstdint>
#include <string>

// The per-user application-data folder, "<root>/Quillfen", or "" when the
// user has none. The root is $APPDATA when set (even empty), else
// $XDG_DATA_HOME when set and non-empty, else $HOME/.local/share. Nothing is
// created: callers append their sub-folder and create what they need.
std::string GetAppDataDir();

// The program's folder inside the user's documents: "$USERPROFILE/Documents/
// Quillfen" when USERPROFILE is set, else "$HOME/Documents/Quillfen", else "".
// Nothing is created.
std::string GetUserDocumentsDir();

// True when path names a regular file that can be opened for reading. An
// empty path, a folder, a FIFO or device, or a file without read permission
// counts as absent. Never blocks on a FIFO.
bool FileExists(const std::string& path);

// Last-modification time in whole seconds since 1970-01-01 UTC, following a
// symbolic link to its target; 0 when the file cannot be queried.
int64_t FileModifiedTime(const std::string& path);

// True when path is not empty, holds a '/' or '\', and has no control byte
// below 0x20 other than TAB. Guards lists of paths read from outside.
bool LooksLikePath(const std::string& path);

// Keeps only ASCII letters, digits, space, '-' and '_' of name (in order, no
// trimming, no length limit); "recipe" when nothing is left or name is null.
std::string SanitizeFileName(const char* name);
