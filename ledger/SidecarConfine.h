// Confining a record taken from a delivery's sidecar to the folders the
// program reads anyway (the libraries, the project's folder, the
// delivery's), before anything of it is read or stored.
//
// A path is judged by where it leads: it is resolved part by part as the
// system resolves it, each link's text read (readlink) and taken against the
// part already resolved, so "link/.." is the parent of the link's target,
// never of the link. Only parts that lie below a folder are looked at
// (lstat, readlink); a path, or a link's text, that would pass through
// anything else (other than on its way down to a folder) is refused there,
// before anything outside is stat'ed. Below a part that does not exist
// nothing is looked at, so ".." there only takes back a part added by its
// text, and the parts after it are looked at again from the last part that
// exists ("missing/../link/x" is judged by where link leads). A path that
// fails is cleared together
// with the id beside it, so neither the registry nor a later save can turn
// the id back into the file.
//
// Any thread; a ConfineFolders is one caller's.
#pragma once

#include "documents/Json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What lies at a path below a folder: nothing, a link (and its text), or
// anything else.
struct ConfinePart {
    enum Kind : uint8_t { kMissing, kLink, kOther } kind = kMissing;
    std::string target;  // a link's text
};

// The folders a record may lead into, and what confining found below them
// so far (each part of a path is looked at once per ConfineFolders).
struct ConfineFolders {
    std::vector<std::string> folders;          // absolute, lexically normal, never the root
    std::vector<std::string> real;             // the folders as they resolve, "" where not (filled on first use)
    std::map<std::string, ConfinePart> below;  // a path below a folder -> what lies there
};

// The member ConfineRecordJson adds, true, beside a layer's "filepath" it
// cleared although the path lies below a folder by its text: a link there
// leads outside. Kept with the record, so whoever restores the layer can say
// why its source is not found (there is nothing to relink).
inline constexpr char kSourceBehindLinkKey[] = "sourceBehindLink";

// Keeps the absolute folders of given, lexically normal and without a
// trailing slash, each once; relative folders and the root are dropped.
ConfineFolders MakeConfineFolders(const std::vector<std::string>& given);

// Whether path leads strictly below one of the folders (or, through a link,
// to one of them), every link on its way resolved below the folders. The
// one judgement of a path taken from outside input (a sidecar's record, a
// returned session) against the folders the program reads; resolved, when
// given, receives where it leads.
bool PathInsideFolders(const std::string& path, ConfineFolders& folders, std::string* resolved = nullptr);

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
