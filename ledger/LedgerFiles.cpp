// Ledger folder, paths and index rows (see LedgerFiles.h).
#include "ledger/LedgerFiles.h"

#include "model/NumberText.h"
#include "model/Paths.h"
#include "model/TsvEscape.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <zlib.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <vector>

std::string LedgerDir() {
    const std::string data = GetAppDataDir();
    // An empty folder stays empty through the path functions below; otherwise they would name
    // files at the root, such as "/index.tsv".
    if (data.empty()) return {};
    return data + "/Prints";
}

std::string LedgerIndexPath() {
    const std::string dir = LedgerDir();
    return dir.empty() ? std::string() : dir + "/index.tsv";
}

std::string LedgerSourcesPath() {
    const std::string dir = LedgerDir();
    return dir.empty() ? std::string() : dir + "/sources.tsv";
}

void LedgerYearMonth(const std::string& createdUTC, std::string& year, std::string& month) {
    // "2024-03-09" gives "2024" and "03". A date that is too short or has no dash at index 4 goes
    // to "unknown" and "00", so a record still has a folder.
    if (createdUTC.size() >= 7 && createdUTC[4] == '-') {
        year = createdUTC.substr(0, 4);
        month = createdUTC.substr(5, 2);
    } else {
        year = "unknown";
        month = "00";
    }
}

std::string LedgerRecordPath(const std::string& printId, const std::string& createdUTC) {
    std::string year, month;
    LedgerYearMonth(createdUTC, year, month);
    // The path is relative: it does not include LedgerDir().
    return "records/" + year + "/" + month + "/" + printId + ".json";
}

namespace {
constexpr std::string_view kSidecarRecordsFolder = "records/sidecar/";
}

std::string LedgerSidecarRecordPath(const std::string& printId, const std::string& createdUTC) {
    // substr(8) drops the leading "records/", so "records/2024/03/X.json" becomes
    // "records/sidecar/2024/03/X.json". Changing that prefix means changing the 8 too.
    return std::string(kSidecarRecordsFolder) + LedgerRecordPath(printId, createdUTC).substr(8);
}

// rfind with position 0 can only match at the start, which makes it a prefix test.
bool IsSidecarRecordRow(const PrintIndexRow& row) { return row.recordPath.rfind(kSidecarRecordsFolder, 0) == 0; }

bool LedgerAppendLine(const std::string& path, std::string_view line) {
    // O_APPEND puts each write at the current end of the file, even if another process has added
    // lines since the open.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.fd < 0) return false;
    std::string text;
    text.reserve(line.size() + 1);
    // The newline joins the same buffer, so line and ending normally go out in one write; the loop
    // below finishes a short one.
    text.append(line).push_back('\n');
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // Treating 0 as failure keeps the loop from spinning without progress. Part of the line
        // may already be in the file by then.
        if (n <= 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    // The result of closing counts too, so an error reported only then still fails the append.
    return fd.Close();
}

void LedgerEnsureHeader(const std::string& path, std::string_view header) {
    struct stat st {};
    // lstat also sees a dangling link as existing. Only a definite "no such file" leads to
    // writing; any other error leaves the path alone.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    LedgerAppendLine(path, header);
}

// C atoi, without its undefined overflow: saturates to the int32 range.
static int32_t AtoiField(const std::string& text) {
    // strtoll itself saturates at the long long range, so the two checks below also cover longer
    // numbers: "3000000000" gives 2147483647. Text without a leading number gives 0.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Reads the columns in the order FormatPrintIndexRow writes them; the two must change together.
// The trailing check column is not verified here.
bool ParsePrintIndexRow(std::string_view line, PrintIndexRow& row) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            // Empty columns are kept as empty fields, so the later ones do not shift.
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
        if (fields.size() == 17) break;  // later fields are ignored
    }
    // A short row is refused before row is touched, whereas an empty print id is refused only
    // after the fields have been filled.
    if (fields.size() < 17) return false;
    row.printId = TsvUnescape(fields[0]);
    row.printRef = TsvUnescape(fields[1]);
    row.createdUTC = TsvUnescape(fields[2]);
    row.operation = TsvUnescape(fields[3]);
    row.outputName = TsvUnescape(fields[4]);
    row.outputPath = TsvUnescape(fields[5]);
    row.durationSec = static_cast<float>(ParseDoublePrefix(fields[6]));
    row.startTC = static_cast<float>(ParseDoublePrefix(fields[7]));
    row.sampleRate = AtoiField(std::string(fields[8]));
    row.channels = AtoiField(std::string(fields[9]));
    row.channelLayout = TsvUnescape(fields[10]);
    row.projectName = TsvUnescape(fields[11]);
    row.projectUuid = TsvUnescape(fields[12]);
    row.parentPrintId = TsvUnescape(fields[13]);
    // The two hashes are taken as they stand because the writer does not escape them either.
    row.outputHash = std::string(fields[14]);
    row.pcmHash = std::string(fields[15]);
    row.recordPath = TsvUnescape(fields[16]);
    return !row.printId.empty();
}

std::string FormatPrintIndexRow(const PrintIndexRow& row) {
    std::string out;
    // Escaping comes before the tab is added, so a tab inside a value is not taken for a column
    // break.
    auto text = [&out](const std::string& value) {
        AppendTsvEscaped(out, value);
        out += '\t';
    };
    text(row.printId);
    text(row.printRef);
    text(row.createdUTC);
    text(row.operation);
    text(row.outputName);
    text(row.outputPath);
    AppendNumberG(out, row.durationSec, 6);
    out += '\t';
    AppendNumberG(out, row.startTC, 6);
    out += '\t';
    out += std::to_string(row.sampleRate);
    out += '\t';
    out += std::to_string(row.channels);
    out += '\t';
    text(row.channelLayout);
    text(row.projectName);
    text(row.projectUuid);
    text(row.parentPrintId);
    out += row.outputHash;
    out += '\t';
    out += row.pcmHash;
    out += '\t';
    AppendTsvEscaped(out, row.recordPath);
    char check[16];
    // The check covers everything in out so far, up to but not including its own tab. A CRC-32
    // fits 8 hex digits, so tab, digits and terminator need 10 of the 16 bytes.
    std::snprintf(check, sizeof check, "\t%08lx", PrintIndexRowCheck(out));
    out += check;
    return out;
}

unsigned long PrintIndexRowCheck(std::string_view columns) {
    // The inner call with Z_NULL returns zlib's starting value for a new checksum.
    return ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(columns.data()),
                   static_cast<uInt>(columns.size()));
}

// Seven columns, with no trailing tab and no check column, unlike an index row.
std::string FormatPrintSourceRow(const std::string& printId, const PrintSourceRow& row) {
    std::string out;
    AppendTsvEscaped(out, printId);
    out += '\t';
    AppendTsvEscaped(out, row.fileId);
    out += '\t';
    AppendTsvEscaped(out, row.hash);
    out += '\t';
    out += std::to_string(row.size);
    out += '\t';
    AppendTsvEscaped(out, row.role);
    out += '\t';
    AppendTsvEscaped(out, row.library);
    out += '\t';
    AppendTsvEscaped(out, row.path);
    return out;
}

// The local static is created on first use, and C++ makes that thread-safe. None of the functions
// here lock it, so holding it is up to the callers.
std::mutex& LedgerMutex() {
    static std::mutex mutex;
    return mutex;
}

bool LedgerReadRegularFile(const std::string& path, size_t cap, std::string& text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return false;
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file tested is the one read. A size equal
    // to cap still passes.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) return false;
    std::string out;
    try {
        out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t used = 0;
    // Reads at most the size seen by fstat; bytes added since then are left out.
    while (used < out.size()) {
        const ssize_t n = ::read(fd.fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;  // shrank meanwhile
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    // Assigned only at the end, so text keeps its old value on every failure.
    text = std::move(out);
    return true;
}
