// Source rows of a print: one row per distinct pair of file id and role among
// a print's layers (their sounds and alloy partners) and its events' pinned
// files, with the hash, size and path the file identity registry knows and
// the library the file lies in. They become the print's rows of
// "sources.tsv". Any thread (the registry locks itself).
#pragma once

#include "ledger/LedgerFiles.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <set>
#include <string>
#include <vector>

// Rows of the layers (in order: "primary", and for alloy layers "alloyMid",
// "alloyHigh", "alloyEnv") then of the events ("pin": the pinned file when
// the event uses it, then each file of its pinned-file list).
std::vector<PrintSourceRow> CollectLayerSources(const std::vector<Result>& layers,
                                                const std::vector<TimelineEvent>& events,
                                                const std::vector<std::string>& libraryRoots);

// The events (by index) that a delivered file's print is of: for a WAV
// file of an export (operation "export_<kind>" other than "export_aaf") those
// starting within [startTC, startTC + durationSec], with a millisecond of
// slack for the 32-bit floats the times went through; for every other print
// all of them (wholeSession true, the list empty).
std::vector<int32_t> EventsOfPrint(const std::string& operation, float startTC, float durationSec,
                                   const std::vector<TimelineEvent>& events, bool& wholeSession);

// What a file of some of the session's layers is of: the listed layers
// that exist (ascending, each once) and the events they belong to
// (ascending, each once).
struct PrintFileContents {
    std::vector<int32_t> layers;
    std::vector<int32_t> events;
};
PrintFileContents FileContentsOfPrint(const std::vector<int32_t>& fileLayers, const std::vector<Result>& layers,
                                      size_t eventCount);

// The rows of the listed layers only (their sounds and alloy partners).
std::vector<PrintSourceRow> CollectFileLayerSources(const std::vector<Result>& layers,
                                                    const std::vector<int32_t>& layerIndices,
                                                    const std::vector<std::string>& libraryRoots);

// The rows of the listed events and of their layers only (the same order of
// roles as above).
std::vector<PrintSourceRow> CollectPrintSources(const std::vector<Result>& layers,
                                                const std::vector<TimelineEvent>& events,
                                                const std::vector<int32_t>& eventIndices,
                                                const std::vector<std::string>& libraryRoots);

// One row, unless both fileId and path are empty or the pair (fileId, role)
// is already in seen (rows without an id share one key per role).
void AddLayerSource(std::vector<PrintSourceRow>& rows, std::set<std::string>& seen, const std::string& fileId,
                    const std::string& path, const std::string& role, const std::vector<std::string>& libraryRoots);
