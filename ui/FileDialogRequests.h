// File dialogs that never hold up the frame: the dialog (a child process,
// see platform/FileDialogs.h) runs on a worker while the window keeps
// drawing and playback keeps its blocks restored; its answer comes back as a
// request that the frame driver hands to the caller's continuation on the
// frame thread. One dialog at a time; while it is up the main window takes no
// clicks or keys, as under any modal dialog.
//
// The dialogs themselves are the shell's hooks in MainFrameState (blocking,
// any thread); a missing hook means the command does nothing.
#pragma once

#include <functional>
#include <string>

// What the caller does with the chosen path, on the frame thread; an empty
// path means nothing was chosen.
using FileDialogAnswer = std::function<void(const std::string& path)>;

// Shows the dialog that `dialog` runs (on a worker) and hands its path to
// `then` on a later frame. False, with nothing started, when another dialog
// is still open or dialog is empty.
bool AskForFile(std::function<std::string()> dialog, FileDialogAnswer then);
// The shell's dialogs through AskForFile; false when the hook is missing.
bool AskOpenFile(const std::string& title, const std::string& extensions, FileDialogAnswer then);
bool AskSaveFile(const std::string& title, const std::string& extension, FileDialogAnswer then);
// The export destination's dialog (gMainFrame.browseSaveFile).
bool AskExportTarget(FileDialogAnswer then);
bool AskForFolder(FileDialogAnswer then);
// The reference-video chooser ("Select a video file for reference"); for a
// project's moved video, missingPath names the file it looks for.
bool AskForVideo(FileDialogAnswer then, const std::string& missingPath = {});

// A dialog is up (or its answer not yet served).
bool FileDialogOpen();

// Frame thread, once per frame: a closed dialog's answer goes to its
// continuation (a reason it could not run goes to the status line first).
// Returns whether an answer was served.
bool ServeFileDialog();
// At exit: closes a dialog still on screen and drops its answer.
void AbandonFileDialog();
