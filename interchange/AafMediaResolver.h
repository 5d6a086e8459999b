// Tying a returned AAF's source mobs to audio files on disk: the file its
// locator names, a file of the same name near the AAF (its folder, "Audio
// Files", "AAF Media", "Media", then a bounded walk), or a WAV written from
// the essence embedded in the AAF into the media folder. Runs inside the AAF
// session reader on the busy-task thread; writes only into the media folder.
//
// Everything here is outside input: a path from a locator or the walk is
// used only when it names a regular file (after links), so a FIFO or a
// device never blocks or feeds the reader; the walk goes at most four
// levels down, stops at 200,000 audio files and follows no links; extracted
// names are cleaned so that they stay inside the media folder and fit a
// file name; a re-run reuses a file already extracted with the same bytes.
#pragma once

#include "interchange/AafFile.h"
#include "interchange/ReturnedSession.h"

#include <cstdint>
#include <map>
#include <string>

// The state of one read of one AAF file (caches live only for that read).
struct AafReadContext {
    AafFile* file = nullptr;
    std::string aafFolder;    // the AAF's folder, no trailing separator
    std::string mediaFolder;  // where embedded essence is extracted
    AafImportSession* session = nullptr;
    // Keyed by the source mob's id (64 hex digits).
    std::map<std::string, std::string> mediaPaths;
    std::map<std::string, std::string> sourceNames;
    std::map<std::string, std::string> clipNames;
    // Lower-cased file name -> first path found by the walk.
    std::map<std::string, std::string> mediaIndex;
    bool indexBuilt = false;
};

// What resolving one source mob gives a clip.
struct AafResolvedSource {
    std::string mediaPath;
    std::string sourceName;
    bool embedded = false;
    double lengthSeconds = -1.0;  // the source's length from its descriptor; -1 unknown
};

// "Reconform Media" in the per-user data folder; "" when there is none.
std::string ReconformMediaDir();

// The folder part of a path: the text before its last '/' or '\', trailing
// separators removed ("" for a bare name).
std::string PathFolder(const std::string& path);

// Resolves a source mob (cached per read). clipName is filled from the cache
// when it is still empty.
AafResolvedSource ResolveSourceMob(AafReadContext& context, const AafObject* sourceMob, std::string& clipName);

// A locator URL as a path: "file:///", "file://localhost/" and "file://"
// taken off (any case), a "/" put back in front of a path without a drive
// colon, %XX decoded ("+" is kept).
std::string LocatorUrlToPath(const std::string& url);
// Removes prefix from text when text starts with it, ignoring ASCII case.
void StripPrefixNoCase(std::string& text, const char* prefix);
// The file-name part of a path ('/' and '\' both separate), lower-cased byte by byte.
std::string LowerFileName(const std::string& path);

// The audio file a locator URL leads to, or "".
std::string FindExternalMedia(AafReadContext& context, const std::string& url);
// Builds the lower-cased name index of audio files under aafFolder, once per read.
void SearchMediaFolders(AafReadContext& context);

// The base file name (no folder, no extension) an extraction of a mob named
// name gets: control characters dropped, separators and ':' replaced by '_',
// leading dots neutralised, cut so that "_<n>.wav" still fits 255 bytes; an
// unnamed mob is named after its material number (the id's last 16 bytes).
std::string ExtractedEssenceBaseName(const std::string& name, const AafMobId& id);

// Writes the essence embedded for mob into the media folder as a WAV (or the
// AIFF it already is) and returns its path; "" on failure, with a diagnostic.
std::string ExtractEmbeddedEssence(AafReadContext& context, const AafObject* mob, const AafObject* descriptor,
                                   const std::string& name);
