// Handing files and addresses to the desktop: revealing a file in the file
// manager, opening a file or an https address with its default program.
// Paths and addresses are data: they go to the helper programs as single
// argument-vector entries, never through a shell.
#pragma once

#include <string>
#include <vector>

// The folder of the running executable, without a trailing separator.
std::string GetExeDirUtf8();

// file:// URI of an absolute path, every byte outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded.
std::string FileUri(const std::string& absolutePath);

// Shows path selected in the file manager (the desktop's FileManager1
// interface over D-Bus); where that is not available, opens its folder with
// xdg-open. Only absolute paths without control characters are taken.
// Returns at once; the helpers run and are reaped on a detached thread.
// Failures are ignored.
void RevealInFileBrowser(const std::string& path);

// Opens an absolute local path or an https:// address with xdg-open;
// anything else, or anything holding a control character, is refused (an
// address may come from the network).
// Returns at once.
void OpenExternal(const std::string& pathOrUrl);

// Runs argv[0] (looked up on PATH) with argv, no shell, and waits for it.
// Returns its exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv);
