// Handing files and addresses to the desktop: revealing a file in the file
// manager, opening a file or an https address with its default program.
// Paths and addresses are data: they go to the helper programs as single
// argument-vector entries, never through a shell.
#pragma once

struct UIState;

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
// Returns at once. When nothing could open it (no xdg-open installed, or it
// found no program for it), the sentence saying why waits for
// ServeOpenFailures.
void OpenExternal(const std::string& pathOrUrl);

// Why opening target ended with the opener's status (RunProgram's: -1 when
// xdg-open could not be started) and what the user can install or do
// instead, naming the whole path or address; empty for 0, a success.
std::string OpenFailureText(const std::string& target, int status);

// Frame thread, once per frame: every open that failed since the last call
// goes to the status line.
void ServeOpenFailures(UIState& ui);

// Runs argv[0] (looked up on PATH) with argv, no shell, and waits for it.
// Returns its exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv);
