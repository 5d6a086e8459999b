// Manifest block: everything needed to rebuild what a delivered file holds
// (its events, measured from the print's start, the built layers of those
// events and the table of their source files), as JSON deflated with zlib
// and encoded in base64 between "<QUILLFEN_MANIFEST enc="deflate">" and
// "</QUILLFEN_MANIFEST>" in the file's iXML. "Revert to Source" and the
// re-conform read it back into a Manifest, which the ledger's recovery
// fills in the same shape from a print record. Any thread.
#pragma once

#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One declared group of delivery tracks of a bus of a found print.
struct ManifestSlot {
    uint32_t fmt = 0;  // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int32_t n = 0;     // track count
};

// One bus of a found print's track layout (read from ledger records only).
struct ManifestBus {
    int32_t busId = -1;
    std::string name;
    float targetLUFS = -24.0f;
    std::vector<ManifestSlot> slots;
};

// What is known about how one delivered file was made. A plain value; the
// readers append to its lists, so callers pass an empty one.
struct Manifest {
    uint32_t version = 0;
    std::string appVersion;
    std::string printId;
    std::string operation;  // ledger only
    float t0 = 0.0f;        // the print's start on the session timeline, seconds
    std::vector<TimelineEvent> events;  // times relative to t0
    std::vector<Result> results;        // session times
    bool hasLayers = false;
    std::string outputPath;  // ledger only
    std::map<std::string, std::vector<int32_t>> deliveredClips;  // ledger only: clip key -> layer indices
    std::vector<ManifestBus> busses;    // ledger only
    std::vector<int32_t> shapeHome;     // ledger only
    // Ledger only: the print's record was taken from a delivery's sidecar,
    // not recorded by this machine (its paths are kept only where the
    // program reads anyway).
    bool fromSidecar = false;
    // Ledger only, from a sidecar: the serials of the layers whose source
    // lies under a link leading outside the folders read (its path cleared).
    std::set<uint32_t> sourcesBehindLinks;
    // Ledger only: nothing was taken because the file could not be read and
    // only a reference that any record may borrow named a print: which print
    // the file is cannot be checked.
    bool unverifiable = false;
};

// The largest JSON text a manifest payload may inflate to. A few hundred KB
// of deflate can stand for gigabytes of zeros; a real manifest is a few MB.
inline constexpr size_t kManifestJsonCap = 64u * 1024 * 1024;

// The block for a print, or "" when there is none to make: no layers, none
// of the given events' layers, an empty payload, or a payload over 900,000
// base64 bytes ("[Manifest] too large to embed ..." is printed). events are
// copies of the print's events in the order of eventIndices (their indices
// in the Document); t0 is the print's start (seconds); printId may be empty.
// Prints "[Manifest] %d block(s), %zu JSON -> %zu b64 (enc=%s)" on success.
std::string BuildManifestBlock(const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                               const std::vector<std::string>& bannedFileIds, float t0, const std::string& printId,
                               const std::vector<int32_t>& eventIndices);

// The manifest JSON of already shifted events and chosen layers, ending with
// a line feed.
std::string BuildManifestJson(const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                              const std::vector<std::string>& bannedFileIds, float t0, const std::string& printId);

// Copies of events with t0 subtracted from each start time (nothing else,
// nested bounce sources included, changes).
std::vector<TimelineEvent> RealignEventsToPrint(const std::vector<TimelineEvent>& events, float t0);

// The layers of the listed events, in layer order, each with its eventIdx
// renumbered to the position of its event in eventIndices (the last position
// of an index listed twice). An empty list keeps every layer unchanged.
std::vector<Result> RemapBlocksToEvents(const std::vector<Result>& layers, const std::vector<int32_t>& eventIndices);

// Base64 of the JSON deflated by zlib at level 9, codec "deflate"; on a zlib
// error "[Manifest] deflate failed - falling back to raw" and the base64 of
// the JSON itself, codec "raw".
void ManifestDeflate(std::string_view json, std::string& payload, std::string& codec);

// The JSON of a payload: "raw" or "" is plain base64, "deflate" a zlib
// stream. Inflating stops at kManifestJsonCap: a larger, damaged or cut
// stream prints "[Manifest] inflate failed - payload unreadable" and gives
// false; another codec prints "[Manifest] unknown payload codec \"%s\" -
// cannot read". Bad base64 is a silent false.
bool ManifestInflate(std::string_view payload, std::string_view codec, std::string& json);

// Reads the first manifest block of ixml into manifest; true when it was read
// and holds at least one layer (the record may be partly filled on false).
// Its file references are registered through RegisterForeignFileRefs, so
// they never re-point ids the registry already knows.
bool ParseManifest(std::string_view ixml, Manifest& manifest);
