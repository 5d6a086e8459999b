// Confining a record taken from a delivery's sidecar to the folders the
// program reads anyway (the libraries, the project's folder, the
// delivery's), before anything of it is read or stored.
//
// A path is judged by its text: made absolute-and-normal lexically, it must
// lie below one of the folders. Nothing outside them is opened, stat'ed or
// resolved: only the parts of a path that lie below a folder are looked at
// (lstat, and readlink of a link found there), and a link leads on only
// where its text leads inside again, so a link planted beside a delivery
// reaches no further than the folders themselves. A path that fails is
// cleared together with the id beside it, so neither the registry nor a
// later save can turn the id back into the file.
//
// Any thread; a ConfineFolders is one caller's.
#pragma once

#include "documents/Json.h"

#include <map>
#include <string>
#include <vector>

// The folders a record may lead into, and what confining found below them
// so far (each part of a path is looked at once per ConfineFolders).
struct ConfineFolders {
    std::vector<std::string> folders;  // absolute, lexically normal, never the root
    std::map<std::string, bool> below; // a path below a folder -> it leads no further than the folders
};

// The member ConfineRecordJson adds, true, beside a layer's "filepath" it
// cleared although the path lies below a folder by its text: a link there
// leads outside. Kept with the record, so whoever restores the layer can say
// why its source is not found (there is nothing to relink).
inline constexpr char kSourceBehindLinkKey[] = "sourceBehindLink";

// Keeps the absolute folders of given, lexically normal and without a
// trailing slash, each once; relative folders and the root are dropped.
ConfineFolders MakeConfineFolders(const std::vector<std::string>& given);

// Whether path, by its text, lies strictly below one of the folders, with
// every link on its way below the folder leading inside them again.
bool PathInsideFolders(const std::string& path, ConfineFolders& folders);

// The record (or an export's snapshot) with every file reference that leads
// outside the folders cleared, at every depth: "outputPath", "videoPath",
// a layer's or alloy partner's "filepath" with its "fileId" (a layer's
// marked kSourceBehindLinkKey when a link below a folder took it out), an event's
// "pinnedFile" with its "pinnedFileId" and each "pinnedFiles" entry with
// the "pinnedFileIds" entry beside it, a file reference's or source row's
// "path" with its "id" or "fileId"; "libraryRoots" keeps only the folders
// and the roots inside them. A path kept is written as it was judged,
// normal by its text (so a ".." after a link cannot lead elsewhere than the
// text did). An id kept beside no path, or beside a path inside, is cleared
// when the file identity registry already knows it at a path outside.
JsonValue ConfineRecordJson(const JsonValue& record, ConfineFolders& folders);

// The text of a JSON object in the program's pretty layout (two spaces per
// level; a list of numbers on one line), no line feed after the closing
// brace. Strings are written from their bytes, numbers in their shortest
// form (non-finite as 0), so the text reads back to the same values.
std::string JsonObjectText(const JsonValue& object);
