// Re-conform start, worker and apply (see Reconform.h).
#include "session/Reconform.h"
#include "session/EditScope.h"

#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "interchange/AafMediaResolver.h"
#include "interchange/AafSessionReader.h"
#include "interchange/SessionTextReader.h"
#include "ledger/DeliveredProvenance.h"
#include "ledger/LedgerIndex.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/CacheSnapshot.h"
#include "session/EventMoves.h"
#include "session/RevertCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

// Brings a returned session back into the project in two stages: a worker reads the file and
// builds a plan, then the UI applies it. ServeReconform drives both, starting a waiting path and
// later applying the finished plan. The stages share this plan, gAafImportSession and the ready
// flag; the worker fills the first two before it raises the flag, and the applying side moves them
// out. Applying first matches delivered events with those the project still holds and shifts them,
// then adds only what is absent. The document changes inside one edit scope, and a plan that
// changes nothing opens none.
ReconformPlan gReconformPlan;
// Raised by the worker with a release store and read by ServeReconform with an acquire load, so
// whoever sees true also sees the whole plan. It is lowered when a new job starts and when a plan
// is applied.
std::atomic<bool> gReconformPlanReady{false};

namespace {

// The target loudness for a bus made from a track name alone; a bus made from a delivery's record
// takes the record's target instead.
constexpr float kNewBusTarget = -24.0f;

// All the worker needs, gathered on the calling side and copied into the task, so the worker does
// not read the library list itself.
struct ReconformJob {
    std::string path;
    std::string mediaFolder;
    bool isSessionText = false;
    std::vector<std::string> mediaRoots;  // the libraries' folders; the worker adds the deliveries'
};

// The folders the program delivered into, from the ledger's index: a
// returned session may name the media of any of them.
void AddDeliveryFolders(std::vector<std::string>& roots) {
    const std::vector<std::string> folders = LedgerDeliveryFolders();
    roots.insert(roots.end(), folders.begin(), folders.end());
}

// Fills the shared session and plan, then signals. The two stores at the end run after a good
// read, a failed read or a caught exception alike; without them the applying side would wait for a
// plan that never comes.
void RunReconformJob(const ReconformJob& job, UIState& ui) {
    try {
        // Both results are emptied first, so nothing of an earlier session can mix with this one.
        gAafImportSession = AafImportSession{};
        gReconformPlan = ReconformPlan{};
        std::vector<std::string> roots = job.mediaRoots;
        AddDeliveryFolders(roots);
        const bool read = job.isSessionText ? ReadProToolsSessionText(job.path, gAafImportSession)
                                            : ImportAafSession(job.path, job.mediaFolder, gAafImportSession, roots);
        if (read) {
            const std::string originals = job.mediaFolder + "/Original";
            // Reads an original delivery when the plan builder asks for one, from the "Original"
            // folder inside the returned media folder. It holds its own copies of the folder and
            // the roots.
            OriginalDeliveryLoader loader = [originals, roots](const std::string& path, AafImportSession& out) {
                return ImportAafSession(path, originals, out, roots);
            };
            gReconformPlan = BuildReconformPlan(gAafImportSession, loader);
        } else {
            // The reader's first diagnostic serves as the reason shown to the user, with a general
            // phrase when it left none.
            gReconformPlan.readFailure = gAafImportSession.diagnostics.empty() ? "the file could not be read"
                                                                               : gAafImportSession.diagnostics.front();
        }
    } catch (const std::exception& e) {
        // A plan left half built by an exception is thrown away, so none of it can be applied; the
        // reason survives in the session's diagnostics, which are printed later.
        gReconformPlan = ReconformPlan{};
        gAafImportSession.diagnostics.push_back(std::string("the re-conform stopped: ") + e.what());
    }
    // The plan must be visible before the task counts as finished: the frame
    // applies it as soon as it sees both.
    gReconformPlanReady.store(true, std::memory_order_release);
    ui.workers.busyDone.store(true, std::memory_order_release);
}

// The limit counts bytes, as std::string does; a text of exactly that size is returned whole.
std::string Cut(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

using EventFactory = std::function<int32_t(float, ShapeType)>;

// Finds or makes the bus for a track, using its base name and the formats the plan gathered under
// it. It gives -1, no bus of its own, for a clip without a track name and for names the plan lists
// as generated.
int32_t ReconformTrackBus(const ReconformPlan& plan, TrackLayout& layout, ReconformBusReport& report,
                          const std::string& trackName) {
    if (trackName.empty() || plan.generatedTrackNames.count(trackName)) return -1;
    const std::string base = ReconformTrackBaseName(trackName);
    auto formats = plan.trackFormats.find(base);
    static const std::vector<std::pair<uint32_t, uint32_t>> none;
    return ReconformBusIndex(layout, base, formats != plan.trackFormats.end() ? formats->second : none,
                             kNewBusTarget, report.madeBusNames);
}

// Looks a bus up by its id in the delivery, which is not its id in this project. The pointer
// belongs to the match and lasts only as long as it does.
const ManifestBus* FindBusRecord(const ReturnedClipMatch& match, int32_t busId) {
    for (const ManifestBus& bus : match.busses)
        if (bus.busId == busId) return &bus;
    return nullptr;
}

// Carries a delivered bus over by name, making it with its recorded slots and target if the
// project has none. When no bus could be had the event falls back to its shape's home, and the
// report counts it there.
int32_t BusFromRecord(TrackLayout& layout, const ManifestBus& record, ReconformBusReport& report) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const ManifestSlot& slot : record.slots) pairs.emplace_back(slot.fmt, static_cast<uint32_t>(slot.n));
    const int32_t bus = ReconformBusIndex(layout, record.name, pairs, record.targetLUFS, report.madeBusNames);
    ++(bus >= 0 ? report.onMadeBus : report.onShapeHome);
    return bus;
}

// The bus of a restored event: the bus it was made on, else its shape's
// home in the print, else its returned track's bus.
int32_t RestoredEventBus(const ReconformPlan& plan, TrackLayout& layout, const ReturnedClipMatch& match,
                         const TimelineEvent& event, const std::string& trackName, ReconformBusReport& report) {
    // With no bus records in the match, the returned track is the only hint left.
    if (match.busses.empty()) {
        const int32_t bus = ReconformTrackBus(plan, layout, report, trackName);
        ++(bus >= 0 ? report.onTrackBus : report.onShapeHome);
        return bus;
    }
    // The override is still the delivery's bus id here; callers overwrite it with this method's
    // result. An id without a record falls through to the shape's home.
    if (event.groupOverride >= 0)
        if (const ManifestBus* record = FindBusRecord(match, event.groupOverride))
            return BusFromRecord(layout, *record, report);
    // A negative shape becomes a very large number in this cast and so fails the size test below.
    const size_t shape = static_cast<size_t>(event.shape);
    if (shape < match.shapeHome.size())
        if (const ManifestBus* record = FindBusRecord(match, match.shapeHome[shape])) {
            // When this project's home for the shape has the same name as the delivery's, -1 is
            // enough: the event follows its shape there. It still counts as being on the bus it
            // was made on.
            const int32_t home = DefaultBusForKind(layout, static_cast<int32_t>(shape));
            if (home >= 0 && home < layout.busCount && std::string(FixedText(layout.groups[home].name)) == record->name) {
                ++report.onMadeBus;
                return -1;
            }
            return BusFromRecord(layout, *record, report);
        }
    ++report.onShapeHome;
    return -1;
}

// Replaces the event's pins as a whole. The old file ids go, since they belonged to the former
// list, and an empty list switches pinning off.
void PinLayers(TimelineEvent& event, std::vector<std::string> paths) {
    event.pinnedFileIds.clear();
    event.usePinned = !paths.empty();
    event.exactLayers = !paths.empty();
    event.pinnedFiles = std::move(paths);
}

// The project event a print event still is: same shape, start, length and
// keywords, not yet taken by another; -1 when the project no longer holds it.
int32_t FindDeliveredEvent(const Document& doc, const TimelineEvent& delivered, std::vector<bool>& taken) {
    // One millisecond of tolerance: a delivered event at 10.0000 s matches one at 10.0005 s but
    // not one at 10.0020 s.
    constexpr float kSame = 0.001f;
    for (size_t i = 0; i < doc.events.size(); ++i) {
        const TimelineEvent& e = doc.events[i];
        if (taken[i] || e.shape != delivered.shape || std::fabs(e.time - delivered.time) > kSame ||
            std::fabs(e.duration - delivered.duration) > kSame ||
            std::strncmp(e.keywords, delivered.keywords, sizeof e.keywords) != 0)
            continue;
        // Each project event answers for one delivered event at most, so two identical delivered
        // events find two different ones, or the second finds none.
        taken[i] = true;
        return static_cast<int32_t>(i);
    }
    return -1;
}

// A move shorter than half a sample at the highest rate is no move.
constexpr float kNoMove = 0.5f / 192000.0f;

// The seconds a delivered event itself moves, of its moves (list): the one
// move of its returned layers when they all moved together; none when the
// mix moved layers apart, which then move within the event, each by its own
// measured amount, while the event and its other layers stay.
float EventMoveSeconds(const std::vector<ReconformEventMove>& moves, const std::vector<size_t>& list) {
    // For example, one move of 2.0 s moves the event by 2.0. Two moves of 0 and 0.25 s give 0
    // here, and the layers of the second then move by 0.25 inside the event.
    return list.size() == 1 ? moves[list.front()].moveSeconds : 0.0f;
}

// The project layer of event `index` a delivered layer still is: same file,
// same start; -1 when the project no longer holds it.
int32_t FindDeliveredLayer(const Document& doc, int32_t index, const Result& delivered, std::set<int32_t>& taken) {
    // The delivered start is compared with the layer's present one, to within 1.5 ms, so the
    // search has to run before any event or layer is moved.
    constexpr float kSame = 0.0015f;
    for (size_t i = 0; i < doc.results.size(); ++i) {
        const Result& r = doc.results[i];
        if (r.eventIdx != index || taken.count(static_cast<int32_t>(i)) || r.filepath != delivered.filepath ||
            std::fabs(r.startTime - delivered.startTime) > kSame)
            continue;
        taken.insert(static_cast<int32_t>(i));
        return static_cast<int32_t>(i);
    }
    return -1;
}

// What the plan does to the events the project still holds: each print
// event found in the project moves by the move most of its layers made; a
// layer the mix moved apart moves within its event by its own measured
// amount, and the event's other layers stay. Only a print event the project
// no longer holds is restored.
struct ExistingEventMoves {
    // Filled for every delivered event that was found, moved or not; ReconformEvents skips these
    // pairs, which keeps them from being added a second time.
    std::set<std::pair<size_t, int32_t>> existing;         // (clip plan, delivered event) the project holds
    std::vector<std::pair<int32_t, float>> moves;          // project event, seconds
    std::vector<std::pair<int32_t, float>> layerMoves;     // project layer, seconds within its event
    std::vector<std::string> layersNotFound;               // moved layers the project no longer holds
    int32_t unchanged = 0;
    // Set when at least one event will be added, so that a plan without any moves is still
    // applied.
    bool addsEvents = false;
};

// Only reads the document and notes what should happen. The noted numbers are positions in its
// events and layers, so they must be used before either list is reordered or shortened.
ExistingEventMoves MatchExistingEvents(const Document& doc, const ReconformPlan& plan) {
    ExistingEventMoves out;
    std::vector<bool> taken(doc.events.size(), false);
    std::set<int32_t> takenLayers;
    for (size_t c = 0; c < plan.clips.size(); ++c) {
        const ReconformClipPlan& entry = plan.clips[c];
        // ReconformEvents passes over clips by the same test. The two must agree, or the plan
        // could promise events that are never added.
        if (entry.clip.mediaPath.empty() && entry.match.events.empty()) continue;
        // A clip outside a print group always adds something: its recorded events, or itself as a
        // clip event.
        if (!entry.isPrintGroup) {
            out.addsEvents = true;
            continue;
        }
        // Gathers the positions of the moves under the delivered event they belong to; moves with
        // an index outside the match are dropped.
        std::map<int32_t, std::vector<size_t>> byEvent;
        for (size_t m = 0; m < entry.eventMoves.size(); ++m) {
            const int32_t j = entry.eventMoves[m].eventIndex;
            if (j >= 0 && j < static_cast<int32_t>(entry.match.events.size())) byEvent[j].push_back(m);
        }
        for (const auto& [j, list] : byEvent) {
            const TimelineEvent& delivered = entry.match.events[static_cast<size_t>(j)];
            const int32_t index = FindDeliveredEvent(doc, delivered, taken);
            if (index < 0) {
                out.addsEvents = true;
                continue;
            }
            out.existing.insert({c, j});
            const float eventMove = EventMoveSeconds(entry.eventMoves, list);
            // kNoMove is about 2.6 microseconds, so rounding in the measured times does not count
            // as a move.
            bool changed = std::fabs(eventMove) >= kNoMove;
            if (changed) out.moves.emplace_back(index, eventMove);
            for (size_t m : list) {
                const ReconformEventMove& move = entry.eventMoves[m];
                // What is left for these layers once the event's own move is taken off. With a
                // single move this is 0, so an event is either moved whole or has layers moved
                // inside it, not both.
                const float within = move.moveSeconds - eventMove;
                if (std::fabs(within) < kNoMove) continue;
                for (int32_t k : move.layers) {
                    if (k < 0 || k >= static_cast<int32_t>(entry.match.layers.size())) continue;
                    const Result& layer = entry.match.layers[static_cast<size_t>(k)];
                    const int32_t r = FindDeliveredLayer(doc, index, layer, takenLayers);
                    if (r < 0) {
                        // A moved layer the project has lost is only noted by name; the event's
                        // other layers are still handled.
                        out.layersNotFound.push_back("\"" + layer.name + "\" of " + ReconformEventName(delivered));
                        continue;
                    }
                    out.layerMoves.emplace_back(r, within);
                    changed = true;
                }
            }
            if (!changed) ++out.unchanged;
        }
    }
    return out;
}

// Moves project events and their built layers by their seconds, as a drag
// on the timeline would, without building anything again; then the layers
// the mix moved within their events, by theirs.
void MoveExistingEvents(Document& doc, const ExistingEventMoves& existing) {
    // With nothing to move, no lock is taken and the engine is not synced.
    if (existing.moves.empty() && existing.layerMoves.empty()) return;
    // The events guard comes before the layers lock. RestorePrintEvent follows the same order,
    // since its factory takes and releases the guard before that lock is held; keep it so, as
    // opposite orders on two threads could block each other.
    EventsEditGuard guard;
    std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
    for (const auto& [index, seconds] : existing.moves) {
        TimelineEvent& event = doc.events[static_cast<size_t>(index)];
        const float time = std::max(event.time + seconds, 0.0f);
        // The layers shift by what the event really moved. An event at 1.0 s asked to move by -1.5
        // s stops at 0, so its delta is -1.0 and its sound stays in step with it.
        const float delta = time - event.time;
        event.time = time;
        ShiftEventSound(doc, index, delta);
    }
    for (const auto& [layer, seconds] : existing.layerMoves) {
        Result& r = doc.results[static_cast<size_t>(layer)];
        // These layers move alone and their event keeps its time. A start before zero is held at
        // zero.
        r.startTime = std::max(r.startTime + seconds, 0.0f);
    }
    // Raised once for the whole batch, after all the starts are final and before the engine is
    // synced, with the layers lock still held.
    ++doc.layersGeneration;
    SyncEngineChanged(gAudioEngine, doc);
}

// A print event the project no longer holds, restored with exactly the
// layers the returned session carries, each where it was returned: the
// delivered layers themselves (their drawn sounds, offsets and gains), never
// drawn again. Returns the restored event's index.
int32_t RestorePrintEvent(Document& doc, const ReconformClipPlan& entry, int32_t j, const std::vector<size_t>& list,
                          const EventFactory& factory, const std::function<void(TimelineEvent&)>& placeOnBus) {
    // Works on a copy of the delivered event: the factory makes a fresh event to obtain an index,
    // the copy gets its time, bus and pins, and then replaces the fresh one whole.
    const ReturnedClipMatch& match = entry.match;
    const float eventMove = EventMoveSeconds(entry.eventMoves, list);
    TimelineEvent copy = match.events[static_cast<size_t>(j)];
    const float time = std::max(copy.time + eventMove, 0.0f);
    // The move after the stop at zero, which the layers use too, so that they keep their distance
    // from the event.
    const float shift = time - copy.time;
    const int32_t idx = factory(time, copy.shape);
    copy.time = time;
    // Must see the copy before its override is replaced, since the delivery's bus id in it is what
    // finds the bus record.
    placeOnBus(copy);
    std::vector<std::string> paths;
    std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
    for (size_t m : list) {
        const ReconformEventMove& move = entry.eventMoves[m];
        for (int32_t k : move.layers) {
            if (k < 0 || k >= static_cast<int32_t>(match.layers.size())) continue;
            Result layer = match.layers[static_cast<size_t>(k)];
            // The copy still has the delivery's serial and event number. It needs a new serial of
            // its own and the index of the event just made, or it would belong to whichever
            // project event has the old number.
            layer.serial = TakeLayerSerial();
            layer.eventIdx = idx;
            // The event's own move, then the layer's within it.
            layer.startTime = std::max(layer.startTime + shift + (move.moveSeconds - eventMove), 0.0f);
            // Two layers drawn from one file are both restored, but the file is pinned once.
            if (!layer.filepath.empty() && std::find(paths.begin(), paths.end(), layer.filepath) == paths.end())
                paths.push_back(layer.filepath);
            doc.results.push_back(std::move(layer));
        }
    }
    PinLayers(copy, std::move(paths));
    // Looked up by index only now, because the factory may have grown the events list; a reference
    // taken before that call could point at freed memory.
    TimelineEvent& event = doc.events[static_cast<size_t>(idx)];
    event = std::move(copy);
    SyncEventDerived(event);
    // The build flag, the layer count and the generation follow the new layers while the lock is
    // still held, so a reader that takes this lock does not find them out of step.
    doc.hasBuild = !doc.results.empty();
    doc.layerCount.store(static_cast<int32_t>(doc.results.size()), std::memory_order_release);
    ++doc.layersGeneration;
    return idx;
}

// Adds what the project lacks, by one of three routes for each clip: a clip without recorded
// events comes in as audio, a clip with them gets its events back to be built, and a print group
// gets its missing events back with their layers. Every new index goes into newEvents; the other
// two lists mark the first and the third route.
void ReconformEvents(Document& doc, const ReconformPlan& plan, const ExistingEventMoves& existing,
                     const EventFactory& factory, std::vector<int32_t>& newEvents,
                     std::vector<int32_t>& importedAsClips, std::vector<int32_t>& withLayers,
                     ReconformBusReport& report) {
    TrackLayout& layout = doc.trackLayout;
    for (size_t c = 0; c < plan.clips.size(); ++c) {
        const ReconformClipPlan& entry = plan.clips[c];
        const ReturnedClipMatch& match = entry.match;
        if (entry.clip.mediaPath.empty() && match.events.empty()) continue;
        // With no record of how the clip was made, the returned media itself is placed as a locked
        // clip event, pinned to its file.
        if (!entry.isPrintGroup && match.events.empty()) {
            const int32_t idx = factory(static_cast<float>(entry.startSeconds), ShapeType::Clip);
            TimelineEvent& event = doc.events[static_cast<size_t>(idx)];
            SetFixedText(event.pinnedFile, entry.clip.mediaPath);
            event.pinnedFileId = AcquireFileId(gFileIdRegistry, entry.clip.mediaPath).fileId;
            event.usePinned = true;
            event.locked = true;
            event.gain = static_cast<float>(entry.clip.gain);
            // Where in the media the clip begins, so a clip trimmed downstream plays from its
            // trimmed point and not from the start of the file.
            event.clipSourceOffset = static_cast<float>(entry.sourceOffsetSeconds);
            // A length of zero leaves the event's own value in place, and so does a negative fade
            // in the two lines below; a fade of exactly 0 is copied.
            if (entry.durationSeconds > 0.0) event.clipSourceDuration = static_cast<float>(entry.durationSeconds);
            if (entry.fadeIn >= 0.0f) event.clipFadeIn = entry.fadeIn;
            if (entry.fadeOut >= 0.0f) event.clipFadeOut = entry.fadeOut;
            SetFixedText(event.keywords, entry.clip.trackName);
            event.groupOverride = ReconformTrackBus(plan, layout, report, entry.clip.trackName);
            newEvents.push_back(idx);
            importedAsClips.push_back(idx);
            continue;
        }
        if (!entry.isPrintGroup) {
            // Recorded times count from the start of the clip: an event at 0.5 s in a clip
            // returned at 12.0 s lands at 12.5 s.
            for (size_t j = 0; j < match.events.size(); ++j) {
                TimelineEvent copy = match.events[j];
                std::vector<std::string> paths = ReconformEventLayerPaths(match.layers, static_cast<int32_t>(j));
                // With no layer files for this event, the pins the delivered event came with are
                // left as they are.
                if (!paths.empty()) PinLayers(copy, std::move(paths));
                const float time = std::max(copy.time + static_cast<float>(entry.startSeconds), 0.0f);
                const int32_t idx = factory(time, copy.shape);
                copy.time = time;
                copy.groupOverride = RestoredEventBus(plan, layout, match, copy, entry.clip.trackName, report);
                TimelineEvent& event = doc.events[static_cast<size_t>(idx)];
                // The copy replaces the fresh event whole, so its time and bus are set before
                // this, and derived values are brought up to date after it.
                event = std::move(copy);
                SyncEventDerived(event);
                newEvents.push_back(idx);
            }
            continue;
        }
        std::map<int32_t, std::vector<size_t>> byEvent;
        for (size_t m = 0; m < entry.eventMoves.size(); ++m) {
            const int32_t j = entry.eventMoves[m].eventIndex;
            if (j >= 0 && j < static_cast<int32_t>(match.events.size())) byEvent[j].push_back(m);
        }
        // A delivered event that none of the returned moves names has no entry here, so it is not
        // restored.
        for (const auto& [j, list] : byEvent) {
            if (existing.existing.count({c, j})) continue; // the project's own event answers for it
            // The track of the event's first move decides, since layers of one print may return on
            // different tracks; the clip's track stands in when that move names none.
            const std::string& first = entry.eventMoves[list.front()].trackName;
            const std::string trackName = first.empty() ? entry.clip.trackName : first;
            const int32_t idx = RestorePrintEvent(doc, entry, j, list, factory, [&](TimelineEvent& event) {
                event.groupOverride = RestoredEventBus(plan, layout, match, event, trackName, report);
            });
            newEvents.push_back(idx);
            // Marks the event as having its layers already, which keeps it out of the build list
            // later.
            withLayers.push_back(idx);
        }
    }
}

// kind names what came back: "AAF" or "session text".
void PrintReport(const ReconformPlan& plan, const ReconformBusReport& report, const char* kind) {
    std::string made;
    for (const std::string& name : report.madeBusNames) made += (made.empty() ? "" : ", ") + name;
    std::printf("[Reconform] busses: %d event(s) on the bus they were made on, %d on this project's home for their "
                "shape, %d on their AAF track's bus%s%s\n",
                report.onMadeBus, report.onShapeHome, report.onTrackBus, made.empty() ? "" : "; made: ", made.c_str());
    for (const std::string& line : plan.warnings) std::printf("[Reconform] %s\n", line.c_str());
    for (const std::string& line : plan.notRestored)
        std::printf("[Reconform] not in the returned %s, not restored: %s\n", kind, line.c_str());
    for (const std::string& line : plan.deletedClips)
        std::printf("[Reconform] deleted downstream: %s\n", line.c_str());
    for (const std::string& line : plan.unreadClips) std::printf("[Reconform] not read: %s\n", line.c_str());
    for (const std::string& line : plan.speedChanges) std::printf("[Reconform] speed changed: %s\n", line.c_str());
    // This line and the next are printed only when at least one of their counts is not zero.
    if (plan.piecesAttached || plan.piecesKept || plan.reverbStemsSkipped)
        std::printf("[Reconform] host pieces: %d attached to their clips, %d kept as clips; %d reverb stem(s) skipped\n",
                    plan.piecesAttached, plan.piecesKept, plan.reverbStemsSkipped);
    if (plan.exactMoves || plan.correlatedMoves || plan.edgeMoves)
        std::printf("[Reconform] moves: %d matched exactly, %d located by correlation (processed), %d from clip "
                    "edges%s\n",
                    plan.exactMoves, plan.correlatedMoves, plan.edgeMoves,
                    plan.approximateLists ? " (some layer lists approximate)" : "");
    for (const std::string& line : plan.details) std::printf("[Reconform]   %s\n", line.c_str());
    std::fflush(stdout);
}

// The status's word on clips the reader did not read and clips that came
// back at another speed; empty when there are none.
std::string UnreadAndSpeedStatus(const ReconformPlan& plan) {
    // Each part begins with a comma, so the result can be added straight to a status that already
    // has text.
    std::string out;
    if (!plan.unreadClips.empty())
        out += ", " + std::to_string(plan.unreadClips.size()) + " clip(s) not read (nested too deep)";
    if (!plan.speedChanges.empty())
        out += ", " + std::to_string(plan.speedChanges.size()) + " clip(s) changed speed (layers kept at their speed)";
    return out;
}

} // namespace

// A missing file, or one shorter than eight bytes, gives false, the same answer as a file of
// another kind; callers then treat it as session text.
bool HasCompoundFileSignature(const std::string& path) {
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (!FileExists(path)) return false;
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8] = {};
    return in.read(reinterpret_cast<char*>(head), 8) && std::memcmp(head, kSignature, 8) == 0;
}

// Returns the bus's id, not its position in the layout, or -1 when the name is new and the layout
// is full. A bus already there under the name is used as it stands; the slots and target passed in
// count only for a new one.
int32_t ReconformBusIndex(TrackLayout& layout, const std::string& name,
                          const std::vector<std::pair<uint32_t, uint32_t>>& pairs, float target,
                          std::vector<std::string>& made) {
    // Cut before the search, so a long name finds the bus that an earlier call made from the same
    // name; uncut, it would miss that bus and make another.
    const std::string n = Cut(name, 31);
    for (int32_t k = 0; k < layout.busCount && k < kMaxBusses; ++k)
        if (std::string(FixedText(layout.groups[k].name)) == n) return layout.groups[k].busId;
    if (layout.busCount >= kMaxBusses) return -1;
    const int32_t k = layout.busCount;
    TrackGroup group;
    SetFixedText(group.name, n);
    // Ids come from a running counter, while the position is simply the next free one, so the two
    // may differ.
    group.busId = layout.nextBusId++;
    group.colorIdx = k;
    group.targetLUFS = target;
    for (const auto& [format, count] : pairs) {
        // Formats beyond the slots a bus can have are dropped without a word in the report.
        if (group.slotCount >= kBusSlots) break;
        TrackSlot& slot = group.slots[group.slotCount++];
        slot.n = static_cast<int32_t>(count);
        slot.fmt = static_cast<int32_t>(format);
    }
    layout.groups[k] = group;
    // The new bus goes last in the order, and the count is raised only after its entry is filled
    // in.
    layout.busOrder[k] = k;
    ++layout.busCount;
    made.push_back(n);
    return group.busId;
}

// The files of one event's layers, each once and in the order the layers have; a layer without a
// path is left out.
std::vector<std::string> ReconformEventLayerPaths(const std::vector<Result>& layers, int32_t j) {
    std::vector<std::string> paths;
    for (const Result& layer : layers)
        if (layer.eventIdx == j && !layer.filepath.empty() &&
            std::find(paths.begin(), paths.end(), layer.filepath) == paths.end())
            paths.push_back(layer.filepath);
    return paths;
}

void StartAAFReconform(const std::string& path, UIState& ui) {
    // Returns without a message when there is no path, a task is running or the picture trace is
    // running. The worker writes shared globals, so two of them must not run at once.
    if (path.empty() || ui.workers.busy.load() || ui.video.traceRunning.load()) return;
    ReconformJob job{path, ReturnedMediaFolder(path), false, {}};
    for (const SfxLibrary& library : gLibraryManager.libraries)
        if (!library.folder.empty()) job.mediaRoots.push_back(library.folder);
    // Lowered before the worker starts; a flag left from an earlier job would let the plan be
    // applied while it is still being written.
    gReconformPlanReady.store(false, std::memory_order_release);
    // An AAF is a compound file: its first eight bytes decide, and anything
    // else is session text. The file itself is read once, by the worker:
    // never here, where a large file would hold up the window.
    job.isSessionText = !HasCompoundFileSignature(path);
    const char* label = job.isSessionText ? "Reading session info\xE2\x80\xA6" : "Reading AAF\xE2\x80\xA6";
    // The job is copied into the task, since this local is gone when the worker runs; ui is held
    // by reference and must outlive the task.
    StartBusyTask(label, [job, &ui] { RunReconformJob(job, ui); }, false, -1.0f, ui);
}

std::vector<int32_t> ApplyReconformPlan(UIState& ui) {
    // The flag goes down and the globals are emptied before anything else, so whichever way this
    // method ends, the same plan is not applied twice.
    gReconformPlanReady.store(false, std::memory_order_release);
    AafImportSession session = std::move(gAafImportSession);
    gAafImportSession = AafImportSession{};
    ReconformPlan plan = std::move(gReconformPlan);
    gReconformPlan = ReconformPlan{};
    // The worker read, and may have mended, the ledger (a print taken back
    // from a delivery's sidecar, an index rebuilt) while the event menu kept
    // its answers about clips' records: whatever the plan does, a clip is
    // asked afresh, never answered from before.
    ForgetClipManifests();

    for (const std::string& line : session.diagnostics) std::printf("[Reconform] %s\n", line.c_str());
    // A clip can be used when its media was found or its events are on record. One such clip is
    // enough to go on.
    const bool importable = std::any_of(plan.clips.begin(), plan.clips.end(), [](const ReconformClipPlan& c) {
        return !c.clip.mediaPath.empty() || !c.match.events.empty();
    });
    if (!importable) {
        // A refused file says why it was refused, not that it held no clips.
        std::string reason = !plan.readFailure.empty() ? plan.readFailure
                             : !session.clips.empty()  ? "media unresolved for every clip"
                             : session.unreadClips.empty()
                                 ? "no clips found in the file"
                                 : std::to_string(session.unreadClips.size()) + " clip(s) nested too deep to read";
        // With a read failure the reason already is the first diagnostic, or a general phrase for
        // want of one, so it is added only in the other cases.
        if (plan.readFailure.empty() && !session.diagnostics.empty()) reason += " - " + session.diagnostics.front();
        SetStatus(ui, StatusKind::Error, "Reconform: nothing importable (" + reason + ")", 10.0f);
        std::fflush(stdout);
        return {};
    }

    Document& doc = gDocument;
    // A session text names its clips only: it cannot tell re-authored audio.
    const bool sessionText = !session.sourcePath.empty() && !HasCompoundFileSignature(session.sourcePath);
    const std::string prefix = sessionText ? "Session text: " : "AAF: ";
    const char* kind = sessionText ? "session text" : "AAF";
    // Matched before the edit scope opens, so a session that came back unchanged is reported
    // without an undo step and without marking the project unsaved.
    const ExistingEventMoves existing = MatchExistingEvents(doc, plan);
    if (existing.moves.empty() && existing.layerMoves.empty() && !existing.addsEvents) {
        ReconformBusReport report;
        PrintReport(plan, report, kind);
        std::string status = prefix + "nothing changed - " + std::to_string(existing.unchanged) +
                             " event(s) as delivered";
        if (!plan.deletedClips.empty())
            status += ", " + std::to_string(plan.deletedClips.size()) + " clip(s) deleted downstream (left as they are)";
        if (!plan.notRestored.empty())
            status += ", " + std::to_string(plan.notRestored.size()) + " not in the returned file (left as they are)";
        status += UnreadAndSpeedStatus(plan);
        SetStatus(ui, StatusKind::Info, Cut(status, 383), 8.0f);
        return {};
    }

    // Covers the moves, the restored events and the new busses together, so one Undo takes back
    // the whole re-conform. If the scope is not held, nothing in the document has been changed
    // yet.
    EditScope edit("Re-conform");
    if (!edit.Held())
        return {};
    std::vector<int32_t> newEvents, importedAsClips, withLayers;
    ReconformBusReport report;
    const EventFactory factory = [&doc](float time, ShapeType shape) {
        // Held only while one event is added, and let go before the caller takes the layers lock.
        EventsEditGuard guard;
        return AddEvent(doc, time, shape, 0.3f);
    };
    // Runs before anything is added, while the indices found by MatchExistingEvents still describe
    // the document.
    MoveExistingEvents(doc, existing);
    ReconformEvents(doc, plan, existing, factory, newEvents, importedAsClips, withLayers, report);
    PrintReport(plan, report, kind);
    for (const std::string& line : existing.layersNotFound)
        std::printf("[Reconform] a moved layer the project no longer holds, left: %s\n", line.c_str());

    // Restored print events carry their layers already: only the others are
    // built.
    std::vector<int32_t> unbuilt;
    for (int32_t e : newEvents)
        if (std::find(withLayers.begin(), withLayers.end(), e) == withLayers.end()) unbuilt.push_back(e);
    // Only events restored without their layers go in; what comes back is passed to the caller as
    // this method's result.
    std::vector<int32_t> toBuild = BuildRestoredLayers(doc, unbuilt);
    // Tracks are packed and the busses counted again once all moved and restored layers are in
    // place; the restored print events are then rebuilt one by one, and the cache is checked last.
    RepackAllTracks(doc);
    RecountBusTracks(doc);
    for (int32_t e : withLayers) IncrementalRebuild(gAudioEngine, doc, e);
    ValidateRenderCache(gAudioEngine, doc);
    // Clips brought in as audio are shown alone when there are any. Otherwise the view shows the
    // new events, the moved ones and those with moved layers, an event with several moved layers
    // appearing once.
    std::vector<int32_t> shown = importedAsClips;
    if (shown.empty()) {
        shown = newEvents;
        for (const auto& [index, seconds] : existing.moves) shown.push_back(index);
        for (const auto& [layer, seconds] : existing.layerMoves) {
            const int32_t e = doc.results[static_cast<size_t>(layer)].eventIdx;
            if (std::find(shown.begin(), shown.end(), e) == shown.end()) shown.push_back(e);
        }
    }
    ShowReplacedEvents(ui, shown);

    // With 5 new events of which 2 came in as clips, 3 count as restored.
    const int32_t restored = static_cast<int32_t>(newEvents.size() - importedAsClips.size());
    std::string status = prefix;
    std::string parts;
    auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (!existing.moves.empty()) add(std::to_string(existing.moves.size()) + " event(s) moved");
    if (!existing.layerMoves.empty())
        add(std::to_string(existing.layerMoves.size()) + " layer(s) moved within their events");
    // "0 event(s) restored" appears only when nothing was moved or imported either, so the status
    // is never left without a first part.
    if (restored > 0 || (existing.moves.empty() && existing.layerMoves.empty() && importedAsClips.empty()))
        add(std::to_string(restored) + " event(s) restored");
    if (existing.unchanged > 0) add(std::to_string(existing.unchanged) + " unchanged");
    status += parts;
    if (!plan.deletedClips.empty())
        status += ", " + std::to_string(plan.deletedClips.size()) + " clip(s) deleted downstream";
    if (!plan.notRestored.empty())
        status += ", " + std::to_string(plan.notRestored.size()) + " not in the returned file";
    status += UnreadAndSpeedStatus(plan);
    if (!importedAsClips.empty())
        status += ", " + std::to_string(importedAsClips.size()) + " imported as clips (selected)";
    if (plan.unresolvedClips != 0) status += ", " + std::to_string(plan.unresolvedClips) + " unresolved";
    if (plan.uncheckableClips != 0)
        status += ", " + std::to_string(plan.uncheckableClips) + " cannot be checked (media not readable)";
    status += ", Undo reverses";
    // Added for an AAF only, since a session text gives no way to know whether the audio was
    // changed.
    if (plan.reauthoredClips != 0 && !sessionText)
        status += " - audio was re-authored downstream, so any processing applied there is not in the restored layers";
    SetStatus(ui, StatusKind::Success, Cut(status, 383), 8.0f);
    ui.project.projectDirty = true;
    return toBuild;
}

std::vector<int32_t> ServeReconform(UIState& ui) {
    // A returned session dropped while a job owns the document waits for it.
    if (!ui.shell.pendingReconformPath.empty() && !JobOwnsProject(ui) && !ui.video.traceRunning.load()) {
        // Moving from a string leaves its content unspecified, so the pending path is cleared
        // explicitly; otherwise the same session might be started again.
        const std::string path = std::move(ui.shell.pendingReconformPath);
        ui.shell.pendingReconformPath.clear();
        StartAAFReconform(path, ui);
    }
    // The ready flag alone is not enough: the worker raises it just before it reports itself done,
    // so the plan also waits until no job owns the project. The list returned holds the events
    // given by BuildRestoredLayers, and is empty when there was nothing to apply.
    if (gReconformPlanReady.load(std::memory_order_acquire) && !JobOwnsProject(ui)) return ApplyReconformPlan(ui);
    return {};
}
