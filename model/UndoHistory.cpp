#include "model/UndoHistory.h"

#include "model/EditGuard.h"
#include "model/EngineHooks.h"
#include "model/LayerPrefetch.h"
#include "model/UIState.h"
#include "platform/PageMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <vector>

UndoHistory gUndoHistory;

namespace {

// How far ahead in the previous snapshot a record is looked for, so that
// records after a few deleted ones are still shared.
constexpr size_t kShareLookahead = 32;

// Sameness for sharing a record between snapshots: the stored copy must be
// bit for bit what a full copy would hold. The defaulted == is not that (it
// takes -0 for 0 and never matches a NaN) and, comparing float by float, is
// several times slower than comparing bytes. So a record is compared as its
// bytes, except for the members that own memory elsewhere (strings, lists,
// nested records), which are compared by their contents. A member left off a
// record's list below is compared as bytes too: for a container that only
// ever reads as different (two live containers never hold the same buffer),
// so the record is copied rather than shared and nothing is lost.
struct ByteSpan {
    size_t offset = 0;
    size_t size = 0;
};

bool SameRecord(const TimelineEvent& a, const TimelineEvent& b);
bool SameRecord(const Result& a, const Result& b);
bool SameRecord(const AlloySource& a, const AlloySource& b);
bool SameRecord(const SoundHistoryEntry& a, const SoundHistoryEntry& b);

bool SameValue(const std::string& a, const std::string& b) { return a == b; }
bool SameValue(const SharedText& a, const SharedText& b) { return a == b; }

// A layer's curve: one block (or none on both sides) is the same points
// without reading them; two blocks are compared as bytes, so that a pass
// that wrote the same points again still lets the layer be shared.
template <size_t N>
bool SameValue(const LayerCurve<N>& a, const LayerCurve<N>& b) {
    return a.data() == b.data() || std::memcmp(a.data(), b.data(), N * sizeof(float)) == 0;
}

template <typename T>
bool SameValue(const T& a, const T& b) {
    if constexpr (std::is_trivially_copyable_v<T>)
        return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(T)) == 0;
    else
        return SameRecord(a, b);
}

template <typename T>
bool SameValue(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    if constexpr (std::is_trivially_copyable_v<T>) {
        return a.empty() || std::memcmp(static_cast<const void*>(a.data()), static_cast<const void*>(b.data()),
                                        a.size() * sizeof(T)) == 0;
    } else {
        for (size_t i = 0; i < a.size(); ++i)
            if (!SameValue(a[i], b[i])) return false;
        return true;
    }
}

// The bytes of a T to compare as bytes: all but the listed members and the
// padding. Padding is found as the bytes a copy never writes: `probe` is
// copied into storage filled three different ways, and a byte that still
// shows the fill in all three is padding. (Comparing it would keep a record
// and its own copy apart; a member byte, or a forgotten container's
// pointers, always reads the same in the three copies or differs from every
// fill, so it stays compared.)
template <auto... Members, typename T>
std::vector<ByteSpan> ComparedBytes(const T& probe) {
    const auto* base = reinterpret_cast<const char*>(&probe);
    std::vector<bool> compared(sizeof(T), true);
    const ByteSpan owning[] = {
        ByteSpan{static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*Members)) - base), sizeof(probe.*Members)}...};
    for (const ByteSpan& span : owning) std::fill_n(compared.begin() + static_cast<std::ptrdiff_t>(span.offset), span.size, false);

    constexpr unsigned char kFills[] = {0x00, 0xFF, 0x5A};
    std::vector<bool> padding(sizeof(T), true);
    for (unsigned char fill : kFills) {
        struct alignas(T) Storage {
            unsigned char bytes[sizeof(T)];
        };
        auto storage = std::make_unique<Storage>();
        std::memset(storage->bytes, fill, sizeof(T));
        T* copy = new (storage->bytes) T(probe);
        for (size_t i = 0; i < sizeof(T); ++i)
            if (storage->bytes[i] != fill) padding[i] = false;
        copy->~T();
    }
    std::vector<ByteSpan> spans;
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (!compared[i] || padding[i]) continue;
        if (!spans.empty() && spans.back().offset + spans.back().size == i)
            ++spans.back().size;
        else
            spans.push_back(ByteSpan{i, 1});
    }
    return spans;
}

template <typename T>
bool SameBytesIn(const T& a, const T& b, const std::vector<ByteSpan>& spans) {
    const auto* pa = reinterpret_cast<const char*>(&a);
    const auto* pb = reinterpret_cast<const char*>(&b);
    for (const ByteSpan& s : spans)
        if (std::memcmp(pa + s.offset, pb + s.offset, s.size) != 0) return false;
    return true;
}

// The plain bytes first (most of a record, and where most edits land), then
// the owning members by content.
template <auto... Members, typename T>
bool SameRecordOf(const T& a, const T& b) {
    static const std::vector<ByteSpan> plain = ComparedBytes<Members...>(a);
    return SameBytesIn(a, b, plain) && (SameValue(a.*Members, b.*Members) && ...);
}

bool SameRecord(const TimelineEvent& a, const TimelineEvent& b) {
    return SameRecordOf<&TimelineEvent::pinnedFileId, &TimelineEvent::pinnedFiles, &TimelineEvent::pinnedFileIds,
                        &TimelineEvent::bedLayerLoop, &TimelineEvent::bedLayerWeight, &TimelineEvent::bounceSource>(a,
                                                                                                                   b);
}

bool SameRecord(const Result& a, const Result& b) {
    return SameRecordOf<&Result::name, &Result::filepath, &Result::fileId, &Result::fillChunks, &Result::alloyMid,
                        &Result::alloyHigh, &Result::alloyEnv, &Result::soundHistory, &Result::fillGain,
                        &Result::deconGain, &Result::densityGain, &Result::intGain, &Result::alloyWeightCurve,
                        &Result::alloyIntensityCurve>(a, b);
}

bool SameRecord(const AlloySource& a, const AlloySource& b) {
    return SameRecordOf<&AlloySource::filepath, &AlloySource::fileId, &AlloySource::name>(a, b);
}

bool SameRecord(const SoundHistoryEntry& a, const SoundHistoryEntry& b) {
    return SameRecordOf<&SoundHistoryEntry::name, &SoundHistoryEntry::filepath, &SoundHistoryEntry::fileId>(a, b);
}

// The text a record holds on the heap is where comparing it waits longest:
// the records lie one after another, which the processor reads ahead on its
// own, but their strings lie wherever they were allocated. So a compare
// asks for the strings of the record this many places ahead.
constexpr size_t kPrefetchAhead = 8;

void PrefetchText(const std::string& s) { __builtin_prefetch(s.data()); }
void PrefetchText(const SharedText& s) { __builtin_prefetch(&s.str()); }

void PrefetchHeld(const Result& r) {
    PrefetchText(r.name);
    PrefetchText(r.filepath);
    PrefetchText(r.fileId);
}

void PrefetchHeld(const TimelineEvent& e) { PrefetchText(e.pinnedFileId); }

// A copy loop asks for the holders of a record this many records ahead
// (PrefetchLayerHolders).
void PrefetchHolders(const Result& r) { PrefetchLayerHolders(r); }

void PrefetchHolders(const TimelineEvent&) {}

// Below this many records the comparison stays on the calling thread.
constexpr size_t kParallelCompareMin = 4096;
constexpr unsigned kMaxCompareThreads = 4;
// Records a thread claims at a time: one chunk of a snapshot's records.
constexpr size_t kCompareChunk = SharedRecords<Result>::kChunkSize;
static_assert(kCompareChunk == SharedRecords<TimelineEvent>::kChunkSize);

// For every index both lists have, whether current[i] is the same as
// previous[i]: the usual edit moves nothing, so this settles almost every
// record. Comparing is reading memory, so a large project's records are
// shared out in chunks to a few helper threads and the calling thread alike
// (only reading; the result is the same as on one thread). The calling
// thread takes chunks too, so a helper the system is slow to run costs at
// most the chunk it holds; a chunk whose helper failed is done again here.
template <typename T>
std::vector<char> SameInPlace(const std::vector<T>& current, const SharedRecords<T>& previous) {
    const size_t count = std::min(current.size(), previous.size());
    std::vector<char> same(count, 0);
    const size_t chunks = (count + kCompareChunk - 1) / kCompareChunk;
    std::vector<char> chunkDone(chunks, 0);
    auto compareChunk = [&](size_t chunk) {
        const size_t end = std::min(count, (chunk + 1) * kCompareChunk);
        // Only while records keep matching: a record that differs mostly
        // differs in its first bytes (a Build's new serials) and its texts
        // are never read, so asking for them would only load the memory.
        bool ahead = true;
        const size_t first = chunk * kCompareChunk;
        const std::shared_ptr<const T>* stored = previous.ChunkRecords(chunk);
        for (size_t i = first; i < end; ++i) {
            if (ahead && i + kPrefetchAhead < end) {
                PrefetchHeld(current[i + kPrefetchAhead]);
                PrefetchHeld(*stored[i - first + kPrefetchAhead]);
            }
            same[i] = SameRecord(*stored[i - first], current[i]) ? 1 : 0;
            ahead = same[i] != 0;
        }
        chunkDone[chunk] = 1;
    };
    std::atomic<size_t> nextChunk{0};
    auto takeChunks = [&] {
        for (size_t chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) compareChunk(chunk);
    };
    const unsigned helpers =
        count < kParallelCompareMin ? 0u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxCompareThreads) - 1;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < helpers; ++t) {
        try {
            workers.emplace_back([&takeChunks] {
                try {
                    takeChunks();
                } catch (...) {
                    // Its chunk stays not done and is compared again below.
                }
            });
        } catch (const std::system_error&) {
            break;  // the chunks are taken by the threads there are
        }
    }
    std::exception_ptr error;
    try {
        takeChunks();
    } catch (...) {
        error = std::current_exception();
    }
    for (std::thread& worker : workers) worker.join();
    if (error) std::rethrow_exception(error);
    for (size_t chunk = 0; chunk < chunks; ++chunk)
        if (chunkDone[chunk] == 0) compareChunk(chunk);
    return same;
}

// A list as a snapshot stores it, and the block of records behind it when
// every record is the block's element at the same index (a list stored in
// whole): taking such a snapshot back moves the block's list out rather than
// copying it, when nothing else holds any of its records.
template <typename T>
struct SharedList {
    SharedRecords<T> records;
    std::shared_ptr<std::vector<T>> whole;
};

// Copies current[i] for every i of `indices` into one block that the copies
// share, and points out[i] at its copy: a snapshot of thousands of new
// layers is one allocation rather than thousands. Returns the block.
template <typename T>
std::shared_ptr<std::vector<T>> CopyIntoOneBlock(const std::vector<T>& current, const std::vector<size_t>& indices,
                                                 SharedRecords<T>& out) {
    if (indices.empty()) return nullptr;
    auto block = std::make_shared<std::vector<T>>();
    block->reserve(indices.size());
    // After a Build the block is tens of megabytes the process has not
    // written yet. Page by page, each first write traps, and a machine busy
    // with other work hands out those pages slowly enough that the traps
    // cost several times the copy; mapped in one call they cost a fraction.
    PrefaultForWrite(block->data(), indices.size() * sizeof(T));
    for (size_t j = 0; j < indices.size(); ++j) {
        if (j + kPrefetchAhead < indices.size()) PrefetchHolders(current[indices[j + kPrefetchAhead]]);
        block->push_back(current[indices[j]]);
    }
    // Aliasing pointers: each names its record and keeps the block alive.
    for (size_t j = 0; j < indices.size(); ++j) out.Set(indices[j], std::shared_ptr<const T>(block, &(*block)[j]));
    return block;
}

// The whole list, moved into a block of its own: nothing is copied.
template <typename T>
SharedList<T> MoveIntoOneBlock(std::vector<T>&& list) {
    SharedList<T> out;
    if (list.empty()) return out;
    out.whole = std::make_shared<std::vector<T>>(std::move(list));
    out.records = SharedRecords<T>(out.whole);
    return out;
}

// The records of a snapshot being dropped, as a list of values: moved out
// of its block when the snapshot holds the only pointers to it, copied
// otherwise. Empties `list`. (A chunk another snapshot shares counts its
// pointers into the block once for both, so the count says the snapshot
// holds them alone only where it holds its chunks alone.)
template <typename T>
std::vector<T> TakeRecords(SharedList<T>& list) {
    std::vector<T> out;
    if (list.whole && list.whole->size() == list.records.size() && list.records.OwnsAllChunks() &&
        list.whole.use_count() == static_cast<long>(list.records.size()) + 1) {
        list.records.clear();
        out = std::move(*list.whole);
    } else {
        out.reserve(list.records.size());
        PrefaultForWrite(out.data(), list.records.size() * sizeof(T));
        for (const auto& record : list.records) out.push_back(*record);
        list.records.clear();
    }
    list.whole.reset();
    return out;
}

// The serial a record keeps through a Build that leaves it alone, so that it
// is found wherever the Build's sort put it; 0 for records without one.
uint32_t RecordSerial(const Result& r) { return r.serial; }
uint32_t RecordSerial(const TimelineEvent&) { return 0; }

// Whether no record of `current` can be the same as one of `previous`
// without reading them in pairs: a layer's serial is among the bytes
// compared, and serials only grow, so when every serial of `current` lies
// above every serial of `previous` (a Build made them all), each record is
// new. Reading one number a record is a small part of comparing them.
bool NoneCanMatch(const std::vector<Result>& current, const SharedRecords<Result>& previous) {
    if (current.empty() || previous.empty()) return false;
    uint32_t lowest = UINT32_MAX;
    for (const Result& r : current) lowest = std::min(lowest, r.serial);
    for (size_t c = 0; c < previous.ChunkCount(); ++c) {
        const std::shared_ptr<const Result>* stored = previous.ChunkRecords(c);
        for (size_t k = 0; k < previous.ChunkSpan(c); ++k)
            if (stored[k]->serial >= lowest) return false;
    }
    return true;
}

bool NoneCanMatch(const std::vector<TimelineEvent>&, const SharedRecords<TimelineEvent>&) { return false; }

// Which records of `current` are the same as one of `previous`: records[i]
// points at the record of `previous` it can share, or is empty for the
// indices listed in `fresh` (new or changed), ascending.
template <typename T>
struct MatchedRecords {
    SharedRecords<T> records;
    std::vector<size_t> fresh;
};

// Walks both lists in step: a record that matches one a little further on in
// `previous` skips the ones between (they were deleted). After many misses
// (a Build) the records left are also looked up by serial, so that a layer
// the Build kept is shared wherever it now stands.
// `compared`, when given, is SameInPlace(current, *previous) already found.
template <typename T>
MatchedRecords<T> MatchRecords(const std::vector<T>& current, const SharedRecords<T>* previous,
                               std::vector<char> compared = {}) {
    MatchedRecords<T> m;
    SharedRecords<T>& out = m.records;
    out = SharedRecords<T>(current.size());
    if (previous != nullptr && compared.empty() && NoneCanMatch(current, *previous)) {
        m.fresh.resize(current.size());
        for (size_t i = 0; i < current.size(); ++i) m.fresh[i] = i;
        return m;
    }
    const std::vector<char> sameInPlace =
        previous == nullptr ? std::vector<char>() : !compared.empty() ? std::move(compared) : SameInPlace(current, *previous);
    size_t next = 0;
    size_t misses = 0;  // records in a row that matched nothing
    for (size_t i = 0; i < current.size(); ++i) {
        bool found = false;
        if (previous != nullptr && misses >= kShareLookahead) {
            // A long run of new records, as after a Build: the look-ahead
            // would compare each with the same window again and again, so
            // only two are tried: the record at the same index (the run was
            // changed in place) and the next one in step (the run was
            // inserted). A match puts the walk back in step there.
            size_t match = previous->size();
            if (i < sameInPlace.size() && sameInPlace[i] != 0)
                match = i;
            else if (next < previous->size() && next != i && SameRecord(*(*previous)[next], current[i]))
                match = next;
            if (match < previous->size()) {
                out.Set(i, (*previous)[match]);
                next = match + 1;
                found = true;
            }
        } else if (previous != nullptr) {
            const size_t end = std::min(previous->size(), next + kShareLookahead);
            for (size_t k = next; k < end; ++k) {
                const bool same = k == i ? sameInPlace[k] != 0 : SameRecord(*(*previous)[k], current[i]);
                if (same) {
                    out.Set(i, (*previous)[k]);
                    next = k + 1;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            misses = 0;
        } else {
            ++misses;
            m.fresh.push_back(i);
        }
    }
    if (previous != nullptr && m.fresh.size() >= kShareLookahead && RecordSerial(current[m.fresh.front()]) != 0) {
        // Only a previous record whose serial lies among the fresh ones' can
        // match one: after a Build every serial is new (above all of the
        // last snapshot's), and nothing is looked up.
        uint32_t lowest = UINT32_MAX, highest = 0;
        for (size_t i : m.fresh) {
            lowest = std::min(lowest, RecordSerial(current[i]));
            highest = std::max(highest, RecordSerial(current[i]));
        }
        std::unordered_map<uint32_t, size_t> bySerial;
        for (size_t k = 0; k < previous->size(); ++k) {
            const uint32_t serial = RecordSerial(*(*previous)[k]);
            if (serial >= lowest && serial <= highest) bySerial.emplace(serial, k);
        }
        if (!bySerial.empty()) {
            std::vector<size_t> unmatched;
            for (size_t i : m.fresh) {
                const auto it = bySerial.find(RecordSerial(current[i]));
                if (it != bySerial.end() && SameRecord(*(*previous)[it->second], current[i]))
                    out.Set(i, (*previous)[it->second]);
                else
                    unmatched.push_back(i);
            }
            m.fresh = std::move(unmatched);
        }
    }
    // Where a whole chunk came out the same (every record shared, in step),
    // the previous snapshot's chunk is kept instead of this copy of it.
    if (previous != nullptr) out.ShareSameChunks(*previous);
    return m;
}

// Copies `current` into shared records, reusing the records of `previous`
// that are the same; all of a call's copies go into one block.
template <typename T>
SharedList<T> ShareRecords(const std::vector<T>& current, const SharedRecords<T>* previous) {
    MatchedRecords<T> m = MatchRecords(current, previous);
    SharedList<T> out;
    out.records = std::move(m.records);
    auto block = CopyIntoOneBlock(current, m.fresh, out.records);
    if (m.fresh.size() == current.size()) out.whole = std::move(block);
    return out;
}

// The snapshot of a list whose only changes since `previous` (the same
// length) are at the indices `marked` (ascending, unique, in range): those
// records are copied into one block, every other one is shared unread, and
// so is every chunk of pointers that holds none of them.
template <typename T>
SharedRecords<T> ShareAllBut(const std::vector<T>& current, const SharedRecords<T>& previous,
                             const std::vector<size_t>& marked) {
    SharedRecords<T> out(previous);
    CopyIntoOneBlock(current, marked, out);
    return out;
}

// Where the indices a snapshot copies came from: the scope an edit named,
// or the lists' own marks of what was written.
enum class ScopeSource : uint8_t { Named, Tracked };

#ifndef NDEBUG
// A scope that named too little, or a write the lists did not see (through a
// reference taken before the push), would lose the rest of the change from
// the history without a sign, so Debug builds (the test suite) read every
// record anyway and stop at the first one changed but not copied.
template <typename T>
void CheckScopeCovers(const char* what, ScopeSource source, const std::vector<T>& current,
                      const SharedRecords<T>& previous, const std::vector<size_t>& marked) {
    const std::vector<char> same = SameInPlace(current, previous);
    std::vector<char> named(current.size(), 0);
    for (size_t i : marked) named[i] = 1;
    for (size_t i = 0; i < same.size(); ++i) {
        if (same[i] == 0 && named[i] == 0) {
            if (source == ScopeSource::Named)
                std::fprintf(stderr, "Undo: %s %zu changed outside the scope its edit named\n", what, i);
            else
                std::fprintf(stderr, "Undo: %s %zu changed but not marked as written since the last snapshot\n",
                             what, i);
            std::abort();
        }
    }
}
#endif

template <typename T>
SharedRecords<T> ShareScoped(const char* what, ScopeSource source, const std::vector<T>& current,
                             const SharedRecords<T>& previous, const std::vector<size_t>& marked) {
#ifndef NDEBUG
    CheckScopeCovers(what, source, current, previous, marked);
#else
    (void)what;
    (void)source;
#endif
    return ShareAllBut(current, previous, marked);
}

// The layers a scope names: its own, and those built for its events.
std::vector<size_t> ScopedLayers(const UndoScopeClaim& claim, const std::vector<Result>& results) {
    std::vector<size_t> out = claim.layers;
    if (!claim.eventsWithLayers.empty()) {
        for (size_t i = 0; i < results.size(); ++i)
            if (std::binary_search(claim.eventsWithLayers.begin(), claim.eventsWithLayers.end(), results[i].eventIdx))
                out.push_back(i);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Indices in [0, size) of `indices`, ascending and unique.
std::vector<size_t> ValidIndices(const std::vector<int32_t>& indices, size_t size) {
    std::vector<size_t> out;
    for (int32_t i : indices)
        if (i >= 0 && static_cast<size_t>(i) < size) out.push_back(static_cast<size_t>(i));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

uint64_t gNextSnapshotId = 1;
std::atomic<uint64_t> gScopeBreaks{0};       // ForgetUndoScope calls, from any thread
std::atomic<uint64_t> gNamedScopeBreaks{0};  // ForgetNamedUndoScope calls, from any thread

// The ForgetUndoScope and ForgetNamedUndoScope calls so far: a named scope
// holds while this stays the same.
uint64_t NamedScopeBreaks() { return gScopeBreaks.load() + gNamedScopeBreaks.load(); }

// The snapshot the lists' marks count from (0: none), and the ForgetUndoScope
// calls counted when they were set.
struct TrackedBase {
    uint64_t snapshotId = 0;
    uint64_t breaks = 0;
};
TrackedBase gTrackedBase;

// The write counts of the lists and the ForgetUndoScope calls, read before
// a snapshot reads the lists, so that a write racing the snapshot still
// counts against the next one.
struct WritesSeen {
    uint64_t events = 0;
    uint64_t results = 0;
    uint64_t breaks = 0;
};

WritesSeen SeeWrites() {
    return WritesSeen{gDocument.events.WritesSeen(), gDocument.results.WritesSeen(), gScopeBreaks.load()};
}

// The lists' marks count from the snapshot `snapshotId` from now on; the
// records of `writtenEvents` and `writtenLayers` (or, where null, every one)
// count as written already.
void RebaseMarks(const WritesSeen& seen, uint64_t snapshotId, const std::vector<size_t>* writtenEvents,
                 const std::vector<size_t>* writtenLayers) {
    Document& d = gDocument;
    if (writtenEvents != nullptr)
        d.events.Rebase(seen.events, *writtenEvents);
    else
        d.events.ForgetBase();
    if (writtenLayers != nullptr)
        d.results.Rebase(seen.results, *writtenLayers);
    else
        d.results.ForgetBase();
    gTrackedBase = TrackedBase{snapshotId, seen.breaks};
}

// The newest snapshot on either stack: the best guess of what the current
// state shares records with. After an undo that is the step it moved onto
// the redo stack, which the marks count from.
const StoredEditState* NewestSnapshot() {
    const uint64_t marked = gTrackedBase.snapshotId;
    if (!gUndoHistory.redoStack.empty() && marked != 0 && gUndoHistory.redoStack.back().id == marked)
        return &gUndoHistory.redoStack.back();
    if (!gUndoHistory.undoStack.empty()) return &gUndoHistory.undoStack.back();
    if (!gUndoHistory.redoStack.empty()) return &gUndoHistory.redoStack.back();
    return nullptr;
}

// What the scope named against `like` says of the current lists: for each
// list it still describes, the indices at which that list may differ from
// the same list of `like`. Ends the scope: whatever happens next starts from
// a new snapshot.
// When no scope was named (or it no longer holds), the lists' own marks say
// the same, for each list whose marks count from `like`.
struct ScopedIndices {
    bool eventsNamed = false;
    ScopeSource eventsFrom = ScopeSource::Named;
    std::vector<size_t> events;
    bool layersNamed = false;
    ScopeSource layersFrom = ScopeSource::Named;
    std::vector<size_t> layers;
};

// Of the records a list marked as written, those that differ from the
// snapshot's: a record written with the value it had, or only reached
// through a non-const access, is still shared.
template <typename T>
void KeepChanged(std::vector<size_t>& marked, const std::vector<T>& current,
                 const SharedRecords<T>& previous) {
    std::erase_if(marked, [&](size_t i) { return SameRecord(*previous[i], current[i]); });
}

ScopedIndices TakeScope(const StoredEditState* like) {
    const Document& d = gDocument;
    UndoScopeClaim claim = std::move(gUndoHistory.scope);
    gUndoHistory.scope = UndoScopeClaim();
    ScopedIndices out;
    if (like == nullptr) return out;
    if (claim.active && like->id == claim.baseId && claim.breaks == NamedScopeBreaks()) {
        if (d.events.data() == claim.eventsData && d.events.size() == claim.eventsSize &&
            like->events.size() == d.events.size()) {
            out.eventsNamed = true;
            out.events = claim.events;
        }
        if (d.results.data() == claim.resultsData && d.results.size() == claim.resultsSize &&
            like->results.size() == d.results.size()) {
            out.layersNamed = true;
            out.layers = ScopedLayers(claim, d.results);
        }
    }
    if (like->id != gTrackedBase.snapshotId || gTrackedBase.breaks != gScopeBreaks.load()) return out;
    if (!out.eventsNamed && like->events.size() == d.events.size() && d.events.WrittenSinceBase(out.events)) {
        out.eventsNamed = true;
        out.eventsFrom = ScopeSource::Tracked;
        KeepChanged(out.events, d.events.Items(), like->events);
    }
    if (!out.layersNamed && like->results.size() == d.results.size() && d.results.WrittenSinceBase(out.layers)) {
        out.layersNamed = true;
        out.layersFrom = ScopeSource::Tracked;
        KeepChanged(out.layers, d.results.Items(), like->results);
    }
    return out;
}

// A snapshot of gDocument, sharing what it can with `like`.
// The lists' marks count from it afterwards.
StoredEditState StoreCurrentState(const StoredEditState* like) {
    const Document& d = gDocument;
    const WritesSeen seen = SeeWrites();
    const ScopedIndices scope = TakeScope(like);
    StoredEditState state;
    if (scope.eventsNamed) {
        state.events = ShareScoped("event", scope.eventsFrom, d.events.Items(), like->events, scope.events);
    } else {
        SharedList<TimelineEvent> events = ShareRecords(d.events.Items(), like ? &like->events : nullptr);
        state.events = std::move(events.records);
        state.eventsWhole = std::move(events.whole);
    }
    if (scope.layersNamed) {
        state.results = ShareScoped("layer", scope.layersFrom, d.results.Items(), like->results, scope.layers);
    } else {
        SharedList<Result> results = ShareRecords(d.results.Items(), like ? &like->results : nullptr);
        state.results = std::move(results.records);
        state.resultsWhole = std::move(results.whole);
    }
    state.id = gNextSnapshotId++;
    state.userShapes = d.userShapes;
    state.bannedFiles = d.bannedFiles;
    state.bannedFileIds = d.bannedFileIds;
    state.scenes = d.scenes;
    state.trackLayout = d.trackLayout;
    state.hasBuild = d.hasBuild;
    const std::vector<size_t> none;
    RebaseMarks(seen, state.id, &none, &none);
    return state;
}

// One list of the document and the same list of a snapshot being taken back
// change places. In two steps, so that the document's list changes only in
// the second (under whatever guards it): PrepareExchange reads and copies,
// ApplyExchange moves. Where the two differ in place at a few indices (what
// a named edit's scope says, or what comparing finds) only those records are
// copied, each way. Otherwise the document gets the snapshot's records
// (moved out when only the snapshot held them), and its own list is kept
// either sharing the snapshot's records it matches, or, when most of it is
// new (a Build), moved whole into the stored state without a copy.
template <typename T>
struct ListExchange {
    enum class Kind { InPlace, MoveWhole, Replace };
    Kind kind = Kind::Replace;
    SharedList<T> stored;        // InPlace, Replace: what the document's list is kept as
    std::vector<size_t> differ;  // InPlace: the indices exchanged
    std::vector<T> replacement;  // MoveWhole, Replace: the document's new list
};

template <typename T>
ListExchange<T> PrepareExchange(const char* what, ScopeSource source, const std::vector<T>& live,
                                SharedList<T>& taken, const std::vector<size_t>* named) {
    using Kind = typename ListExchange<T>::Kind;
    ListExchange<T> x;
    const size_t count = live.size();
    std::vector<char> same;
    if (count == taken.records.size()) {
        if (named != nullptr) {
#ifndef NDEBUG
            CheckScopeCovers(what, source, live, taken.records, *named);
#else
            (void)source;
#endif
            x.differ = *named;
        } else {
            same = SameInPlace(live, taken.records);
            for (size_t i = 0; i < count; ++i)
                if (same[i] == 0) x.differ.push_back(i);
        }
        if (x.differ.size() * 2 <= count) {
            x.kind = Kind::InPlace;
            x.stored.records = taken.records;
            CopyIntoOneBlock(live, x.differ, x.stored.records);
            return x;
        }
        x.differ.clear();
    }
    (void)what;
    MatchedRecords<T> m = MatchRecords(live, &taken.records, std::move(same));
    if (m.fresh.size() * 2 > count) {
        x.kind = Kind::MoveWhole;
    } else {
        x.stored.records = std::move(m.records);
        CopyIntoOneBlock(live, m.fresh, x.stored.records);
    }
    x.replacement = TakeRecords(taken);
    return x;
}

template <typename T>
SharedList<T> ApplyExchange(TrackedList<T>& live, ListExchange<T>& x, const SharedList<T>& taken) {
    using Kind = typename ListExchange<T>::Kind;
    switch (x.kind) {
    case Kind::InPlace:
        for (size_t i : x.differ) live[i] = *taken.records[i];
        return std::move(x.stored);
    case Kind::MoveWhole: {
        SharedList<T> stored = MoveIntoOneBlock(std::move(live.Mutable()));
        live = std::move(x.replacement);
        return stored;
    }
    case Kind::Replace: break;
    }
    live = std::move(x.replacement);
    return std::move(x.stored);
}

void RestoreEditStateMoved(EditState&& state) {
    Document& d = gDocument;
    {
        std::lock_guard<std::recursive_mutex> lock(gEngineMutex);
        d.events = std::move(state.events);
        if (gEngineHooks.clearEventCurvesLocked) gEngineHooks.clearEventCurvesLocked();
        CountEventsChange();
    }
    d.results = std::move(state.results);
    d.userShapes = std::move(state.userShapes);
    d.bannedFiles = std::move(state.bannedFiles);
    d.bannedFileIds = std::move(state.bannedFileIds);
    d.scenes = std::move(state.scenes);
    d.trackLayout = state.trackLayout;
    d.hasBuild = state.hasBuild;
}

// Moves the newest snapshot of `from` into the document, the current state
// onto `to`. The events change under the engine mutex, every cache block's
// event-curve pointer cleared with them.
void ExchangeWithNewest(std::deque<StoredEditState>& from, std::deque<StoredEditState>& to) {
    if (from.empty()) return;
    Document& d = gDocument;
    const WritesSeen seen = SeeWrites();
    const ScopedIndices scope = TakeScope(&from.back());
    StoredEditState taken = std::move(from.back());
    from.pop_back();
    SharedList<TimelineEvent> takenEvents{std::move(taken.events), std::move(taken.eventsWhole)};
    SharedList<Result> takenResults{std::move(taken.results), std::move(taken.resultsWhole)};
    ListExchange<TimelineEvent> events =
        PrepareExchange("event", scope.eventsFrom, d.events.Items(), takenEvents,
                        scope.eventsNamed ? &scope.events : nullptr);
    ListExchange<Result> results = PrepareExchange("layer", scope.layersFrom, d.results.Items(), takenResults,
                                                   scope.layersNamed ? &scope.layers : nullptr);

    StoredEditState current;
    current.id = gNextSnapshotId++;
    current.name = taken.name;
    {
        std::lock_guard<std::recursive_mutex> lock(gEngineMutex);
        SharedList<TimelineEvent> stored = ApplyExchange(d.events, events, takenEvents);
        if (gEngineHooks.clearEventCurvesLocked) gEngineHooks.clearEventCurvesLocked();
        CountEventsChange();
        current.events = std::move(stored.records);
        current.eventsWhole = std::move(stored.whole);
    }
    SharedList<Result> stored = ApplyExchange(d.results, results, takenResults);
    current.results = std::move(stored.records);
    current.resultsWhole = std::move(stored.whole);
    current.userShapes = std::exchange(d.userShapes, std::move(taken.userShapes));
    current.bannedFiles = std::exchange(d.bannedFiles, std::move(taken.bannedFiles));
    current.bannedFileIds = std::exchange(d.bannedFileIds, std::move(taken.bannedFileIds));
    current.scenes = std::exchange(d.scenes, std::move(taken.scenes));
    current.trackLayout = std::exchange(d.trackLayout, taken.trackLayout);
    current.hasBuild = std::exchange(d.hasBuild, taken.hasBuild);
    // The document now differs from the state it left (`current`) in the
    // records exchanged, or, where a list was replaced, anywhere.
    using EventsKind = ListExchange<TimelineEvent>::Kind;
    using LayersKind = ListExchange<Result>::Kind;
    RebaseMarks(seen, current.id, events.kind == EventsKind::InPlace ? &events.differ : nullptr,
                results.kind == LayersKind::InPlace ? &results.differ : nullptr);
    to.push_back(std::move(current));
}

}  // namespace

EditState CaptureEditState() {
    const Document& d = gDocument;
    EditState state;
    state.events = d.events;
    state.results = d.results;
    state.userShapes = d.userShapes;
    state.bannedFiles = d.bannedFiles;
    state.bannedFileIds = d.bannedFileIds;
    state.scenes = d.scenes;
    state.trackLayout = d.trackLayout;
    state.hasBuild = d.hasBuild;
    return state;
}

void RestoreEditState(const EditState& state) {
    ForgetUndoScope();
    EditState copy = state;
    RestoreEditStateMoved(std::move(copy));
}

void PushUndo(const char* name) {
    // At the cap the oldest step goes first, so that a push never holds one
    // step more than the cap, even for a moment (after a Build, one step can
    // be a whole copy of the layers).
    std::deque<StoredEditState>& undo = gUndoHistory.undoStack;
    if (undo.size() >= kMaxUndoSteps && undo.size() > 1) undo.pop_front();
    StoredEditState state = StoreCurrentState(NewestSnapshot());
    state.name = name ? name : "";
    undo.push_back(std::move(state));
    if (undo.size() > kMaxUndoSteps) undo.pop_front();
    gUndoHistory.redoStack.clear();
    // The edit that follows the push changes the project (the events among
    // it) before the next frame.
    gUIState.project.projectDirty = true;
}

void PushUndoFor(const UndoScope& scope, const char* name) {
    PushUndo(name);
    const Document& d = gDocument;
    UndoScopeClaim& claim = gUndoHistory.scope;
    claim.active = true;
    claim.baseId = gUndoHistory.undoStack.back().id;
    claim.events = ValidIndices(scope.events, d.events.size());
    for (size_t i : claim.events) claim.eventsWithLayers.push_back(static_cast<int32_t>(i));
    claim.layers = ValidIndices(scope.layers, d.results.size());
    claim.eventsData = d.events.data();
    claim.eventsSize = d.events.size();
    claim.resultsData = d.results.data();
    claim.resultsSize = d.results.size();
    claim.breaks = NamedScopeBreaks();
}

void ForgetUndoScope() { ++gScopeBreaks; }

void ForgetNamedUndoScope() { ++gNamedScopeBreaks; }

void MarkEventsChanged(ProjectDirtyFlag& dirty, const std::vector<int32_t>& events) {
    const UndoScopeClaim& claim = gUndoHistory.scope;
    const bool inForce = claim.active && claim.breaks == NamedScopeBreaks() && !gUndoHistory.undoStack.empty() &&
                         gUndoHistory.undoStack.back().id == claim.baseId;
    const bool named = inForce && std::all_of(events.begin(), events.end(), [&](int32_t e) {
                           return std::binary_search(claim.eventsWithLayers.begin(), claim.eventsWithLayers.end(), e);
                       });
    if (named)
        dirty.KeepMarked();
    else
        dirty = true;
}

void PerformUndo() { ExchangeWithNewest(gUndoHistory.undoStack, gUndoHistory.redoStack); }

void PerformRedo() { ExchangeWithNewest(gUndoHistory.redoStack, gUndoHistory.undoStack); }

const char* NextUndoName() { return gUndoHistory.undoStack.empty() ? "" : gUndoHistory.undoStack.back().name; }

const char* NextRedoName() { return gUndoHistory.redoStack.empty() ? "" : gUndoHistory.redoStack.back().name; }

void ClearUndoHistory() {
    ForgetUndoScope();
    gUndoHistory.undoStack.clear();
    gUndoHistory.redoStack.clear();
}
