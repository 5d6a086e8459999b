// Recovering a delivered file's print from the ledger when its embedded
// manifest is gone (a workstation stripped the iXML, the file was renamed or
// re-wrapped): by the print reference that a clip name, the file's name or
// its bext chunk carries, by its content hash, by its audio fingerprint, and
// failing those through the delivery's sidecar, which may name the print
// the ledger holds for the file. One match is read into a Manifest as if it
// had been embedded; several are never resolved by guessing.
//
// Everything read here came from outside: record and sidecar paths are
// opened only as regular files, and file references are registered only
// through RegisterForeignFileRefs. A sidecar found beside a file is anyone's
// to write (its record check is no signature): a record of it enters the
// ledger only when it describes that very file (its content hash or its
// sound), lies apart from this machine's own records (records/sidecar/),
// adds no delivery folder, and what it names is read only inside the
// folders the program reads anyway (SidecarRecordFolders, judged by where
// the paths lead: SidecarConfine.h). An imported row answers only where
// the user's own rows do not, never for a readable file its content hash
// and fingerprint do not match (a reference alone, which anyone may borrow,
// finds nothing), and several only by the file's sound.
// Any thread (the searches and the registry lock themselves); a rebuild
// started on the way takes LedgerMutex, so code holding it must not call
// these.
#pragma once

#include "documents/Json.h"
#include "ledger/LedgerFiles.h"
#include "ledger/ManifestBlock.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// True when one print was found, its record read, and it holds a layer.
// manifest is filled whenever one record was read. For a record that names
// its file's own layers ("fileLayers": a clip or a track of an export) only
// those layers and their events are taken; for another WAV export record
// (operation "export_..." other than "export_aaf") the events starting
// within [startTC, startTC + durationSec] and their layers. Either way the
// events are shifted by -startTC and t0 = startTC, so the file's own
// material comes back rather than the whole project the record holds.
// why (when given) receives the reason when several prints match and none
// is taken, or kUnverifiableFileText when the file cannot be read and only
// prints imported from a sidecar carry its reference (a reference alone is
// no proof: nothing is found, and manifest.unverifiable is set); it is
// cleared otherwise.
extern const char* const kUnverifiableFileText;
bool LedgerRecover(const std::string& path, Manifest& manifest, const std::string& clipName,
                   std::string* why = nullptr);

// While one lives on this thread, the recoveries made on it are not logged
// one by one: its end logs a single line, the recovery's own line when they
// found one print, else "[Ledger] recovered N prints from the ledger" with
// the number of different prints. An open that looks up every clip of a
// returned session says so once.
class LedgerRecoverLogBatch {
public:
    LedgerRecoverLogBatch();
    ~LedgerRecoverLogBatch();
    LedgerRecoverLogBatch(const LedgerRecoverLogBatch&) = delete;
    LedgerRecoverLogBatch& operator=(const LedgerRecoverLogBatch&) = delete;

private:
    LedgerRecoverLogBatch* outer_;
    std::set<std::string> printRefs_;
    std::string line_; // the first recovery's line
    friend void LogLedgerRecovered(const std::string& printRef, const std::string& line);
};

// "~QF" + 8 characters from the bext originator reference when it is at
// least 10 characters and starts with "QF", else the reference in the
// coding history; "" when there is none or the file is not a readable WAV.
std::string LedgerTagFromBext(const std::string& path);

// Takes the record of the file at path from a sidecar beside it
// (LedgerSidecarCandidates) into the ledger: the one record of the first
// sidecar holding any whose audio fingerprint is the file's (fingerprint,
// 16 hex digits or ""), or whose "outputHash" is the file's content hash
// (contentHash, 0 for none) and which names no other sound. What is kept of
// it leads only into SidecarRecordFolders (SidecarConfine.h): its paths
// outside them, with their ids, are not written, nor are those of the
// snapshot it names; it is sealed anew and written at
// LedgerSidecarRecordPath, and the index is rebuilt. True, with the print's
// id in printId when given, when the print is in the ledger now: just
// taken, or already there (then only when the ledger's row agrees with the
// file). Several matching records, a damaged one, one whose printId or
// createdUTC is not of this program's form, or one whose index row would
// not read back (LedgerIndexRowProblem) are not taken.
bool LedgerImportSidecar(const std::string& path, uint64_t contentHash, const std::string& fingerprint,
                         std::string* printId = nullptr);

// Where a record taken from a sidecar may lead when the file at
// deliveredFile (may be empty) is recovered: the libraries' folders, the
// project's folder, and the delivery's (each folder beside the file that
// holds a sidecar, LedgerSidecarCandidates), each as it is named and as it
// resolves (SidecarConfine.h judges paths against them).
std::vector<std::string> SidecarRecordFolders(const std::string& deliveredFile);

// Records every record of the sidecar at sidecarPath that the ledger does
// not hold yet (the prints of a delivery whose export was killed after its
// files were put in place) and rebuilds the index once when any was added.
// Only records whose printId and createdUTC have this program's forms, that
// read to their end and whose "outputHash" is the content hash of the file
// their "outputPath" names (read only where that path leads inside the
// sidecar's SidecarRecordFolders, SidecarConfine.h) are taken, and, when
// deliveredHere is given, only those whose "outputPath" it accepts. Returns the number added.
int32_t LedgerImportSidecarRecords(const std::string& sidecarPath,
                                   const std::function<bool(const std::string&)>& deliveredHere = nullptr);
// The same for the sidecar open at fd (a regular file, read from the
// descriptor alone, which stays the caller's): sidecarPath only names it in
// the messages and says where its records may lead. What opened it judged
// the path, so a folder swapped for a link after that reads nothing else.
int32_t LedgerImportSidecarRecordsFrom(int fd, const std::string& sidecarPath,
                                       const std::function<bool(const std::string&)>& deliveredHere = nullptr);

// The ".qfprints.json" files (longer names ending so) in the file's folder,
// its parent and its "Audio Files" sub-folder, each folder's sorted.
std::vector<std::string> LedgerSidecarCandidates(const std::string& path);

// The texts of the objects of the sidecar's "records" list, and the same
// walk handing each record to visit without copying it (a sidecar may be
// hundreds of MB).
std::vector<std::string> SidecarRecordTexts(std::string_view text);
void ForEachSidecarRecord(std::string_view text, const std::function<void(std::string_view)>& visit);
// The snapshot whose text hashes to id among those a sidecar of version 2
// carries after its records (JoinRecordAndSnapshot reads a record with it);
// empty when it carries none such.
std::string_view FindSidecarSnapshot(std::string_view text, const std::string& id);

// A printId and a createdUTC of the forms this program writes: 32 lower-case
// hex digits, and "YYYY-MM-DDTHH:MM:SSZ" in digits.
bool IsLedgerPrintId(std::string_view printId);
bool IsLedgerTimestamp(std::string_view createdUTC);

// Fills manifest from one record as LedgerRecover does (file references
// registered first); returns manifest.hasLayers. False, with nothing
// read, for a record whose events and layers would not fit in memory.
// With confinedTo (a record taken from a sidecar) the record is confined to
// those folders (ConfineRecordJson) before anything of it is read: every
// path outside them is cleared with the id beside it, so no file outside is
// opened, identified or registered on the way, and the manifest is marked
// fromSidecar.
bool ManifestFromRecord(const JsonValue& record, size_t recordBytes, Manifest& manifest,
                        const std::vector<std::string>* confinedTo = nullptr);
