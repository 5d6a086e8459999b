// Cache upkeep and the gain pass.
//
// The gain pass's mix limit samples the summed peak level every 20 ms over the
// whole timeline. Instead of testing every block at every step it adds each
// block's level into a difference array at its first and past its last step,
// so the sweep is linear in blocks plus steps.
#include "engine/CacheUpkeep.h"

#include "engine/IncrementalRebuild.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/PlaybackState.h"
#include "engine/RenderPass.h"
#include "engine/SpatialPlacement.h"
#include "model/EditGuard.h"
#include "model/EngineHooks.h"
#include "model/Fnv1a.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

// Maps each serial to its position in the list. If two layers share a serial, emplace keeps the
// first position. The map holds indexes, so it is good only until the list is reordered, grown or
// cut.
std::unordered_map<uint32_t, int32_t> SerialIndex(const std::vector<Result>& results) {
    std::unordered_map<uint32_t, int32_t> map;
    map.reserve(results.size() * 2);
    for (size_t i = 0; i < results.size(); ++i) map.emplace(results[i].serial, static_cast<int32_t>(i));
    return map;
}

// Keeps the blocks for which keep(i) is true, moving their fade entries along.
template <class Keep>
void CompactBlocksLocked(AudioEngine& engine, Keep keep) {
    // Stable compaction in place. out never passes i, so when keep(i) runs, slot i still holds its
    // own block and the predicate may read engine.blocks[i]. With A, B, C and B refused, C moves
    // to slot 1 and all three arrays shrink to 2. The fade arrays must be as long as the blocks.
    size_t out = 0;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        if (!keep(i)) continue;
        // Skips the move while nothing has been dropped yet, since moving a block onto itself
        // could empty what it owns.
        if (out != i) {
            engine.blocks[out] = std::move(engine.blocks[i]);
            engine.blockFadeIns[out] = engine.blockFadeIns[i];
            engine.blockFadeOuts[out] = engine.blockFadeOuts[i];
        }
        ++out;
    }
    engine.blocks.resize(out);
    engine.blockFadeIns.resize(out);
    engine.blockFadeOuts.resize(out);
    engine.blockCount.store(static_cast<uint32_t>(out));
}

float OverviewPeak(const CacheBlock& b) { return b.overviewPeak.largest; }

} // namespace

// Full gain up to a weight of 0.7, then a straight slope down to 0.7 at a weight of 0.85 and flat
// beyond. A weight of 0.775 is halfway down the slope and gives 1 - 0.3 * 0.5 = 0.85, before the
// layer's own two gains are multiplied in.
float LayerBaseGain(const Result& layer) {
    const float w = layer.weight;
    const float cut = w > 0.7f ? 1.0f - 0.3f * std::clamp((w - 0.7f) / 0.15f, 0.0f, 1.0f) : 1.0f;
    return cut * layer.layerGain * layer.userVolume;
}

// Brings a peak above 0.5 down to 0.5 before the base gain applies: a peak of 0.8 is scaled by
// 0.625, a full-scale 1.0 by one half. Quieter blocks are not raised, and a peak of zero never
// reaches the division.
float BlockBaseGain(const Result& layer, float peak) {
    const float base = LayerBaseGain(layer);
    return peak > 0.5f ? base * (0.5f / peak) : base;
}

namespace {

// FNV-1a over the bytes of each value in turn.
struct KeyHash {
    uint64_t h = kFnv1a64Basis;
    // The running hash seeds the next call, so the order in which values are fed is part of the
    // key.
    void Bytes(const void* data, size_t n) { h = Fnv1a64(data, n, h); }
    template <class T>
    void Value(const T& v) {
        // Hashes the value as it lies in memory, so it suits plain numbers and arrays of them. A
        // struct with padding or a type holding pointers could give different keys for equal
        // contents.
        Bytes(&v, sizeof v);
    }
    void Text(const std::string& text) {
        // The length goes in first so that neighbouring texts can't run together: "ab" then "c"
        // hashes differently from "a" then "bc".
        Value(text.size());
        Bytes(text.data(), text.size());
    }
    void Alloy(const AlloySource& a) {
        Text(a.filepath);
        Text(a.fileId);
        Value(a.offset);
        Value(a.duration);
    }
};

} // namespace

// Fingerprint of the fields a block's sound is rendered from. Weight, volume, mute and timeline
// position are left out, because a sync can update those on the existing block. A new field that
// changes the rendered samples has to be added here, or DropBlocksWithoutTheirLayers will keep
// blocks with the old sound.
uint64_t LayerAudioKey(const Result& layer) {
    KeyHash k;
    k.Text(layer.filepath);
    k.Text(layer.fileId);
    k.Value(layer.sourceOffset);
    k.Value(layer.sourceDuration);
    k.Value(layer.duration);
    k.Value(layer.procMode);
    k.Value(layer.fmt);
    k.Value(layer.isSketch);
    k.Value(layer.fillLoop);
    // The chunk count comes before the chunks, so a longer list can't be mistaken for a shorter
    // one followed by other fields.
    k.Value(layer.fillChunks.size());
    for (const FillChunk& c : layer.fillChunks) {
        k.Value(c.s);
        k.Value(c.l);
        k.Value(c.x);
    }
    k.Value(layer.pitchShift);
    k.Value(layer.hasEqGains);
    // The gains count only while they are switched on, so leftover values in an unused array don't
    // force a new render. The alloy fields below follow the same rule for procMode 3.
    if (layer.hasEqGains) k.Value(layer.eqGains);
    if (layer.procMode == 3) {
        k.Alloy(layer.alloyMid);
        k.Alloy(layer.alloyHigh);
        k.Alloy(layer.alloyEnv);
        k.Value(layer.alloyMorph);
        k.Value(layer.alloyAlgo);
    }
    // Zero means "no key" to DropBlocksWithoutTheirLayersLocked, which would then keep the block
    // whatever its layer became, so a hash of zero is moved to 1.
    return k.h == 0 ? 1 : k.h;
}

// tracksInUse is the highest occupied track plus one, not a number of layers: layers on tracks 0
// and 3 of a bus give 4. Counts are zeroed first so they can shrink, and layers with a group
// outside the bus range are passed over.
void RecountBusTracks(Document& document) {
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t b = 0; b < busCount; ++b) document.trackLayout.groups[b].tracksInUse = 0;
    for (const Result& r : document.results)
        if (r.group >= 0 && r.group < busCount)
            document.trackLayout.groups[r.group].tracksInUse =
                std::max(document.trackLayout.groups[r.group].tracksInUse, r.groupTrack + 1);
}

void RepointEventCurvesLocked(AudioEngine& engine, const std::vector<TimelineEvent>& events) {
    for (CacheBlock& b : engine.blocks) {
        // A block whose pointer was cleared by ClearEventCurvesLocked still has its curve length,
        // which tells it apart from a block that never had a curve.
        if (b.eventCurveLength <= 1 && !b.eventCurve) continue;
        b.eventCurve = b.eventIdx >= 0 && b.eventIdx < static_cast<int32_t>(events.size())
                           ? events[static_cast<size_t>(b.eventIdx)].intensity
                           : nullptr;
    }
}

void DropEventBlocks(AudioEngine& engine, int32_t event, int32_t sampleRate) {
    DropEventsBlocks(engine, {event}, sampleRate);
}

// Leaves cacheReady false on return, so the caller has to end with FinalizeBlockGains once its own
// rendering is done. Until then a background gain pass sees the flag and withdraws.
void DropEventsBlocks(AudioEngine& engine, const std::vector<int32_t>& events, int32_t sampleRate) {
    engine.cacheReady.store(false);
    std::unordered_set<int32_t> dropped(events.begin(), events.end());
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    // The preview goes before the compaction because previewReplaced holds one flag per block
    // position, and those positions are about to shift.
    DropPreviewBlocksLocked(engine);
    engine.sampleRate.store(sampleRate);
    CompactBlocksLocked(engine, [&](size_t i) { return !dropped.count(engine.blocks[i].eventIdx); });
}

// Replaces one event's blocks: the old ones are dropped, every layer of the event is rendered
// again at its index in the list, and one gain pass over all blocks closes the work.
void UpdateCacheBlock(AudioEngine& engine, int32_t event, std::vector<Result>& results, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const TimelineEvent* events, int32_t scaleType,
                      int32_t scaleRoot) {
    DropEventBlocks(engine, event, sampleRate);
    // Even with nothing to render the gain pass must run, since the drop left cacheReady false.
    if (results.empty()) {
        FinalizeBlockGains(engine, true);
        return;
    }
    for (size_t k = 0; k < results.size(); ++k)
        if (results[k].eventIdx == event)
            CacheLayerRender(engine, results[k], static_cast<int32_t>(k), sampleRate, eventGains, eventCount, events,
                             scaleType, scaleRoot, false);
    FinalizeBlockGains(engine, true);
}

namespace {

// The mix limit's summed level: every block's level at its peak added up
// at each 20 ms step over the span of the unmuted blocks; the largest sum.
double SummedPeakLevel(const GainPassInput& in, const std::vector<float>& gains) {
    const std::vector<GainPassBlock>& blocks = in.blocks;
    double first = 0.0, last = 0.0;
    bool any = false;
    for (const GainPassBlock& b : blocks) {
        // Muted blocks neither widen the span nor add level, so a long muted layer costs no steps.
        if (b.muted) continue;
        const double s = b.start, e = static_cast<double>(b.start) + b.duration;
        first = any ? std::min(first, s) : s;
        last = any ? std::max(last, e) : e;
        any = true;
    }
    double S = 0.0;
    // A sum of zero stays under any limit, so an empty, fully muted or zero-length timeline is
    // never scaled.
    if (!any || !(last > first)) return S;
    constexpr double kStep = 0.02;
    // A span of 0.05 s gives ceil(2.5) + 1 = 4 steps at 0, 0.02, 0.04 and 0.06. The last lies past
    // the end, so the sweep below visits only the first three.
    const int64_t steps = static_cast<int64_t>(std::ceil((last - first) / kStep)) + 1;
    auto at = [&](int64_t k) { return first + static_cast<double>(k) * kStep; };
    auto firstStepAtOrAfter = [&](double t) {
        // The division can land one step off through rounding. The two loops settle k against
        // at(), the same times the sweep compares, so both agree on which steps a block covers.
        int64_t k = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((t - first) / kStep)), 0, steps);
        while (k > 0 && at(k - 1) >= t) --k;
        while (k < steps && at(k) < t) ++k;
        return k;
    };
    // One slot more than there are steps, so a block that lasts to the end can still write its
    // closing entry at index steps.
    std::vector<double> diff(static_cast<size_t>(steps) + 1, 0.0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const GainPassBlock& b = blocks[i];
        if (b.muted) continue;
        // Every block counts at its peak for its whole length, as if all peaks fell together,
        // which makes the sum an upper estimate. The gains are the ones this pass has computed so
        // far, not those in the input. A group outside 0..15 takes the nearest bus gain.
        const double level = static_cast<double>(b.loudnessGain) * gains[i] * b.eventGain *
                             in.busGain[std::clamp(b.group, 0, 15)] * std::max(0.001f, b.peak);
        // With the span starting at 0, a block from 0.03 to 0.07 gets k0 = 2 and k1 = 4 and counts
        // at 0.04 and 0.06. One from 0.021 to 0.039 falls between two steps, gets k0 = k1 and adds
        // nothing.
        const int64_t k0 = firstStepAtOrAfter(b.start);
        int64_t k1 = firstStepAtOrAfter(static_cast<double>(b.start) + b.duration);
        k1 = std::min(k1, steps);
        // Steps run while t is below the span's end.
        if (k0 >= k1) continue;
        diff[static_cast<size_t>(k0)] += level;
        diff[static_cast<size_t>(k1)] -= level;
    }
    double sum = 0.0;
    for (int64_t k = 0; k < steps && at(k) < last; ++k) {
        // Adding the differences in order turns them into the level of all blocks sounding at step
        // k.
        sum += diff[static_cast<size_t>(k)];
        S = std::max(S, sum);
    }
    return S;
}

} // namespace

void PutGainsLocked(AudioEngine& engine, const GainPassResult& out) {
    // Stops at the shorter list. PutBack relies on that: it passes an empty gain list to store
    // only the headroom scale.
    for (size_t i = 0; i < engine.blocks.size() && i < out.gains.size(); ++i) engine.blocks[i].gain = out.gains[i];
    if (out.limited) engine.headroomScale.store(out.headroomScale);
}

// Appends blocks from..to, so successive calls with adjoining ranges build the full list in block
// order. A range reaching past the end is cut short.
void TakeGainPassBlocksLocked(const AudioEngine& engine, size_t from, size_t to, GainPassInput& in) {
    for (size_t i = from; i < to && i < engine.blocks.size(); ++i) {
        const CacheBlock& b = engine.blocks[i];
        // Filled by position, so the order here must match the order of GainPassBlock's fields.
        in.blocks.push_back({b.baseGain, b.gain, b.loudnessGain, b.eventGain, OverviewPeak(b), b.duration, b.start,
                             b.eventIdx, b.group, b.muted != 0});
    }
}

GainPassInput TakeGainPassInputLocked(const AudioEngine& engine, size_t from, size_t to) {
    GainPassInput in;
    // Room for all blocks even when only the first slice is taken here, since TakeAside appends
    // the rest to the same list.
    in.blocks.reserve(engine.blocks.size());
    TakeGainPassBlocksLocked(engine, from, to, in);
    // Bus and master gains are read once, with the first slice, so one pass works with one set of
    // values throughout.
    for (int32_t g = 0; g < 16; ++g) in.busGain[g] = engine.busGain[g].load();
    in.masterGain = engine.masterGain.load();
    return in;
}

GainPassInput TakeGainPassInputLocked(const AudioEngine& engine) {
    return TakeGainPassInputLocked(engine, 0, engine.blocks.size());
}

// Works only on its input and touches no engine, which is what lets the worker run it without the
// engine's lock. Three steps in fixed order: starting gains, an energy limit per event, then the
// limit on the whole mix, which needs the gains the second step leaves.
GainPassResult RunGainPass(const GainPassInput& in, bool resetGains) {
    GainPassResult out;
    out.gains.reserve(in.blocks.size());
    // A reset starts again from baseGain, so repeating the pass does not pile one reduction on
    // another. Without it the current gains are the starting point.
    for (const GainPassBlock& b : in.blocks) out.gains.push_back(resetGains ? b.baseGain : b.gain);

    std::unordered_map<int32_t, double> energy;
    for (size_t i = 0; i < in.blocks.size(); ++i)
        if (in.blocks[i].eventIdx >= 0 && !in.blocks[i].muted)
            energy[in.blocks[i].eventIdx] += static_cast<double>(out.gains[i]) * out.gains[i];
    for (size_t i = 0; i < in.blocks.size(); ++i) {
        if (in.blocks[i].eventIdx < 0) continue;
        auto it = energy.find(in.blocks[i].eventIdx);
        // Keeps the squared gains of an event's unmuted blocks from adding up to more than 1. Four
        // blocks at gain 1 have energy 4, so each is multiplied by 0.5 and the squares sum to 1
        // again. Muted blocks don't count towards the energy but are scaled along with the others.
        if (it != energy.end() && it->second > 1.0) out.gains[i] *= static_cast<float>(1.0 / std::sqrt(it->second));
    }
    // Only a pass that starts from the base gains goes on to the mix limit.
    if (!resetGains) return out;

    out.limited = true;
    const double S = SummedPeakLevel(in, out.gains);
    // The limit is set so that the sum after the master gain stays at 0.7: a master of 1 allows
    // 0.7, a master of 0.5 allows 1.4. The floor of 0.1 caps it at 7 and avoids dividing by zero.
    const double L = 0.7 / std::max(0.1f, in.masterGain);
    if (S > L) {
        // One factor for all blocks keeps the balance between them. A sum of 1.4 against a limit
        // of 0.7 halves every gain, muted blocks included.
        const float scale = static_cast<float>(L / S);
        for (float& g : out.gains) g *= scale;
        out.headroomScale = scale;
    }
    return out;
}

// The closing step of every cache change. Gains are written first, then the revision moves, which
// makes any copy held by the background pass stale, and cacheReady comes last. The mutex is
// recursive, so a caller may already hold the lock.
void FinalizeBlockGains(AudioEngine& engine, bool resetGains) {
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    PutGainsLocked(engine, RunGainPass(TakeGainPassInputLocked(engine), resetGains));
    engine.revision.fetch_add(1);
    engine.cacheReady.store(true);
}

namespace {

// The gain passes asked for after level edits, run one at a time on a
// thread of their own. An engine is queued once however often it is asked
// for while it waits; asked for while its pass runs, it is queued again, so
// the last edit always gets a pass that started after it.
class GainPassWorker {
public:
    ~GainPassWorker() { Stop(); }

    void Ask(AudioEngine& engine) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A running engine has already left the queue, so a request made during its pass is not
        // taken for a duplicate.
        if (std::find(queue_.begin(), queue_.end(), &engine) == queue_.end()) queue_.push_back(&engine);
        // The thread starts with the first request, and again with the first request after a Stop.
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        wake_.notify_all();
    }
    bool Pending(const AudioEngine& engine) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Covers both halves of the wait: queued and not begun, or being worked on now.
        return running_ == &engine || std::find(queue_.begin(), queue_.end(), &engine) != queue_.end();
    }
    void Finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for the whole queue, whichever engines are in it.
        idle_.wait(lock, [this] { return queue_.empty() && running_ == nullptr; });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Quitting does not discard work: Loop returns only once the queue is empty, so passes
            // already asked for are still run before the join below ends.
            quit_ = true;
            wake_.notify_all();
        }
        // Joined without holding mutex_, which Loop needs in order to finish.
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        // Back to the starting state, so that a later Ask can start a fresh thread.
        thread_ = std::thread();
        quit_ = false;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;  // quit with nothing left to serve
            // The engine becomes running_ and leaves the queue under the same hold of the lock, so
            // Pending and Finish never see it in neither place.
            running_ = queue_.front();
            queue_.erase(queue_.begin());
            // Unlocked during the pass, so Ask and Pending don't wait for it and the engine's lock
            // is never taken while mutex_ is held.
            lock.unlock();
            PassAside(*running_);
            lock.lock();
            running_ = nullptr;
            idle_.notify_all();
        }
    }

    // The pass over a copy of what it reads, taken and put back under the
    // engine's lock kBlocksPerHold blocks at a time, the audio thread let in
    // between (LetAudioIn), so it never waits for the copy or the sweep.
    // Blocks changed meanwhile (a render, another pass, blocks added or
    // dropped): taken again; after a few tries the pass runs under the lock.
    static void PassAside(AudioEngine& engine) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            GainPassInput in;
            std::vector<uint32_t> serials;
            uint32_t revision = 0;
            const Taken taken = TakeAside(engine, in, serials, revision);
            if (taken == Taken::RenderRuns) return;  // its own pass ends it
            if (taken == Taken::Changed) continue;
            // The costly part, run on the copy with no lock held.
            GainPassResult out = RunGainPass(in, true);
            const Taken put = PutBack(engine, out, serials, revision);
            if (put == Taken::RenderRuns || put == Taken::Whole) return;
        }
        // Reached after four tries that each found the blocks changed. Holding the lock throughout
        // guarantees an end even if edits keep coming.
        FinalizeBlockGains(engine, true);
    }

    // The most blocks handled in one hold of the lock: 600 blocks are copied in three holds,
    // 0-255, 256-511 and 512-599, and written back the same way.
    static constexpr size_t kBlocksPerHold = 256;
    // Whole: the step finished on unchanged blocks. Changed: the copy is out of date and the pass
    // must start over. RenderRuns: cacheReady is false, so a render is under way and will run a
    // pass itself.
    enum class Taken { Whole, Changed, RenderRuns };

    // Whether the blocks are still the ones the copy was taken from, as far
    // as `serials` reaches. Caller holds the lock.
    static Taken StillTheSame(const AudioEngine& engine, size_t count, uint32_t revision) {
        if (!engine.cacheReady.load()) return Taken::RenderRuns;
        // The revision shows that another pass has finished. The count also catches blocks added
        // or dropped before any pass has moved the revision.
        return engine.revision.load() == revision && engine.blocks.size() == count ? Taken::Whole : Taken::Changed;
    }

    static Taken TakeAside(AudioEngine& engine, GainPassInput& in, std::vector<uint32_t>& serials,
                           uint32_t& revision) {
        size_t count = 0;
        // No end condition here: the loop leaves through the returns. With no blocks at all, the
        // first round already returns Whole.
        for (size_t from = 0;; from += kBlocksPerHold) {
            LetAudioIn(engine);
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            if (from == 0) {
                if (!engine.cacheReady.load()) return Taken::RenderRuns;
                // The first hold fixes the revision and the count that every later hold, here and
                // in PutBack, is measured against.
                revision = engine.revision.load();
                count = engine.blocks.size();
                in = TakeGainPassInputLocked(engine, 0, std::min(count, kBlocksPerHold));
                serials.reserve(count);
            } else {
                const Taken same = StillTheSame(engine, count, revision);
                if (same != Taken::Whole) return same;
                TakeGainPassBlocksLocked(engine, from, std::min(count, from + kBlocksPerHold), in);
            }
            for (size_t i = from; i < std::min(count, from + kBlocksPerHold); ++i)
                serials.push_back(engine.blocks[i].resultSerial);
            if (from + kBlocksPerHold >= count) return Taken::Whole;
        }
    }

    static Taken PutBack(AudioEngine& engine, GainPassResult& out, const std::vector<uint32_t>& serials,
                         uint32_t revision) {
        // The second condition gives an empty cache one round too, so its headroom scale is still
        // stored.
        for (size_t from = 0; from < serials.size() || from == 0; from += kBlocksPerHold) {
            LetAudioIn(engine);
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            const Taken same = StillTheSame(engine, serials.size(), revision);
            if (same != Taken::Whole) return same;
            const size_t to = std::min(serials.size(), from + kBlocksPerHold);
            // The slice is compared serial by serial before any of it is written, which catches
            // blocks swapped or reordered while count and revision stayed the same.
            for (size_t i = from; i < to; ++i)
                if (engine.blocks[i].resultSerial != serials[i]) return Taken::Changed;
            // If a later slice turns out changed, the slices written so far keep their new gains.
            // The next try starts from baseGain, so nothing is applied twice.
            for (size_t i = from; i < to; ++i) engine.blocks[i].gain = out.gains[i];
            if (to == serials.size()) {
                out.gains.clear();  // the blocks hold them now; only the scale is left to put
                PutGainsLocked(engine, out);
                return Taken::Whole;
            }
        }
        return Taken::Whole;
    }

    // Guards queue_, running_, quit_ and the starting of the thread.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    // Plain pointers, not owned: an engine must stay alive until its pass is over.
    // FinishGainPasses or StopGainPasses waits for that.
    std::vector<AudioEngine*> queue_;
    AudioEngine* running_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

GainPassWorker& TheGainPassWorker() {
    // Made on first use. Its destructor at program exit still serves whatever is queued, so the
    // queued engines must exist until then.
    static GainPassWorker worker;
    return worker;
}

} // namespace

// Returns at once and takes no engine lock, so it may be called with that lock held.
void RequestGainPass(AudioEngine& engine) { TheGainPassWorker().Ask(engine); }

bool GainPassPending(const AudioEngine& engine) { return TheGainPassWorker().Pending(engine); }

// Must not be called while holding an engine's lock: the worker needs it to finish, and both would
// wait forever. The same goes for StopGainPasses.
void FinishGainPasses() { TheGainPassWorker().Finish(); }

void StopGainPasses() { TheGainPassWorker().Stop(); }

// A block stays while its layer does and still has the sound it was
// rendered from (blocks made elsewhere, without a key, stay too). Called
// with the engine's lock held.
static void DropBlocksWithoutTheirLayersLocked(AudioEngine& engine, const std::vector<Result>& results,
                                               const std::unordered_map<uint32_t, int32_t>& bySerial) {
    CompactBlocksLocked(engine, [&](size_t i) {
        const CacheBlock& b = engine.blocks[i];
        const auto it = bySerial.find(b.resultSerial);
        // The map must come from this same results list, since its indexes are used unchecked. The
        // key is computed only for blocks whose layer exists and that carry a key themselves.
        return it != bySerial.end() &&
               (b.layerKey == 0 || b.layerKey == LayerAudioKey(results[static_cast<size_t>(it->second)]));
    });
}

void DropBlocksWithoutTheirLayers(AudioEngine& engine, const Document& document) {
    const std::vector<Result>& results = document.results;
    const std::unordered_map<uint32_t, int32_t> bySerial = SerialIndex(results);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        DropBlocksWithoutTheirLayersLocked(engine, results, bySerial);
        engine.blockCount.store(static_cast<uint32_t>(engine.blocks.size()));
    }
    SeekPlayhead(engine, gUIState.transport.playheadTime);
}

// Brings the engine in line with a document that may have changed anywhere. Blocks whose layer
// still has the same sound are kept and refreshed field by field; layers left without a block are
// then rendered, event by event or all at once, depending on how many events are affected.
void SyncEngineAll(AudioEngine& engine, Document& document) {
    std::vector<Result>& results = document.results.Mutable();
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    std::unordered_map<uint32_t, int32_t> bySerial = SerialIndex(results);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        DropBlocksWithoutTheirLayersLocked(engine, results, bySerial);
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            CacheBlock& b = engine.blocks[i];
            // Every block left after the drop has its serial in the map, so this lookup never adds
            // an entry.
            const int32_t k = bySerial[b.resultSerial];
            const Result& r = results[static_cast<size_t>(k)];
            b.start = LayerStartSeconds(r.startTime, r.deconOffset);
            b.startTime = r.startTime;
            b.duration = r.duration;
            b.audioSyncOffset = r.audioSyncOffset;
            b.hasSyncPoint = r.syncAligned ? 1 : 0;
            if (i < engine.blockFadeIns.size()) engine.blockFadeIns[i] = r.fadeIn;
            if (i < engine.blockFadeOuts.size()) engine.blockFadeOuts[i] = r.fadeOut;
            b.group = r.group;
            b.track = r.track;
            b.muted = r.muted ? 1 : 0;
            b.eventIdx = r.eventIdx;
            b.resultIndex = k;
            // The block keeps its overview, so the peak limit of the first
            // render is applied again; without it an undo would leave every
            // loud layer up to 6 dB above what a full render gives.
            b.baseGain = BlockBaseGain(r, OverviewPeak(b));
            // Starts from the bare base gain; the energy and mix limits are put back by the gain
            // pass at the end.
            b.gain = b.baseGain;
            const TimelineEvent* event = nullptr;
            // A layer without a valid event keeps the event gain and reverb send its block already
            // had.
            if (r.eventIdx >= 0 && r.eventIdx < eventCount) {
                event = &document.events[static_cast<size_t>(r.eventIdx)];
                b.eventGain = event->gain;
                b.reverbSend = event->reverbSend;
                // An event's mute silences the block even where the layer itself is not muted.
                if (event->muted) b.muted = 1;
            }
            // The weight (and the place made from it) of the layer and the
            // intensity of its event as they are now, not as they were when
            // the block was rendered.
            PlaceBlockFromLayer(b, r, event);
            TakeLayerCurves(b, r, event);
            TakeEventIntensity(b, r, event);
        }
    }
    std::set<uint32_t> present;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        for (const CacheBlock& b : engine.blocks) present.insert(b.resultSerial);
    }
    // A set, so an event that lost several layers is rebuilt once.
    std::set<int32_t> lost;
    for (const Result& r : results)
        if (!present.count(r.serial) && r.eventIdx >= 0) lost.insert(r.eventIdx);
    // A full rebuild is chosen above a quarter of the events, but never for ten or fewer. With 100
    // events 25 lost ones are still done singly and 26 trigger it; with 20 events the line is at
    // 11.
    if (static_cast<int32_t>(lost.size()) > std::max(eventCount / 4, 10)) {
        RebuildCache(engine, document, false);
    } else {
        for (int32_t e : lost) IncrementalRebuild(engine, document, e);
        RecountBusTracks(document);
        engine.blockCount.store(static_cast<uint32_t>(engine.blocks.size()));
        FinalizeBlockGains(engine, true);
        ValidateRenderCache(engine, document);
    }
    SeekPlayhead(engine, gUIState.transport.playheadTime);
}

void SyncEngineAll() { SyncEngineAll(gAudioEngine, gDocument); }

void RelevelBlocks(AudioEngine& engine, Document& document) {
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    // The loudness switch and the bus targets are copied from the document before any block is
    // relevelled.
    engine.normalizeLUFS.store(document.normalizeLUFS);
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t b = 0; b < busCount; ++b) engine.busTargetLufs[b] = document.trackLayout.groups[b].targetLUFS;
    const int32_t rate = engine.sampleRate.load();
    const std::vector<Result>& results = document.results;
    for (CacheBlock& b : engine.blocks) {
        float normGain = 1.0f;
        RelevelBlock(engine, b, rate, &normGain);
        const int32_t k = b.resultIndex;
        // resultIndex can be out of date, so the serial is checked before the layer is written.
        // The write happens only when the value differs, which leaves the document untouched by a
        // relevel that changes nothing.
        if (k >= 0 && k < static_cast<int32_t>(results.size()) && results[static_cast<size_t>(k)].serial == b.resultSerial &&
            results[static_cast<size_t>(k)].normGain != normGain)
            document.results[static_cast<size_t>(k)].normGain = normGain;
    }
}

void RetakeEventIntensity(AudioEngine& engine, const Document& document, int32_t event) {
    if (event < 0 || event >= static_cast<int32_t>(document.events.size())) return;
    const TimelineEvent& e = document.events[static_cast<size_t>(event)];
    // Built before the lock is taken, to keep the hold short.
    const auto bySerial = SerialIndex(document.results);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& b : engine.blocks) {
        if (b.eventIdx != event) continue;
        const auto it = bySerial.find(b.resultSerial);
        if (it != bySerial.end()) TakeEventIntensity(b, document.results[static_cast<size_t>(it->second)], &e);
    }
}

// The light sync after moves: it updates only the start and the deconfliction gains, drops and
// renders nothing and runs no gain pass. Blocks whose layer is gone are left as they are.
void SyncEngineChanged(AudioEngine& engine, const Document& document) {
    const auto bySerial = SerialIndex(document.results);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& b : engine.blocks) {
        auto it = bySerial.find(b.resultSerial);
        if (it == bySerial.end()) continue;
        const Result& r = document.results[static_cast<size_t>(it->second)];
        b.start = LayerStartSeconds(r.startTime, r.deconOffset);
        b.hasDeconGain = r.hasDeconGain ? 1 : 0;
        if (r.hasDeconGain) std::copy(std::begin(r.deconGain), std::end(r.deconGain), b.deconGain);
    }
}

void SyncEngineChanged() { SyncEngineChanged(gAudioEngine, gDocument); }

// Call it after the events have been removed from the document, with the indexes and the count
// from before. Blocks of removed events are dropped and the rest renumbered, without rendering
// anything.
void SyncEngineEvent(AudioEngine& engine, Document& document, const std::vector<int32_t>& removedEvents,
                     int32_t oldEventCount) {
    std::vector<int32_t> newIndex(static_cast<size_t>(std::max(0, oldEventCount)), 0);
    {
        std::vector<uint8_t> removed(newIndex.size(), 0);
        // Flags absorb repeated indexes and ignore those out of range.
        for (int32_t e : removedEvents)
            if (e >= 0 && e < oldEventCount) removed[static_cast<size_t>(e)] = 1;
        int32_t next = 0;
        // Each surviving event moves down by the number removed before it. With five events and 1
        // and 3 removed, the table reads 0, -1, 1, -1, 2.
        for (size_t i = 0; i < newIndex.size(); ++i) newIndex[i] = removed[i] ? -1 : next++;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        // Indexes outside the old range pass through unchanged.
        auto mapped = [&](int32_t e) { return e >= 0 && e < oldEventCount ? newIndex[static_cast<size_t>(e)] : e; };
        // Done before the renumbering, while eventIdx still holds old indexes and can be looked up
        // in the table.
        CompactBlocksLocked(engine, [&](size_t i) {
            const int32_t e = engine.blocks[i].eventIdx;
            return !(e >= 0 && e < oldEventCount && newIndex[static_cast<size_t>(e)] < 0);
        });
        const int32_t count = static_cast<int32_t>(document.events.size());
        for (CacheBlock& b : engine.blocks) {
            b.eventIdx = mapped(b.eventIdx);
            // The curve is taken again from the event's new place in the list; a block without one
            // stays without.
            if (b.eventCurve)
                b.eventCurve = b.eventIdx >= 0 && b.eventIdx < count
                                   ? document.events[static_cast<size_t>(b.eventIdx)].intensity
                                   : nullptr;
        }
    }
    // Removing events can shift the layers too, so the blocks' resultIndex is looked up again by
    // serial.
    RemapEngineEvents(engine, document);
    RecountBusTracks(document);
    engine.blockCount.store(static_cast<uint32_t>(engine.blocks.size()));
    FinalizeBlockGains(engine, true);
}

void SyncEngineEvent(const std::vector<int32_t>& removedEvents, int32_t oldEventCount) {
    SyncEngineEvent(gAudioEngine, gDocument, removedEvents, oldEventCount);
}

// Renews resultIndex, not eventIdx. A block whose layer no longer exists gets -1, which
// ValidateRenderCache reports as a failure.
void RemapEngineEvents(AudioEngine& engine, const Document& document) {
    const auto bySerial = SerialIndex(document.results);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& b : engine.blocks) {
        auto it = bySerial.find(b.resultSerial);
        b.resultIndex = it == bySerial.end() ? -1 : it->second;
    }
}

void RemapEngineEvents() { RemapEngineEvents(gAudioEngine, gDocument); }

// Checks both directions: each block must name a layer with its own serial and an existing event,
// and each layer must have a block. A failure only raises the deferred rebuild flag; nothing is
// rebuilt here.
bool ValidateRenderCache(AudioEngine& engine, const Document& document) {
    const int32_t resultCount = static_cast<int32_t>(document.results.size());
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    std::vector<uint8_t> covered(static_cast<size_t>(resultCount), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            const CacheBlock& b = engine.blocks[i];
            const bool ok = b.resultIndex >= 0 && b.resultIndex < resultCount &&
                            document.results[static_cast<size_t>(b.resultIndex)].serial == b.resultSerial &&
                            b.eventIdx >= 0 && b.eventIdx < eventCount;
            if (!ok) {
                // Said once: while the rebuild it asked for waits, the same
                // state found again is not news.
                if (!gUIState.workers.deferredRebuild.exchange(true))
                    std::fprintf(stderr, "[Cache] Integrity check failed at block %d, deferring rebuild\n",
                                 static_cast<int>(i));
                return false;
            }
            // Several blocks may mark the same layer; what counts is that none stays at zero.
            covered[static_cast<size_t>(b.resultIndex)] = 1;
        }
    }
    const int orphans = static_cast<int>(std::count(covered.begin(), covered.end(), uint8_t(0)));
    if (orphans > 0) {
        if (!gUIState.workers.deferredRebuild.exchange(true))
            std::fprintf(stderr, "[Cache] %d orphaned results, deferring rebuild\n", orphans);
        return false;
    }
    return true;
}

bool ValidateRenderCache() { return ValidateRenderCache(gAudioEngine, gDocument); }

void RestoreCacheAfterRepack(AudioEngine& engine, std::vector<Result>& results) {
    {
        const auto bySerial = SerialIndex(results);
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        DropPreviewBlocksLocked(engine);
        for (CacheBlock& b : engine.blocks) {
            auto it = bySerial.find(b.resultSerial);
            if (it == bySerial.end()) continue;
            Result& r = results[static_cast<size_t>(it->second)];
            // Bus and track are taken over before the block is relevelled, and the resulting
            // normalising gain is written straight into the layer.
            b.group = r.group;
            b.track = r.track;
            RelevelBlock(engine, b, engine.sampleRate.load(), &r.normGain);
        }
    }
    FinalizeBlockGains(engine, true);
}

void SetDeliveryBlocks(AudioEngine& engine, std::vector<CacheBlock> blocks, const std::vector<float>& fadeIns,
                       const std::vector<float>& fadeOuts, const std::vector<uint8_t>& replacedResults) {
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    engine.previewBlocks = std::move(blocks);
    engine.previewFadeIns = fadeIns;
    engine.previewFadeOuts = fadeOuts;
    // The flags go by block position, while replacedResults goes by layer index, so each block's
    // resultIndex joins the two. They fit only until the blocks are next compacted.
    engine.previewReplaced.assign(engine.blocks.size(), 0);
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const int32_t k = engine.blocks[i].resultIndex;
        // Blocks without a layer, or with one beyond the end of the list, count as not replaced.
        if (k >= 0 && k < static_cast<int32_t>(replacedResults.size()) && replacedResults[static_cast<size_t>(k)])
            engine.previewReplaced[i] = 1;
    }
    // Set last, once blocks, fades and flags are all in place.
    engine.previewActive = 1;
}

void ClearEventCurvesLocked(AudioEngine& engine) {
    // The curve length is left alone, so RepointEventCurvesLocked can tell which blocks need their
    // pointer back.
    for (CacheBlock& b : engine.blocks) b.eventCurve = nullptr;
}

void InstallEngineHooks() {
    // The hooks with Locked in their name take no lock themselves; whoever calls them must hold
    // the engine's.
    gEngineHooks.repointEventCurvesLocked = [] { RepointEventCurvesLocked(gAudioEngine, gDocument.events); };
    gEngineHooks.clearEventCurvesLocked = [] { ClearEventCurvesLocked(gAudioEngine); };
    gEngineHooks.setBusTargetLUFS = [](int32_t bus, float target) {
        // A bus outside 0..15 is ignored, here and in the mix reset below.
        if (bus >= 0 && bus < 16) gAudioEngine.busTargetLufs[bus] = target;
    };
    gEngineHooks.resetBusMix = [](int32_t bus) {
        if (bus < 0 || bus >= 16) return;
        gAudioEngine.busGain[bus].store(1.0f);
        gAudioEngine.busMute[bus].store(false);
        gAudioEngine.busSolo[bus].store(false);
        // The send the engine plays and the preferences' copy of it, which
        // the next project save writes.
        if (gAudioEngine.playback) gAudioEngine.playback->reverbParams.groupSends[bus] = kDefaultBusSend;
        gUIState.prefs.reverb.groupSends[bus] = kDefaultBusSend;
    };
    gEngineHooks.setNormalizeLUFS = [](bool on) { gAudioEngine.normalizeLUFS.store(on); };
    gEngineHooks.restoreCacheAfterRepack = [] { RestoreCacheAfterRepack(gAudioEngine, gDocument.results.Mutable()); };
}
