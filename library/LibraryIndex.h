// Library index files (".qflib"): the text file that keeps one library
// between runs, a few "# " header lines and one TAB-separated row of 39
// columns per sound. Writes are atomic and serialised per index path, so the
// UI thread and a scan never share the temporary file. Every older schema
// (3 to 9) and CR LF line ends are still read. The file layout and the
// reading rules are described at the top of LibraryIndex.cpp.
#pragma once

#include "library/SfxLibrary.h"

#include <cstdint>
#include <string>
#include <string_view>

// The schema version the writer puts on its first line.
inline constexpr int32_t kLibraryIndexSchemaVersion = 10;

// Extension of index files, compared as it stands (case included).
inline constexpr std::string_view kLibraryIndexExtension = ".qflib";

// What LoadLibraryIndex found besides the library itself. A damaged index
// still loads what it could read; `damaged` tells the caller to rescan the
// folder so the lost rows come back instead of being forgotten.
struct LibraryIndexLoadReport {
    bool opened = false;        // the file was opened and read to its end
    int32_t rowsRead = 0;       // rows appended to files
    int32_t rowsDropped = 0;    // rows with a non-number column, an empty path, or cut short
    int32_t rowsFlagged = 0;    // rows read, but with a column that does not hold its form whole
                                // (a number with bytes after it, a bad id or hash, texts not UTF-8)
    int64_t rowsExpected = -1;  // the "# files: " count; -1 when the header has none
    bool damaged = false;       // rows were dropped or lack columns, the row count differs from
                                // the header's, a line end is missing or doubled, the header
                                // was cut, or rows hold more columns than its version
    bool headerDamaged = false; // the header was cut, its version line does not fit the rows,
                                // or its folder line is missing, split or names no row's folder
    bool unfinished = false;    // the placeholder a scan leaves until it writes the index: the
                                // scan was killed or its write failed, so the folder wants a rescan
    std::string message;        // "[Library] ..." line for the log; empty when nothing is wrong
                                // and the scan finished
    // In: the caller is the scan that wrote the placeholder (or is about to
    // replace it), so an unfinished index is no leftover and is not logged.
    bool ownScan = false;
};

// Writes library to path as an index (the whole text is built first, then
// written with AtomicWriteFile, through a temporary file of this writer's
// own). False when the write failed: the file at path is then as it was.
// A library read from a damaged index (indexDamaged) is never written: the
// damaged file stays as it is until a rescan builds the library anew.
// Writers of the same path in one process wait for each other; writers in
// two processes each install one complete file.
// Header values (folder, previous names) are written as they stand, except
// one holding a line feed or carriage return, which goes TSV-escaped on a
// "# folderEscaped: " / "# previousNameEscaped: " line, so no text can add
// lines of its own; a file id that is not 16 lower-case hex digits is
// written empty. Any thread, on a library no other thread changes meanwhile.
bool SaveLibraryIndex(const SfxLibrary& library, const std::string& path);
// The same; on false why holds the system's reason ("File too large").
bool SaveLibraryIndex(const SfxLibrary& library, const std::string& path, std::string& why);

// The text SaveLibraryIndex writes for library.
std::string LibraryIndexText(const SfxLibrary& library);

// The index a scan of a new folder puts in place to take its name: the
// header of an empty library of folder and a "# scanUnfinished: 1" line,
// which older readers skip as a comment. Until the scan replaces it with
// its index, a load reports it as unfinished, so a scan that was killed or
// whose write failed is done again rather than leaving an empty library.
std::string LibraryIndexPlaceholderText(const std::string& folder);

// Reads the index at path into library (freshly constructed, or one to be
// refilled: files, folder, name, scanned, savedPalette, paletteInterpret,
// mmDisableGrouping, previousName and schemaVersion are replaced by what the
// file says; enabled, userTag and the summary texts are kept). Registers
// every row's file id with gFileIdRegistry and regroups multi-mono files.
// False, library untouched, when the file cannot be opened or read; false
// also when it holds no row and no folder. Damage (dropped, short or missing
// rows, a damaged folder line) is printed once as a "[Library] ..." line and
// reported through report; a damaged folder line gives the folder found
// from the rows and the index's name, or none.
// Any thread.
bool LoadLibraryIndex(const std::string& path, SfxLibrary& library,
                      LibraryIndexLoadReport* report = nullptr);

// The folder the index at path names in its header, read as LoadLibraryIndex
// reads it (the rows are not read). False when the file cannot be opened or
// its header has no folder line. Any thread.
bool ReadLibraryIndexFolder(const std::string& path, std::string& folder);

// The reading part of LoadLibraryIndex over text already in memory; source
// names the file in messages, and its stem is the library's name when a
// damaged folder line is to be found again. Same results, same effects on
// the registry.
bool ParseLibraryIndexText(std::string_view text, const std::string& source, SfxLibrary& library,
                           LibraryIndexLoadReport* report = nullptr);

// The row readers. Each takes the next column off row (up to the next TAB or
// the end; the TAB is consumed) and converts it: an empty or missing column
// gives 0; a column in which no number begins is an error (false, out
// untouched). Leading blanks are skipped and whatever follows the number is
// ignored. SafeStof accepts inf and nan and gives the nearest float for
// values beyond the float range (1e-50 reads as 0, 1e39 as the largest
// float), so every value the writer produces reads back. SafeStoi saturates
// to the int32 range.
bool SafeStof(std::string_view& row, float& out);
bool SafeStoi(std::string_view& row, int32_t& out);

// The stem of a path: its last element (after the last '/' or '\') without
// its last extension; a leading dot does not start an extension. "" for a
// path that ends in a separator. A library's name is the stem of its folder.
std::string PathStem(std::string_view path);

// True when path lies inside folder at any depth: folder is a leading part
// of it that ends at a separator ('/', or '\' of a Windows folder).
bool PathUnderFolder(std::string_view path, std::string_view folder);

// librariesFolder + "/" + name + ".qflib", or "" when librariesFolder is
// empty or name could leave the folder (it holds '/', '\' or a NUL byte,
// or is "." or ".."). Every writer and remover of an index builds its path
// here, so a library or palette name never reaches the file system raw.
std::string LibraryIndexPath(const std::string& librariesFolder, const std::string& name);

// The longest library or palette name, in bytes: the library tab edits names
// in a 128-byte buffer, and ".qflib" must still fit a file name.
inline constexpr size_t kLibraryNameMax = 127;

// The one cleaning every library and palette name goes through before it
// names an index file (palette names are built from recipe names, which can
// arrive from another machine's manifest): control bytes are dropped, '/'
// and '\' become '-', blanks at either end are trimmed, and the name is cut
// to kLibraryNameMax bytes at a UTF-8 character boundary. "" when nothing is
// left or the result is "." or "..".
std::string SanitizeLibraryName(std::string_view name);
