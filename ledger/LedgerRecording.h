// Recording a print in the ledger: the record file, its row in "index.tsv",
// its source rows in "sources.tsv", and the sidecar that an export leaves
// beside its delivery with copies of all its records. Runs on the caller's
// thread (the export job, a bounce, a variation); serialised by LedgerMutex()
// within the process and by LedgerIndexLock across processes.
#pragma once

#include "ledger/LedgerFiles.h"
#include "ledger/PrintIdentity.h"
#include "ledger/PrintRecord.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Records one print and returns its printId, or "" when nothing was recorded
// (an identity that is not 32 lower-case hex digits, no ledger folder, a
// records folder that cannot be made, a record that cannot be written; each
// prints its "[Ledger]" line). When recordJson is given and the record was
// written it receives the record's text. The record is written before the
// index lock is taken; a row appended without the lock, or an append that
// failed, leaves the needs-rebuild mark, and the print still counts. When a
// rebuild replaced the index meanwhile and already lists the print, its rows
// are not appended a second time. A
// recording mark stands from before the record is installed until its rows
// are in, so a writer killed in between leaves the ledger marked too.
// Temporary record files left by killed writers are removed on the way.
std::string LedgerRecordPrint(const PrintIdentity& identity, const PrintOutputInfo& info,
                              std::string* recordJson = nullptr);

// A print ready to be recorded: its record text, index row and source rows,
// made before the delivered file is in place (a delivery puts the sidecar
// holding the text beside its files in the same step as the files).
struct PreparedPrint {
    PrintIdentity identity;
    std::string operation;
    std::string createdUTC;
    std::string text;  // the record as it is written into the ledger
    PrintIndexRow row;
    std::vector<PrintSourceRow> sources;
};

// What a print's record says of its delivered file, read from the file
// (info.contentPath when set, else outputPath): its content hash and size
// (ComputeFileId; both 0 when it cannot be read) and its fingerprint as
// text (the writer's info.pcmHash, else ComputePcmHash of the file; "" when
// 0). Nothing for an info without a path.
struct PrintedFileFacts {
    uint64_t hash = 0, size = 0;
    std::string pcmText;
};
PrintedFileFacts ReadPrintedFileFacts(const PrintOutputInfo& info);

// Hashes the file (ReadPrintedFileFacts) and builds its record; touches no
// ledger file. False, with "[Ledger] refusing to record: invalid print
// identity", for an identity this program never mints (before the file is
// read).
bool LedgerPreparePrint(const PrintIdentity& identity, const PrintOutputInfo& info, PreparedPrint& out);
// The same with the file's facts already read, so that many files can be
// read while what their records share is still being made.
bool LedgerPreparePrint(const PrintIdentity& identity, const PrintOutputInfo& info, const PrintedFileFacts& facts,
                        PreparedPrint& out);
// Writes the prepared record and its rows as LedgerRecordPrint does; its
// printId, or "" when nothing was recorded ("[Ledger] record write FAILED:
// <path> (<the system's reason>)" and the other lines above).
std::string LedgerInstallPrint(const PreparedPrint& print);
// The same for many prints at once (an export's): one sweep, one index lock,
// one append of all their rows, and one sync for all their records. With
// the snapshot they name (an export's), it goes into the ledger with them
// ("snapshots/<id>.json", unless the ledger holds it already) and takes its
// name before any of them; when it cannot be written ("[Ledger] snapshot
// write FAILED: <path> (<the system's reason>)") no record is. snapshotId
// is its PrintSnapshotId when the caller has it already ("": computed here).
// Returns how many were recorded.
int32_t LedgerInstallPrints(const std::vector<const PreparedPrint*>& prints, std::string_view snapshot = {},
                            const std::string& snapshotId = {});

// The sidecar text: a header of three keys, then "records": the texts as
// written into the ledger, joined by "," and a line feed. With a snapshot
// (the one the records name) the sidecar is of version 2 and carries it
// once, after the records, in "snapshots"; without one it is of version 1.
// WriteSidecarJson hands the text to out piece by piece, in order, so that
// a sidecar of any size is written and hashed without ever being joined.
void WriteSidecarJson(const std::vector<std::string_view>& recordTexts, std::string_view snapshot,
                      const std::function<void(std::string_view)>& out);
