// Copying a per-user folder tree (demo content, presets moved between file
// systems) without following links and without replacing anything. No
// state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

// Copies one entry: a folder with everything in it, a regular file, a link
// as a link. The destination must not exist. A special file (FIFO, device,
// socket) is skipped when skipSpecialFiles (and counts as copied), else it
// fails the copy. False on any failure; ec then holds the system's reason
// when there is one. What was copied before a failure stays.
// afterFile, when given, is called with each regular file's destination once
// it is copied.
bool CopyTreeNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
                      bool skipSpecialFiles,
                      const std::function<void(const std::filesystem::path&)>& afterFile = nullptr);
