// Recovering a file's print from the ledger (see LedgerRecover.h).
#include "ledger/LedgerRecover.h"

#include "ledger/PrintRecord.h"

#include "documents/EventJson.h"
#include "documents/LayerJson.h"
#include "ledger/ForeignFileRefs.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintIdentity.h"
#include "ledger/PrintSnapshots.h"
#include "ledger/PrintSources.h"
#include "ledger/ProvenanceText.h"
#include "ledger/SidecarConfine.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/AtomicWrite.h"
#include "model/HexId.h"
#include "model/Paths.h"
#include "model/UIState.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSidecarSuffix = ".qfprints.json";

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// A read-only view of a whole regular file, mapped rather than copied. A
// sidecar is a file of its own beside the delivery: a link in its place is
// not followed.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        Map(fd.fd);
    }
    // The regular file open at fd (which stays the caller's).
    explicit MappedFile(int fd) { Map(fd); }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    std::string_view text() const { return {data_ ? data_ : "", size_}; }

private:
    void Map(int fd) {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        opened_ = true;
        if (st.st_size <= 0) return;
        void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            opened_ = false;
            return;
        }
        data_ = static_cast<const char*>(data);
        size_ = static_cast<size_t>(st.st_size);
    }

    const char* data_ = nullptr;
    size_t size_ = 0;
    bool opened_ = false;
};

int32_t TruncatedInt(const JsonValue& value, int32_t fallback) {
    return value.IsNumber() ? GetJsonInt(value, fallback) : fallback;
}

void ReadBusses(const JsonValue& record, Manifest& manifest) {
    const JsonValue& layout = record["session"]["trackLayout"];
    for (const JsonValue& group : layout["groups"].elements()) {
        ManifestBus bus;
        bus.busId = TruncatedInt(group["busId"], -1);
        bus.name = GetJsonString(group, "name");
        bus.targetLUFS = group["targetLUFS"].IsNumber() ? GetJsonFloat(group["targetLUFS"], -24.0f) : -24.0f;
        for (const JsonValue& slotJson : group["slots"].elements()) {
            ManifestSlot slot;
            const int64_t fmt = slotJson["fmt"].IsNumber() ? GetJsonInt64(slotJson["fmt"], 0) : 0;
            slot.fmt = static_cast<uint32_t>(std::clamp<int64_t>(fmt, 0, UINT32_MAX));
            const std::string& name = GetJsonString(slotJson, "fmtName");
            if (name == "mono") slot.fmt = 0;
            else if (name == "stereo") slot.fmt = 1;
            else if (name == "5.1") slot.fmt = 2;
            else if (name == "7.1") slot.fmt = 3;
            if (!slotJson["n"].IsNumber()) continue;
            slot.n = GetJsonInt(slotJson["n"], 0);
            if (slot.n >= 1 && slot.fmt < 4) bus.slots.push_back(slot);
        }
        if (bus.busId >= 0 && !bus.name.empty()) manifest.busses.push_back(std::move(bus));
    }
    for (const JsonValue& home : layout["shapeHome"].elements()) manifest.shapeHome.push_back(TruncatedInt(home, -1));
}

} // namespace

std::vector<std::string> SidecarRecordFolders(const std::string& deliveredFile) {
    std::vector<std::string> given;
    {
        std::shared_lock<std::shared_mutex> libraries(gLibraryManager.librariesLock);
        for (const SfxLibrary& library : gLibraryManager.libraries) given.push_back(library.folder);
    }
    const std::string project = gUIState.project.projectPath;
    if (!project.empty()) given.push_back(fs::path(project).parent_path().string());
    // The delivery: each folder beside the file that holds a sidecar.
    for (const std::string& sidecar : LedgerSidecarCandidates(deliveredFile))
        given.push_back(fs::path(sidecar).parent_path().string());
    // Each folder as it is named and as it resolves, so a record naming it
    // either way is judged by its text alone. These are the user's folders:
    // resolving them looks at nothing a record named.
    std::vector<std::string> folders;
    for (const std::string& folder : given) {
        if (folder.empty() || folder[0] != '/') continue;
        folders.push_back(folder);
        std::error_code ec;
        std::string real = fs::weakly_canonical(folder, ec).generic_string();
        if (!ec) folders.push_back(std::move(real));
    }
    return MakeConfineFolders(folders).folders;
}

bool ManifestFromRecord(const JsonValue& record, size_t recordBytes, Manifest& manifest,
                        const std::vector<std::string>* confinedTo) {
    if (!ProvenanceRecordsFit(record["events"], record["results"], recordBytes)) return false;
    // A record from a sidecar is confined before anything of it is read:
    // reading an event identifies its pinned files, and registering a file
    // reference hashes its file.
    JsonValue confined;
    if (confinedTo) {
        ConfineFolders folders = MakeConfineFolders(*confinedTo);
        confined = ConfineRecordJson(record, folders);
    }
    const JsonValue& source = confinedTo ? confined : record;
    const JsonValue& eventsJson = source["events"];
    const JsonValue& resultsJson = source["results"];
    RegisterForeignFileRefs(source["fileRefs"]);

    std::vector<TimelineEvent> events;
    events.reserve(eventsJson.elements().size());
    for (const JsonValue& element : eventsJson.elements()) {
        TimelineEvent event;
        ReadEventJson(event, element, false, kAnyUserShapeLimit);
        events.push_back(std::move(event));
    }
    std::vector<Result> layers;
    layers.reserve(resultsJson.elements().size());
    for (const JsonValue& element : resultsJson.elements()) {
        Result layer;
        ReadLayerJson(layer, element);
        layers.push_back(std::move(layer));
    }
    ResolveFoldPartners(layers, resultsJson);
    // A source cleared for where a link took it, told apart by the layer's
    // serial whatever is kept of the layers below.
    for (size_t i = 0; confinedTo && i < layers.size() && i < resultsJson.elements().size(); ++i)
        if (layers[i].filepath.empty() && resultsJson.elements()[i][kSourceBehindLinkKey].boolean())
            manifest.sourcesBehindLinks.insert(layers[i].serial);

    manifest.operation = GetJsonString(record, "operation");
    float t0 = 0.0f;
    const float start = record["startTC"].IsNumber() ? GetJsonFloat(record["startTC"], 0.0f) : 0.0f;
    const float duration = record["durationSec"].IsNumber() ? GetJsonFloat(record["durationSec"], 0.0f) : 0.0f;
    bool wholeSession = true;
    // The listed events alone, measured from the file's start.
    const auto keepEvents = [&events, start](const std::vector<int32_t>& indices) {
        std::vector<TimelineEvent> chosen;
        chosen.reserve(indices.size());
        for (int32_t i : indices) chosen.push_back(std::move(events[static_cast<size_t>(i)]));
        events = RealignEventsToPrint(chosen, start);
    };
    if (record.Has("fileLayers")) {
        // The writer named the file's own layers: those and their events.
        std::vector<int32_t> listed;
        for (const JsonValue& index : record["fileLayers"].elements()) listed.push_back(TruncatedInt(index, -1));
        const PrintFileContents contents = FileContentsOfPrint(listed, layers, events.size());
        t0 = start;
        keepEvents(contents.events);
        std::vector<Result> own;
        own.reserve(contents.layers.size());
        for (int32_t i : contents.layers) {
            Result& layer = layers[static_cast<size_t>(i)];
            const auto at = std::lower_bound(contents.events.begin(), contents.events.end(), layer.eventIdx);
            layer.eventIdx = at != contents.events.end() && *at == layer.eventIdx
                                 ? static_cast<int32_t>(at - contents.events.begin())
                                 : -1;
            own.push_back(std::move(layer));
        }
        layers = std::move(own);
    } else if (const std::vector<int32_t> kept = EventsOfPrint(manifest.operation, start, duration, events, wholeSession);
               !wholeSession) {
        t0 = start;
        keepEvents(kept);
        // An empty list keeps every layer: with no event of the file, none.
        layers = kept.empty() ? std::vector<Result>() : RemapBlocksToEvents(layers, kept);
    } else {
        float smallest = 1e30f;
        for (const Result& layer : layers) smallest = std::min(smallest, layer.startTime);
        t0 = (layers.empty() || smallest > 1e29f) ? 0.0f : smallest;
    }
    for (TimelineEvent& event : events) manifest.events.push_back(std::move(event));
    for (Result& layer : layers) manifest.results.push_back(std::move(layer));
    manifest.t0 = t0;

    manifest.appVersion = GetJsonString(record, "appVersion");
    manifest.printId = GetJsonString(record, "printId");
    manifest.outputPath = GetJsonString(source, "outputPath");
    manifest.fromSidecar = confinedTo != nullptr;
    for (const JsonValue& clip : record["deliveredClips"].elements()) {
        const std::string& key = GetJsonString(clip, "key");
        if (key.empty()) continue;
        std::vector<int32_t> indices;
        for (const JsonValue& index : clip["results"].elements()) indices.push_back(TruncatedInt(index, -1));
        manifest.deliveredClips[key] = std::move(indices);
    }
    ReadBusses(record, manifest);
    manifest.version = 1;
    manifest.hasLayers = !manifest.results.empty();
    return manifest.hasLayers;
}

static thread_local LedgerRecoverLogBatch* tCurrentBatch = nullptr;

void LogLedgerRecovered(const std::string& printRef, const std::string& line);

namespace {

// The ledger's own rows when there are any among rows: a row imported from
// a sidecar is a stranger's word and never shadows the user's own print.
std::vector<PrintIndexRow> PreferOwnRows(std::vector<PrintIndexRow> rows) {
    if (std::any_of(rows.begin(), rows.end(), [](const PrintIndexRow& row) { return !IsSidecarRecordRow(row); }))
        rows.erase(std::remove_if(rows.begin(), rows.end(), IsSidecarRecordRow), rows.end());
    return rows;
}

// The one row among rows whose column holds key, as a list; rows itself
// when there is not exactly one.
std::vector<PrintIndexRow> SingledOut(std::vector<PrintIndexRow> rows, std::string PrintIndexRow::*column,
                                      const std::string& key) {
    if (key.empty()) return rows;
    std::vector<PrintIndexRow> same;
    for (const PrintIndexRow& row : rows)
        if (row.*column == key) same.push_back(row);
    return same.size() == 1 ? same : rows;
}

bool RecoverOnce(const std::string& path, Manifest& manifest, const std::string& clipName, std::string* why) {
    std::string reference = clipName.empty() ? std::string() : ExtractPrintRef(clipName);
    std::vector<PrintIndexRow> rows;
    if (!reference.empty()) rows = LedgerFindByPrintRef(reference);
    // The file itself is read only when it is a regular file: a FIFO or a
    // device named by a returned session would block or never end.
    const bool readable = FileExists(path);
    if (rows.empty() && !path.empty()) {
        reference = ExtractPrintRef(FileName(path));
        if (!reference.empty()) rows = LedgerFindByPrintRef(reference);
    }
    if (rows.empty() && readable) {
        if (std::string tag = LedgerTagFromBext(path); !tag.empty()) {
            reference = std::move(tag);
            rows = LedgerFindByPrintRef(reference);
        }
    }
    uint64_t hash = 0, size = 0;
    const bool hashKnown = readable && ComputeFileId(path, hash, size);
    const std::string hashText = hashKnown ? HexId64(hash) : std::string();
    // The fingerprint decodes the whole file: taken once, when first asked.
    bool fingerprintTaken = false;
    std::string fingerprintText;
    const auto fingerprint = [&]() -> const std::string& {
        if (!fingerprintTaken && readable) {
            fingerprintTaken = true;
            if (const uint64_t pcm = ComputePcmHash(path); pcm != 0) fingerprintText = HexId64(pcm);
        }
        return fingerprintText;
    };
    const auto allImported = [](const std::vector<PrintIndexRow>& found) {
        return !found.empty() && std::all_of(found.begin(), found.end(), IsSidecarRecordRow);
    };
    // Whether a row imported from a sidecar is this file's: by its sound
    // when both are known (the content hash reads only the file's ends and
    // can be matched on purpose), else by its bytes.
    const auto ofThisFile = [&](const PrintIndexRow& row) {
        if (!row.pcmHash.empty() && !fingerprint().empty()) return row.pcmHash == fingerprint();
        return hashKnown && row.outputHash == hashText;
    };
    const auto keepOfThisFile = [&](std::vector<PrintIndexRow>& found) {
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const PrintIndexRow& row) { return !ofThisFile(row); }),
                    found.end());
    };
    // Rows imported from sidecars that only the reference found: a name
    // anyone may give a record. They answer only for the file they describe;
    // a borrowed reference alone finds nothing, and a file that cannot be
    // read cannot show that it is the one described.
    rows = PreferOwnRows(std::move(rows));
    if (allImported(rows)) {
        if (readable) {
            keepOfThisFile(rows);
        } else {
            rows.clear();
            manifest.unverifiable = true;
            if (why) *why = kUnverifiableFileText;
        }
    }
    if (rows.empty() && hashKnown) {
        rows = PreferOwnRows(LedgerFindByFileId(hash));
        if (allImported(rows)) keepOfThisFile(rows);
    }
    if (rows.empty() && readable && !fingerprint().empty())
        rows = PreferOwnRows(LedgerFindByFingerprint(fingerprint()));
    // A record is taken from the delivery's sidecar only when it describes
    // this very file, by its content or its sound, never by a name.
    std::string imported;
    if (PrintIndexRow row; rows.empty() && readable &&
        LedgerImportSidecar(path, hashKnown ? hash : 0, fingerprint(), &imported) && LedgerHasPrintId(imported, row))
        rows.push_back(std::move(row));
    if (rows.empty()) return false;
    // Among imported rows alone, the sound decides first.
    if (rows.size() >= 2 && readable && allImported(rows))
        rows = SingledOut(std::move(rows), &PrintIndexRow::pcmHash, fingerprint());
    if (rows.size() >= 2 && hashKnown) rows = SingledOut(std::move(rows), &PrintIndexRow::outputHash, hashText);
    if (rows.size() >= 2) {
        std::printf("[Ledger] %d prints match %s - ambiguous, not guessing\n", static_cast<int>(rows.size()),
                    reference.c_str());
        if (why)
            *why = std::to_string(rows.size()) + " prints in the ledger match this file, so none is taken -\n"
                   "remove the print that is not this file's from the ledger to revert it.";
        return false;
    }
    const PrintIndexRow& row = rows.front();
    JsonValue record;
    size_t recordBytes = 0;
    if (!LedgerLoadRecord(row, record, &recordBytes) ||
        !ProvenanceRecordsFit(record["events"], record["results"], recordBytes)) {
        std::printf("[Ledger] index row found but its record is unreadable (%s)\n", row.recordPath.c_str());
        return false;
    }
    // A record that came from a sidecar leads only where the program reads
    // anyway: its libraries, the project's folder and the delivery's.
    const bool fromSidecar = IsSidecarRecordRow(row);
    const std::vector<std::string> folders = fromSidecar ? SidecarRecordFolders(path) : std::vector<std::string>();
    ManifestFromRecord(record, recordBytes, manifest, fromSidecar ? &folders : nullptr);
    if (!manifest.hasLayers) return false;
    LogLedgerRecovered(row.printRef, "[Ledger] recovered " + row.printRef +
                                         (fromSidecar ? " from a delivery's sidecar - " : " from the ledger - ") +
                                         std::to_string(manifest.results.size()) + " block(s), " +
                                         std::to_string(manifest.events.size()) + " event(s)\n");
    return true;
}

} // namespace

LedgerRecoverLogBatch::LedgerRecoverLogBatch() : outer_(tCurrentBatch) { tCurrentBatch = this; }

LedgerRecoverLogBatch::~LedgerRecoverLogBatch() {
    tCurrentBatch = outer_;
    const size_t prints = printRefs_.size();
    if (prints == 1) std::fputs(line_.c_str(), stdout);
    else if (prints > 1) std::printf("[Ledger] recovered %zu prints from the ledger\n", prints);
    if (prints > 0) std::fflush(stdout);
}

void LogLedgerRecovered(const std::string& printRef, const std::string& line) {
    if (LedgerRecoverLogBatch* batch = tCurrentBatch) {
        if (batch->line_.empty()) batch->line_ = line;
        batch->printRefs_.insert(printRef);
        return;
    }
    std::fputs(line.c_str(), stdout);
}

const char* const kUnverifiableFileText =
    "This file cannot be read, so which print it is cannot be checked -\n"
    "only the print reference in its name points to one. Find the file to revert it.";

bool LedgerRecover(const std::string& path, Manifest& manifest, const std::string& clipName, std::string* why) {
    if (why) why->clear();
    if (path.empty() && clipName.empty()) return false;
    if (RecoverOnce(path, manifest, clipName, why)) return true;
    // A row that led to another print's record marked the index: the
    // searches rebuild it from the records, and the print is looked up once
    // more in the mended index.
    const std::string dir = LedgerDir();
    if (dir.empty() || !LedgerIndexNeedsRebuild(dir) || manifest.hasLayers) return false;
    return RecoverOnce(path, manifest, clipName, why);
}

std::string LedgerTagFromBext(const std::string& path) {
    if (!FileExists(path)) return {};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    SF_BROADCAST_INFO bext{};
    const int ok = sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext);
    sf_close(file);
    if (ok != SF_TRUE) return {};
    const std::string originator(bext.originator_reference, strnlen(bext.originator_reference, 32));
    if (originator.size() >= 10 && originator.compare(0, 2, "QF") == 0) return "~QF" + originator.substr(2, 8);
    const size_t historyLength = std::min<size_t>(bext.coding_history_size, sizeof bext.coding_history);
    return ExtractPrintRef(std::string_view(bext.coding_history, strnlen(bext.coding_history, historyLength)));
}

//-----------------------------------------------------------------------------
// [SECTION] Sidecars
//-----------------------------------------------------------------------------

bool IsLedgerPrintId(std::string_view printId) {
    if (printId.size() != 32) return false;
    return std::all_of(printId.begin(), printId.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsLedgerTimestamp(std::string_view createdUTC) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (createdUTC.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = createdUTC[i];
        if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return false;
    }
    return true;
}

namespace {

// Hands visit each object of the list whose "[" stands at open (braces and
// strings tracked, a stray close skipped); the position after its closing
// "]", or npos when the text ended first.
size_t ForEachListObject(std::string_view text, size_t open, const std::function<void(std::string_view)>& visit) {
    bool inString = false, escaped = false;
    int64_t depth = 0;
    size_t start = 0;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            if (depth == 0) start = i;
            ++depth;
        } else if (c == '}') {
            if (depth == 0) continue;  // a stray close outside any object
            if (--depth == 0 && visit) visit(text.substr(start, i - start + 1));
        } else if (c == ']' && depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The "[" of the list of key, looked for from `from`; npos when none.
size_t ListOpen(std::string_view text, std::string_view key, size_t from) {
    const size_t at = text.find(key, from);
    return at == std::string_view::npos ? at : text.find('[', at + key.size());
}

} // namespace

void ForEachSidecarRecord(std::string_view text, const std::function<void(std::string_view)>& visit) {
    if (text.size() < 9) return;
    const size_t open = ListOpen(text, "\"records\"", 0);
    if (open != std::string_view::npos) ForEachListObject(text, open, visit);
}

std::string_view FindSidecarSnapshot(std::string_view text, const std::string& id) {
    if (!IsPrintSnapshotId(id)) return {};
    // The snapshots follow the records, whose texts may hold any word.
    const size_t records = ListOpen(text, "\"records\"", 0);
    const size_t after = records == std::string_view::npos ? records : ForEachListObject(text, records, nullptr);
    const size_t open = after == std::string_view::npos ? after : ListOpen(text, "\"snapshots\"", after);
    std::string_view found;
    if (open != std::string_view::npos)
        ForEachListObject(text, open, [&](std::string_view snapshot) {
            if (found.empty() && PrintSnapshotId(snapshot) == id) found = snapshot;
        });
    return found;
}

std::vector<std::string> SidecarRecordTexts(std::string_view text) {
    std::vector<std::string> texts;
    ForEachSidecarRecord(text, [&texts](std::string_view record) { texts.emplace_back(record); });
    return texts;
}

std::vector<std::string> LedgerSidecarCandidates(const std::string& path) {
    std::vector<std::string> out;
    if (path.empty()) return out;
    const fs::path folder = fs::path(path).parent_path();
    const fs::path folders[] = {folder, folder.parent_path(), folder / "Audio Files"};
    for (const fs::path& where : folders) {
        std::error_code ec;
        if (where.empty() || !fs::is_directory(where, ec) || ec) continue;
        std::vector<std::string> found;
        for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
            // A link is no sidecar: it could name any file of the user's.
            std::error_code linkError;
            if (it->is_symlink(linkError) || linkError) continue;
            const std::string name = it->path().filename().string();
            if (name.size() > kSidecarSuffix.size() &&
                name.compare(name.size() - kSidecarSuffix.size(), kSidecarSuffix.size(), kSidecarSuffix) == 0)
                found.push_back(it->path().string());
        }
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

namespace {

// Puts one record into the ledger at relativePath (never over a file
// there), the snapshot it names first (once: stored lists those already
// written). "written" when it now stands there, "exists" when a record
// stood there already, "" with the reason printed otherwise.
std::string InstallSidecarRecord(const std::string& dir, std::string_view text, std::string_view snapshot,
                                 const std::string& snapshotId, const std::string& relativePath,
                                 std::set<std::string>& stored) {
    if (!snapshotId.empty() && !stored.count(snapshotId)) {
        std::string why;
        if (!LedgerStoreSnapshot(dir, snapshot, why)) {
            std::printf("[Ledger] sidecar import write failed: %s (%s)\n",
                        (dir + "/" + LedgerSnapshotPath(snapshotId)).c_str(), why.c_str());
            return {};
        }
        stored.insert(snapshotId);
    }
    const std::string target = dir + "/" + relativePath;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    std::string why;
    if (CreateFileExclusive(target, text, why)) return "written";
    if (why == "File exists") return "exists";
    std::printf("[Ledger] sidecar import write failed: %s (%s)\n", target.c_str(), why.c_str());
    return {};
}

// The snapshot a sidecar's record names, from the sidecar; "" with the
// reason printed when the sidecar does not hold it.
std::string_view SidecarSnapshotOf(std::string_view sidecarText, const JsonValue& record) {
    const std::string& id = GetJsonString(record, "snapshot");
    const std::string_view snapshot = FindSidecarSnapshot(sidecarText, id);
    if (snapshot.empty())
        std::printf("[Ledger] sidecar record %s names a snapshot the sidecar does not hold - not recorded\n",
                    GetJsonString(record, "printId").c_str());
    return snapshot;
}

// Whether the record's id and time (which become its path in the ledger)
// and its index row are of the forms the ledger holds; when not, the reason
// is printed after the sidecar's name and the record is not used.
bool SidecarRecordFits(const std::string& sidecarName, const JsonValue& record, const std::string& relativePath) {
    const std::string& printId = GetJsonString(record, "printId");
    std::string problem;
    if (!IsLedgerPrintId(printId)) problem = "record has an invalid printId";
    else if (!IsLedgerTimestamp(GetJsonString(record, "createdUTC"))) problem = "record has an invalid createdUTC";
    else if (std::string row = LedgerIndexRowProblem(record, relativePath); !row.empty())
        problem = "record " + printId + " cannot be indexed (" + row + ")";
    if (problem.empty()) return true;
    std::printf("[Ledger] sidecar %s: %s - not used\n", sidecarName.c_str(), problem.c_str());
    return false;
}

} // namespace

bool LedgerImportSidecar(const std::string& path, uint64_t contentHash, const std::string& fingerprint,
                         std::string* printIdOut) {
    const std::string hashText = contentHash != 0 ? HexId64(contentHash) : std::string();
    if (path.empty() || (hashText.empty() && fingerprint.empty())) return false;
    for (const std::string& sidecar : LedgerSidecarCandidates(path)) {
        const MappedFile file(sidecar);
        if (!file.opened()) continue;
        const std::string sidecarName = FileName(sidecar);
        int matches = 0;
        std::string matchText;
        JsonValue match;
        ForEachSidecarRecord(file.text(), [&](std::string_view text) {
            // Only a record that holds one of the file's own keys can match;
            // the others are not worth parsing.
            if ((hashText.empty() || text.find(hashText) == std::string_view::npos) &&
                (fingerprint.empty() || text.find(fingerprint) == std::string_view::npos))
                return;
            if (CheckPrintRecordText(text) == PrintRecordCheck::Damaged) {
                std::printf("[Ledger] sidecar %s: a damaged record was not used\n", sidecarName.c_str());
                return;
            }
            bool whole = false;
            JsonValue record = ParseJsonText(std::string(text), &whole);
            if (!record.IsObject() || !whole) return;
            // The record must describe this very file: its sound, or its
            // bytes when it names no other sound (the same bytes are the
            // same sound; the content hash reads only the file's ends).
            const std::string& pcm = GetJsonString(record["audioFingerprint"], "pcmHash");
            const bool sameSound = !fingerprint.empty() && pcm == fingerprint;
            const bool sameBytes = !hashText.empty() && GetJsonString(record, "outputHash") == hashText &&
                                   (pcm.empty() || fingerprint.empty() || sameSound);
            if (!sameSound && !sameBytes) return;
            ++matches;
            matchText.assign(text);
            match = std::move(record);
        });
        if (matches == 0) continue;
        if (matches >= 2) {
            std::printf("[Ledger] sidecar %s: %d records match - ambiguous, not guessing\n", sidecarName.c_str(),
                        matches);
            return false;
        }
        const std::string& printId = GetJsonString(match, "printId");
        const std::string& createdUTC = GetJsonString(match, "createdUTC");
        // The id and the time become the record's path in the ledger: only
        // the forms this program writes can never lead out of it. And a
        // record whose row the index would not read back would spoil it.
        const std::string relative = LedgerSidecarRecordPath(printId, createdUTC);
        if (!SidecarRecordFits(sidecarName, match, relative)) return false;
        PrintIndexRow known;
        if (LedgerHasPrintId(printId, known)) {
            // The ledger's own print answers, and only for its own sound.
            if ((!known.outputHash.empty() || !known.pcmHash.empty()) &&
                !(!hashText.empty() && known.outputHash == hashText) &&
                !(!fingerprint.empty() && known.pcmHash == fingerprint)) {
                std::printf("[Ledger] sidecar %s names print %s, whose sound in the ledger is not this file's - "
                            "not taken\n",
                            sidecarName.c_str(), printId.c_str());
                return false;
            }
            if (printIdOut) *printIdOut = printId;
            return true;
        }
        const std::string dir = LedgerDir();
        if (dir.empty()) return false;
        // What the ledger keeps of it leads only where a recovery may lead:
        // its paths outside the folders, and the ids beside them, are not
        // written (its snapshot's neither, stored under the id of what is
        // kept of it).
        ConfineFolders folders = MakeConfineFolders(SidecarRecordFolders(path));
        std::string snapshotText, snapshotId;
        JsonValue confined = ConfineRecordJson(match, folders);
        if (match.Has("snapshot")) {
            const std::string_view snapshot = SidecarSnapshotOf(file.text(), match);
            if (snapshot.empty()) return false;
            bool whole = false;
            const JsonValue parsed = ParseJsonText(std::string(snapshot), &whole);
            if (!parsed.IsObject() || !whole) return false;
            snapshotText = JsonObjectText(ConfineRecordJson(parsed, folders));
            snapshotId = PrintSnapshotId(snapshotText);
            JsonMembers members = confined.members();
            for (JsonMember& member : members)
                if (member.first == "snapshot") member.second.SetText(snapshotId);
            confined.SetObject() = std::move(members);
        }
        // Its own check goes, and a new one seals what is kept.
        JsonMembers members = confined.members();
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [](const JsonMember& member) { return member.first == "qfRecordCheck"; }),
                      members.end());
        confined.SetObject() = std::move(members);
        const std::string recordText = SealPrintRecordText(JsonObjectText(confined) + "\n");
        std::set<std::string> stored;
        if (InstallSidecarRecord(dir, recordText, snapshotText, snapshotId, relative, stored).empty()) return false;
        LedgerRebuildIndex();
        std::printf("[Ledger] imported print %s from sidecar %s\n", printId.c_str(), sidecarName.c_str());
        if (printIdOut) *printIdOut = printId;
        return true;
    }
    return false;
}

int32_t LedgerImportSidecarRecords(const std::string& sidecarPath,
                                   const std::function<bool(const std::string&)>& deliveredHere) {
    const FileDescriptor fd(::open(sidecarPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    return LedgerImportSidecarRecordsFrom(fd.fd, sidecarPath, deliveredHere);
}

int32_t LedgerImportSidecarRecordsFrom(int fd, const std::string& sidecarPath,
                                       const std::function<bool(const std::string&)>& deliveredHere) {
    const std::string dir = LedgerDir();
    if (dir.empty()) return 0;
    const MappedFile file(fd);
    if (!file.opened()) return 0;
    const std::string sidecarName = FileName(sidecarPath);
    int32_t added = 0;
    std::set<std::string> storedSnapshots;
    ConfineFolders folders;  // made when a record first names a file
    ForEachSidecarRecord(file.text(), [&](std::string_view text) {
        if (CheckPrintRecordText(text) == PrintRecordCheck::Damaged) {
            std::printf("[Ledger] sidecar %s: a damaged record was not imported\n", sidecarPath.c_str());
            return;
        }
        bool whole = false;
        const JsonValue record = ParseJsonText(std::string(text), &whole);
        if (!record.IsObject() || !whole) return;
        const std::string& printId = GetJsonString(record, "printId");
        const std::string& createdUTC = GetJsonString(record, "createdUTC");
        if (!IsLedgerPrintId(printId) || !IsLedgerTimestamp(createdUTC)) return;
        const std::string& outputPath = GetJsonString(record, "outputPath");
        if (deliveredHere && !deliveredHere(outputPath)) {
            std::printf("[Ledger] sidecar record %s names a file this delivery did not write - not recorded\n",
                        printId.c_str());
            return;
        }
        const std::string relative = LedgerRecordPath(printId, createdUTC);
        if (!SidecarRecordFits(sidecarName, record, relative)) return;
        // Never on the record's own word: the file it names must be the very
        // file it describes, and is read only where its path leads inside
        // the folders a sidecar's record may lead into.
        uint64_t hash = 0, size = 0;
        std::string leadsTo;
        if (folders.folders.empty()) folders = MakeConfineFolders(SidecarRecordFolders(sidecarPath));
        if (outputPath.empty() || !PathInsideFolders(outputPath, folders, &leadsTo) || !FileExists(leadsTo) ||
            !ComputeFileId(leadsTo, hash, size) || HexId64(hash) != GetJsonString(record, "outputHash")) {
            std::printf("[Ledger] sidecar record %s does not describe the file it names - not recorded\n",
                        printId.c_str());
            return;
        }
        struct stat st {};
        if (::lstat((dir + "/" + relative).c_str(), &st) == 0) return;  // recorded before the kill
        std::string_view snapshot;
        if (record.Has("snapshot") && (snapshot = SidecarSnapshotOf(file.text(), record)).empty()) return;
        if (InstallSidecarRecord(dir, text, snapshot, GetJsonString(record, "snapshot"), relative,
                                 storedSnapshots) == "written")
            ++added;
    });
    if (added > 0) LedgerRebuildIndex();
    return added;
}
