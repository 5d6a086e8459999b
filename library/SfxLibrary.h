// Library records: one analysed sound (also one row of a ".qflib" index) and
// one library (a scanned folder or a palette). Plain values; the free
// functions of the library folder read and change them.
#pragma once

#include "library/SoundFeatures.h"

#include <cstdint>
#include <string>
#include <vector>

// One sound file. A record left at these defaults stands for a sound not
// analysed yet: the scan gives every file one before its analysis, and the
// index reader starts every row from one.
// Its audio features (measured over at most the first 30 seconds) are the
// SoundFeatures base.
struct AnalysedSound : SoundFeatures {
    std::string path;        // full path; identifies the sound within its library
    std::string name;        // the path's stem (last element without its last extension)
    std::string description; // gathered from the file's metadata
    std::string keywords;    // gathered from the metadata and the UCS code of the name
    std::string fileId;      // from the file identity registry; empty until identified
    uint64_t hash = 0;       // content hash (first and last 64 KiB plus size)
    uint64_t size = 0;       // file size in bytes, measured with the hash
    int64_t modifiedTime = 0; // last write time as FileModifiedTime gives it
    float duration = 0.0f;   // seconds, the whole file
    float sampleRate = 0.0f; // Hz
    int32_t channels = 0;
    int32_t bitDepth = 0;
    uint64_t groupId = 0;       // multi-mono set key; 0 = not grouped
    int32_t groupChannel = -1;  // slot within the multi-mono set (0..11); never saved
    int32_t channelLayout = -1; // channel-layout code; -1 = unknown
    int32_t mark = 0;           // the file's own channel interpretation (1..3); 0 = the library's applies
};

// The user's reading of a library's multi-channel sounds ("  Channel layout"
// menu), and of a single file's `mark`.
enum PaletteInterpret : int32_t {
    kInterpretAuto = 0,
    kInterpretSurround = 1,
    kInterpretDiscrete = 2, // multi-mono
    kInterpretAmbisonic = 3,
};
// The menu labels of the four readings, in that order.
inline constexpr const char* kInterpretNames[4] = {"Auto", "Surround", "Discrete (multi-mono)", "Ambisonic"};

// One library: a scanned folder, or a palette when `folder` is empty.
struct SfxLibrary {
    std::string folder; // the scanned folder; empty for a palette
    std::string name;   // index file is name + ".qflib" in the libraries folder
    std::vector<AnalysedSound> files; // in index order
    bool enabled = true;
    int32_t userTag = -1; // carried from the preferences into new libraries and back
    std::string summary;
    std::string tags;
    std::string formatSummary;
    int64_t scanned = 0;         // last completed scan, seconds since 1970; 0 = never
    bool folderMissing = false;  // set by the folder watch
    bool savedPalette = false;
    int32_t paletteInterpret = kInterpretAuto;
    bool mmDisableGrouping = false;      // "  Treat as separate files"
    std::vector<std::string> previousName; // earlier names, oldest first
    int32_t schemaVersion = 0;           // as the index reader found it; 0 = none
    bool indexDamaged = false;           // read from an index found damaged: never written
                                         // back; a rescan builds the library anew
};
