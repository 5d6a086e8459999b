// The ledger's index in memory, its four searches, the reading of the record
// an index row names, the rebuild of "index.tsv" and "sources.tsv" from the
// records, and the summary of the ledger folder.
//
// The parsed index is cached, keyed by the file's device, inode, size and
// change times, with maps by print id, reference, content hash and
// fingerprint, so a recovery that searches several times (or a re-conform
// of hundreds of clips) reads the file once. Every search first honours the
// "needs rebuild" mark (LedgerIndexLock.h), and rebuilds the index once when
// it does not load; a rebuild that fails makes the search find nothing.
//
// Locks: searches take neither LedgerMutex nor the index lock (only the
// rebuild they may start does; LedgerMutex is not recursive, so code that
// holds it must not search). Any thread; the cache guards itself.
#pragma once

#include "documents/Json.h"
#include "ledger/LedgerFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest record file that is read; real records are a few MB.
inline constexpr size_t kLedgerRecordCap = 256u * 1024 * 1024;

// What LedgerCountRecords found.
struct LedgerFolderStats {
    int32_t records = 0;  // ".json" files with "records" in their path
    uint64_t bytes = 0;   // every file under the ledger folder
    bool walked = false;  // the walk reached its end
};

// Reads "index.tsv" into rows (cleared first), in file order. False when it
// is missing, not a regular file, or its first line does not begin with
// "#qf_print_index"; a first line that begins so but is not exactly the
// header prints "[Ledger] index header mismatch (%s) - rebuild required".
// A line that is not a whole row as the program writes it is passed over
// and named ("[Ledger] index.tsv line %d is damaged - passed over, the index
// will be rebuilt from the records"); the rows around it are read, and the
// next search rebuilds the index once. A CR before a line feed is ignored.
bool LedgerLoadIndex(std::vector<PrintIndexRow>& rows);

// Reads the record the row names (LedgerDir() + "/" + recordPath) into json;
// true when it is a regular file within kLedgerRecordCap that holds a JSON
// object. json is untouched when the file does not open. textBytes, when
// given, receives the size of the text read.
bool LedgerLoadRecord(const PrintIndexRow& row, JsonValue& json, size_t* textBytes = nullptr);

// The searches: exact, case-sensitive comparisons; an empty key (or a hash
// of 0) finds nothing without touching the disk.
bool LedgerHasPrintId(const std::string& printId, PrintIndexRow& row);
std::vector<PrintIndexRow> LedgerFindByPrintRef(const std::string& reference);
std::vector<PrintIndexRow> LedgerFindByFileId(uint64_t contentHash);
std::vector<PrintIndexRow> LedgerFindByFingerprint(const std::string& fingerprint);

// Why the index row of record (whose file lies at recordPath, relative to
// the ledger folder) would not be read back from "index.tsv" as written:
// a hash that is not empty or 16 hex digits, no printId, a record path
// outside "records/", or a column that does not survive its writing. ""
// when the row is whole. Such a record is never imported, and a rebuild
// sets it aside.
std::string LedgerIndexRowProblem(const JsonValue& record, const std::string& recordPath);

// Writes both index files anew from every "*.json" under "records", sorted
// as byte strings, each through a temporary file of its own installed by
// rename (the sources are streamed, never held whole). Takes LedgerMutex,
// then the index lock (waiting as a writer waits), and takes the "needs
// rebuild" mark away once it holds them; when it had to go on without the
// lock it leaves the mark again, since an append may have gone into the
// file it replaced. Returns the number of records indexed, or -1 (no ledger
// folder, no "records" folder, a failed write: "[Ledger] rebuild: index
// write FAILED"). Prints "[Ledger] rebuilt index from %d record%s". A record
// whose row would not read back (LedgerIndexRowProblem) is renamed beside
// itself to "<name>.quarantined" and not indexed.
int32_t LedgerRebuildIndex();

// The file names ("<name>.quarantined") of the records set aside since the
// last call, in the order they were, and empties the list: the window
// says once that a record was set aside. Any thread.
std::vector<std::string> TakeSetAsideRecords();

// The folders this machine delivered into, from the index (sorted, each
// once): the folder of every row's file when it is absolute and not the
// root. A record taken from a sidecar names a folder on its own word, so
// its row adds none. A returned session may name media in these.
std::vector<std::string> LedgerDeliveryFolders();

// The ledger folder's record count and size, for the settings tab.
LedgerFolderStats LedgerCountRecords();

// Forgets the cached index (tests, and a ledger folder that moved).
void LedgerForgetIndexCache();
