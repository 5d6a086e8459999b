// Collecting project audio: before a project file is written, every sound
// file it uses is gathered into the folder "Audio" beside it, so the project
// folder holds everything it needs. Returns the path table the project
// writers map source paths through. Runs on the thread that saves (UI).
#pragma once

#include "documents/FileRefs.h"
#include "model/Document.h"

#include <string>

// Copies each used source outside <projectFolder>/Audio into it under a
// unique file name and returns source path (as the document stores it) ->
// path to write: "Audio/<name>" for a source inside the folder or collected
// into it, the source path itself when its copy failed. Missing sources and
// files that are not regular audio files get no entry (they are written as
// they stand). A file already in the Audio folder is never overwritten: an
// existing destination counts as the same file only when its content hash
// and size match the source's, otherwise the next free name is taken.
// Copied sources with a file id are registered under the copy's path too.
// Failures are printed ("[Project] Failed to collect %s: %s").
ProjectPaths CollectProjectAudio(const Document& document, const std::string& projectFolder);

// The path table for the "fileRefs" block: paths, plus the registry's path
// of every file id whose document source was collected when that registry
// path is not a source of the document itself (the original a collected copy
// was made from, after the project was reopened). Such a reference is then
// written as the copy inside the project folder, so file references stay
// within the folder and an unchanged project saves to the same bytes.
ProjectPaths FileRefPaths(const Document& document, const ProjectPaths& paths);

// The sound-file extensions collecting accepts (compared lower-cased, with
// the dot): what the library scans plus the compressed formats clips use.
bool IsCollectableAudioExtension(const std::string& extension);
