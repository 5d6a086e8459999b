// Library index files (see LibraryIndex.h).
//
// Layout, schema version 10, every line ended by LF:
//
//   # Quillfen SFX Library v10
//   # folder: <folder>               as it stands (see below)
//   # files: <row count>
//   # scanned: <seconds>            only when scanned > 0
//   # savedPalette: 1               only for a saved palette
//   # paletteInterpret: <n>         only when not 0
//   # mmDisableGrouping: 1          only when set
//   # previousName: <name>          one line per earlier name, oldest first
//   <row>...
//
// A row is 39 TAB-separated columns: path, name, duration, sampleRate,
// channels, bitDepth, bandEnergy 1-5, brightness, highFreqRatio, bandTilt,
// dynamicRangeDb, peakPosition, zeroCrossingRate, crestDb, levelDb,
// temporalCentroid, spectralFlux, pitchHz, midiNote, pitchCents,
// pitchConfidence, spectralFlatness, harmonicity, attackPosition, attackTime,
// fileId, hash (%016llx), size, modifiedTime, groupId, channelLayout, mark,
// inharmonicity, description, keywords. Texts are TSV-escaped; floats are
// "%g" with six digits in the C locale. groupChannel is never stored, and
// groupId is recomputed by the multi-mono grouping on every load.
//
// Older schemas carry a prefix of these columns: 3 has columns 1-29 and one
// text (the description); 4 adds fileId, hash, size; 5 modifiedTime; 6
// groupId; 7 channelLayout; 8 mark; 9 splits the text into description and
// keywords; 10 adds inharmonicity before them. A file without a version line
// is read as 3. A version above 10 is read with the version-10 columns.
//
// Reading is forgiving line by line: an unknown header line is skipped, a
// bad header value leaves its field, a row with a column that is not a
// number is dropped and the next line read. Only a file that cannot be read
// at all fails. Rows lost that way (and rows missing against the header's
// count, or a last row cut short) are reported, so the caller can rescan.
// So is damage to the header: a file that ends inside its header (every line
// the writer produces ends in LF, and a version line is always followed by
// "# files: "), and rows with more columns than the version line allows (a
// damaged first line would otherwise read every row in the oldest layout
// and lose ids and marks). Such rows are read in the layout their column
// count fits. A file without a version line whose rows fit the oldest
// layout is an old file, not a damaged one.
//
// Every writer ends each line with one LF and writes whole rows, so a row
// with fewer columns than its version has, a blank line, more rows than the
// count, or a last line without its LF is damage too (one byte turned into a
// line feed splits a row in two). A short row whose path lies in the folder
// is kept; the broken-off rest of a row is dropped. Rows that may have lost
// columns or the end of their last text get modifiedTime 0, so a rescan
// analyses their files again instead of taking them over. The folder line
// is checked as well: a versioned file has one before its rows, and the
// rows of a current file lie inside its folder. A damaged folder line is
// replaced by the folder its rows and the index's name agree on (or left
// empty), so a rescan never walks a folder named by damaged bytes.
//
// Header values are written as they stand, as every earlier writer wrote
// them: a folder such as C:\new\tones holds backslash pairs that are part of
// its name, so reading "# folder: " through TsvUnescape would corrupt the
// folders of older files. A folder name on this platform may however hold a
// line feed or carriage return, which written raw would start a row of its
// own (or lose its last byte to the CR LF rule). Such a value alone is
// written TSV-escaped on a line of another kind, "# folderEscaped: " or
// "# previousNameEscaped: ", which older readers skip as an unknown comment;
// only those lines are unescaped on reading.
#include "library/LibraryIndex.h"

#include "library/FileIdRegistry.h"
#include "library/MultiMono.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"
#include "model/NumberText.h"
#include "model/TextEncoding.h"
#include "model/TsvEscape.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Writing
//-----------------------------------------------------------------------------

constexpr std::string_view kVersionPrefix = "# Quillfen SFX Library v";
constexpr std::string_view kFolderPrefix = "# folder: ";
constexpr std::string_view kFilesPrefix = "# files: ";
constexpr std::string_view kScannedPrefix = "# scanned: ";
constexpr std::string_view kSavedPalettePrefix = "# savedPalette: ";
constexpr std::string_view kPaletteInterpretPrefix = "# paletteInterpret: ";
constexpr std::string_view kGroupingPrefix = "# mmDisableGrouping: ";
constexpr std::string_view kPreviousNamePrefix = "# previousName: ";
constexpr std::string_view kFolderEscapedPrefix = "# folderEscaped: ";
constexpr std::string_view kPreviousNameEscapedPrefix = "# previousNameEscaped: ";
constexpr std::string_view kScanUnfinishedLine = "# scanUnfinished: 1";

void AppendFloat(std::string& out, float value) { AppendNumberG(out, static_cast<double>(value), 6); }

void AppendInt(std::string& out, int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void AppendUnsigned(std::string& out, uint64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// One header line holding a text value: raw after rawPrefix, unless the
// value could not survive on one line (a line feed, or a carriage return the
// reader would take for part of a CR LF line end); then escaped after
// escapedPrefix.
void AppendHeaderText(std::string& out, std::string_view rawPrefix, std::string_view escapedPrefix,
                      std::string_view value) {
    if (value.find_first_of("\n\r") == std::string_view::npos) {
        out += rawPrefix;
        out += value;
    } else {
        out += escapedPrefix;
        AppendTsvEscaped(out, value);
    }
    out += '\n';
}

void AppendRow(std::string& out, const AnalysedSound& s) {
    const auto tab = [&out] { out.push_back('\t'); };
    AppendTsvEscaped(out, s.path);
    tab();
    AppendTsvEscaped(out, s.name);
    tab();
    AppendFloat(out, s.duration);
    tab();
    AppendFloat(out, s.sampleRate);
    tab();
    AppendInt(out, s.channels);
    tab();
    AppendInt(out, s.bitDepth);
    for (float band : s.bandEnergy) {
        tab();
        AppendFloat(out, band);
    }
    for (float value : {s.brightness, s.highFreqRatio, s.bandTilt, s.dynamicRangeDb, s.peakPosition,
                        s.zeroCrossingRate, s.crestDb, s.levelDb, s.temporalCentroid, s.spectralFlux,
                        s.pitchHz}) {
        tab();
        AppendFloat(out, value);
    }
    tab();
    AppendInt(out, s.midiNote);
    for (float value : {s.pitchCents, s.pitchConfidence, s.spectralFlatness, s.harmonicity,
                        s.attackPosition, s.attackTime}) {
        tab();
        AppendFloat(out, value);
    }
    tab();
    // The id column is not escaped: anything but a well-formed id would break
    // the row apart, so such an id is left out rather than written.
    if (IsValidFileId(s.fileId)) out += s.fileId;
    tab();
    AppendHexId64(out, s.hash);
    tab();
    AppendUnsigned(out, s.size);
    tab();
    AppendInt(out, s.modifiedTime);
    tab();
    AppendUnsigned(out, s.groupId);
    tab();
    AppendInt(out, s.channelLayout);
    tab();
    AppendInt(out, s.mark);
    tab();
    AppendFloat(out, s.inharmonicity);
    tab();
    AppendTsvEscaped(out, Utf8OrLatin1(s.description));
    tab();
    AppendTsvEscaped(out, Utf8OrLatin1(s.keywords));
    out.push_back('\n');
}

// One mutex per index path, so a scan's checkpoint and a UI-thread save of
// the same library are installed in the order they were asked for (each
// writer has a temporary file of its own either way, see AtomicWrite). The
// table is never freed: a scan thread may still save while static objects
// are being destroyed at exit.
std::mutex& IndexWriteMutex(const std::string& path) {
    static std::mutex* tableLock = new std::mutex;
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>;
    const std::string key = std::filesystem::path(path).lexically_normal().string();
    std::lock_guard<std::mutex> lock(*tableLock);
    std::unique_ptr<std::mutex>& entry = (*table)[key];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

//-----------------------------------------------------------------------------
// [SECTION] Column conversions
//-----------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the next column off row: everything up to the next TAB (consumed) or
// the end. present is false when row was already used up.
std::string_view TakeColumn(std::string_view& row, bool* present = nullptr) {
    if (present) *present = !row.empty();
    const size_t tab = row.find('\t');
    std::string_view column = row.substr(0, tab);
    row = tab == std::string_view::npos ? std::string_view() : row.substr(tab + 1);
    return column;
}

// A signed decimal integer at the start of text (after blanks), as a double
// so that the caller's DoubleToInt32/64 saturates it. False when no digit
// begins there.
bool ParseIntegerPrefix(std::string_view text, double& out) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == digits) return false;
    out = ParseDoublePrefix(text.substr(start, i - start));
    return true;
}

bool ParseInt32(std::string_view text, int32_t& out) {
    double value = 0.0;
    if (!ParseIntegerPrefix(text, value)) return false;
    out = DoubleToInt32(value, 0);
    return true;
}

bool ParseInt64(std::string_view text, int64_t& out) {
    double value = 0.0;
    if (!ParseIntegerPrefix(text, value)) return false;
    out = DoubleToInt64(value, 0);
    return true;
}

// An unsigned decimal at the start of text, exactly (sizes and group keys
// use all 64 bits). A minus sign or a value beyond 64 bits is a failure.
bool ParseUnsigned64(std::string_view text, uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t value = 0;
    auto result = std::from_chars(text.data() + i, text.data() + text.size(), value, 10);
    if (result.ec != std::errc()) return false;
    out = value;
    return true;
}

// The hash column: hexadecimal, any case, an optional 0x. Never fails: no
// digits give 0, too many saturate.
uint64_t ParseHashColumn(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    uint64_t value = 0;
    auto result = std::from_chars(text.data() + i, text.data() + text.size(), value, 16);
    if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
    if (result.ec != std::errc()) return 0;
    return value;
}

// Nearest float of a double without the undefined out-of-range conversion.
float NearestFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (value > kMax) return std::isinf(value) ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    if (value < -kMax) return std::isinf(value) ? -std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

//-----------------------------------------------------------------------------
// [SECTION] Reading
//-----------------------------------------------------------------------------

enum class RowOutcome { kRead, kBadNumber, kEmptyPath };

// TsvUnescape into an existing field; most texts hold no backslash, and
// those are copied as they stand.
void AssignUnescaped(std::string& field, std::string_view text) {
    if (text.find('\\') == std::string_view::npos)
        field.assign(text);
    else
        field = TsvUnescape(text);
}

// Columns a complete row of the version has (the last text counted as one).
int32_t FullColumnCount(int32_t version) {
    if (version >= 10) return 39;
    if (version == 9) return 38;
    if (version <= 3) return 30;
    // 4 adds three identity columns, 5 to 8 one column each: 4 gives 33,
    // 8 gives 37.
    return version + 29;
}

// The version whose complete rows have exactly columns columns, or -1. A
// row's text columns are TSV-escaped, so they never add a TAB.
int32_t VersionOfColumnCount(size_t columns) {
    switch (columns) {
    case 30: return 3;
    case 33: return 4;
    case 34: return 5;
    case 35: return 6;
    case 36: return 7;
    case 37: return 8;
    case 38: return 9;
    case 39: return 10;
    default: return -1;
    }
}

size_t CountColumns(std::string_view line) {
    size_t count = 1;
    for (char c : line)
        if (c == '\t') ++count;
    return count;
}

// The next column of row, not taken.
std::string_view PeekColumn(std::string_view row) { return row.substr(0, row.find('\t')); }

// Whether a column holds exactly what the writer writes for its form, and
// nothing else: the readers take the number at its start and ignore the
// rest, so "1/00000177" would read as 1 without a word. Empty columns are
// the short rows' business.
bool IsWholeFloat(std::string_view column) {
    size_t used = 0;
    ParseDoublePrefix(column, &used);
    return column.empty() || used == column.size();
}

bool IsWholeInteger(std::string_view column, bool allowSign) {
    if (allowSign && !column.empty() && column[0] == '-') column.remove_prefix(1);
    else if (column.empty()) return true;
    return !column.empty() && std::all_of(column.begin(), column.end(), IsDigit);
}

bool IsWholeHash(std::string_view column) {
    if (column.size() >= 2 && column[0] == '0' && (column[1] == 'x' || column[1] == 'X')) column.remove_prefix(2);
    return column.size() <= 16 && std::all_of(column.begin(), column.end(), [](char c) {
               return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Reads one row into s. fieldDamaged is set when a column does not hold its
// form whole (a number with bytes after it, a malformed id or hash, a text
// that is not UTF-8): the row is read as far as it goes, but flagged.
RowOutcome ReadRow(std::string_view row, int32_t version, AnalysedSound& s, bool& fieldDamaged) {
    fieldDamaged = false;
    const auto readFloat = [&](float& out) {
        if (!IsWholeFloat(PeekColumn(row))) fieldDamaged = true;
        return SafeStof(row, out);
    };
    const auto readInt = [&](int32_t& out) {
        if (!IsWholeInteger(PeekColumn(row), true)) fieldDamaged = true;
        return SafeStoi(row, out);
    };
    AssignUnescaped(s.path, TakeColumn(row));
    AssignUnescaped(s.name, TakeColumn(row));
    bool ok = readFloat(s.duration) && readFloat(s.sampleRate) && readInt(s.channels) && readInt(s.bitDepth);
    for (float& band : s.bandEnergy) ok = ok && readFloat(band);
    for (float* value : {&s.brightness, &s.highFreqRatio, &s.bandTilt, &s.dynamicRangeDb, &s.peakPosition,
                         &s.zeroCrossingRate, &s.crestDb, &s.levelDb, &s.temporalCentroid, &s.spectralFlux,
                         &s.pitchHz})
        ok = ok && readFloat(*value);
    ok = ok && readInt(s.midiNote);
    for (float* value : {&s.pitchCents, &s.pitchConfidence, &s.spectralFlatness, &s.harmonicity,
                         &s.attackPosition, &s.attackTime})
        ok = ok && readFloat(*value);
    if (!ok) return RowOutcome::kBadNumber;
    s.channels = s.channels < 0 ? 0 : (s.channels > 64 ? 64 : s.channels);

    if (version >= 4) {
        // Ids from a file are trusted only in their one well-formed shape: a
        // TAB or line feed in an id would break every row it is written to.
        std::string_view id = TakeColumn(row);
        if (IsValidFileId(id)) s.fileId.assign(id);
        else if (!id.empty()) fieldDamaged = true;
        const std::string_view hash = TakeColumn(row);
        if (!IsWholeHash(hash)) fieldDamaged = true;
        s.hash = ParseHashColumn(hash);
        const std::string_view sizeColumn = TakeColumn(row);
        if (!IsWholeInteger(sizeColumn, false)) fieldDamaged = true;
        uint64_t size = 0;
        if (ParseUnsigned64(sizeColumn, size)) s.size = size;
    }
    if (version >= 5) {
        const std::string_view column = TakeColumn(row);
        if (!IsWholeInteger(column, true)) fieldDamaged = true;
        int64_t time = 0;
        if (ParseInt64(column, time)) s.modifiedTime = time;
    }
    if (version >= 6) {
        const std::string_view column = TakeColumn(row);
        if (!IsWholeInteger(column, false)) fieldDamaged = true;
        uint64_t group = 0;
        if (ParseUnsigned64(column, group)) s.groupId = group;
    }
    if (version >= 7) {
        const std::string_view column = TakeColumn(row);
        if (!IsWholeInteger(column, true)) fieldDamaged = true;
        int32_t layout = 0;
        if (ParseInt32(column, layout)) s.channelLayout = layout;
    }
    if (version >= 8) {
        const std::string_view column = TakeColumn(row);
        if (!IsWholeInteger(column, true)) fieldDamaged = true;
        int32_t mark = 0;
        if (ParseInt32(column, mark)) s.mark = mark;
    }
    if (version >= 10 && !readFloat(s.inharmonicity)) return RowOutcome::kBadNumber;
    if (version >= 9) {
        AssignUnescaped(s.description, TakeColumn(row));
        AssignUnescaped(s.keywords, row);
    } else {
        AssignUnescaped(s.description, row);
    }
    // The writer stores these texts as UTF-8 (Utf8OrLatin1).
    if (!IsValidUtf8(s.description) || !IsValidUtf8(s.keywords)) fieldDamaged = true;
    // Paths are the file system's bytes, UTF-8 unless a file really is named
    // otherwise: a path or name that is not UTF-8 and names no file on disk
    // was damaged in the index.
    if ((!IsValidUtf8(s.path) || !IsValidUtf8(s.name)) && !PathExists(s.path)) fieldDamaged = true;
    return s.path.empty() ? RowOutcome::kEmptyPath : RowOutcome::kRead;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The header lines every versioned writer puts before its first row.
bool IsLeadingHeaderLine(std::string_view line) {
    return StartsWith(line, kVersionPrefix) || StartsWith(line, kFolderPrefix) ||
           StartsWith(line, kFolderEscapedPrefix) || StartsWith(line, kFilesPrefix);
}

// The folder a damaged folder line should have named, found from the rows:
// the deepest folder holding every row whose stem is the library's name
// (the index file's name, less a " 2"-style suffix that tells two folders
// of one stem apart). "" when no such folder is found.
std::string FolderFromRows(const std::vector<AnalysedSound>& files, const std::string& libraryName) {
    if (files.empty() || libraryName.empty()) return {};
    std::string_view common = files.front().path;
    for (const AnalysedSound& sound : files) {
        size_t same = 0;
        while (same < common.size() && same < sound.path.size() && common[same] == sound.path[same]) ++same;
        common = common.substr(0, same);
    }
    std::string_view baseName = libraryName;
    const size_t space = baseName.rfind(' ');
    if (space != std::string_view::npos && space + 1 < baseName.size() &&
        baseName.find_first_not_of("0123456789", space + 1) == std::string_view::npos)
        baseName = baseName.substr(0, space);
    // Only whole folders of the common prefix: cut it at a separator, then
    // climb while the folder's stem is not the name.
    for (size_t end = common.find_last_of("/\\"); end != std::string_view::npos && end > 0;
         end = common.find_last_of("/\\", end - 1)) {
        const std::string_view folder = common.substr(0, end);
        const std::string stem = PathStem(folder);
        if (stem == libraryName || stem == baseName) return std::string(folder);
    }
    return {};
}

void ReadHeaderLine(std::string_view line, int32_t& version, SfxLibrary& library, int64_t& rowsExpected,
                    bool* versionRead = nullptr) {
    if (StartsWith(line, kVersionPrefix)) {
        if (versionRead) *versionRead = true;
        int32_t value = 0;
        if (ParseInt32(line.substr(kVersionPrefix.size()), value)) version = value;
        library.schemaVersion = version;
    } else if (StartsWith(line, kFolderPrefix)) {
        library.folder.assign(line.substr(kFolderPrefix.size()));
    } else if (StartsWith(line, kScannedPrefix)) {
        int64_t value = 0;
        if (ParseInt64(line.substr(kScannedPrefix.size()), value)) library.scanned = value;
    } else if (StartsWith(line, kSavedPalettePrefix)) {
        library.savedPalette = true;
    } else if (StartsWith(line, kPaletteInterpretPrefix)) {
        int32_t value = 0;
        if (ParseInt32(line.substr(kPaletteInterpretPrefix.size()), value)) library.paletteInterpret = value;
    } else if (StartsWith(line, kGroupingPrefix)) {
        library.mmDisableGrouping = true;
    } else if (StartsWith(line, kPreviousNamePrefix)) {
        library.previousName.emplace_back(line.substr(kPreviousNamePrefix.size()));
    } else if (StartsWith(line, kFolderEscapedPrefix)) {
        library.folder = TsvUnescape(line.substr(kFolderEscapedPrefix.size()));
    } else if (StartsWith(line, kPreviousNameEscapedPrefix)) {
        library.previousName.push_back(TsvUnescape(line.substr(kPreviousNameEscapedPrefix.size())));
    } else if (StartsWith(line, kFilesPrefix)) {
        // Not part of the library; only used to notice a file cut short.
        int64_t value = 0;
        if (ParseInt64(line.substr(kFilesPrefix.size()), value)) rowsExpected = value;
    }
}

// Reads a regular file whole. The open never blocks (a FIFO named like an
// index would otherwise hang the caller). opened tells a file that is not
// there (or not a file) from one that failed while being read.
bool ReadWholeFile(const std::string& path, std::string& out, bool& opened, std::string& why) {
    opened = false;
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.fd;
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    opened = true;
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Public entry points
//-----------------------------------------------------------------------------

bool SafeStof(std::string_view& row, float& out) {
    const std::string_view column = TakeColumn(row);
    if (column.empty()) {
        out = 0.0f;
        return true;
    }
    size_t used = 0;
    const double value = ParseDoublePrefix(column, &used);
    if (used == 0) return false;
    out = NearestFloat(value);
    return true;
}

bool SafeStoi(std::string_view& row, int32_t& out) {
    const std::string_view column = TakeColumn(row);
    if (column.empty()) {
        out = 0;
        return true;
    }
    return ParseInt32(column, out);
}

std::string LibraryIndexText(const SfxLibrary& library) {
    std::string text;
    // Rows run to about 300-400 bytes; reserving avoids regrowing a 40 MB text.
    text.reserve(256 + library.files.size() * 400);
    text += kVersionPrefix;
    AppendInt(text, kLibraryIndexSchemaVersion);
    text += '\n';
    AppendHeaderText(text, kFolderPrefix, kFolderEscapedPrefix, library.folder);
    text += kFilesPrefix;
    AppendUnsigned(text, library.files.size());
    text += '\n';
    if (library.scanned > 0) {
        text += kScannedPrefix;
        AppendInt(text, library.scanned);
        text += '\n';
    }
    if (library.savedPalette) {
        text += kSavedPalettePrefix;
        text += "1\n";
    }
    if (library.paletteInterpret != 0) {
        text += kPaletteInterpretPrefix;
        AppendInt(text, library.paletteInterpret);
        text += '\n';
    }
    if (library.mmDisableGrouping) {
        text += kGroupingPrefix;
        text += "1\n";
    }
    for (const std::string& previous : library.previousName)
        AppendHeaderText(text, kPreviousNamePrefix, kPreviousNameEscapedPrefix, previous);
    for (const AnalysedSound& sound : library.files) AppendRow(text, sound);
    return text;
}

std::string LibraryIndexPlaceholderText(const std::string& folder) {
    SfxLibrary empty;
    empty.folder = folder;
    std::string text = LibraryIndexText(empty);
    text += kScanUnfinishedLine;
    text += '\n';
    return text;
}

bool SaveLibraryIndex(const SfxLibrary& library, const std::string& path) {
    std::string why;
    return SaveLibraryIndex(library, path, why);
}

bool SaveLibraryIndex(const SfxLibrary& library, const std::string& path, std::string& why) {
    // What was read from a damaged index may hold the damage (a folder found
    // again from the rows, columns read as zeros); writing it back would
    // make that permanent and lose what a rescan could still tell from the
    // damaged file. The rescan writes the index anew.
    if (library.indexDamaged) {
        why = "its index was damaged when it was read and stays as it is until a rescan writes it anew";
        return false;
    }
    const std::string text = LibraryIndexText(library);
    std::lock_guard<std::mutex> lock(IndexWriteMutex(path));
    return AtomicWriteFile(path, text, why);
}

bool ParseLibraryIndexText(std::string_view text, const std::string& source, SfxLibrary& library,
                           LibraryIndexLoadReport* report) {
    // Read into a fresh record so a refilled library carries nothing stale
    // from before (previous names would otherwise pile up on every reload).
    SfxLibrary loaded;
    int32_t version = 3;
    int64_t rowsExpected = -1;
    int32_t rowsRead = 0;
    int32_t rowsBad = 0;   // a column that is not a number, a row cut short, a row's broken-off part
    int32_t rowsEmpty = 0; // no path
    int32_t rowsFlagged = 0; // read, but a column does not hold its form whole
    std::vector<size_t> shortRows; // positions in loaded.files of rows with fewer columns than their version
    bool versionRead = false;
    bool folderLineRead = false;
    bool headerCut = false;     // the text ends inside the header
    bool headerAmongRows = false; // a version, folder or count line after a row
    bool blankLine = false;       // no writer writes one
    bool lastLineCut = false;     // the last row has no line end
    bool unfinished = false;      // the placeholder of a scan that has not written its index
    bool columnsBeyond = false; // rows with more columns than the version has
    // A line that is no row may be the broken-off end of the row before it
    // (a line end in its last column leaves that row whole to look at but
    // short of its text): such a row is read, but a rescan must analyse its
    // file again rather than take it over.
    bool lastLineRow = false;
    const auto distrustLastRow = [&] {
        if (lastLineRow) loaded.files.back().modifiedTime = 0;
        lastLineRow = false;
    };
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        const bool terminated = lineEnd != std::string_view::npos;
        if (!terminated) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // A file written with CR LF line ends; a CR inside a field is always
        // escaped, so a raw one at the end belongs to the line end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.empty() || line.front() == '#') {
            if (line.empty()) distrustLastRow(); // the rest of that row's last column may be lost
            lastLineRow = false;
            // The writer puts these before every row: one after a row means
            // a line end was added to a line above it (the folder split in
            // two, or a row before the header's end).
            const int64_t rowsSoFar = static_cast<int64_t>(rowsRead) + rowsBad + rowsEmpty;
            if (rowsSoFar > 0 && IsLeadingHeaderLine(line)) headerAmongRows = true;
            if (line.empty()) blankLine = true;
            if (StartsWith(line, kFolderPrefix) || StartsWith(line, kFolderEscapedPrefix)) folderLineRead = true;
            ReadHeaderLine(line, version, loaded, rowsExpected, &versionRead);
            if (line == kScanUnfinishedLine) unfinished = true;
            // Every line the writer produces ends in LF, and the header comes
            // before every row: a header line without one was cut mid-write.
            if (!terminated && !line.empty()) {
                headerCut = true;
                // A folder line cut short names another folder: a rescan
                // queued for it would walk the wrong place.
                if (StartsWith(line, kFolderPrefix) || StartsWith(line, kFolderEscapedPrefix)) loaded.folder.clear();
            }
            continue;
        }
        const size_t columns = CountColumns(line);
        const size_t fullColumns = static_cast<size_t>(FullColumnCount(version));
        // Every line the writer produces ends in LF: a last line without one
        // that lacks columns was cut off mid-write or mid-copy. Its columns
        // would read as zeros, and a rescan would take such a row over as
        // current, so it is dropped and the file reported instead.
        if (!terminated && columns < fullColumns) {
            ++rowsBad;
            continue;
        }
        // One with all its columns may still have lost the end of its last
        // text: it is read, reported, and analysed again by the next rescan.
        if (!terminated) lastLineCut = true;
        // More columns than the version has: the version line is damaged
        // (read as the oldest layout, ids and marks would be lost, and the
        // next rescan would write every mark as 0). The row is read with the
        // layout its columns fit, and the file is reported for a rescan. A
        // version beyond the newest known may add columns of its own.
        int32_t rowVersion = version;
        bool fitsNoVersion = false;
        if (version <= kLibraryIndexSchemaVersion && columns > fullColumns) {
            columnsBeyond = true;
            const int32_t fitting = VersionOfColumnCount(columns);
            fitsNoVersion = fitting < 0;
            rowVersion = fitting > 0 ? fitting : kLibraryIndexSchemaVersion;
        }
        AnalysedSound sound;
        bool fieldDamaged = false;
        switch (ReadRow(line, rowVersion, sound, fieldDamaged)) {
        case RowOutcome::kBadNumber:
            ++rowsBad;
            distrustLastRow();
            continue;
        case RowOutcome::kEmptyPath:
            ++rowsEmpty;
            distrustLastRow();
            continue;
        case RowOutcome::kRead: break;
        }
        // A TAB came into the row (its later columns are shifted), or the
        // last row lost its line end (its last text may be cut): a rescan
        // must analyse the file again rather than take the row over.
        if (fitsNoVersion || !terminated) sound.modifiedTime = 0;
        // A column that does not hold its form whole was damaged in place:
        // the row is kept, reported, and its file analysed again.
        if (fieldDamaged) {
            ++rowsFlagged;
            sound.modifiedTime = 0;
        }
        // Fewer columns than every writer of the version wrote: a line end
        // came into the row (or its TABs were damaged). The part that starts
        // the row still names its sound, but its later columns read as zeros
        // and its id and mark are lost, so it must not be taken over as
        // current by a rescan. The part after the break starts with some
        // column of the row instead of a path inside the library's folder:
        // it names no sound and is dropped. Without a folder line to check
        // against, neither part can be told apart, and both go.
        if (columns < fullColumns) {
            const bool folderKnown = !versionRead || folderLineRead;
            if (!folderKnown || (!loaded.folder.empty() && !PathUnderFolder(sound.path, loaded.folder))) {
                ++rowsBad;
                distrustLastRow();
                continue;
            }
            sound.modifiedTime = 0;
            shortRows.push_back(loaded.files.size());
        }
        if (!sound.fileId.empty())
            RegisterSource(gFileIdRegistry, FileIdRecord{sound.fileId, sound.path, sound.hash, sound.size});
        loaded.files.push_back(std::move(sound));
        ++rowsRead;
        lastLineRow = true;
    }

    const int64_t rowsSeen = static_cast<int64_t>(rowsRead) + rowsBad + rowsEmpty;
    const bool missing = rowsExpected >= 0 && rowsSeen < rowsExpected;
    const bool extra = rowsExpected >= 0 && rowsSeen > rowsExpected;
    // A version line was read but the file ends before "# files: ", which
    // the writer puts right after the folder: the header was cut.
    if (versionRead && rowsExpected < 0 && rowsSeen == 0) headerCut = true;
    // The folder line: every versioned writer writes one before its rows,
    // and the rows of a library this writer saved lie inside its folder (a
    // scan walks it; a relink keeps only what lies under the new one). A
    // damaged line must not name the folder a rescan walks: the folder the
    // rows and the index's own name agree on takes its place. Files of older
    // versions (written on other systems, with other separators) are not
    // held to their folder.
    const bool currentLayout = version >= kLibraryIndexSchemaVersion;
    const auto underFolder = [&](const AnalysedSound& sound) { return PathUnderFolder(sound.path, loaded.folder); };
    const bool folderLineBroken = (versionRead && !folderLineRead) || headerAmongRows;
    const bool folderValueWrong = !folderLineBroken && currentLayout && !loaded.folder.empty() &&
                                  !loaded.files.empty() &&
                                  std::none_of(loaded.files.begin(), loaded.files.end(), underFolder);
    const bool folderDamaged = folderLineBroken || folderValueWrong;
    const int32_t rowsShort = static_cast<int32_t>(shortRows.size());
    const std::string folderAsRead = loaded.folder;
    if (folderLineBroken) {
        // A short row was kept only for lying inside the folder, which now
        // counts for nothing.
        for (auto it = shortRows.rbegin(); it != shortRows.rend(); ++it)
            loaded.files.erase(loaded.files.begin() + static_cast<std::ptrdiff_t>(*it));
        rowsRead -= rowsShort;
        rowsBad += rowsShort;
        loaded.folder = FolderFromRows(loaded.files, PathStem(source));
    } else if (folderValueWrong) {
        std::string fromRows = FolderFromRows(loaded.files, PathStem(source));
        if (!fromRows.empty()) loaded.folder = std::move(fromRows);
    }
    // A row outside the folder among rows inside it: its path was damaged
    // (a line end in place of its first byte leaves a path without its
    // leading '/').
    const auto rowsOutside = currentLayout && !loaded.folder.empty()
                                 ? std::count_if(loaded.files.begin(), loaded.files.end(),
                                                 [&](const AnalysedSound& sound) { return !underFolder(sound); })
                                 : 0;
    // Every versioned writer ends each line with one line end and no more.
    blankLine = blankLine && versionRead;

    loaded.name = PathStem(loaded.folder);
    RegroupLibraryFiles(loaded.files, loaded.mmDisableGrouping);

    const bool headerDamaged = headerCut || columnsBeyond || folderDamaged;
    const bool damaged =
        rowsBad > 0 || rowsShort > 0 || rowsFlagged > 0 || rowsOutside > 0 || blankLine || lastLineCut || missing ||
        extra || headerDamaged;
    std::string message;
    if (unfinished && !damaged && !(report && report->ownScan))
        message = "[Library] " + source + " was left by a scan that did not finish - rescan its folder.";
    if (damaged) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "%d rows read, %d unreadable", rowsRead, rowsBad);
        message = "[Library] " + source + " is damaged (" + buffer;
        if (rowsShort > 0) message += ", " + std::to_string(rowsShort) + " with columns missing";
        if (rowsFlagged > 0) message += ", " + std::to_string(rowsFlagged) + " with a damaged column";
        if (rowsOutside > 0) message += ", " + std::to_string(rowsOutside) + " outside its folder";
        if (blankLine) message += ", blank lines";
        if (lastLineCut) message += ", last line end lost";
        if (missing) message += ", " + std::to_string(rowsExpected - rowsSeen) + " missing of " +
                                std::to_string(rowsExpected);
        if (extra) message += ", " + std::to_string(rowsSeen) + " rows where " + std::to_string(rowsExpected) +
                              " were written";
        if (headerCut) message += ", header cut short";
        if (columnsBeyond) message += ", version line does not match its rows";
        if (folderDamaged) {
            message += ", folder line damaged";
            if (!loaded.folder.empty() && loaded.folder != folderAsRead) message += " (taken as " + loaded.folder + ")";
        }
        message += ") - rescan its folder to restore the lost sounds.";
    }
    if (!message.empty()) std::printf("%s\n", message.c_str());
    if (report) {
        report->opened = true;
        report->rowsRead = rowsRead;
        report->rowsDropped = rowsBad + rowsEmpty;
        report->rowsFlagged = rowsFlagged;
        report->rowsExpected = rowsExpected;
        report->damaged = damaged;
        report->headerDamaged = headerDamaged;
        report->unfinished = unfinished;
        report->message = std::move(message);
    }

    const bool result = !loaded.files.empty() || !loaded.folder.empty();
    library.folder = std::move(loaded.folder);
    library.name = std::move(loaded.name);
    library.files = std::move(loaded.files);
    library.scanned = loaded.scanned;
    library.savedPalette = loaded.savedPalette;
    library.paletteInterpret = loaded.paletteInterpret;
    library.mmDisableGrouping = loaded.mmDisableGrouping;
    library.previousName = std::move(loaded.previousName);
    library.schemaVersion = loaded.schemaVersion;
    library.indexDamaged = damaged;
    return result;
}

bool LoadLibraryIndex(const std::string& path, SfxLibrary& library, LibraryIndexLoadReport* report) {
    if (report) {
        const bool ownScan = report->ownScan;
        *report = LibraryIndexLoadReport{};
        report->ownScan = ownScan;
    }
    std::string text;
    bool opened = false;
    std::string why;
    if (!ReadWholeFile(path, text, opened, why)) {
        if (opened) {
            std::string message = "[Library] could not read " + path + ": " + why;
            std::printf("%s\n", message.c_str());
            if (report) report->message = std::move(message);
        }
        return false;
    }
    return ParseLibraryIndexText(text, path, library, report);
}

bool ReadLibraryIndexFolder(const std::string& path, std::string& folder) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.fd;
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The header is a few short lines; reading stops at the first row.
    SfxLibrary header;
    bool found = false;
    int32_t version = 3;
    int64_t rowsExpected = -1;
    std::string pending;
    // How much of the unfinished line at the front of pending is known to
    // hold no line feed: a line that spans many reads (a damaged file of
    // zeros has no line end at all) is searched once, not once per read.
    size_t searched = 0;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false; // a half-read line is no folder
        }
        const bool atEnd = n == 0;
        if (!atEnd) pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        while (start < pending.size()) {
            size_t end = pending.find('\n', std::max(start, searched));
            if (end == std::string::npos) {
                if (!atEnd) {
                    searched = pending.size();
                    break; // the rest of the line is still to come
                }
                end = pending.size();
            }
            std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty() && line.front() != '#') {
                if (found) folder = std::move(header.folder);
                return found;
            }
            if (StartsWith(line, kFolderPrefix) || StartsWith(line, kFolderEscapedPrefix)) found = true;
            ReadHeaderLine(line, version, header, rowsExpected);
        }
        if (atEnd) break;
        const size_t consumed = std::min(start, pending.size());
        pending.erase(0, consumed);
        searched = searched > consumed ? searched - consumed : 0;
    }
    if (found) folder = std::move(header.folder);
    return found;
}

//-----------------------------------------------------------------------------
// [SECTION] Names and paths
//-----------------------------------------------------------------------------

std::string PathStem(std::string_view path) {
    const size_t separator = path.find_last_of("/\\");
    std::string_view element = separator == std::string_view::npos ? path : path.substr(separator + 1);
    if (element == "." || element == "..") return std::string(element);
    const size_t dot = element.rfind('.');
    if (dot != std::string_view::npos && dot > 0) element = element.substr(0, dot);
    return std::string(element);
}

bool PathUnderFolder(std::string_view path, std::string_view folder) {
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    return separator(folder.back()) || separator(path[folder.size()]);
}

std::string LibraryIndexPath(const std::string& librariesFolder, const std::string& name) {
    if (librariesFolder.empty()) return {};
    if (name == "." || name == "..") return {};
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return {};
    return librariesFolder + "/" + name + std::string(kLibraryIndexExtension);
}

std::string SanitizeLibraryName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            continue;
        out.push_back(c == '/' || c == '\\' ? '-' : c);
    }
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    out.erase(0, first);
    if (out.size() > kLibraryNameMax) {
        size_t cut = kLibraryNameMax;
        // Never end inside a multi-byte character: back off its continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out == "." || out == "..")
        return {};
    return out;
}
