// The print ledger's folder and files: one JSON record per print under
// "records/<year>/<month>/", the two TAB-separated index files "index.tsv"
// (one row per print) and "sources.tsv" (one row per source file of a
// print), their row types, and the appending of lines and headers. The lock
// that guards the index files across processes is LedgerIndexLock.h.
//
// Locks: LedgerMutex() serialises the recordings and rebuilds of this
// process and is always taken before the index lock; readers of the index
// take neither. Nothing here deletes a record or an index file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr const char* kLedgerIndexHeader = "#qf_print_index\tv1";
inline constexpr const char* kLedgerSourcesHeader = "#qf_print_sources\tv1";

// One row of index.tsv (17 columns, in this order).
struct PrintIndexRow {
    std::string printId;
    std::string printRef;
    std::string createdUTC;
    std::string operation;
    std::string outputName;
    std::string outputPath;
    float durationSec = 0.0f;
    float startTC = 0.0f;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    std::string channelLayout;
    std::string projectName;
    std::string projectUuid;
    std::string parentPrintId;
    std::string outputHash;  // 16 hex digits or empty; never escaped
    std::string pcmHash;     // 16 hex digits or empty; never escaped
    std::string recordPath;  // relative to the ledger folder
};

// One source file of a print (a row of sources.tsv without its printId).
struct PrintSourceRow {
    std::string fileId;
    std::string hash;  // 16 hex digits or empty
    uint64_t size = 0;
    std::string role;  // "primary", "alloyMid", "alloyHigh", "alloyEnv", "pin"
    std::string library;
    std::string path;
};

// GetAppDataDir() + "/Prints", or "" when there is no per-user data folder
// (then there is no ledger). Nothing is created.
std::string LedgerDir();
std::string LedgerIndexPath();    // LedgerDir() + "/index.tsv"
std::string LedgerSourcesPath();  // LedgerDir() + "/sources.tsv"

// Year and month of a creation time "YYYY-MM-...": the first 4 characters
// and the 6th and 7th when the text has at least 7 and its 5th is '-', else
// "unknown" and "00".
void LedgerYearMonth(const std::string& createdUTC, std::string& year, std::string& month);

// "records/<year>/<month>/<printId>.json", relative to the ledger folder.
std::string LedgerRecordPath(const std::string& printId, const std::string& createdUTC);

// Where a record taken from a delivery's sidecar (not recorded by this
// machine) lies: "records/sidecar/<year>/<month>/<printId>.json". Its row
// keeps the mark through every rebuild, since the rebuild names each row
// by where its record lies.
std::string LedgerSidecarRecordPath(const std::string& printId, const std::string& createdUTC);
bool IsSidecarRecordRow(const PrintIndexRow& row);

// Appends line and a line feed to path (created when missing) in one write,
// so concurrent appenders never interleave inside a line. True when all of
// it was written.
bool LedgerAppendLine(const std::string& path, std::string_view line);

// Appends the header line when nothing at all exists at path; an existing
// file (even an empty one) is never checked or repaired.
void LedgerEnsureHeader(const std::string& path, std::string_view header);

// Splits a line at its TABs and fills row from the first 17 fields (text
// columns unescaped, 7-8 read like atof, 9-10 like atoi, 15-16 as they
// stand). False with row untouched below 17 fields; otherwise row is filled
// and the result is whether printId is non-empty.
bool ParsePrintIndexRow(std::string_view line, PrintIndexRow& row);

// The row's 17 columns joined by TABs, then an 18th: the CRC-32 of the
// first 17 columns' text (TABs included) as 8 lower-case hex digits, so a
// reader can tell a damaged row from a good one. No line feed.
std::string FormatPrintIndexRow(const PrintIndexRow& row);
// The check of a row's first 17 columns as they stand in the file.
unsigned long PrintIndexRowCheck(std::string_view columns);

// printId, fileId, hash, size, role, library and path joined by TABs.
std::string FormatPrintSourceRow(const std::string& printId, const PrintSourceRow& row);

// The process-wide mutex of the ledger's writers (plain, not recursive: no
// code holding it may search the ledger).
std::mutex& LedgerMutex();

// Reads a whole file into text when path names a regular file (after
// following links) of at most cap bytes. FIFOs, devices and folders are
// refused without blocking: ledger, record and sidecar paths come from
// files other programs or people may have written.
bool LedgerReadRegularFile(const std::string& path, size_t cap, std::string& text);
