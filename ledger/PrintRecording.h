// Recording an export's prints: the bridge between the writers of delivered
// files and the ledger. Turns the export's list of written files, or one
// bounced or variation file, into print descriptions, records each, and for
// an export leaves the sidecar beside the delivery. Runs on the thread of
// its caller (the export job, a bounce, a variation) and reads the job's own
// copy of the events and layers, the values it took when it started
// (PrintJobValues) and gExportProvenance.
#pragma once

#include "ledger/LedgerRecording.h"
#include "ledger/PrintIdentity.h"
#include "ledger/PrintRecord.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One file an export wrote, appended by the writers as each is finished.
struct WrittenFileRecord {
    std::string path;
    PrintIdentity identity;
    std::string kind;  // "clip", "track", "stem", "mixdown", "reverb", "aaf"
    std::string channelLayout;
    int32_t channels = 0;
    int32_t sampleRate = 0;  // Hz
    int32_t bitDepth = 24;
    double duration = 0.0;   // seconds
    double start = 0.0;      // seconds on the session timeline
    // The staged file holding its bytes until the delivery is put in place;
    // empty once it stands at path.
    std::string contentPath;
    // The PCM fingerprint its writer took as it wrote it (PcmHasher); 0:
    // the recording reads the file back for it.
    uint64_t pcmHash = 0;
    // The layers (indices of the export's layer list) whose sound the file
    // carries, for a file of some of the session's layers (a clip, a
    // track, possibly none); absent for a file of the whole session.
    std::optional<std::vector<int32_t>> layers = std::nullopt;
};

// An export's prints made ready before its files are put in place: the
// records of every file with a path and a valid identity (operation
// "<operationName>_<kind>"), each naming the export's one snapshot (the
// settings, the whole Document's events and layers and their file
// references) and listing the file's own sources, and where their sidecar
// goes: the AAF file's folder when an AAF print is among them, else
// destFolder, named after baseName (else destFolder's last component, else
// "Quillfen"); empty without a destination folder.
struct PreparedExportPrints {
    std::vector<PreparedPrint> prints;
    std::string snapshot;    // the text the records name
    std::string snapshotId;  // its PrintSnapshotId
    size_t fileCount = 0;  // entries of the written-file list
    std::string folder, baseName;
    std::string SidecarPath() const;  // "" when no sidecar is written
    // Hands the sidecar's text to out piece by piece (WriteSidecarJson).
    void WriteSidecar(const std::function<void(std::string_view)>& out) const;
};
// A job's prints come from its own copy (`events`, `layers`) and the values
// it took when it started.
PreparedExportPrints PrepareExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                                         const std::string& destFolder, const std::string& baseName,
                                         const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                                         const PrintJobValues& values);
// Records the prepared prints in the ledger (the sidecar is the caller's),
// their snapshot first: when it cannot be written ("[Ledger] snapshot write
// FAILED: <path> (<the system's reason>)") no record is, as none would
// restore its events. It then rebuilds an index that a killed writer or
// rebuild left short. Returns how many were recorded, with the "recorded %d
// of %d" line when that is not every written file.
int32_t InstallExportPrints(const PreparedExportPrints& prepared);

// Records one bounced or variation file made from events and layers, with
// the values its job took when it started; its printId, or "" when nothing
// was recorded. No sidecar. pcmHash is the fingerprint its writer took
// (PcmHasher); 0 reads the file back for it.
std::string RecordOutputPrint(const PrintIdentity& identity, const std::string& path, const std::string& operation,
                              const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                              const PrintJobValues& values, int32_t sampleRate, int32_t channels, int32_t bitDepth, double durationSec,
                              const std::string& parentPrintId, uint64_t pcmHash = 0);
