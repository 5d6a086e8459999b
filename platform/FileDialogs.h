// The four file dialogs, run through zenity as a child process with an
// argument vector (never a shell), so a path or title is always data. Each
// returns the chosen path in UTF-8, or an empty string when the user
// cancelled or the dialog could not run.
#pragma once

#include <string>
#include <vector>

// Why the last dialog of this thread gave nothing: empty after a choice or a
// cancel; a message (for the status line) when zenity is missing or failed
// to start. Each thread has its own: dialogs run on a worker.
extern thread_local std::string gFileDialogError;

// The argument vectors (argv[0] is "zenity"), apart so tests can read them.
std::vector<std::string> FolderDialogArgs();
std::vector<std::string> OpenFileDialogArgs(const std::string& title, const std::string& extensions,
                                            const std::string& filterName = "Files", bool offerAllFiles = false);
std::vector<std::string> SaveFileDialogArgs(const std::string& title, const std::string& extension);
// The export destination's dialog: titled "Export", no filter, proposing
// proposedPath (ExportDialogProposal), so it opens in that path's folder.
std::vector<std::string> BrowseSaveFileArgs(const std::string& proposedPath);
// The name the export dialog proposes: the project file's name without its
// extension, "Untitled" without a project (or when that leaves nothing).
std::string ExportFileName(const std::string& projectPath);
// The path the export dialog proposes: ExportFileName in the folder of the
// last delivery, else beside the project, else in fallbackFolder; never a
// bare name, which would open the dialog in the folder the program was
// started from.
std::string ExportDialogProposal(const std::string& projectPath, const std::string& lastDeliveryFolder,
                                 const std::string& fallbackFolder);

// Runs zenity with args and returns its one-line answer; empty on cancel or
// failure (gFileDialogError says which). Blocks while the dialog is open.
std::string RunFileDialog(const std::vector<std::string>& args);
// Closes any dialog RunFileDialog shows now (any thread): its caller gets the
// empty answer of a cancel. Used at exit, so no worker waits on a dialog; a
// dialog about to start is not touched, so the caller repeats it until its
// dialog has answered.
void CloseRunningFileDialogs();

std::string BrowseForFolder();
// extensions: a comma-separated list ("wav, aif"); empty for all files. The
// filter that holds them is called filterName; offerAllFiles adds a second
// filter, "All Files", that shows everything.
std::string OpenFileDialog(const std::string& title, const std::string& extensions,
                           const std::string& filterName = "Files", bool offerAllFiles = false);
// A typed name without the extension gets it.
std::string SaveFileDialog(const std::string& title, const std::string& extension);
// The export's base path, as typed: the export adds its own extensions.
std::string BrowseSaveFile(const std::string& proposedPath);
