// Writing a file so that a crash or a full disk never leaves a half-written
// target: the content goes to "<target>.tmp", is synced to disk, and is then
// renamed over the target. No state; any thread. Two writers of one target
// share the temporary name, so callers that can race serialise themselves.
#pragma once

#include <string>
#include <string_view>

// Writes content to path through path + ".tmp". True when the target now
// holds exactly content; on false the target keeps its old content (or stays
// absent) and no temporary file is left. Bytes are written as given: there is
// no line-end translation on this platform.
bool AtomicWriteFile(const std::string& path, std::string_view content);

// Syncs tempPath to disk and moves it over targetPath (replacing it). True
// when tempPath now stands under targetPath's name; on false the temporary
// file has been deleted and the old target is untouched.
bool AtomicReplaceFile(const std::string& tempPath, const std::string& targetPath);
