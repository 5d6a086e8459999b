// The re-conform plan: what a returned session means for the project. The
// busy-task worker builds it from the returned session, the delivered and
// original media files and the ledger (BuildReconformPlan); the UI thread
// applies it (session/Reconform.h). Plain value records.
//
// How a returned clip is read, in BuildReconformPlan's order:
//
//   ReconformDeliveredInfo   what its media file carries: own manifest,
//                            recipe, ledger record (iXML stripped), nothing
//   print grouping by name   clips whose names carry one print reference
//   LoadOriginalDelivery     the original delivery of its print, indexed by
//                            delivered base name + name suffix; the clips
//                            of one name (a stitched layer's chunks) answer
//                            to the delivered clips of that name by rank
//   moves                    exact sample match, else correlation (forward
//                            or reversed), else from the clip's edges; the
//                            clips are matched in parallel, each into its
//                            own slot, so the result never depends on the
//                            number of threads
//   host pieces              "Fade n" / "Sample accurate edit" clips joined
//                            to the clip whose audio they carry
//   print groups, plain clips every clip of one delivered layer stands for
//                            that layer: it moves once, as most of its clips did
//
// Positions of both returned-session readers count from timecode zero, so
// the session start is subtracted exactly once, here.
#pragma once

#include "interchange/ReturnedSession.h"
#include "ledger/ManifestBlock.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ReturnedClipMatch {
    uint32_t kind = 2; // 0 print, 1 recipe, 2 plain, 3 unresolved
    bool reauthored = false;
    bool fromAafExport = false;
    // The media could not be read and only a print reference that any record
    // may borrow named a print: nothing was taken, and it cannot be checked.
    bool unverifiable = false;
    bool ownManifest = false;
    float t0 = 0.0f;
    std::vector<Result> layers;
    std::vector<TimelineEvent> events;
    std::string printKey;
    std::string outputPath;
    std::map<std::string, std::vector<int32_t>> deliveredClips;
    std::vector<ManifestBus> busses;
    std::vector<int32_t> shapeHome;
};

struct ReconformEventMove {
    int32_t eventIndex = 0;
    float moveSeconds = 0.0f;
    std::vector<std::string> layerPaths; // empty: every layer of the event
    std::string trackName;
    std::vector<int32_t> layers;         // the match's layers that moved so (indices into its layers)
};

struct ReconformClipPlan {
    uint32_t isPrintGroup = 0;
    std::vector<ReconformEventMove> eventMoves;
    ReturnedClip clip;
    ReturnedClipMatch match;
    double startSeconds = 0.0;
    double sourceOffsetSeconds = 0.0;
    double durationSeconds = 0.0;
    float fadeIn = -1.0f;
    float fadeOut = -1.0f;
};

struct ReconformPlan {
    std::string readFailure;  // why the returned file was not read; empty when it was
    std::vector<ReconformClipPlan> clips;
    int32_t unresolvedClips = 0;
    // Clips whose media could not be read, named only by a print reference
    // that proves nothing: which print they are cannot be checked.
    int32_t uncheckableClips = 0;
    int32_t reauthoredClips = 0;
    std::vector<std::string> notRestored;
    // Delivered clips the returned session no longer holds, of events it
    // still holds: "<layer>" of <event> @ <time> s.
    std::vector<std::string> deletedClips;
    // Clips the returned file holds that the reader did not read (nested
    // too deep), with the reason: "<clip>" on track "<track>": <reason>.
    // A delivered clip that may be one of them is never called deleted.
    std::vector<std::string> unreadClips;
    // Returned clips that play at another speed than delivered: which, by
    // how much, and what the re-conform did with them.
    std::vector<std::string> speedChanges;
    int32_t exactMoves = 0;
    int32_t correlatedMoves = 0;
    int32_t edgeMoves = 0;
    int32_t approximateLists = 0;
    int32_t piecesAttached = 0;
    int32_t piecesKept = 0;
    int32_t reverbStemsSkipped = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> details;
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> trackFormats;
    std::set<std::string> generatedTrackNames;

    ReconformPlan() = default;
    ReconformPlan(ReconformPlan&&) = default;
    ReconformPlan& operator=(ReconformPlan&&) = default;
    ReconformPlan(const ReconformPlan&) = delete;
    ReconformPlan& operator=(const ReconformPlan&) = delete;
};

struct ReconformFileInfo {
    uint32_t method = 0; // 0 edges, 1 exact, 2 correlation, 3 reversed correlation
    double score = 0.0;
    int32_t sampleRate = 48000;
    int64_t moveSamples = 0;
    int64_t originalPosition = -1;
    std::string originalMediaPath;
    int64_t exactOffset = 0;
    int64_t correlationOrigin = 0;
    int64_t correlationLag = 0;
    int64_t correlationEnd = 0;
    int64_t originalSourceOffset = 0;
    std::string note;
};

struct ReconformLayerMove {
    int32_t layerIndex = -1;
    double moveSeconds = 0.0;
    double tolerance = 0.0;
    std::string trackName;
};

struct ReconformClipExtent {
    double startSeconds = 0.0;
    double sourceOffsetSeconds = 0.0;
    double durationSeconds = 0.0;
    float fadeIn = -1.0f;
    float fadeOut = -1.0f;
};

struct OriginalDeliveryIndex {
    double sessionStartSeconds = 0.0;
    std::map<std::string, ReturnedClip> clips; // base name + "\n" + suffix: the first clip of that name
    // Every clip of each name, in timeline order: a layer stitched from
    // chunks of its source is delivered as one clip per chunk, all of one name.
    std::map<std::string, std::vector<ReturnedClip>> allClips;
};

struct ReconformBusReport {
    int32_t onMadeBus = 0;
    int32_t onShapeHome = 0;
    int32_t onTrackBus = 0;
    std::vector<std::string> madeBusNames;
};

// Reads an original delivery (always AAF) into the session given.
using OriginalDeliveryLoader = std::function<bool(const std::string& path, AafImportSession& out)>;

// Clips matched at once; 0 uses the machine's cores. Tests and benchmarks
// set it; the plan is the same for every value.
extern int gReconformThreads;

// Clips found bit for bit from an original's index kept by an earlier plan
// build, without decoding that original: a running count (tests watch it).
extern std::atomic<int64_t> gReconformFoundFromKeptIndex;

ReconformPlan BuildReconformPlan(const AafImportSession& session, const OriginalDeliveryLoader& loader);

//-----------------------------------------------------------------------------
// [SECTION] Identifying delivered clips
//-----------------------------------------------------------------------------

ReturnedClipMatch ReconformDeliveredInfo(const std::string& mediaPath, const std::string& clipName);
void ReconformMatchFromManifest(ReturnedClipMatch& match, const Manifest& manifest);
std::string MakeSourceKey(const ReturnedClip& clip);
bool ReconformIsEditArtifact(const std::string& name);
bool ReconformIsReverbStem(const std::string& name);
// Seconds from the take tag at the end of a delivered base name, or -1.0.
double DeliveredTimeStamp(const std::string& base);
std::string ReconformNameSuffix(const std::string& name, const std::string& base);

// An event as the re-conform's report names it: its keywords, trimmed, or
// "event" when it has none.
std::string ReconformEventName(const TimelineEvent& event);
// A recorded delivery path, or the file of that name beside the returned
// file, in its parent or one folder below either; empty when none. Only
// regular files are returned.
std::string ReconformFindOriginal(const std::string& recorded, const std::string& returned);
void IndexOriginalClips(OriginalDeliveryIndex& index, const AafImportSession& session);
const ReturnedClip* FindSourceByKey(const OriginalDeliveryIndex& index, const std::string& base,
                                    const std::string& suffix);
// The delivered clip that returned clip `clip` was, among the clips of its
// name: the rank-th of them when the return holds as many clips of that
// name as the delivery (count), else the one that played the same stretch
// of its file nearest to where the returned clip stands, else the first.
const ReturnedClip* FindCounterpart(const OriginalDeliveryIndex& index, const std::string& base,
                                    const std::string& suffix, const ReturnedClip& clip, size_t rank, size_t count);
double ReconformPrintPosition(const ReturnedClipMatch& match, const std::string& base);
uint64_t ReconformSourceSignature(const std::vector<TimelineEvent>& events);
std::string ReconformTrackBaseName(const std::string& name);

//-----------------------------------------------------------------------------
// [SECTION] Host pieces
//-----------------------------------------------------------------------------

// Whether piece p's loud samples agree in sign with ref (aligned sample for
// sample): 1 the same audio (98 in 100 or better, or p is silent), 0 not,
// -1 fewer than 16 samples to judge.
int ReconformSignAgreement(const std::vector<int32_t>& p, const std::vector<int32_t>& ref);
