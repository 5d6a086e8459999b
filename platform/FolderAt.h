// Folders held open, and the files in them named relative to the open
// folder: what a file found on disk (a journal, a record of a delivery under
// way, a folder listing) steers is done this way, so that swapping a folder
// for a link between a check and its use cannot send a removal, a rename or
// an open anywhere else. Every folder is opened one part at a time without
// following a link; every file is looked at without following one.
//
// Any thread.
#pragma once

#include <string>
#include <vector>

// The absolute, plain path (no "." or ".." parts, no doubled or trailing
// slash) opened from the root one part at a time, no part a link: a
// descriptor the caller closes, or -1 (with errno) when a part is missing,
// a link or not a folder, or the path is not plain.
int OpenFolderWithoutLinks(const std::string& path);

// The folder name (one plain part) inside the folder open at dir, opened
// without following a link; -1 when it is not a folder there.
int OpenSubfolderAt(int dir, const std::string& name);

// The names in the folder open at dir ("." and ".." left out), listed
// through a descriptor of its own; empty when it cannot be read.
std::vector<std::string> NamesAt(int dir);

// Removes the file name in the folder open at dir when it is a regular file
// (never a link) of this user's that no one holds locked, and still the file
// that was checked when it is unlinked. True when it was removed.
bool RemoveOwnFileAt(int dir, const std::string& name);
