// The ledger's index, searches and rebuild (see LedgerIndex.h).
#include "ledger/LedgerIndex.h"

#include "documents/FileRefs.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/PrintRecord.h"
#include "ledger/PrintSnapshots.h"
#include "library/LibrarySearch.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderPrefix = "#qf_print_index";
// An index at 100,000 prints is about 50 MB; anything far beyond that is not
// ours to hold in memory.
constexpr size_t kIndexFileCap = size_t(2) * 1024 * 1024 * 1024;

// A flat map from one column's text to the rows holding it: (key, row)
// pairs sorted by key, then by row, so equal keys keep file order. The keys
// point into the rows, which never change once loaded; one allocation per
// map keeps a 100,000-row load and its release cheap.
using ColumnMap = std::vector<std::pair<std::string_view, uint32_t>>;

// One parsed "index.tsv" with its lookups.
struct LoadedIndex {
    std::vector<PrintIndexRow> rows;
    ColumnMap byPrintId, byPrintRef, byOutputHash, byPcmHash;
    // Checked against the records folder (or made from it): every record
    // there has its row.
    mutable std::atomic<bool> complete{false};
    // Lines of the file that were not read as rows.
    int32_t passedOver = 0;
    // A search rebuilt the index from the records for those lines (once per
    // version of the file, whatever came of it).
    mutable std::atomic<bool> healTried{false};
};

std::vector<std::string> RecordFiles(const std::string& records);

void BuildColumnMap(const std::vector<PrintIndexRow>& rows, std::string PrintIndexRow::*column, ColumnMap& map) {
    map.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i)
        if (!(rows[i].*column).empty()) map.emplace_back(rows[i].*column, i);
    std::sort(map.begin(), map.end());
}

// The rows holding key, in file order.
std::pair<ColumnMap::const_iterator, ColumnMap::const_iterator> FindInColumn(const ColumnMap& map,
                                                                             std::string_view key) {
    const auto first = std::lower_bound(map.begin(), map.end(), key,
                                        [](const auto& entry, std::string_view k) { return entry.first < k; });
    auto last = first;
    while (last != map.end() && last->first == key) ++last;
    return {first, last};
}

// What identifies one version of the file on disk: a rebuild installs a new
// inode, an append grows it, any write moves its times.
struct IndexFileKey {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const IndexFileKey&) const = default;
};

struct IndexCache {
    std::mutex mutex;
    IndexFileKey key;
    std::shared_ptr<const LoadedIndex> index;
};

IndexCache& Cache() {
    static IndexCache cache;
    return cache;
}

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool IsHexColumn(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() != 16) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsNumberColumn(std::string_view text, bool integer) {
    if (text.empty() || text.size() > 63) return false;
    char copy[64];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char* end = nullptr;
    if (integer) std::strtoll(copy, &end, 10);
    else std::strtod(copy, &end);
    return end == copy + text.size();
}

// A row's record path: a ".json" file under "records/" that leads nowhere
// else.
bool IsIndexRecordPath(const std::string& path) {
    return path.rfind("records/", 0) == 0 && path.size() >= 14 && path.compare(path.size() - 5, 5, ".json") == 0 &&
           path.find("..") == std::string::npos;
}

// Whether a line is a row this program wrote, as it wrote it: its check
// column matches the row, and its number, hash and record columns have
// their forms. A row cut short, run into the next one, changed in a byte or
// of the older form without a check is not.
bool IsSoundIndexLine(std::string_view line, const PrintIndexRow& row) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // Every row carries its check; an older row without one cannot be told
    // from a damaged one, and is rebuilt from its record like one.
    if (fields.size() != 18) return false;
    {
        const std::string_view columns = line.substr(0, line.size() - fields[17].size() - 1);
        char check[16];
        std::snprintf(check, sizeof check, "%08lx", PrintIndexRowCheck(columns));
        if (fields[17] != check) return false;
    }
    if (!IsNumberColumn(fields[6], false) || !IsNumberColumn(fields[7], false) || !IsNumberColumn(fields[8], true) ||
        !IsNumberColumn(fields[9], true) || !IsHexColumn(fields[14]) || !IsHexColumn(fields[15]))
        return false;
    return IsIndexRecordPath(row.recordPath);
}

// Parses the file's text; null when it is not an index (with the mismatch
// message for a header of another version). A damaged line is passed over
// and named ("[Ledger] index.tsv line %d is damaged - passed over, ..."):
// the row may name another print, so it is never read, and the rows after
// it still are; the searches then rebuild the index once from the records
// for the rows it lost (SearchableIndex).
std::shared_ptr<const LoadedIndex> ParseIndexText(std::string_view text) {
    auto nextLine = [&text](size_t& at, std::string_view& line) {
        if (at >= text.size()) return false;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        return true;
    };
    size_t at = 0;
    std::string_view header;
    if (!nextLine(at, header) || header.size() < kHeaderPrefix.size() ||
        header.substr(0, kHeaderPrefix.size()) != kHeaderPrefix)
        return nullptr;
    if (header != kLedgerIndexHeader) {
        std::printf("[Ledger] index header mismatch (%.*s) - rebuild required\n", static_cast<int>(header.size()),
                    header.data());
        return nullptr;
    }
    auto index = std::make_shared<LoadedIndex>();
    index->rows.reserve(text.size() / 300 + 1);
    int lineNumber = 1;
    for (std::string_view line; nextLine(at, line);) {
        ++lineNumber;
        if (line.empty() || line == kLedgerIndexHeader) continue;
        PrintIndexRow row;
        // Every line this program writes ends with a line feed: a last line
        // without one was cut short.
        const bool ended = at <= text.size();
        if (!ended || !ParsePrintIndexRow(line, row) || !IsSoundIndexLine(line, row)) {
            if (ended && std::count(line.begin(), line.end(), '\t') == 16)
                std::printf("[Ledger] index.tsv line %d is of an older form without a check - passed over, the "
                            "index will be rebuilt from the records\n",
                            lineNumber);
            else
                std::printf("[Ledger] index.tsv line %d is damaged - passed over, the index will be rebuilt from the "
                            "records\n",
                            lineNumber);
            ++index->passedOver;
            continue;
        }
        index->rows.push_back(std::move(row));
    }
    BuildColumnMap(index->rows, &PrintIndexRow::printId, index->byPrintId);
    BuildColumnMap(index->rows, &PrintIndexRow::printRef, index->byPrintRef);
    BuildColumnMap(index->rows, &PrintIndexRow::outputHash, index->byOutputHash);
    BuildColumnMap(index->rows, &PrintIndexRow::pcmHash, index->byPcmHash);
    return index;
}

// The index as it stands on disk, from the cache when the file is unchanged.
std::shared_ptr<const LoadedIndex> LoadIndexCached() {
    const std::string path = LedgerIndexPath();
    if (path.empty()) return nullptr;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    IndexFileKey key{path, st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
    IndexCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.index && cache.key == key) return cache.index;
    }
    fd.Close();
    // Read by name again: the descriptor's file is what the key describes,
    // and a file replaced in between only costs a reload next time.
    std::string text;
    if (!LedgerReadRegularFile(path, kIndexFileCap, text)) return nullptr;
    std::shared_ptr<const LoadedIndex> index = ParseIndexText(text);
    if (!index) return nullptr;
    if (static_cast<off_t>(text.size()) != key.size) return index;  // changed while read: not cached
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.key = std::move(key);
    cache.index = index;
    return index;
}

// The frame every search shares: the mark first, then at most one rebuild.
std::shared_ptr<const LoadedIndex> SearchableIndex() {
    const std::string dir = LedgerDir();
    if (dir.empty()) return nullptr;
    bool rebuilt = false;
    if (LedgerIndexNeedsRebuild(dir)) {
        LedgerRebuildIndex();
        rebuilt = true;
    }
    std::shared_ptr<const LoadedIndex> index = LoadIndexCached();
    if (index && index->passedOver > 0 && !rebuilt && !index->healTried.exchange(true)) {
        // Rows were passed over: the records give them back, once for this
        // file (a rebuild never writes a row the loader would pass over, so
        // a failed one is not tried again and again). Until then the rows
        // that read are answered from.
        if (LedgerRebuildIndex() >= 0)
            if (std::shared_ptr<const LoadedIndex> healed = LoadIndexCached()) {
                healed->complete = true;
                return healed;
            }
        return index;
    }
    if (index || rebuilt) {
        if (index && rebuilt) index->complete = true;
        return index;
    }
    if (LedgerRebuildIndex() < 0) return nullptr;
    index = LoadIndexCached();
    if (index) index->complete = true;
    return index;
}

// After a search found nothing: an index cut at a line end reads as a good
// one, so it is checked once against the records folder, and rebuilt when a
// record has no row. The fuller index, or null when there is none.
std::shared_ptr<const LoadedIndex> IndexAfterMiss(const LoadedIndex& index) {
    if (index.complete.load()) return nullptr;
    const std::string dir = LedgerDir();
    if (dir.empty()) return nullptr;
    int32_t records = 0, missing = 0;
    for (const std::string& path : RecordFiles(dir + "/records")) {
        ++records;
        const std::string stem = fs::path(path).stem().string();
        if (FindInColumn(index.byPrintId, stem).first == FindInColumn(index.byPrintId, stem).second) ++missing;
    }
    if (missing == 0) {
        index.complete = true;
        return nullptr;
    }
    std::printf("[Ledger] index.tsv lists %d of %d records - rebuilding from the records\n", records - missing,
                records);
    if (LedgerRebuildIndex() < 0) return nullptr;
    std::shared_ptr<const LoadedIndex> fuller = LoadIndexCached();
    if (fuller) fuller->complete = true;
    // A record that cannot be indexed (unreadable) is not asked for again.
    index.complete = true;
    return fuller;
}

std::vector<PrintIndexRow> RowsOf(const LoadedIndex& index, const ColumnMap& map, const std::string& key) {
    std::vector<PrintIndexRow> out;
    const auto [first, last] = FindInColumn(map, key);
    for (auto it = first; it != last; ++it) out.push_back(index.rows[it->second]);
    return out;
}

// The rows of one column holding key, from an index checked for rows lost
// when nothing is found.
std::vector<PrintIndexRow> FindRows(ColumnMap LoadedIndex::*map, const std::string& key) {
    const std::shared_ptr<const LoadedIndex> index = SearchableIndex();
    if (!index) return {};
    std::vector<PrintIndexRow> rows = RowsOf(*index, (*index).*map, key);
    if (rows.empty())
        if (const std::shared_ptr<const LoadedIndex> fuller = IndexAfterMiss(*index)) rows = RowsOf(*fuller, (*fuller).*map, key);
    return rows;
}

} // namespace

bool LedgerLoadIndex(std::vector<PrintIndexRow>& rows) {
    rows.clear();
    const std::shared_ptr<const LoadedIndex> index = LoadIndexCached();
    if (!index) return false;
    rows = index->rows;
    return true;
}

bool LedgerLoadRecord(const PrintIndexRow& row, JsonValue& json, size_t* textBytes) {
    const std::string dir = LedgerDir();
    if (dir.empty() || row.recordPath.empty()) return false;
    std::string text;
    if (!LedgerReadRegularFile(dir + "/" + row.recordPath, kLedgerRecordCap, text)) return false;
    // A record changed in place (even into other valid JSON) fails its own
    // check and is never answered from.
    const PrintRecordCheck check = CheckPrintRecordText(text);
    if (check == PrintRecordCheck::Damaged) {
        if (textBytes) *textBytes = text.size();
        std::printf("[Ledger] print record %s is damaged (cut short or altered) - not used\n", row.recordPath.c_str());
        return false;
    }
    if (check == PrintRecordCheck::Older)
        std::printf("[Ledger] print record %s is of an earlier version and carries no check of its own\n",
                    row.recordPath.c_str());
    bool whole = false;
    JsonValue record = ParseJsonText(text, &whole);
    if (textBytes) *textBytes = text.size();
    if (!record.IsObject()) {
        json = std::move(record);
        return false;
    }
    // A record cut short or altered would give part of its print as if it
    // were all of it.
    if (!whole) {
        std::printf("[Ledger] print record %s is damaged (cut short or altered) - not used\n", row.recordPath.c_str());
        return false;
    }
    // The row must name this very print: a damaged index row could lead to
    // another print's record.
    const std::string& hash = GetJsonString(record, "outputHash");
    const std::string& pcm = GetJsonString(record["audioFingerprint"], "pcmHash");
    if (GetJsonString(record, "printId") != row.printId || GetJsonString(record, "printToken") != row.printRef ||
        (!row.outputHash.empty() && hash != row.outputHash) || (!row.pcmHash.empty() && pcm != row.pcmHash)) {
        std::printf("[Ledger] index row of %s does not match its record %s - the index will be rebuilt\n",
                    row.printId.c_str(), row.recordPath.c_str());
        LedgerMarkIndexNeedsRebuild(dir);
        return false;
    }
    // A record of an export names the snapshot its files share: read as one
    // with it, as a record that holds the snapshot itself reads.
    if (record.Has("snapshot")) {
        const std::string& id = GetJsonString(record, "snapshot");
        std::string snapshot;
        if (!LedgerReadSnapshot(dir, id, snapshot)) {
            std::printf("[Ledger] print record %s names a snapshot the ledger does not hold intact (%s) - not used\n",
                        row.recordPath.c_str(), id.c_str());
            return false;
        }
        JsonValue joined;
        if (!JoinRecordAndSnapshot(text, snapshot, joined)) {
            std::printf("[Ledger] print record %s is damaged (cut short or altered) - not used\n",
                        row.recordPath.c_str());
            return false;
        }
        if (textBytes) *textBytes = text.size() + snapshot.size();
        record = std::move(joined);
    }
    json = std::move(record);
    return true;
}

bool LedgerHasPrintId(const std::string& printId, PrintIndexRow& row) {
    if (printId.empty()) return false;
    const std::vector<PrintIndexRow> rows = FindRows(&LoadedIndex::byPrintId, printId);
    if (rows.empty()) return false;
    row = rows.front();
    return true;
}

std::vector<PrintIndexRow> LedgerFindByPrintRef(const std::string& reference) {
    if (reference.empty()) return {};
    return FindRows(&LoadedIndex::byPrintRef, reference);
}

std::vector<PrintIndexRow> LedgerFindByFileId(uint64_t contentHash) {
    if (contentHash == 0) return {};
    return FindRows(&LoadedIndex::byOutputHash, HexId64(contentHash));
}

std::vector<PrintIndexRow> LedgerFindByFingerprint(const std::string& fingerprint) {
    if (fingerprint.empty()) return {};
    return FindRows(&LoadedIndex::byPcmHash, fingerprint);
}

void LedgerForgetIndexCache() {
    IndexCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.index.reset();
    cache.key = IndexFileKey{};
}

//-----------------------------------------------------------------------------
// [SECTION] Rebuild
//-----------------------------------------------------------------------------

namespace {

// A temporary file of this rebuild's own, written through a buffer and
// deleted unless it was installed.
class RebuildOutput {
public:
    explicit RebuildOutput(const std::string& target) : target_(target) {
        std::string why;
        const int fd = CreateTempFileFor(target, temp_, why);
        if (fd < 0) return;
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            ::unlink(temp_.c_str());
            temp_.clear();
            return;
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    ~RebuildOutput() {
        if (file_) std::fclose(file_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    RebuildOutput(const RebuildOutput&) = delete;
    RebuildOutput& operator=(const RebuildOutput&) = delete;

    bool ok() const { return file_ && !failed_; }
    void Line(std::string_view text) {
        if (!file_ || failed_) return;
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fputc('\n', file_) == EOF)
            failed_ = true;
    }
    // Closes and renames the file over its target; true when it stands there.
    bool Install() {
        if (!file_ || failed_) return false;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!closed) return false;
        const bool moved = AtomicReplaceFile(temp_, target_);
        temp_.clear();  // installed, or deleted by the replace
        return moved;
    }

private:
    std::string target_;
    std::string temp_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// A raw hash column of a record: a value that would break the row (a TAB or
// a line end) is dropped rather than written.
std::string RawColumn(const std::string& text) {
    return text.find_first_of("\t\r\n") == std::string::npos ? text : std::string();
}

float RecordFloat(const JsonValue& record, const char* key) {
    const JsonValue& value = record[key];
    return value.IsNumber() ? GetJsonFloat(value, 0.0f) : 0.0f;
}

int32_t RecordInt(const JsonValue& record, const char* key) {
    const JsonValue& value = record[key];
    return value.IsNumber() ? GetJsonInt(value, 0) : 0;
}

struct FileRefClaim {
    std::string hash;
    std::string size;
    std::string path;
};

// What IndexOneRecord needs of the record being indexed.
struct RecordIndexContext {
    std::set<std::string> written;  // fileId 0x1F role
    std::map<std::string, FileRefClaim> fileRefs;
    std::vector<std::string> libraryRoots;
    std::string printId;
    RebuildOutput* sources = nullptr;
};

void IndexOneRecord(RecordIndexContext& context, const std::string& fileId, const std::string& path,
                    const std::string& role) {
    if (fileId.empty() && path.empty()) return;
    std::string key = fileId;
    key += '\x1f';
    key += role;
    if (!context.written.insert(std::move(key)).second) return;
    PrintSourceRow row;
    row.fileId = fileId;
    row.role = role;
    row.path = path;
    // A reference without an id is no file's: it lends no path to a row
    // without one.
    if (const auto found = fileId.empty() ? context.fileRefs.end() : context.fileRefs.find(fileId);
        found != context.fileRefs.end()) {
        row.hash = found->second.hash;
        row.size = ParseDecimalU64(found->second.size);
        if (!found->second.path.empty()) row.path = found->second.path;
    }
    row.library = LedgerLibraryName(row.path, context.libraryRoots);
    context.sources->Line(FormatPrintSourceRow(context.printId, row));
}

void IndexRecordSources(RecordIndexContext& context, const JsonValue& record) {
    // A record naming its export's snapshot lists its own sources as they
    // were appended.
    if (record.Has("snapshot")) {
        for (const JsonValue& source : record["sources"].elements()) {
            PrintSourceRow row;
            row.fileId = GetJsonString(source, "fileId");
            row.hash = GetJsonString(source, "hash");
            row.size = ParseDecimalU64(GetJsonString(source, "size"));
            row.role = GetJsonString(source, "role");
            row.library = GetJsonString(source, "library");
            row.path = GetJsonString(source, "path");
            context.sources->Line(FormatPrintSourceRow(context.printId, row));
        }
        return;
    }
    for (const JsonValue& root : record["session"]["libraryRoots"].elements())
        if (root.IsString()) context.libraryRoots.push_back(root.text());
    for (const JsonValue& ref : record["fileRefs"].elements()) {
        const std::string& id = GetJsonString(ref, "id");
        context.fileRefs[id] = FileRefClaim{GetJsonString(ref, "hash"), GetJsonString(ref, "size"),
                                            GetJsonString(ref, "path")};
    }
    for (const JsonValue& result : record["results"].elements()) {
        IndexOneRecord(context, GetJsonString(result, "fileId"), GetJsonString(result, "filepath"), "primary");
        for (const char* role : {"alloyMid", "alloyHigh", "alloyEnv"}) {
            const JsonValue& alloy = result[role];
            IndexOneRecord(context, GetJsonString(alloy, "fileId"), GetJsonString(alloy, "filepath"), role);
        }
    }
    for (const JsonValue& event : record["events"].elements()) {
        IndexOneRecord(context, GetJsonString(event, "pinnedFileId"), GetJsonString(event, "pinnedFile"), "pin");
        const JsonElements& files = event["pinnedFiles"].elements();
        const JsonElements& ids = event["pinnedFileIds"].elements();
        for (size_t i = 0; i < files.size(); ++i)
            IndexOneRecord(context, i < ids.size() ? GetJsonString(ids[i]) : std::string(), GetJsonString(files[i]),
                           "pin");
    }
}

PrintIndexRow IndexRowOfRecord(const JsonValue& record, std::string recordPath) {
    PrintIndexRow row;
    row.printId = GetJsonString(record, "printId");
    row.printRef = GetJsonString(record, "printToken");
    row.createdUTC = GetJsonString(record, "createdUTC");
    row.operation = GetJsonString(record, "operation");
    row.outputName = GetJsonString(record, "outputName");
    row.outputPath = GetJsonString(record, "outputPath");
    row.durationSec = RecordFloat(record, "durationSec");
    row.startTC = RecordFloat(record, "startTC");
    row.sampleRate = RecordInt(record, "sampleRate");
    row.channels = RecordInt(record, "channels");
    row.channelLayout = GetJsonString(record, "channelLayout");
    row.projectName = GetJsonString(record["project"], "name");
    row.projectUuid = GetJsonString(record["project"], "uuid");
    row.parentPrintId = GetJsonString(record, "parentPrintId");
    row.outputHash = RawColumn(GetJsonString(record, "outputHash"));
    row.pcmHash = RawColumn(GetJsonString(record["audioFingerprint"], "pcmHash"));
    row.recordPath = std::move(recordPath);
    return row;
}

// The record files under records, sorted as byte strings.
std::vector<std::string> RecordFiles(const std::string& records) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(records, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (!it->is_regular_file(statError) || statError) continue;
        if (it->path().extension().string() != ".json") continue;
        paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::mutex gSetAsideMutex;
std::vector<std::string> gSetAside;  // under gSetAsideMutex: not yet taken by the window

// Moves a record that cannot be indexed out of the records' way, beside
// itself under a name no walk reads as a record: kept whole for whoever
// wants to look at it, never deleted. The new name, or "" when it stays.
std::string SetRecordAside(const std::string& path) {
    std::string aside = path + ".quarantined";
    struct stat st {};
    for (int n = 1; ::lstat(aside.c_str(), &st) == 0 && n < 1000; ++n)
        aside = path + ".quarantined." + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) return {};
    std::lock_guard<std::mutex> lock(gSetAsideMutex);
    gSetAside.push_back(fs::path(aside).filename().string());
    return aside;
}

} // namespace

std::vector<std::string> TakeSetAsideRecords() {
    std::lock_guard<std::mutex> lock(gSetAsideMutex);
    return std::exchange(gSetAside, {});
}

std::string LedgerIndexRowProblem(const JsonValue& record, const std::string& recordPath) {
    if (GetJsonString(record, "printId").empty()) return "it has no printId";
    if (!IsHexColumn(GetJsonString(record, "outputHash"))) return "its outputHash is not 16 hex digits";
    if (!IsHexColumn(GetJsonString(record["audioFingerprint"], "pcmHash"))) return "its pcmHash is not 16 hex digits";
    if (!IsIndexRecordPath(recordPath)) return "its file name cannot stand in a row";
    // The row as the loader will read it back, column for column.
    const PrintIndexRow row = IndexRowOfRecord(record, recordPath);
    const std::string line = FormatPrintIndexRow(row);
    PrintIndexRow back;
    if (!ParsePrintIndexRow(line, back) || !IsSoundIndexLine(line, back) || back.printId != row.printId ||
        back.printRef != row.printRef || back.createdUTC != row.createdUTC || back.operation != row.operation ||
        back.outputName != row.outputName || back.outputPath != row.outputPath ||
        back.channelLayout != row.channelLayout || back.projectName != row.projectName ||
        back.projectUuid != row.projectUuid || back.parentPrintId != row.parentPrintId ||
        back.outputHash != row.outputHash || back.pcmHash != row.pcmHash || back.recordPath != row.recordPath)
        return "its row would not read back as written";
    return {};
}

int32_t LedgerRebuildIndex() {
    const std::string dir = LedgerDir();
    if (dir.empty()) return -1;
    const std::string records = dir + "/records";
    std::error_code ec;
    if (!fs::is_directory(records, ec) || ec) return -1;

    std::lock_guard<std::mutex> ledgerLock(LedgerMutex());
    LedgerIndexLock indexLock(dir);
    // Until the new files are in place the index may still be short: a
    // rebuild killed on the way leaves this mark in place of the one it took.
    const LedgerRecordingMark rebuilding(dir);
    // Appends from now on wait for the lock (or leave a fresh mark), so the
    // records walked below hold every print the mark stood for.
    LedgerTakeIndexRebuildMark(dir);

    const fs::path base = fs::weakly_canonical(dir, ec);
    RebuildOutput index(dir + "/index.tsv");
    RebuildOutput sources(dir + "/sources.tsv");
    index.Line(kLedgerIndexHeader);
    sources.Line(kLedgerSourcesHeader);

    int32_t count = 0;
    for (const std::string& path : RecordFiles(records)) {
        std::string text;
        if (!LedgerReadRegularFile(path, kLedgerRecordCap, text)) continue;
        if (CheckPrintRecordText(text) == PrintRecordCheck::Damaged) {
            std::printf("[Ledger] rebuild: damaged record skipped (its check does not match) - %s\n", path.c_str());
            continue;
        }
        const JsonValue record = ParseJsonText(text);
        text = std::string();
        if (!record.IsObject()) {
            std::printf("[Ledger] rebuild: unparseable record skipped - %s\n", path.c_str());
            continue;
        }
        const std::string& printId = GetJsonString(record, "printId");
        if (printId.empty()) continue;
        std::error_code relError;
        std::string relative;
        if (!base.empty()) {
            const fs::path real = fs::weakly_canonical(path, relError);
            if (!relError) relative = real.lexically_relative(base).generic_string();
        }
        if (relative.empty()) relative = LedgerRecordPath(printId, GetJsonString(record, "createdUTC"));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // A row the loader would pass over is never written: the record is
        // set aside instead, so no record can spoil the index for good.
        if (const std::string problem = LedgerIndexRowProblem(record, relative); !problem.empty()) {
            const std::string aside = SetRecordAside(path);
            if (aside.empty())
                std::printf("[Ledger] rebuild: record %s cannot be indexed (%s) - skipped\n", path.c_str(),
                            problem.c_str());
            else
                std::printf("[Ledger] rebuild: record %s cannot be indexed (%s) - set aside as %s\n", path.c_str(),
                            problem.c_str(), fs::path(aside).filename().c_str());
            continue;
        }
        index.Line(FormatPrintIndexRow(IndexRowOfRecord(record, std::move(relative))));
        RecordIndexContext context;
        context.printId = printId;
        context.sources = &sources;
        IndexRecordSources(context, record);
        ++count;
    }

    const bool indexOk = index.ok() && sources.ok() && index.Install();
    if (!indexOk || !sources.Install()) {
        std::printf("[Ledger] rebuild: index write FAILED\n");
        LedgerMarkIndexNeedsRebuild(dir);
        return -1;
    }
    // Without the lock an append may have gone into the file just replaced.
    if (!indexLock.held()) LedgerMarkIndexNeedsRebuild(dir);
    std::printf("[Ledger] rebuilt index from %d record%s\n", count, count == 1 ? "" : "s");
    return count;
}

std::vector<std::string> LedgerDeliveryFolders() {
    std::vector<PrintIndexRow> rows;
    if (!LedgerLoadIndex(rows)) return {};
    std::set<std::string> folders;
    for (const PrintIndexRow& row : rows) {
        if (IsSidecarRecordRow(row)) continue;
        const size_t slash = row.outputPath.find_last_of("/\\");
        if (slash == std::string::npos) continue;
        std::string folder = row.outputPath.substr(0, slash);
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
        // Never the root, nor a folder relative to wherever the program runs.
        if (folder.size() > 1 && folder[0] == '/') folders.insert(std::move(folder));
    }
    return {folders.begin(), folders.end()};
}

LedgerFolderStats LedgerCountRecords() {
    LedgerFolderStats stats;
    const std::string dir = LedgerDir();
    if (dir.empty()) return stats;
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || ec) return stats;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) return stats;
        std::error_code statError;
        if (!it->is_regular_file(statError) || statError) continue;
        const uintmax_t size = it->file_size(statError);
        if (!statError) stats.bytes += size;
        const std::string path = it->path().string();
        if (it->path().extension().string() == ".json" && path.find("records") != std::string::npos)
            ++stats.records;
    }
    if (ec) return stats;
    stats.walked = true;
    return stats;
}
