// The open-file dialog for reference videos.
#pragma once

#include <string>

// Shows the system's file chooser (zenity, run with an argument vector, no
// shell) titled "Select a video file for reference", with a "Video Files"
// filter and an "All Files" filter. Returns a newly allocated UTF-8 path that
// the caller releases with free(), or nullptr on cancel or any failure.
// Blocks the calling thread while the dialog is open. missingPath, when
// given, is the video a project misses: the title names it and its folder
// (VideoChooserTitle), so the user knows which file to look for.
char* PickVideoFile(const std::string& missingPath = {});

// "Select a video file for reference", followed for a missing video by
// ("NAME" was not found in FOLDER).
std::string VideoChooserTitle(const std::string& missingPath);
