// The open-file dialog for reference videos.
#pragma once

// Shows the system's file chooser (zenity, run with an argument vector, no
// shell) titled "Select a video file for reference", with a "Video Files"
// filter and an "All Files" filter. Returns a newly allocated UTF-8 path that
// the caller releases with free(), or nullptr on cancel or any failure.
// Blocks the calling thread while the dialog is open.
char* PickVideoFile();
