// Reading the small per-user files of this folder (recipes, chains, bus
// templates, preferences, markers) whole: only regular files are opened, and
// never in a way that blocks on a FIFO or streams a device without end. No
// state; any thread.
#pragma once

#include <cstdint>
#include <string>

// Recipes and chains above this size are not read.
inline constexpr uint64_t kMaxPresetFileBytes = 64ull * 1024 * 1024;

enum class PresetFileRead {
    Ok,
    CannotOpen,  // missing, not a regular file, or unreadable
    BadSize,     // fewer than minBytes or more than maxBytes
};

// Reads the whole file into text (emptied first). A file that grows past
// maxBytes while it is read counts as BadSize.
PresetFileRead ReadPresetFile(const std::string& path, std::string& text, uint64_t maxBytes = kMaxPresetFileBytes,
                              uint64_t minBytes = 1);

// True when something (of any kind, a dangling link included) stands at
// path; false also when its state cannot be read. ok is false exactly then.
bool PathPresent(const std::string& path, bool& ok);
