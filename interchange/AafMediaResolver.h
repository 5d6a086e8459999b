// Tying a returned AAF's source mobs to audio files on disk: the file its
// locator names, a file of the same name near the AAF (its folder, "Audio
// Files", "AAF Media", "Media", then a bounded walk), or a WAV written from
// the essence embedded in the AAF into the media folder. Runs inside the AAF
// session reader on the busy-task thread; writes only into the media folder.
//
// Everything here is outside input: a path from a locator or the walk is
// used only when it names a regular file (after links), so a FIFO or a
// device never blocks or feeds the reader; only when it lies, links
// resolved, inside the AAF's folder or one of the read's media roots (the
// deliveries' and the libraries' folders), so a returned session cannot pull
// a private file or a sound from elsewhere into the project; and only when
// it starts as an audio file does. A relative locator counts from the AAF's
// folder, never from the working folder; the walk goes at most four
// levels down, stops at 200,000 audio files and follows no links; extracted
// names are cleaned so that they stay inside the media folder and fit a
// file name; a re-run reuses a file already extracted with the same bytes.
#pragma once

#include "model/PathConfine.h"

#include "interchange/AafFile.h"
#include "interchange/ReturnedSession.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The state of one read of one AAF file (caches live only for that read).
struct AafReadContext {
    AafFile* file = nullptr;
    std::string aafFolder;    // the AAF's folder, no trailing separator
    std::string mediaFolder;  // where embedded essence is extracted
    // Folders besides aafFolder whose files external media may be (the
    // deliveries' and the libraries' folders); resolved once, on first use.
    std::vector<std::string> mediaRoots;
    // aafFolder and mediaRoots as named and as they resolve, and what
    // judging locators found below them; made on first use.
    ConfineFolders allowed;
    bool allowedMade = false;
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
// Where essence extracted from the returned file at path goes: "Reconform
// Media" in the per-user data folder (the temporary folder when there is
// none) + "/" + the file's stem made a safe name (CleanFileNameBase;
// "Returned" when nothing is left), so "...aaf" or "../x.aaf" stay inside.
std::string ReturnedMediaFolder(const std::string& returnedPath);

// name as one safe file name: control characters dropped, '/', '\' and ':'
// made '_', leading dots made '_' (no hidden file, no "." or ".."), cut to
// at most limit bytes at a UTF-8 character boundary. May be empty.
std::string CleanFileNameBase(const std::string& name, size_t limit);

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

// The audio file a locator URL leads to, or "". When the locator's own file
// exists but may not be used, refusal (when given) says why.
std::string FindExternalMedia(AafReadContext& context, const std::string& url, std::string* refusal = nullptr);
// Whether path may serve as a source's media: a regular file that lies,
// links resolved, inside aafFolder or a media root, and starts as a WAV,
// RF64/BW64 or AIFF file does. When not, why says so (when given).
bool UsableExternalMedia(AafReadContext& context, const std::string& path, std::string* why = nullptr);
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
