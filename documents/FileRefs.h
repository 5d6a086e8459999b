// File references and project paths: the "fileRefs" block that lists, for
// every file id a document uses, the file's content hash, size and last known
// path; and the path table through which the project file writes its source
// paths relative to the project folder ("Audio/Hit.wav").
//
// Plain and project instances: the event, layer and file-reference writers
// each come in a plain form (manifests, print records, recipe blocks: paths
// written and read as they stand) and a project form selected with the
// template argument ProjectPaths (paths written through the table below,
// read back resolved against the project folder with ResolveProjectPath).
#pragma once

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "library/FileIdRegistry.h"
#include "model/EventRecipe.h"

#include <set>
#include <string>
#include <unordered_map>

// Source path exactly as the document stores it -> the text to write: either
// "Audio/" + a file name, or the source path itself (its copy failed).
// Sources that did not exist on disk have no entry. Made by
// CollectProjectAudio for one save.
using ProjectPaths = std::unordered_map<std::string, std::string>;

// The text to write for a source path: "" for "", the table's value for a
// path it holds byte for byte, else the path unchanged (no case or separator
// normalisation).
std::string MapProjectPath(const ProjectPaths& paths, const std::string& path);

// Working state of one CollectProjectAudio call: the distinct source paths
// in byte order, and the file id last seen beside each.
struct CollectedSources {
    std::set<std::string> sources;
    std::unordered_map<std::string, std::string> fileIds;
};

// Notes one source of the document: a non-empty path joins the set and, when
// fileId is not empty too, becomes that id's path in the table (a later id
// for the same path replaces an earlier one). An empty path is ignored
// together with its id.
void NoteCollectedSource(CollectedSources& collected, const std::string& path, const std::string& fileId);

// The "hash" text of a file reference: up to 16 hexadecimal digits (either
// case); anything else, including "", gives 0.
uint64_t ParseHexU64(const std::string& text);

// The "size" text of a file reference: decimal digits within 64 bits;
// anything else, including "", gives 0.
uint64_t ParseDecimalU64(const std::string& text);

// One element of a "fileRefs" array as it stands: "id", "path", "hash"
// (ParseHexU64) and "size" (ParseDecimalU64). Nothing is checked, resolved
// or registered; that is the reader's own policy. A value that is not an
// object gives an empty record.
FileIdRecord ReadFileRefJson(const JsonValue& ref);

// Writes key and an array with one object per id, in the set's order:
// {"id", "hash" (16 lower-case hex digits, only when not 0), "size" (decimal
// digits, only when not 0), "path"}. Hash and size are JSON strings. The
// path is what the file identity registry knows of the id ("" when it does
// not know it). An empty set writes nothing at all, not even the key.
// Every caller passes the key "fileRefs". Takes the registry's lock once per id.
void WriteFileRefsJson(JsonWriter& w, const char* key, const FileIdSet& ids);

// Project instance: the same, with each "path" written through MapProjectPath.
template <class Paths>
void WriteFileRefsJson(JsonWriter& w, const char* key, const FileIdSet& ids, const Paths& paths);
template <>
void WriteFileRefsJson<ProjectPaths>(JsonWriter& w, const char* key, const FileIdSet& ids, const ProjectPaths& paths);
