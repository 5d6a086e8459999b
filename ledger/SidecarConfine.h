// Confining a record taken from a delivery's sidecar to the folders the
// program reads anyway (the libraries, the project's folder, the
// delivery's), before anything of it is read or stored.
//
// Each path is judged by where it leads (PathInsideFolders, see
// model/PathConfine.h). A path that fails is cleared together with the id
// beside it, so neither the registry nor a later save can turn the id back
// into the file.
//
// Any thread; a ConfineFolders is one caller's.
#pragma once

#include "documents/Json.h"
#include "model/PathConfine.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The member ConfineRecordJson adds, true, beside a layer's "filepath" it
// cleared although the path lies below a folder by its text: a link there
// leads outside. Kept with the record, so whoever restores the layer can say
// why its source is not found (there is nothing to relink).
inline constexpr char kSourceBehindLinkKey[] = "sourceBehindLink";

// The record (or an export's snapshot) with every file reference that leads
// outside the folders cleared, at every depth: "outputPath", "videoPath",
// a layer's or alloy partner's "filepath" with its "fileId" (a layer's
// marked kSourceBehindLinkKey when a link below a folder took it out), an event's
// "pinnedFile" with its "pinnedFileId" and each "pinnedFiles" entry with
// the "pinnedFileIds" entry beside it, a file reference's or source row's
// "path" with its "id" or "fileId"; "libraryRoots" keeps only the folders
// and the roots inside them. A path kept whose text holds "." or ".." parts
// (or repeated slashes) is written as it resolved, so what is kept leads
// where it was judged to; a path whose bytes are no UTF-8 text is cleared
// (written as text it would name another file than the one judged). An id kept beside no path, or beside a path
// inside, is cleared when the file identity registry already knows it at a
// path outside.
JsonValue ConfineRecordJson(const JsonValue& record, ConfineFolders& folders);

// The text of a JSON object in the program's pretty layout (two spaces per
// level; a list of numbers on one line), no line feed after the closing
// brace. Strings are written from their bytes, numbers in their shortest
// form (non-finite as 0), so the text reads back to the same values.
std::string JsonObjectText(const JsonValue& object);
