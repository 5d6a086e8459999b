// Building the re-conform plan (see ReconformPlan.h for the order of steps).
// Runs on the busy-task worker; touches neither the Document nor the engine.
#include "reconform/ReconformPlan.h"

#include "interchange/ReconformCorrelation.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PrintIdentity.h"
#include "library/DecodedAudioCache.h"
#include "library/IXmlChunk.h"
#include "library/SoundFile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

// Compares the clips of a returned session with the deliveries they came from, and builds a plan
// that says which events and layers moved, by how much, and what else comes in as plain clips.
// Clips are matched to their prints, sorted into classes and, where they belong to a print,
// measured against the audio of their delivered counterparts. One Builder carries the results
// along, so the order in BuildReconformPlan matters: matches, classes, moves, attached pieces,
// group edges, print groups, remaining clips. Only the audio comparison is spread over threads;
// the other steps run serially. Anchor indexes outlive a run in a table guarded by a mutex.
int gReconformThreads = 0;
// Counts clips placed through a kept index without decoding their original. Several workers may
// add to it at once, hence the atomic; nothing here resets it between runs.
std::atomic<int64_t> gReconformFoundFromKeptIndex{0};

namespace {

using AudioPtr = std::shared_ptr<const AudioCacheEntry>;

std::string Format(const char* fmt, auto... args) {
    // Text past 1023 characters is cut off by snprintf, still terminated, so a very long clip name
    // shortens the line rather than overrunning the buffer.
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

// Converts a count in edit units to samples at r, rounding to the nearest: 10 units at edit rate
// 25 become 10 * 48000 / 25 = 19200 samples. A rate of zero or less leaves the count as it is,
// which also keeps the division from failing.
int64_t RescaleSamples(int64_t n, double rate, int32_t r) {
    return rate > 0.0 ? std::llround(static_cast<double>(n) * r / rate) : n;
}

int64_t SecondsToSamples(double s, int32_t r) { return std::llround(r * s); }

// The timeline sample on which sample 0 of the clip's media would fall; timeline time minus this
// value is an index into the media. It can be negative when the source offset is larger than the
// position. Both terms are rounded on their own, as MeasureMove rounds them, so the two agree to
// the sample.
int64_t ClipSourceOrigin(const ReturnedClip& clip, int32_t r) {
    return RescaleSamples(clip.position, clip.editRate, r) - RescaleSamples(clip.sourceOffset, clip.editRate, r);
}

// A delivered clip's name without what may differ between its chunks.
std::string DeliveredClipKey(const std::string& clipName) {
    // The newline keeps base and suffix apart in the key, so two different pairs cannot run
    // together into the same text as long as names hold no newline.
    const std::string base = DeliveredBaseName(clipName);
    return base + "\n" + ReconformNameSuffix(clipName, base);
}

// The anchor indexes of originals, kept from one plan build to the next: a
// re-conform against the same deliveries finds its clips from the index and
// reads only the stretches of the originals its candidates name, instead of
// decoding every original again. An index belongs to its file's version; a
// file that changed is indexed afresh. Bounded: past the budget, the least
// recently used indexes are let go.
//
// What tells a file's versions apart: device, inode, size and the times of
// its last write and last change.
struct FileVersion {
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    // The change time is set by the system itself, so a file rewritten and then given its old
    // write time back still counts as another version.
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

struct KeptAnchors {
    FileVersion version;
    // Lets the indexed search know how long the original is without decoding it.
    int64_t length = 0;      // samples decoded from the first channel
    int32_t sampleRate = 0;
    // Shared, so a search that is still using the index keeps it alive when the entry is evicted
    // or replaced meanwhile.
    std::shared_ptr<const ExactAnchorIndex> index;
    uint64_t lastUse = 0;
};
// 512 * 2^20 = 536870912 bytes, counted over the anchors of all kept indexes together.
constexpr size_t kKeptAnchorBudgetBytes = size_t{512} << 20;
std::mutex gKeptAnchorsMutex;
std::map<std::string, KeptAnchors> gKeptAnchors;  // by path; under gKeptAnchorsMutex
// A counter rather than a time: it goes up by one on each use, so the smallest lastUse is the
// entry left alone the longest.
uint64_t gKeptAnchorsClock = 0;                   // under gKeptAnchorsMutex

// Counts the anchors themselves, not spare capacity or the map's own overhead, so the budget is an
// approximate bound on memory. The sizeof does not evaluate its operand, so an empty index is fine
// here.
size_t AnchorBytes(const ExactAnchorIndex& index) { return index.anchors.size() * sizeof(index.anchors[0]); }

bool FileVersionOf(const std::string& path, FileVersion& out) {
    struct stat st {};
    // Links are followed by stat, so the version is that of the file behind the path. A missing
    // file or anything but a regular file gives false and leaves out untouched.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = FileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    return true;
}

// The kept index of path while the file is as it was indexed, else null.
std::shared_ptr<const KeptAnchors> FindKeptAnchors(const std::string& path) {
    FileVersion version;
    // The file is looked at before the lock is taken, so a slow disk does not hold up other
    // threads waiting for the table.
    if (!FileVersionOf(path, version)) return nullptr;
    std::lock_guard<std::mutex> lock(gKeptAnchorsMutex);
    auto it = gKeptAnchors.find(path);
    if (it == gKeptAnchors.end()) return nullptr;
    if (!(it->second.version == version)) {
        // The file was replaced or rewritten since it was indexed, so the entry can no longer
        // match and its memory is given back at once.
        gKeptAnchors.erase(it);
        return nullptr;
    }
    it->second.lastUse = ++gKeptAnchorsClock;
    // Returns a copy of the entry, made under the lock. The caller can then read it without the
    // mutex while other threads evict or overwrite the table's own entry; the index itself is
    // shared, not copied.
    return std::make_shared<const KeptAnchors>(it->second);
}

// Keeps the index built from audio, the decoded file at path, under the
// file's version as it was before the index was built; a file that changed
// since is not kept. (A kept index can only miss a candidate, never
// invent one: every candidate is compared with the file as it is now.)
void KeepAnchors(const std::string& path, const FileVersion& version, const AudioCacheEntry& audio,
                 std::shared_ptr<const ExactAnchorIndex> index) {
    FileVersion now;
    // The second look at the file catches a write that happened while the index was being built.
    // The caller therefore has to take its version before building, as AnchorsOf does.
    if (!FileVersionOf(path, now) || !(now == version)) return;
    std::lock_guard<std::mutex> lock(gKeptAnchorsMutex);
    KeptAnchors& kept = gKeptAnchors[path];
    kept = KeptAnchors{version, static_cast<int64_t>(audio.samples.size()), audio.sampleRate, std::move(index),
                       ++gKeptAnchorsClock};
    size_t held = 0;
    // The total is summed afresh on each call instead of being kept in a counter that erasing and
    // replacing entries would have to keep in step.
    for (const auto& [p, k] : gKeptAnchors) held += AnchorBytes(*k.index);
    // Evicts by age until the total fits. With 300, 150 and a new 200 MiB the sum is 650; dropping
    // the oldest, say the 300, leaves 350 and the loop ends. The entry just added is passed over,
    // so one index larger than the whole budget is still kept, alone.
    while (held > kKeptAnchorBudgetBytes && gKeptAnchors.size() > 1) {
        auto oldest = gKeptAnchors.end();
        for (auto it = gKeptAnchors.begin(); it != gKeptAnchors.end(); ++it)
            if (it->first != path && (oldest == gKeptAnchors.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == gKeptAnchors.end()) break;
        held -= AnchorBytes(*oldest->second.index);
        gKeptAnchors.erase(oldest);
    }
}

// Reads stretches of an original's first channel for the indexed search.
// Only uncompressed files: their frames seek exactly, so a stretch reads as
// the same samples the whole decode gives.
class OriginalStretches {
public:
    explicit OriginalStretches(const std::string& path) : file_(OpenSoundFile(path)) {
        // The submask strips the container and byte order bits from the format, leaving the sample
        // encoding, which alone decides whether seeking is exact.
        const int sub = file_ ? file_.info().format & SF_FORMAT_SUBMASK : 0;
        exact_ = file_ && (sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                           sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT ||
                           sub == SF_FORMAT_DOUBLE);
    }
    bool Read(int64_t from, int64_t count, int32_t* out) {
        // For a compressed or unopened file this is false at once, and no samples are handed to
        // the search. MeasureMove accepts nothing but Found from that search, so such an original
        // goes on to the full decode.
        return exact_ && ReadFirstChannelRange(file_, from, count, out);
    }

private:
    SoundFileHandle file_;
    bool exact_ = false;
};

// The per-run state of one plan build.
// Whether a delivered clip's name carries a layer's file stem: the stem
// right before the print reference or the take tag.
bool NameCarriesStem(const std::string& name, const std::string& stem) {
    // The underscore before the stem and the space after it stop a stem from matching inside a
    // longer word: "rain" is found in "01_rain ~" but not in "01_train ~".
    return name.find("_" + stem + " ~") != std::string::npos || name.find("_" + stem + " +") != std::string::npos;
}

// Holds what the steps of one build pass on to each other. It borrows the session, the loader and
// the plan, which must outlive it. Clips are named by their index in session.clips throughout, so
// that list must not change during a build.
struct Builder {
    Builder(const AafImportSession& s, const OriginalDeliveryLoader& l, ReconformPlan& p)
        : session(s), loader(l), plan(p) {}

    const AafImportSession& session;
    const OriginalDeliveryLoader& loader;
    ReconformPlan& plan;
    AudioCache cache;
    // By MakeSourceKey, so clips cut from the same source share one match, and GroupByPrintName
    // can swap the match for all of them at once.
    std::map<std::string, ReturnedClipMatch> matches;
    // By print key. Nodes of a std::map stay where they are when others are added, so references
    // to an index remain valid while further deliveries are loaded; entries must not be erased
    // during a build.
    std::map<std::string, OriginalDeliveryIndex> originals;
    // For each clip the first clip of its channel group, or the clip itself when it has no group.
    // All channels of one multichannel clip thus lead to one representative.
    std::vector<int> order;
    // The representatives only, in session order. Classes, moves and attached pieces are worked
    // out for these and hold for the whole channel group.
    std::vector<int> primary;
    // Set once a clip is answered for by a print group, a widened clip or a skipped stem. What is
    // still false at the end is brought in by AddRemainingClips.
    std::vector<bool> consumed;
    // The class of each representative: 1 a host's edit piece, 2 a clip of a delivered print, 3 a
    // reverb stem, 0 anything else.
    std::map<int, int> cls;
    // Measured moves, for class 2 clips only. Workers fill the job slots and this map is written
    // afterwards by one thread.
    std::map<int, ReconformFileInfo> fileInfos;
    // For each clip the edit pieces found to play its audio. A piece is attached to one clip at
    // most.
    std::map<int, std::vector<int>> attached;
    // Wider extents for class 0 clips whose own media covers their attached pieces as well.
    std::map<int, ReconformClipExtent> extents;
    std::mutex anchorMutex;
    std::map<std::string, std::shared_ptr<const ExactAnchorIndex>> anchors; // by original media path

    const ReturnedClip& Clip(int i) const { return session.clips[static_cast<size_t>(i)]; }
    // Null for a clip without a match, among them pieces and clips with neither media nor name
    // unless they share a key with a matched clip. Class 2 clips have one, which is why later
    // steps dereference the result for them without a test.
    const ReturnedClipMatch* MatchOf(int i) const {
        auto it = matches.find(MakeSourceKey(Clip(i)));
        return it == matches.end() ? nullptr : &it->second;
    }
    int32_t SampleRateOf(int i) {
        if (AudioPtr audio = cache.Get(Clip(i).mediaPath)) return audio->sampleRate;
        const double rate = Clip(i).editRate;
        // An edit rate of 8000 or more is taken as a sample rate. A lower one, such as 25, counts
        // frames and says nothing about the audio, so 48000 stands in for it.
        return rate >= 8000.0 ? static_cast<int32_t>(std::lround(rate)) : 48000;
    }
    // Marks all channels of the representative's group as consumed, so AddRemainingClips does not
    // bring in the second channel of a clip whose first was already handled.
    void MarkMatchingEvents(int representative) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == representative) consumed[i] = true;
    }
    // The index of the original at path, decoded as audio; built once per
    // run and kept for later runs (FindKeptAnchors).
    std::shared_ptr<const ExactAnchorIndex> AnchorsOf(const std::string& path, const AudioCacheEntry& audio) {
        // The lock is held while the index is built. Two clips of the same original measured at
        // the same moment then wait for one index instead of building it twice.
        std::lock_guard<std::mutex> lock(anchorMutex);
        auto& slot = anchors[path];
        if (!slot) {
            FileVersion version;
            // Taken before the build so that KeepAnchors can see whether the file changed
            // meanwhile. Without a version the index still serves this run but is not kept for
            // later ones.
            const bool known = FileVersionOf(path, version);
            slot = std::make_shared<ExactAnchorIndex>(BuildExactAnchorIndex(audio.samples));
            if (known) KeepAnchors(path, version, audio, slot);
        }
        return slot;
    }
};

//-----------------------------------------------------------------------------
// [SECTION] Original deliveries and layer lists
//-----------------------------------------------------------------------------

const OriginalDeliveryIndex& LoadOriginalDelivery(Builder& b, const ReturnedClipMatch& match) {
    // Must be called from serial code: it writes to originals and to the plan's warnings without a
    // lock. MeasureMove relies on the counterparts having been looked up beforehand.
    auto found = b.originals.find(match.printKey);
    if (found != b.originals.end()) return found->second;
    // The entry is created before anything is read. If the delivery is missing or unreadable, the
    // empty index stays in the map, so the attempt and its warning come once for each print and
    // not once for each clip.
    OriginalDeliveryIndex& index = b.originals[match.printKey];
    const std::string path = ReconformFindOriginal(match.outputPath, b.session.sourcePath);
    std::error_code ec;
    // When the delivery is the very file that was returned, the session already read is indexed
    // instead of reading it a second time. With the error code, a failed comparison counts as not
    // the same file and does not throw.
    if (!path.empty() && !b.session.sourcePath.empty() &&
        std::filesystem::equivalent(path, b.session.sourcePath, ec)) {
        IndexOriginalClips(index, b.session);
    } else if (!path.empty() && b.loader) {
        AafImportSession original;
        if (b.loader(path, original))
            IndexOriginalClips(index, original);
        else
            b.plan.warnings.push_back("the original delivery could not be read (" + path +
                                      ") - moves measured from clip edges");
    } else if (path.empty()) {
        b.plan.warnings.push_back("the original delivery was not found (" +
                                  (match.outputPath.empty() ? std::string("no path recorded") : match.outputPath) +
                                  ") - moves measured from clip edges");
    }
    return index;
}

bool ReadManifestOf(const std::string& path, Manifest& manifest) {
    std::string ixml;
    {
        // The inner braces close the sound file before the text is parsed, so the handle is not
        // held longer than the read.
        SoundFileHandle file = OpenSoundFile(path);
        if (!file) return false;
        ixml = ReadIXMLChunk(file.get());
    }
    return ixml.find("<QUILLFEN_MANIFEST") != std::string::npos && ParseManifest(ixml, manifest);
}

// " +<digits> ~" in base: a variation's name.
bool HasVariationMark(const std::string& base) {
    // Worked on "Rain +12 ~": " ~" is at 8 and " +" at 4, so the characters from 6 up to 8, "12",
    // are tested. In "Rain + ~" the marks are at 4 and 6; 4 + 2 >= 6 means there are no digits and
    // the name is refused.
    const size_t tilde = base.rfind(" ~");
    if (tilde == std::string::npos) return false;
    const size_t plus = base.rfind(" +", tilde);
    if (plus == std::string::npos || plus + 2 >= tilde) return false;
    return std::all_of(base.begin() + static_cast<long>(plus) + 2, base.begin() + static_cast<long>(tilde),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Gives the layers a delivered clip carries, as indexes into its match's layers, and whether that
// list is approximate. The sources are tried from firm to loose: the recorded list, the manifest
// inside a variation's file, the layer stem in the name, and last the start time alone. It needs
// the clip's fileInfos entry for the start time, so it runs after the moves are measured.
std::pair<std::vector<int32_t>, bool> ReadDeliveredManifest(Builder& b, int i) {
    const ReturnedClip& clip = b.Clip(i);
    const ReturnedClipMatch& rec = *b.MatchOf(i);
    const std::string base = DeliveredBaseName(clip.clipName);
    auto info = b.fileInfos.find(i);
    // Where the clip started in the delivery, in seconds from the session start, or -1 when
    // unknown. The name and start tests below read the negative value as "no time to compare
    // with".
    const double origT = info != b.fileInfos.end() && info->second.originalPosition >= 0
                             ? static_cast<double>(info->second.originalPosition) / info->second.sampleRate
                             : -1.0;
    if (auto it = rec.deliveredClips.find(base); it != rec.deliveredClips.end()) return {it->second, false};
    bool variationFailed = false;
    if (HasVariationMark(base)) {
        const OriginalDeliveryIndex& index = LoadOriginalDelivery(b, rec);
        const ReturnedClip* oc = FindSourceByKey(index, base, ReconformNameSuffix(clip.clipName, base));
        Manifest manifest;
        std::vector<int32_t> list;
        // The counterpart's file in the delivery is preferred; the returned clip's own media is
        // read only when there is no counterpart.
        if (ReadManifestOf(oc ? oc->mediaPath : clip.mediaPath, manifest)) {
            // Each layer of the match can be claimed once, so two manifest entries with the same
            // file and start lead to two different layers and not to the first one twice.
            std::vector<bool> taken(rec.layers.size());
            for (const Result& layer : manifest.results)
                for (size_t k = 0; k < rec.layers.size(); ++k)
                    if (!taken[k] && rec.layers[k].filepath == layer.filepath &&
                        std::fabs(rec.layers[k].startTime - layer.startTime) <= 0.0005f) {
                        taken[k] = true;
                        list.push_back(static_cast<int32_t>(k));
                        break;
                    }
        }
        if (!list.empty()) return {list, false};
        // A variation whose manifest gave nothing is still looked up by name below, but the
        // outcome then counts as approximate even if exactly one layer fits.
        variationFailed = true;
    }
    std::vector<int32_t> list;
    auto near = [&](const Result& layer) {
        // The place of a layer is its start plus its deconOffset. The window of 1.5 ms absorbs
        // rounding: a layer at 2.0000 s fits a clip at 2.0014 s but not one at 2.0020 s.
        return std::fabs(static_cast<double>(layer.startTime) + layer.deconOffset - origT) <= 0.0015;
    };
    bool namesALayer = false;
    for (size_t k = 0; k < rec.layers.size(); ++k) {
        const std::filesystem::path path(rec.layers[k].filepath.str());
        const std::string stem = path.stem().string();
        if (stem.empty()) continue;
        if (!NameCarriesStem(base, stem)) continue;
        namesALayer = true;
        // With no known start the stem alone decides, so several layers using the same file may
        // all be listed. With one, the start picks among them.
        if (origT < 0.0 || near(rec.layers[k])) list.push_back(static_cast<int32_t>(k));
    }
    // Only a name that names none of the layers is placed by its start
    // alone. A later chunk of a stitched layer names its layer but starts
    // inside it, wherever the stitch fell; another layer starting there is
    // not its layer (the chunk takes its first chunk's list instead).
    if (list.empty() && origT >= 0.0 && !namesALayer)
        for (size_t k = 0; k < rec.layers.size(); ++k)
            if (near(rec.layers[k])) list.push_back(static_cast<int32_t>(k));
    // Exactly one layer found by name or start is taken as sure. None or several are reported as
    // approximate, as is a single one after a failed variation.
    return {list, variationFailed || list.size() != 1};
}

//-----------------------------------------------------------------------------
// [SECTION] Moves of delivered clips
//-----------------------------------------------------------------------------

// What the serial step resolved for one delivered clip; the audio work is
// done in parallel from it.
struct MoveJob {
    int clip = -1;
    ReconformFileInfo info;
    // Borrowed from an index in Builder::originals, so it is valid as long as that map keeps its
    // entries. Null when no counterpart was found.
    const ReturnedClip* oc = nullptr;
    bool ready = false; // there is audio to compare
};

// A clip found bit for bit in its original at offset L.
void TakeExactMatch(ReconformFileInfo& info, const ReturnedClip& oc, int64_t startSamples, int64_t a, int64_t bb,
                    int64_t d, int64_t L) {
    // The method codes are shared by this file's steps: 0 measured from edges, 1 exact, 2 forward
    // correlation, 3 reversed correlation. MethodText puts them in words.
    info.method = 1;
    info.score = 1.0;
    info.note.clear();
    // Sample x of the returned file is sample x + L of the original, so a trimmed head does not
    // count as a move. With d = 24000, originalPosition = 48000, bb = 0, a = 96480 and L = 24480
    // the move is 24000 - 24480 - 48000 - 0 + 96480 = 48000; the edges alone would have said
    // 48480, the 480 trimmed samples included.
    info.moveSamples = d - L - info.originalPosition - bb + a;
    info.originalMediaPath = oc.mediaPath;
    // The timeline sample on which sample 0 of the original would now fall. In the same example,
    // with the session starting at 0, it is 96480 - 24480 - 0 = 72000. NeighbourAudio subtracts it
    // to turn a timeline position into an index into the original.
    info.exactOffset = startSamples + a - L - bb;
}

// Tries the cheapest proof first: an exact match through a kept index, then an exact match against
// the decoded original, then correlation. If all fail, method stays as it was and the note says
// why; for method 0 BuildReconformPlan then measures the move from the clip's edges. Runs on
// several threads at once and writes only to its own job, apart from the shared caches and the
// counter.
void MeasureMove(Builder& b, MoveJob& job, int64_t startSamples) {
    ReconformFileInfo& info = job.info;
    const int32_t r = info.sampleRate;
    const ReturnedClip& clip = b.Clip(job.clip);
    AudioPtr returned = b.cache.Get(clip.mediaPath);
    // Found in an original indexed by an earlier run: only the stretches its
    // candidates name are read, the original is not decoded.
    if (job.oc && returned) {
        // An index made at another sample rate cannot line up with the returned samples, so it is
        // passed over here and the rates are compared again after the decode.
        if (const auto kept = FindKeptAnchors(job.oc->mediaPath); kept && kept->sampleRate == returned->sampleRate) {
            const int64_t a = RescaleSamples(clip.position, clip.editRate, r) - startSamples;
            const int64_t c = RescaleSamples(clip.length, clip.editRate, r);
            const int64_t d = RescaleSamples(job.oc->sourceOffset, job.oc->editRate, r);
            const int64_t bb = RescaleSamples(clip.sourceOffset, clip.editRate, r);
            OriginalStretches stretches(job.oc->mediaPath);
            int64_t L = 0;
            // The guess d - bb is the offset that holds when the returned clip begins on the same
            // original sample as the delivered one. Only Found ends the work here; any other
            // answer is not taken as proof of absence and leads on to the full decode.
            if (ReconformExactOffsetFromIndex(
                    returned->samples, bb, bb + c, kept->length,
                    [&](int64_t from, int64_t count, int32_t* out) { return stretches.Read(from, count, out); },
                    d - bb, *kept->index, L) == ExactSearchAnswer::Found) {
                TakeExactMatch(info, *job.oc, startSamples, a, bb, d, L);
                ++gReconformFoundFromKeptIndex;
                return;
            }
        }
    }
    AudioPtr original = job.oc ? b.cache.Get(job.oc->mediaPath) : nullptr;
    // The returned clip has no audio of its own but its delivered file does. The original then
    // stands in for both sides of the comparison.
    const bool linked = !returned && original;
    if (linked) {
        returned = original;
        // This note survives only when correlation places the clip: an exact match clears it and
        // the failures below write their own over it.
        info.note = "(linked to the delivered file) ";
    }
    if (!job.oc) { info.note = "its delivered clip is not in the original delivery"; return; }
    if (!returned) { info.note = "no audio for it"; return; }
    if (!original) { info.note = "the delivered file is gone"; return; }
    if (returned->sampleRate != original->sampleRate) { info.note = "the sample rates differ"; return; }

    const int64_t a = RescaleSamples(clip.position, clip.editRate, r) - startSamples;
    const int64_t c = RescaleSamples(clip.length, clip.editRate, r);
    const int64_t d = RescaleSamples(job.oc->sourceOffset, job.oc->editRate, r);
    // A clip without media of its own (a session-text row) carries no source
    // offset either: it is compared from where its delivered clip started in
    // the delivered file, not from that file's first sample (its handle).
    const int64_t bb = linked && clip.sourceOffset == 0 ? d : RescaleSamples(clip.sourceOffset, clip.editRate, r);
    const auto anchors = b.AnchorsOf(job.oc->mediaPath, *original);
    int64_t L = 0;
    if (ReconformExactOffset(returned->samples, bb, bb + c, original->samples, d - bb, L, anchors.get())) {
        TakeExactMatch(info, *job.oc, startSamples, a, bb, d, L);
        return;
    }
    const int64_t e = RescaleSamples(job.oc->length, job.oc->editRate, r);
    // The search reaches the clip's length plus ten seconds to either side of the delivered clip.
    // At 48000 a clip of 96000 samples gives a margin of 576000, that is 12 seconds. The window's
    // start can come out negative when d is small.
    const int64_t margin = c + 10 * static_cast<int64_t>(r);
    const CorrelationMatch m =
        ReconformOffsetByCorrelation(returned->samples, bb, bb + c, original->samples, d - margin, d + e + margin);
    if (!m.found) {
        // A peak high enough to accept that still was not taken had another
        // as high beside it: the audio is found, at more than one place (a
        // steady tone, a repeat), not processed.
        const bool ambiguous = std::max(m.forwardPeak, m.reversedPeak) >= 0.5;
        info.note = Format("%s (forward %.2f, reversed %.2f) - placed by its edges, "
                           "exact unless its head was trimmed downstream",
                           ambiguous ? "matches its delivered audio at more than one place"
                                     : "processed beyond a waveform match",
                           m.forwardPeak, m.reversedPeak);
        return;
    }
    info.method = m.reversed ? 3 : 2;
    info.score = m.peak;
    info.originalMediaPath = job.oc->mediaPath;
    // The timeline sample on which sample 0 of the returned file falls. Together with the lag and
    // correlationEnd it lets NeighbourAudio find the original sample for a timeline position,
    // forward or reversed.
    info.correlationOrigin = startSamples + a - bb;
    info.correlationLag = m.lag;
    info.correlationEnd = bb + c;
    info.originalSourceOffset = d;
    // A reversed clip turns about the middle of all it covers, and its attached pieces are not
    // known yet. Its move stays 0 until BuildReconformPlan has the group's edges.
    info.moveSamples = m.reversed ? 0 : d - m.lag - info.originalPosition - bb + a;
}

// Each job writes only its own slot, so the plan is the same whatever the
// number of threads and whichever thread takes which clip.
void MeasureMoves(Builder& b, std::vector<MoveJob>& jobs) {
    // A positive setting wins over the hardware count, which may be reported as 0 and is then
    // raised to 1.
    unsigned threads = gReconformThreads > 0 ? static_cast<unsigned>(gReconformThreads)
                                             : std::max(1u, std::thread::hardware_concurrency());
    // No more threads than jobs. With no jobs this is 0, no thread is started, and the call to
    // work below ends at once.
    threads = std::min<unsigned>(threads, static_cast<unsigned>(jobs.size()));
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each worker draws the next index from the shared counter, so a few long clips do not
        // hold up a share of the list that was fixed beforehand.
        for (size_t k = next++; k < jobs.size(); k = next++)
            if (jobs[k].ready)
                MeasureMove(b, jobs[k], SecondsToSamples(b.session.startSeconds, jobs[k].info.sampleRate));
    };
    // Declared after next and work on purpose: the jthreads join when the pool is destroyed, which
    // happens before the things they refer to go away. The function therefore returns only when
    // all the jobs are done.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread takes jobs too, which is why the loop above starts at 1.
    work();
}

//-----------------------------------------------------------------------------
// [SECTION] Host pieces
//-----------------------------------------------------------------------------

int64_t GroupStart(Builder& b, int C, int32_t r) {
    const ReturnedClip& clip = b.Clip(C);
    int64_t s = RescaleSamples(clip.position, clip.editRate, r);
    // The subscript adds an empty list for a clip with no pieces. That is harmless in the final
    // pass over the moves, as WidenClips has finished with the map by then; inside WidenClips the
    // key already exists, so its loop is not disturbed.
    for (int piece : b.attached[C]) {
        const ReturnedClip& p = b.Clip(piece);
        if (p.position >= clip.position) continue;
        AudioPtr audio = b.cache.Get(p.mediaPath);
        if (!audio) continue;
        auto nz = std::find_if(audio->samples.begin(), audio->samples.end(), [](int32_t v) { return v != 0; });
        if (nz != audio->samples.end()) s = std::min(s, ClipSourceOrigin(p, r) + (nz - audio->samples.begin()));
    }
    return s;
}

// The counterpart of GroupStart for the tail; the result is one past the last sample heard, so end
// minus start is a length.
int64_t GroupEnd(Builder& b, int C, int32_t r) {
    const ReturnedClip& clip = b.Clip(C);
    int64_t e = RescaleSamples(clip.position + clip.length, clip.editRate, r);
    for (int piece : b.attached[C]) {
        const ReturnedClip& p = b.Clip(piece);
        if (p.position < clip.position + clip.length) continue;
        AudioPtr audio = b.cache.Get(p.mediaPath);
        if (!audio) continue;
        auto nz = std::find_if(audio->samples.rbegin(), audio->samples.rend(), [](int32_t v) { return v != 0; });
        // The distance from the reverse iterator to rend is the index of the last nonzero sample
        // plus one: for 5, 7, 0, 0 it is 2.
        if (nz != audio->samples.rend())
            e = std::max(e, ClipSourceOrigin(p, r) + static_cast<int64_t>(audio->samples.rend() - nz));
    }
    return e;
}

// Measures a fade by comparing the attached pieces with the clip's own media, which also runs on
// beneath them. The ratio of the two is the gain the host applied; the fade ends where that gain
// settles. Returns seconds, 0 when there is nothing to compare, and -1 when there are too few
// samples or no positive gain to judge by.
float FadeLength(Builder& b, int C, bool before, int32_t r, int64_t originC, const AudioCacheEntry& audioC,
                 int64_t boundary) {
    const ReturnedClip& clip = b.Clip(C);
    std::vector<std::pair<int64_t, double>> pairs;
    for (int piece : b.attached[C]) {
        const ReturnedClip& p = b.Clip(piece);
        if ((p.position < clip.position) != before) continue;
        AudioPtr audio = b.cache.Get(p.mediaPath);
        if (!audio || audio->sampleRate != r) continue;
        const int64_t t0 = RescaleSamples(p.position, p.editRate, r), n = RescaleSamples(p.length, p.editRate, r);
        const int64_t originP = ClipSourceOrigin(p, r);
        for (int64_t t = t0; t < t0 + n; ++t) {
            const int64_t ip = t - originP, ic = t - originC;
            if (ip < 0 || ip >= static_cast<int64_t>(audio->samples.size()) || ic < 0 ||
                ic >= static_cast<int64_t>(audioC.samples.size()))
                continue;
            const double pv = audio->samples[static_cast<size_t>(ip)], cv = audioC.samples[static_cast<size_t>(ic)];
            // Quiet samples are left out on both sides: near zero, rounding alone would throw the
            // ratio far off, and a zero in the clip would divide by nothing.
            if (std::fabs(pv) >= 65536.0 && std::fabs(cv) >= 65536.0) pairs.emplace_back(t, pv / cv);
        }
    }
    if (pairs.empty()) return 0.0f;
    if (pairs.size() < 32) return -1.0f;
    // Pieces may have been attached in any order, while the window and the searches below depend
    // on rising time.
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The steady gain is read from a quarter of the pairs, at most 128: 32 pairs give 9, and 1000
    // give 128. They are those closest to the clip, the last ones for a fade in and the first ones
    // for a fade out, where the gain should have settled.
    const size_t w = std::min<size_t>(pairs.size() / 4 + 1, 128);
    std::vector<double> ratios;
    for (size_t k = 0; k < w; ++k)
        ratios.push_back(before ? pairs[pairs.size() - w + k].second : pairs[k].second);
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[w / 2];
    if (median <= 0.0) return -1.0f;
    // The median shrugs off single outliers, and two percent of slack keeps small ripples in the
    // ratio from being read as part of the fade.
    const double threshold = 0.98 * median;
    int64_t length = 0;
    if (before) {
        // Walks from the clip outwards to the first sample below the steady gain. With the group
        // starting at 40120 and that sample at 40599 the fade is 40599 + 1 - 40120 = 480 samples,
        // or 0.01 s at 48000.
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
            if (it->second < threshold) { length = it->first + 1 - boundary; break; }
    } else {
        // The mirrored case: from the first sample that drops below the steady gain to the group's
        // end. A drop at 99520 with the end at 100000 gives 480 samples.
        for (const auto& [t, ratio] : pairs)
            if (ratio < threshold) { length = boundary - t; break; }
    }
    return static_cast<float>(std::max<int64_t>(length, 0)) / static_cast<float>(r);
}

// Gives the samples clip N would play from timeline position origin on, as a reference for judging
// a piece. Attempt 0 reads N's own returned media; attempt 1 reads the delivered original through
// the measured move, for media that does not reach past the clip. Stretches outside the file stay
// zero, and an empty result means there is nothing to compare.
std::vector<int32_t> NeighbourAudio(Builder& b, int N, int32_t r, int64_t origin, size_t length, int attempt) {
    std::vector<int32_t> out(length, 0);
    bool any = false;
    if (attempt == 0) {
        AudioPtr audio = b.cache.Get(b.Clip(N).mediaPath);
        if (!audio || audio->sampleRate != r) return {};
        const int64_t shift = origin - ClipSourceOrigin(b.Clip(N), r);
        for (size_t k = 0; k < length; ++k) {
            const int64_t at = shift + static_cast<int64_t>(k);
            if (at >= 0 && at < static_cast<int64_t>(audio->samples.size())) {
                out[k] = audio->samples[static_cast<size_t>(at)];
                any = true;
            }
        }
        return any ? out : std::vector<int32_t>{};
    }
    auto it = b.fileInfos.find(N);
    if (it == b.fileInfos.end()) return {};
    const ReconformFileInfo& info = it->second;
    // A forward correlation has to score at least 0.9 here, as the samples are compared by sign
    // one by one and a loose match would mislead. A clip placed by its edges has no known link to
    // the original's samples and cannot serve.
    if (!(info.method == 1 || info.method == 3 || (info.method == 2 && info.score >= 0.9))) return {};
    if (info.originalMediaPath.empty() || info.sampleRate != r) return {};
    AudioPtr original = b.cache.Get(info.originalMediaPath);
    if (!original) return {};
    for (size_t k = 0; k < length; ++k) {
        const int64_t t = origin + static_cast<int64_t>(k);
        int64_t at = 0;
        // Each method has its own way from the timeline to the original. Exact: with exactOffset
        // 72000, time 96480 is sample 24480. Forward correlation adds the lag. Reversed runs
        // backwards: with origin 1000, end 1000 and lag 0, time 1000 reads sample 999 and time
        // 1999 reads sample 0.
        if (info.method == 1) at = t - info.exactOffset;
        else if (info.method == 2) at = t - info.correlationOrigin + info.correlationLag;
        else at = info.correlationEnd + info.correlationOrigin + info.correlationLag - t - 1;
        if (at >= 0 && at < static_cast<int64_t>(original->samples.size())) {
            out[k] = original->samples[static_cast<size_t>(at)];
            any = true;
        }
    }
    return any ? out : std::vector<int32_t>{};
}

// Answers 1 when piece P plays clip N's audio, 0 when it does not, and -1 when it cannot be told.
int SameAudio(Builder& b, int P, int N) {
    AudioPtr piece = b.cache.Get(b.Clip(P).mediaPath);
    if (!piece) return -1;
    const int32_t r = piece->sampleRate;
    const int64_t origin = ClipSourceOrigin(b.Clip(P), r);
    int result = -1;
    // The original is consulted only when the returned media left the question open; a clear yes
    // or no from the first attempt stands.
    for (int attempt = 0; attempt < 2 && result == -1; ++attempt) {
        const std::vector<int32_t> ref = NeighbourAudio(b, N, r, origin, piece->samples.size(), attempt);
        if (!ref.empty()) result = ReconformSignAgreement(piece->samples, ref);
    }
    return result;
}

// Asks whether a piece is a crossfade of the clips on both sides, which SameAudio alone cannot
// recognise. Answers 1 for a mix, 0 for none, and -1 when the piece or either neighbour has no
// audio to compare.
int MixOfNeighbours(Builder& b, int P, int before, int after) {
    AudioPtr piece = b.cache.Get(b.Clip(P).mediaPath);
    if (!piece || before < 0 || after < 0) return -1;
    const int32_t r = piece->sampleRate;
    const int64_t origin = ClipSourceOrigin(b.Clip(P), r);
    std::vector<int32_t> lists[2];
    const int neighbours[2] = {before, after};
    for (int k = 0; k < 2; ++k)
        for (int attempt = 0; attempt < 2 && lists[k].empty(); ++attempt)
            lists[k] = NeighbourAudio(b, neighbours[k], r, origin, piece->samples.size(), attempt);
    if (lists[0].empty() || lists[1].empty()) return -1;
    return ReconformMixTest(piece->samples, lists[0], lists[1]);
}

const char* SameAudioText(int result, bool exists) {
    if (!exists) return "no clip";
    // A result of 1 does not get this far: the piece has been attached by then and no text is made
    // for it.
    return result == 0 ? "different audio" : "cannot tell";
}

// Finds for each edit piece the clip it was cut from, by looking at its neighbours in an unbroken
// run on the same track. Needs the measured moves, since NeighbourAudio may go through them to the
// original.
void AttachHostPieces(Builder& b) {
    std::map<int32_t, std::vector<int>> tracks;
    for (int i : b.primary) tracks[b.Clip(i).trackIndex].push_back(i);
    for (auto& [track, clips] : tracks) {
        std::stable_sort(clips.begin(), clips.end(),
                         [&](int x, int y) { return b.Clip(x).position < b.Clip(y).position; });
        size_t runStart = 0;
        // Goes one step past the last clip so that the final run is closed and handled like the
        // others.
        for (size_t k = 0; k <= clips.size(); ++k) {
            // A clip continues the run only if it starts exactly where the one before it ends; a
            // gap or overlap of one unit starts a new run.
            if (k < clips.size() && k > runStart &&
                b.Clip(clips[k]).position == b.Clip(clips[k - 1]).position + b.Clip(clips[k - 1]).length)
                continue;
            if (k == runStart) continue;
            // clips[runStart, k) is one run of abutting clips.
            for (size_t j = runStart; j < k; ++j) {
                const int P = clips[j];
                if (b.cls[P] != 1) continue;
                int before = -1, after = -1;
                // Other pieces in between are skipped, so a fade the host split in two still finds
                // the clip behind it. The test compares before q is lowered, which keeps the
                // unsigned index from passing runStart.
                for (size_t q = j; q-- > runStart;)
                    if (b.cls[clips[q]] != 1) { before = clips[q]; break; }
                for (size_t q = j + 1; q < k; ++q)
                    if (b.cls[clips[q]] != 1) { after = clips[q]; break; }
                int rBefore = -1, rAfter = -1, mix = -2;
                // The clip before has first claim, then the one after. A wholly silent piece
                // counts as agreeing, so it goes to the first neighbour that offers any audio to
                // compare.
                if (before >= 0 && (rBefore = SameAudio(b, P, before)) == 1) { b.attached[before].push_back(P); continue; }
                if (after >= 0 && (rAfter = SameAudio(b, P, after)) == 1) { b.attached[after].push_back(P); continue; }
                // A mix is looked for only between two clips of delivered prints. It is attached
                // to the earlier one alone, so that it is consumed and counted once.
                if (before >= 0 && after >= 0 && b.cls[before] == 2 && b.cls[after] == 2) {
                    mix = MixOfNeighbours(b, P, before, after);
                    if (mix == 1) { b.attached[before].push_back(P); continue; }
                }
                const ReturnedClip& piece = b.Clip(P);
                const double at = piece.editRate > 0.0 ? static_cast<double>(piece.position) / piece.editRate : 0.0;
                // A piece nobody claims is not marked consumed, so AddRemainingClips brings it in
                // as a clip of its own; this line tells the user why. A mix value of -2 means the
                // test was not made and adds no text.
                b.plan.details.push_back(Format(
                    "kept \"%s\" at %.4f s on \"%s\" as a clip - the clip before it: %s; after it: %s%s",
                    piece.clipName.c_str(), at, piece.trackName.c_str(), SameAudioText(rBefore, before >= 0),
                    SameAudioText(rAfter, after >= 0),
                    mix == 0 ? "; not a mix of the two" : mix == -1 ? "; a mix cannot be checked" : ""));
            }
            runStart = k;
        }
    }
}

// Settles what becomes of attached pieces. For prints and reverb stems they are just consumed.
// Other clips are stretched over their pieces, with the fades measured from them, provided that
// their own media reaches that far.
void WidenClips(Builder& b) {
    for (auto& [C, pieces] : b.attached) {
        if (b.cls[C] == 2 || b.cls[C] == 3) {
            for (int piece : pieces) {
                b.MarkMatchingEvents(piece);
                ++b.plan.piecesAttached;
            }
            continue;
        }
        AudioPtr audio = b.cache.Get(b.Clip(C).mediaPath);
        if (audio) {
            const int32_t r = audio->sampleRate;
            const int64_t origin = ClipSourceOrigin(b.Clip(C), r);
            const int64_t s = GroupStart(b, C, r), e = GroupEnd(b, C, r);
            // The group must lie within the clip's own media, from its first sample to its last,
            // and must not be empty. Otherwise the pieces stay unconsumed and come in as separate
            // clips, so that no audio is lost.
            if (s - origin >= 0 && e - origin <= static_cast<int64_t>(audio->samples.size()) && s < e) {
                ReconformClipExtent extent;
                // The start is counted from the session start and the source offset from the
                // media's first sample, hence the two different subtractions from the same s.
                extent.startSeconds = static_cast<double>(s) / r - b.session.startSeconds;
                extent.sourceOffsetSeconds = static_cast<double>(s - origin) / r;
                extent.durationSeconds = static_cast<double>(e - s) / r;
                extent.fadeIn = FadeLength(b, C, true, r, origin, *audio, s);
                extent.fadeOut = FadeLength(b, C, false, r, origin, *audio, e);
                b.extents[C] = extent;
                for (int piece : pieces) {
                    b.MarkMatchingEvents(piece);
                    ++b.plan.piecesAttached;
                }
                continue;
            }
        }
        b.plan.details.push_back("kept the host pieces of \"" + b.Clip(C).clipName +
                                 "\" as clips - its essence does not cover them");
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Print groups
//-----------------------------------------------------------------------------

std::vector<ReconformEventMove> GroupEventMoves(int32_t eventIndex, std::vector<ReconformLayerMove> moves,
                                                const std::vector<Result>& layers) {
    std::stable_sort(moves.begin(), moves.end(),
                     [](const auto& x, const auto& y) { return x.moveSeconds < y.moveSeconds; });
    std::vector<std::vector<ReconformLayerMove>> clusters;
    for (const ReconformLayerMove& m : moves) {
        if (!clusters.empty()) {
            const ReconformLayerMove& first = clusters.back().front();
            // Compared with the first move of the cluster, not the last, so that small steps
            // cannot add up. With a tolerance of 0.002, moves of 0, 0.0015 and 0.003 give two
            // clusters, since 0.003 is too far from 0.
            if (m.moveSeconds - first.moveSeconds <= std::max(first.tolerance, m.tolerance)) {
                clusters.back().push_back(m);
                continue;
            }
        }
        clusters.push_back({m});
    }
    int32_t withPath = 0;
    for (const Result& layer : layers)
        if (layer.eventIdx == eventIndex && !layer.filepath.empty()) ++withPath;
    std::vector<ReconformEventMove> out;
    for (const auto& cluster : clusters) {
        ReconformEventMove move;
        move.eventIndex = eventIndex;
        // The middle move of the sorted cluster, the upper of the two middle ones for an even
        // count, so one layer at the edge of the tolerance does not shift the event.
        move.moveSeconds = static_cast<float>(cluster[cluster.size() / 2].moveSeconds);
        move.trackName = cluster.front().trackName;
        for (const ReconformLayerMove& m : cluster) move.layers.push_back(m.layerIndex);
        // Paths are listed only when the entry does not stand for the whole event, because it
        // split or because some of its layers with a file did not come back. An empty list thus
        // goes with an event whose layers with a file are all accounted for in one cluster.
        if (clusters.size() > 1 || static_cast<int32_t>(cluster.size()) < withPath)
            for (const ReconformLayerMove& m : cluster) {
                const std::string& path = layers[static_cast<size_t>(m.layerIndex)].filepath;
                if (!path.empty() && std::find(move.layerPaths.begin(), move.layerPaths.end(), path) ==
                                         move.layerPaths.end())
                    move.layerPaths.push_back(path);
            }
        out.push_back(std::move(move));
    }
    return out;
}

// The move of a layer from the moves of its clips: the one most of them
// agree on (within the larger tolerance), the smallest on a tie.
ReconformLayerMove LayerMoveOfClips(std::vector<ReconformLayerMove> clipMoves) {
    std::stable_sort(clipMoves.begin(), clipMoves.end(), [](const auto& x, const auto& y) {
        return std::fabs(x.moveSeconds) < std::fabs(y.moveSeconds);
    });
    size_t best = 0, bestVotes = 0;
    for (size_t k = 0; k < clipMoves.size(); ++k) {
        size_t votes = 0;
        for (const ReconformLayerMove& other : clipMoves)
            if (std::fabs(other.moveSeconds - clipMoves[k].moveSeconds) <=
                std::max(other.tolerance, clipMoves[k].tolerance))
                ++votes;
        // Strictly more votes are needed to replace the best. As the moves are sorted by size, a
        // tie stays with the smallest: 0, 1.0 and 1.0 give 1.0 by two votes, while 0 and 1.0 alone
        // give 0.
        if (votes > bestVotes) {
            best = k;
            bestVotes = votes;
        }
    }
    // The list must not be empty. MakePrintGroups ensures this, as it makes a layer's list only
    // when it has a clip to put in.
    return clipMoves[best];
}

// Clips that each carry their own manifest are joined by the print reference in their names, so
// that one print spread over many files becomes one group. Their separate events and layers are
// merged into one match, which then replaces the match of each member.
void GroupByPrintName(Builder& b) {
    std::map<std::string, std::vector<int>> groups;
    std::vector<std::string> groupOrder;
    for (size_t i = 0; i < b.session.clips.size(); ++i) {
        const ReturnedClip& clip = b.session.clips[i];
        const ReturnedClipMatch* m = b.MatchOf(static_cast<int>(i));
        if (!m || !m->ownManifest) continue;
        const std::string ref = ExtractPrintRef(clip.clipName);
        if (ref.empty() || DeliveredBaseName(clip.clipName).empty()) continue;
        if (!groups.count(ref)) groupOrder.push_back(ref);
        groups[ref].push_back(static_cast<int>(i));
    }
    for (const std::string& ref : groupOrder) {
        ReturnedClipMatch combined;
        combined.kind = 0;
        combined.fromAafExport = true;
        combined.ownManifest = true;
        combined.printKey = "file:" + ref;
        combined.outputPath = b.session.sourcePath;
        std::set<std::string> seen;
        for (int member : groups[ref]) {
            const std::string key = MakeSourceKey(b.Clip(member));
            // Several clips may come from one source; its events and layers are merged in once.
            if (!seen.insert(key).second) continue;
            // Taken as a copy, so the merge does not depend on entries of a map that is written to
            // below.
            const ReturnedClipMatch m = b.matches[key];
            for (size_t e = 0; e < m.events.size(); ++e) {
                TimelineEvent event = m.events[e];
                // Event times inside a match count from its t0; adding it brings events from
                // different files onto one common time before they are compared.
                event.time += m.t0;
                int32_t standing = -1;
                for (size_t k = 0; k < combined.events.size(); ++k) {
                    const TimelineEvent& c = combined.events[k];
                    // The same event arrives once from each file that holds one of its layers.
                    // Equal shape, with start and duration within half a millisecond, makes it one
                    // event.
                    if (c.shape == event.shape && std::fabs(c.time - event.time) <= 0.0005f &&
                        std::fabs(c.duration - event.duration) <= 0.0005f) {
                        standing = static_cast<int32_t>(k);
                        break;
                    }
                }
                if (standing < 0) {
                    standing = static_cast<int32_t>(combined.events.size());
                    combined.events.push_back(event);
                }
                for (const Result& layer : m.layers) {
                    if (layer.eventIdx != static_cast<int32_t>(e)) continue;
                    const bool present = std::any_of(combined.layers.begin(), combined.layers.end(), [&](const Result& l) {
                        return l.filepath == layer.filepath && std::fabs(l.startTime - layer.startTime) <= 0.0005f;
                    });
                    if (present) continue;
                    Result copy = layer;
                    // The layer's old index pointed into its own file's events and has to follow
                    // its event to the place it has in the merged list.
                    copy.eventIdx = standing;
                    combined.layers.push_back(std::move(copy));
                }
            }
        }
        // Done only after the whole group is merged. The shared printKey is what later gathers
        // these clips into one print group and one loaded delivery.
        for (int member : groups[ref]) b.matches[MakeSourceKey(b.Clip(member))] = combined;
    }
}

const char* MethodText(uint32_t method) {
    switch (method) {
    case 1: return "audio matched exactly";
    case 2: return "processed audio located by correlation";
    case 3: return "reversed audio located by correlation";
    default: return "measured from its edges";
    }
}

// The layers of event e that the original delivery delivered as clips and
// that no returned clip carries: clips deleted downstream, said by layer and
// event. A layer the delivery left out (muted, folded into another) is no
// deleted clip: only a delivered clip naming the layer, at its place, is.
std::string LayerStem(const Result& layer) { return std::filesystem::path(layer.filepath.str()).stem().string(); }

// Whether a delivered clip of that layer stem may be among the clips the
// reader did not read: one of them carries its name, or one has no name.
bool MayBeUnread(const AafImportSession& session, const std::string& stem) {
    for (const UnreadClip& clip : session.unreadClips)
        if (clip.clipName.empty() || NameCarriesStem(clip.clipName, stem)) return true;
    return false;
}

void NoteDeletedClips(Builder& b, const ReturnedClipMatch& match, int32_t e,
                      const std::map<int32_t, std::vector<ReconformLayerMove>>& carried) {
    const OriginalDeliveryIndex* index = nullptr;
    for (size_t k = 0; k < match.layers.size(); ++k) {
        const Result& layer = match.layers[k];
        if (layer.eventIdx != e || layer.filepath.empty() || carried.count(static_cast<int32_t>(k))) continue;
        // Loaded only once a layer without a returned clip turns up, because loading can be slow
        // and can add a warning.
        if (!index) index = &LoadOriginalDelivery(b, match);
        const std::string stem = LayerStem(layer);
        // The clip may be there but unread, so it is not reported as deleted.
        if (MayBeUnread(b.session, stem)) continue;
        const double at = static_cast<double>(layer.startTime) + layer.deconOffset;
        bool delivered = false;
        for (const auto& [key, clips] : index->allClips) {
            // The part before the newline is the clip's base name, as in DeliveredClipKey; the
            // suffix after it plays no part in naming a layer.
            const std::string base = key.substr(0, key.find('\n'));
            if (!NameCarriesStem(base, stem)) continue;
            for (const ReturnedClip& clip : clips) {
                const double rate = clip.editRate > 0.0 ? clip.editRate : 48000.0;
                delivered = delivered ||
                            std::fabs(static_cast<double>(clip.position) / rate - index->sessionStartSeconds - at) <= 0.0015;
            }
        }
        if (!delivered) continue;
        const TimelineEvent& event = match.events[static_cast<size_t>(e)];
        b.plan.deletedClips.push_back(Format("\"%s\" of %s @ %.3f s", (layer.name.empty() ? stem : layer.name.str()).c_str(),
                                             ReconformEventName(event).c_str(), event.time));
    }
}

// Detail lines said once each: the chunks of a stitched layer that all
// read the same are one line with their count.
struct DetailLines {
    std::vector<std::pair<std::string, int>> lines;
    void Add(const std::string& line) {
        // A linear search keeps the lines in the order in which they were first added, which a map
        // keyed by the text would lose.
        auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == line; });
        if (it != lines.end()) ++it->second;
        else lines.emplace_back(line, 1);
    }
    void MoveInto(std::vector<std::string>& out) {
        for (auto& [line, count] : lines) out.push_back(count > 1 ? line + Format(" (%d clips)", count) : line);
        lines.clear();
    }
};

// Builds one plan entry for each delivered print and marks its clips as consumed. Clip moves
// become layer moves, and layer moves become event moves. It needs final moves for all methods, so
// it runs after the pass that fills in reversed and edge moves.
void MakePrintGroups(Builder& b) {
    std::vector<std::string> keys;
    std::map<std::string, std::vector<int>> members;
    for (int i : b.primary) {
        if (b.cls[i] != 2) continue;
        const std::string& key = b.MatchOf(i)->printKey;
        if (!members.count(key)) keys.push_back(key);
        members[key].push_back(i);
    }
    // An event is not in the returned file only when no group carries a
    // clip of it: one print may answer through several groups.
    std::vector<std::string> missing;
    std::set<std::string> carried;
    DetailLines details;
    for (const std::string& key : keys) {
        ReconformClipPlan entry;
        entry.isPrintGroup = 1;
        const int first = members[key].front();
        entry.clip = b.Clip(first);
        entry.match = *b.MatchOf(first);
        const ReturnedClipMatch& match = entry.match;
        std::map<int32_t, std::vector<ReconformLayerMove>> moves, layerMoves;
        // The later chunks of a stitched layer start inside it: they carry
        // the layers their name's first identified clip carries.
        std::map<int, std::pair<std::vector<int32_t>, bool>> lists;
        std::map<std::string, int> listOfName;
        for (int M : members[key]) {
            lists[M] = ReadDeliveredManifest(b, M);
            // emplace does not overwrite, so the first clip of a name with a list of its own is
            // the one the other chunks borrow from.
            if (!lists[M].first.empty()) listOfName.emplace(DeliveredClipKey(b.Clip(M).clipName), M);
        }
        for (int M : members[key])
            if (auto named = listOfName.find(DeliveredClipKey(b.Clip(M).clipName));
                lists[M].first.empty() && named != listOfName.end())
                lists[M] = lists[named->second];
        for (int M : members[key]) {
            auto found = b.fileInfos.find(M);
            const ReconformFileInfo info = found != b.fileInfos.end() ? found->second : ReconformFileInfo{};
            const auto& [list, approximate] = lists[M];
            if (approximate) ++b.plan.approximateLists;
            if (info.method == 1) ++b.plan.exactMoves;
            else if (info.method == 0) ++b.plan.edgeMoves;
            else ++b.plan.correlatedMoves;
            const ReturnedClip& clip = b.Clip(M);
            const std::string base = DeliveredBaseName(clip.clipName);
            const double seconds = static_cast<double>(info.moveSamples) / info.sampleRate;
            const std::string score = info.method == 2 || info.method == 3 ? Format(" (%.2f)", info.score) : "";
            const std::string moved = info.moveSamples == 0 ? std::string("in place") : Format("moved %+.5f s", seconds);
            details.Add(Format("%s%s on \"%s\": %s%s, %s, carries %d layer(s)%s%s%s", base.c_str(),
                               ReconformNameSuffix(clip.clipName, base).c_str(), clip.trackName.c_str(),
                               MethodText(info.method), score.c_str(), moved.c_str(), static_cast<int>(list.size()),
                               approximate ? " (list approximate)" : "", info.note.empty() ? "" : " - ",
                               info.note.c_str()));
            if (list.empty()) b.plan.warnings.push_back("no layers identified for returned clip \"" + base + "\"");
            // How far two moves may differ and still be the same move depends on how they were
            // measured. At 48000 an exact match allows half a sample, about 0.00001 s, and a
            // forward correlation two samples, about 0.00004 s; a reversed one gets 1 ms and clip
            // edges 2 ms.
            const double tolerance = info.method == 1   ? 0.5 / info.sampleRate
                                     : info.method == 3 ? 0.001
                                     : info.method == 2 ? 2.0 / info.sampleRate
                                                        : 0.002;
            for (int32_t layer : list) {
                // Recorded lists may hold indexes outside this match's layers; these are dropped
                // here, before they are used as a subscript below.
                if (layer < 0 || layer >= static_cast<int32_t>(match.layers.size())) continue;
                layerMoves[layer].push_back({layer, seconds, tolerance, clip.trackName});
            }
            b.MarkMatchingEvents(M);
        }
        // Every clip of one layer (the chunks of a stitched layer, its two
        // sides) stands for that layer: the layer moves once, as most of its
        // clips did.
        for (auto& [layer, clipMoves] : layerMoves) {
            const int32_t event = match.layers[static_cast<size_t>(layer)].eventIdx;
            if (event < 0 || event >= static_cast<int32_t>(match.events.size())) continue;
            moves[event].push_back(LayerMoveOfClips(clipMoves));
        }
        for (size_t e = 0; e < match.events.size(); ++e) {
            auto it = moves.find(static_cast<int32_t>(e));
            const std::string name =
                Format("%s @ %.3f s", ReconformEventName(match.events[e]).c_str(), match.events[e].time);
            if (it == moves.end()) {
                // An event whose clips may be among those not read is told
                // as not read, not as missing.
                const bool unread = std::any_of(match.layers.begin(), match.layers.end(), [&](const Result& layer) {
                    return layer.eventIdx == static_cast<int32_t>(e) && !layer.filepath.empty() &&
                           MayBeUnread(b.session, LayerStem(layer));
                });
                // Reported only if the event turns up in none of the groups, which is known once
                // all have been seen. The name includes the time to the millisecond, so equal
                // names at different times stay separate.
                if (!unread && std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
                continue;
            }
            carried.insert(name);
            // Called only for events of which something came back. An event that is gone
            // altogether is told as one missing event instead of a list of its layers.
            NoteDeletedClips(b, match, static_cast<int32_t>(e), layerMoves);
            for (ReconformEventMove& m : GroupEventMoves(static_cast<int32_t>(e), it->second, match.layers))
                entry.eventMoves.push_back(std::move(m));
        }
        if (match.reauthored) ++b.plan.reauthoredClips;
        b.plan.clips.push_back(std::move(entry));
    }
    details.MoveInto(b.plan.details);
    for (const std::string& name : missing)
        if (!carried.count(name)) b.plan.notRestored.push_back(name);
}

// Brings in whatever no earlier step consumed, as plain clips, so it has to run last. A
// multichannel clip is taken once, and so are clips that stand for the same print at the same
// position.
void AddRemainingClips(Builder& b) {
    std::set<int64_t> groupsDone;
    std::set<std::string> keysMet;
    for (size_t i = 0; i < b.session.clips.size(); ++i) {
        if (b.consumed[i]) continue;
        const ReturnedClip& clip = b.session.clips[i];
        const ReturnedClipMatch* rec = b.MatchOf(static_cast<int>(i));
        if (clip.channelGroup >= 0 && groupsDone.count(clip.channelGroup)) continue;
        if (rec && (!rec->printKey.empty() || !rec->events.empty())) {
            // Without a print key, a signature of the events takes its place. The position is part
            // of the key, so a second copy of a print elsewhere on the timeline still comes in.
            const std::string key =
                rec->printKey.empty()
                    ? Format("sig%016llx@%lld", static_cast<unsigned long long>(ReconformSourceSignature(rec->events)),
                             static_cast<long long>(clip.position))
                    : Format("%s@%lld", rec->printKey.c_str(), static_cast<long long>(clip.position));
            if (!keysMet.insert(key).second) {
                // The whole channel group is closed with the duplicate, or its next channel would
                // be looked at again as a new clip.
                if (clip.channelGroup >= 0) groupsDone.insert(clip.channelGroup);
                continue;
            }
        }
        if (clip.channelGroup >= 0) groupsDone.insert(clip.channelGroup);
        const bool piece = ReconformIsEditArtifact(clip.clipName);
        const double rate = clip.editRate > 0.0 ? clip.editRate : 48000.0;
        ReconformClipPlan entry;
        entry.clip = clip;
        if (rec) {
            entry.match = *rec;
        } else {
            // With no match, a piece gets kind 2 and is not counted as unresolved; other clips get
            // kind 3 and are.
            entry.match.kind = piece ? 2 : 3;
        }
        entry.startSeconds = static_cast<double>(clip.position) / rate - b.session.startSeconds;
        entry.sourceOffsetSeconds = static_cast<double>(clip.sourceOffset) / rate;
        // What it plays of its source: a clip at another speed comes in at
        // its own speed.
        entry.durationSeconds = clip.length < 1 ? 0.0 : static_cast<double>(clip.length) * clip.speed / rate;
        // Extents are stored under the representative of a channel group, hence the lookup through
        // order. A widened clip replaces the start, offset and length worked out just above and
        // brings its fades along.
        if (auto ext = b.extents.find(b.order[i]); ext != b.extents.end()) {
            entry.startSeconds = ext->second.startSeconds;
            entry.sourceOffsetSeconds = ext->second.sourceOffsetSeconds;
            entry.durationSeconds = ext->second.durationSeconds;
            entry.fadeIn = ext->second.fadeIn;
            entry.fadeOut = ext->second.fadeOut;
        }
        // A clip that begins before the session start is placed at 0.
        entry.startSeconds = std::max(entry.startSeconds, 0.0);
        if (piece) ++b.plan.piecesKept;
        if (entry.match.reauthored) ++b.plan.reauthoredClips;
        if (entry.match.kind == 3) ++b.plan.unresolvedClips;
        if (entry.match.unverifiable) ++b.plan.uncheckableClips;
        b.plan.clips.push_back(std::move(entry));
    }
}

// "half speed", "double speed", else the factor ("1.21x speed").
std::string SpeedText(double speed) {
    // The narrow window lets a speed such as 0.5002 read as half speed; 0.51 falls outside and is
    // given as "0.51x speed".
    if (std::fabs(speed - 0.5) < 0.0005) return "half speed";
    if (std::fabs(speed - 2.0) < 0.0005) return "double speed";
    return Format("%.3gx speed", speed);
}

// One line per returned clip (one per multichannel clip) that plays at
// another speed: the re-conform places the layers of a delivered clip by
// where the clip now starts and keeps their delivered speed and length; a
// clip of no delivery comes in as a clip at its own speed, playing what it
// played of its source.
void NoteSpeedChanges(Builder& b) {
    for (int i : b.primary) {
        const ReturnedClip& clip = b.Clip(i);
        // Differences under a tenth of a percent are treated as normal speed and are not reported.
        if (std::fabs(clip.speed - 1.0) < 0.001) continue;
        const double rate = clip.editRate > 0.0 ? clip.editRate : 48000.0;
        const double timeline = static_cast<double>(clip.length) / rate;
        // 48000 units at rate 48000 and speed 2.0 last 1.000 s on the timeline and use up 2.000 s
        // of the source; both numbers go into the line.
        const double played = timeline * clip.speed;
        std::string name = clip.clipName.empty() ? clip.sourceName : clip.clipName;
        std::string action;
        if (b.cls[i] == 2) {
            name = DeliveredBaseName(clip.clipName);
            auto found = b.fileInfos.find(i);
            const double moved =
                found == b.fileInfos.end() ? 0.0 : static_cast<double>(found->second.moveSamples) / found->second.sampleRate;
            action = "its layers keep their delivered speed and length" +
                     (std::fabs(moved) < 0.5 / rate ? std::string(", in place") : Format(", moved %+.5f s", moved));
        } else if (b.cls[i] == 3) {
            action = "a reverb stem - skipped";
        } else {
            action = Format("imported as a clip at its own speed, playing the same %.3f s of its source", played);
        }
        b.plan.speedChanges.push_back(Format("\"%s\" on \"%s\" plays at %s (%.3f s of its source over %.3f s): %s",
                                             name.c_str(), clip.trackName.c_str(), SpeedText(clip.speed).c_str(),
                                             played, timeline, action.c_str()));
    }
}

// Maps a channel count to the format code stored in the plan: 1 gives 0, 2 to 5 give 1, 6 and 7
// give 2, and 8 or more give 3. Zero or less is treated like one channel.
uint32_t TrackFormat(int32_t channels) {
    if (channels <= 1) return 0;
    if (channels <= 5) return 1;
    if (channels <= 7) return 2;
    return 3;
}

} // namespace

int ReconformSignAgreement(const std::vector<int32_t>& p, const std::vector<int32_t>& ref) {
    // A silent piece agrees with anything. AttachHostPieces can then hand it to a neighbour
    // instead of keeping an empty clip.
    if (std::all_of(p.begin(), p.end(), [](int32_t v) { return v == 0; })) return 1;
    int64_t counted = 0, agreeing = 0;
    const size_t n = std::min(p.size(), ref.size());
    for (size_t k = 0; k < n; ++k) {
        // Signs are compared because a fade changes the level but not the sign. Zeros in the piece
        // say nothing, and where the reference is quiet rounding could flip the sign, so both are
        // passed over. Widening to 64 bits first keeps the absolute value of the smallest int32
        // from overflowing.
        if (p[k] == 0 || std::llabs(static_cast<int64_t>(ref[k])) < 16384) continue;
        ++counted;
        if ((p[k] > 0) == (ref[k] > 0)) ++agreeing;
    }
    // Fewer than 16 usable samples could agree by chance, so the answer is left open.
    if (counted < 16) return -1;
    // Whole-number form of at least 98 percent: of 200 counted samples 196 are enough, since 19600
    // >= 19600, and 195 are not.
    return agreeing * 100 >= counted * 98 ? 1 : 0;
}

// Runs the steps in the order in which they depend on each other and returns the finished plan.
// Problems do not stop the build: missing deliveries, missing audio and unplaced clips end up as
// warnings, notes or plain clips.
ReconformPlan BuildReconformPlan(const AafImportSession& session, const OriginalDeliveryLoader& loader) {
    ReconformPlan plan;
    plan.generatedTrackNames = session.generatedTrackNames;
    for (const UnreadClip& clip : session.unreadClips)
        plan.unreadClips.push_back((clip.clipName.empty() ? std::string("a clip") : "\"" + clip.clipName + "\"") +
                                   " on track \"" + clip.trackName + "\": " + clip.reason);
    Builder b(session, loader, plan);
    const int count = static_cast<int>(session.clips.size());

    std::map<std::string, int32_t> channels;
    // The width of a track is the highest channel index met on it plus one, and at least 1.
    for (const ReturnedClip& clip : session.clips)
        channels[clip.trackName] = std::max({channels[clip.trackName], clip.channelIndex + 1, 1});
    for (const std::string& name : session.trackNames) {
        if (session.generatedTrackNames.count(name)) continue;
        const uint32_t format = TrackFormat(channels.count(name) ? channels[name] : 1);
        // Counts the returned tracks by base name and format. Generated tracks are left out, and a
        // track with no clips counts as having one channel.
        auto& list = plan.trackFormats[ReconformTrackBaseName(name)];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == format; });
        if (it != list.end()) ++it->second;
        else list.emplace_back(format, 1u);
    }

    {
        const LedgerRecoverLogBatch oneLine;
        for (const ReturnedClip& clip : session.clips) {
            // Host pieces are not looked up as deliveries, since they are judged by their
            // neighbours later. A clip with neither media nor name gives nothing to look up.
            if ((clip.mediaPath.empty() && clip.clipName.empty()) || ReconformIsEditArtifact(clip.clipName)) continue;
            const std::string key = MakeSourceKey(clip);
            // The lookup is made once for each source key, however many clips share it.
            if (!b.matches.count(key)) b.matches.emplace(key, ReconformDeliveredInfo(clip.mediaPath, clip.clipName));
        }
    }
    // Has to come before the classes are set: it gives the merged clips the print key and export
    // mark that put them into class 2.
    GroupByPrintName(b);

    b.order.resize(static_cast<size_t>(count));
    b.consumed.assign(static_cast<size_t>(count), false);
    std::map<int64_t, int> groupFirst;
    for (int i = 0; i < count; ++i) {
        const int64_t group = b.Clip(i).channelGroup;
        if (group < 0) {
            b.order[static_cast<size_t>(i)] = i;
        } else {
            // emplace keeps the first clip met for a group. If clips 3 and 4 share a group, both
            // get order 3 and only 3 becomes primary.
            auto [it, inserted] = groupFirst.emplace(group, i);
            b.order[static_cast<size_t>(i)] = it->second;
        }
        if (b.order[static_cast<size_t>(i)] == i) b.primary.push_back(i);
    }

    const bool anyAafPrint = std::any_of(b.matches.begin(), b.matches.end(), [](const auto& m) {
        return m.second.fromAafExport && !m.second.printKey.empty();
    });
    for (int i : b.primary) {
        const std::string& name = b.Clip(i).clipName;
        const ReturnedClipMatch* m = b.MatchOf(i);
        const bool aafPrint = m && m->fromAafExport && !m->printKey.empty();
        // The order of the tests decides. A piece stays a piece whatever it matched, and a reverb
        // stem is set apart before it can count as a print. A stem name alone is not enough: the
        // session must hold at least one delivered print, or it is an ordinary clip.
        if (ReconformIsEditArtifact(name)) b.cls[i] = 1;
        else if (ReconformIsReverbStem(name) && (aafPrint || anyAafPrint)) b.cls[i] = 3;
        else if (aafPrint) b.cls[i] = 2;
        else b.cls[i] = 0;
    }

    // Moves: the original deliveries are read in clip order (their warnings
    // come in that order), then the audio is compared in parallel.
    // The clips of one delivered name, in timeline order: a stitched layer's
    // chunks each answer to the chunk of the same rank in the delivery.
    std::map<std::string, std::vector<int>> byName;
    for (int i : b.primary)
        if (b.cls[i] == 2) byName[DeliveredClipKey(b.Clip(i).clipName)].push_back(i);
    for (auto& [key, list] : byName)
        std::stable_sort(list.begin(), list.end(), [&b](int x, int y) {
            const ReturnedClip &cx = b.Clip(x), &cy = b.Clip(y);
            return cx.trackIndex != cy.trackIndex ? cx.trackIndex < cy.trackIndex : cx.position < cy.position;
        });
    std::vector<MoveJob> jobs;
    for (int i : b.primary) {
        if (b.cls[i] != 2) continue;
        MoveJob job;
        job.clip = i;
        const int32_t r = b.SampleRateOf(i);
        job.info.sampleRate = r;
        const ReturnedClip& clip = b.Clip(i);
        const std::string base = DeliveredBaseName(clip.clipName);
        const OriginalDeliveryIndex& index = LoadOriginalDelivery(b, *b.MatchOf(i));
        const std::vector<int>& named = byName[DeliveredClipKey(clip.clipName)];
        // The clip's place among those of its delivered name, counted from 0. It is in the list by
        // construction, as both loops take the same class 2 clips.
        const size_t rank = static_cast<size_t>(std::find(named.begin(), named.end(), i) - named.begin());
        job.oc = FindCounterpart(index, base, ReconformNameSuffix(clip.clipName, base), clip, rank, named.size());
        const double stamp = DeliveredTimeStamp(base);
        if (!job.oc) {
            // Without a counterpart the start may still be read from the name. A negative stamp
            // means the name holds none, and the position is left for the later pass to fill in.
            if (stamp >= 0.0) job.info.originalPosition = SecondsToSamples(stamp, r);
            job.info.note = "its delivered clip is not in the original delivery";
        } else {
            // Counted from the start of the delivery's own session, so a return whose session
            // starts at another time does not look like a move.
            job.info.originalPosition =
                RescaleSamples(job.oc->position, job.oc->editRate, r) - SecondsToSamples(index.sessionStartSeconds, r);
            job.ready = true;
        }
        jobs.push_back(std::move(job));
    }
    MeasureMoves(b, jobs);
    // Back on one thread. The steps below read moves from this map; the info inside the jobs is
    // used up.
    for (MoveJob& job : jobs) b.fileInfos[job.clip] = std::move(job.info);

    // Pieces are attached only now because judging them may need the moves, and WidenClips in turn
    // needs the finished lists of pieces.
    AttachHostPieces(b);
    WidenClips(b);

    // Second pass for the moves that depend on the group's edges, which were unknown while the
    // audio was compared. Exact and forward matches are final already and are not touched.
    for (auto& [i, info] : b.fileInfos) {
        const int64_t startSamples = SecondsToSamples(session.startSeconds, info.sampleRate);
        if (info.method == 3) {
            const int64_t s = GroupStart(b, i, info.sampleRate), e = GroupEnd(b, i, info.sampleRate);
            // Turns the reversed audio forward again within the group's span and sees where the
            // delivered start lands. With s = 1000, e = 2000, session start and source offset 0,
            // originalPosition 1000, correlationOrigin 1000, lag 0 and correlationEnd 1000, it is
            // 1000 + 2000 - 1 + 0 - 1000 - 0 - 1999 = 0: reversed in place, not moved.
            info.moveSamples = s + e - 1 + info.originalSourceOffset - info.originalPosition - startSamples -
                               (info.correlationOrigin + info.correlationLag + info.correlationEnd - 1);
        } else if (info.method == 0) {
            const std::string base = DeliveredBaseName(b.Clip(i).clipName);
            // Neither a counterpart nor a stamp in the name gave a start, so the print's record is
            // asked before giving up.
            if (info.originalPosition < 0) {
                const double t = ReconformPrintPosition(*b.MatchOf(i), base);
                if (t >= 0.0) info.originalPosition = std::llround(info.sampleRate * t);
            }
            if (info.originalPosition < 0) {
                info.moveSamples = 0;
                plan.warnings.push_back("where \"" + base +
                                        "\" started cannot be read - its events stay where the print had them");
            } else {
                // Compares the first sample heard, attached pieces included, with the delivered
                // start. A fade in that the host split off therefore does not look like a move to
                // the right.
                info.moveSamples = GroupStart(b, i, info.sampleRate) - startSamples - info.originalPosition;
            }
        }
    }

    MakePrintGroups(b);
    // Stems are consumed without a plan entry, before AddRemainingClips can bring them in as
    // clips.
    for (int i : b.primary)
        if (b.cls[i] == 3) {
            b.MarkMatchingEvents(i);
            ++plan.reverbStemsSkipped;
        }
    AddRemainingClips(b);
    NoteSpeedChanges(b);
    return plan;
}

std::string ReconformEventName(const TimelineEvent& event) {
    // The keywords field has a fixed size and may be filled to its last byte without a terminator,
    // so the length is bounded by the field. An empty name, or one of spaces only, becomes
    // "event".
    std::string text(event.keywords, strnlen(event.keywords, sizeof event.keywords));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "event" : text;
}
