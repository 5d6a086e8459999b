// Fixed inputs for tests of the print ledger: identities from given bytes,
// and a session (document, paths, engine values through the ledger's hooks,
// export provenance, library folders, registered source files) that is the
// same on every run, with the clock and the random source injected. The
// session's globals are put back when the fixture goes out of scope.
#pragma once

#include "documents/Json.h"
#include "ledger/LedgerHooks.h"
#include "ledger/PrintIdentity.h"
#include "ledger/PrintRecord.h"
#include "ledger/PrintRecording.h"
#include "model/Document.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lines of a text (without their line feeds), and the TAB-separated
// columns of one line, for reading the ledger's index files back.
std::vector<std::string> TextLines(const std::string& text);
std::vector<std::string> TabColumns(const std::string& line);

// The identity of bytes first, first + 1, ..., first + 15.
PrintIdentity CountingIdentity(uint8_t first);

// An export's recording in one call, as the export job does it around its
// delivery (CommitDeliveryWithPrints on a delivery into destFolder whose
// files are already in place): the prints prepared, their sidecar put where
// the export puts it, the prints installed. Returns how many were recorded
// (0 for no files).
int32_t RecordExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                           const std::string& destFolder, const std::string& baseName);

// The sidecar text WriteSidecarJson hands out, joined.
std::string BuildSidecarJson(const std::vector<std::string>& recordTexts, std::string_view snapshot = {});

// A sidecar as an export leaves it: folder/baseName.qfprints.json holding
// these record texts. False when it could not be written.
bool WriteSidecarFile(const std::string& folder, const std::string& baseName,
                      const std::vector<std::string>& recordTexts);

// 13 December 2026, 10:00:00 UTC.
inline constexpr int64_t kLedgerFixtureTime = 1797156000;

class LedgerSessionFixture {
public:
    // Fills gDocument (two events, three layers, one of them alloy, a banned
    // id), gUIState's project and video paths, the hooks (a clock standing
    // at kLedgerFixtureTime, random bytes counting up from 1, master and bus
    // gains, reverb, video start), gExportProvenance and one library folder,
    // and registers the sources' ids with fixed hashes, sizes and paths.
    LedgerSessionFixture();
    ~LedgerSessionFixture();
    LedgerSessionFixture(const LedgerSessionFixture&) = delete;
    LedgerSessionFixture& operator=(const LedgerSessionFixture&) = delete;

    // Advances the injected clock.
    void AdvanceClock(int64_t seconds) { now_ += seconds; }

private:
    int64_t now_ = kLedgerFixtureTime;
    uint8_t nextRandom_ = 1;
};

// One print record of the ledger under appData as its readers see it: with
// the export's snapshot it names, when it names one, read as part of it (an
// empty value where the snapshot is missing or does not join).
JsonValue ReadPrintRecord(const std::string& appData, const std::string& recordPath);

// Every print record (".json") in the ledger's records under appData (the
// program's per-user data folder), read back as ReadPrintRecord reads it; in
// no given order.
std::vector<JsonValue> ReadPrintRecords(const std::string& appData);

// The settings a print of gDocument would record now (the job's values with
// the export's provenance), and its paths, as an export starting now takes
// them.
PrintSettingsSnapshot BuildPrintSettingsSnapshot();
void FillPrintPaths(PrintOutputInfo& info);
// An export's prints made from gDocument as it stands (the program makes
// them from its job's copy).
PreparedExportPrints PrepareExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                                         const std::string& destFolder, const std::string& baseName);
