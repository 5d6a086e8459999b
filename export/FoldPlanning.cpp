// Fold planning. One pool at a time: pack; while the pack fails, find the
// moment the most members sound together, pick the best pair sounding then
// by the first pass that allows one, merge it, and pack again. Each step
// rescans the pairs of that moment only, so a step costs the pack (n log n
// in the pool's members) plus the square of the busiest moment's layers.
#include "export/FoldPlanning.h"

#include "builder/CandidateScoring.h"
#include "model/TrackPacking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

// [SECTION] Measures

bool IsTransientLayer(const Result& layer) { return layer.procMode != 1 && layer.duration <= 0.75f; }

int32_t LayerPriorityClass(const Result& layer, const std::vector<TimelineEvent>& events) {
    if (IsSubHeavy(layer)) return 3;
    if (layer.procMode == 1 || !IsTransientLayer(layer)) return 2;
    if (!IsHeroLayer(events, layer)) return 1;
    return 0;
}

namespace {

// Euclidean distance over the bands: profiles that differ by 0.3 in one band and 0.4 in another
// are 0.5 apart.
float ProfileDistance(const float* a, const float* b) {
    float sum = 0.0f;
    for (int k = 0; k < kBandCount; ++k) {
        const float d = a[k] - b[k];
        sum += d * d;
    }
    return std::sqrt(sum);
}

// The share of A that B covers, so swapping the arguments can change the result. With A at 0..2 s
// and B at 1.5..2.5 s the shared 0.5 s is 0.25 of A but 0.5 of B. Layers that merely touch give 0,
// and the 0.01 s floor keeps a layer of no length from dividing by zero.
float Overlap(float startA, float durA, float startB, float durB) {
    const float overlap = std::min(startA + durA, startB + durB) - std::max(startA, startB);
    if (overlap <= 0.0f) return 0.0f;
    return std::clamp(overlap / std::max(0.01f, durA), 0.0f, 1.0f);
}

} // namespace

// Compares the two layers' band profiles, so the order of the arguments does not matter.
float SpectralDistance(const Result& a, const Result& b) {
    float pa[kBandCount], pb[kBandCount];
    BandProfile(a, pa);
    BandProfile(b, pb);
    return ProfileDistance(pa, pb);
}

// Measured against a's length; swap the arguments for b's share.
float TemporalOverlap(const Result& a, const Result& b) {
    return Overlap(a.startTime, a.duration, b.startTime, b.duration);
}

// Walks the sorted start and end points with a running count and returns the earliest time at
// which the count is highest, or 0 for no members. Layers at 0..2 s, 1..3 s and 1.5..4 s give 1.5.
float PeakOverlapTime(const std::vector<Result>& layers, const std::vector<int32_t>& members) {
    if (members.empty()) return 0.0f;
    std::vector<std::pair<float, int>> points;
    points.reserve(members.size() * 2);
    for (int32_t m : members) {
        const Result& layer = layers[static_cast<size_t>(m)];
        points.emplace_back(layer.startTime, +1);
        points.emplace_back(layer.startTime + layer.duration, -1);
    }
    // At equal times starts come first, so layers that touch count together.
    std::sort(points.begin(), points.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return x.second > y.second;
    });
    int count = 0, best = std::numeric_limits<int>::min();
    float at = 0.0f;
    for (const auto& [time, step] : points) {
        count += step;
        if (count > best) {
            best = count;
            at = time;
        }
    }
    return at;
}

// [SECTION] Packing

namespace {

// Sort record of one member. position leads back to the member's slot in trackOf after the entries
// have been reordered.
struct PackEntry {
    float eventFirst = 0.0f;
    int32_t eventIdx = 0;
    int32_t position = 0;  // into members
    BandKey key;
};

// Scratch buffers kept per thread so that the repeated packs of PlanFoldMerges reuse their memory.
// Their contents count only within one PackPoolTracks call, which sets them up afresh.
thread_local std::vector<PackEntry> tPackEntries;
thread_local std::vector<double> tTrackEnds;

} // namespace

// First-fit packing: the entries are ordered by event and then by band key, and each takes the
// lowest track that is free at its start. trackOf runs parallel to members, with -1 for a layer
// that found no track. The result is true only when every member was placed.
bool PackPoolTracks(const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                    const std::vector<int32_t>& members, int32_t capacity, std::vector<int32_t>& trackOf) {
    trackOf.assign(members.size(), -1);
    if (members.empty()) return true;
    // No members fit even a pool without tracks, so this test has to follow the empty one.
    if (capacity <= 0) return false;

    std::vector<PackEntry>& entries = tPackEntries;
    entries.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Result& layer = layers[static_cast<size_t>(members[i])];
        PackEntry& e = entries[i];
        e.eventIdx = layer.eventIdx;
        e.position = static_cast<int32_t>(i);
        e.key.priorityClass = LayerPriorityClass(layer, events);
        e.key.layerGain = layer.layerGain;
        e.key.startTime = layer.startTime;
        e.key.layerIndex = members[i];
    }
    // Each event's earliest start: sort by event, take the minimum per run.
    std::sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) {
        if (a.eventIdx != b.eventIdx) return a.eventIdx < b.eventIdx;
        // The layer index settles the order within an event, and the stable sorts below keep it
        // for ties, so the packing does not hang on the order in which merges left members.
        return a.key.layerIndex < b.key.layerIndex;
    });
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        float first = std::numeric_limits<float>::infinity();
        while (j < entries.size() && entries[j].eventIdx == entries[i].eventIdx) first = std::min(first, entries[j++].key.startTime);
        for (size_t k = i; k < j; ++k) entries[k].eventFirst = first;
        i = j;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) {
        if (a.eventFirst != b.eventFirst) return a.eventFirst < b.eventFirst;
        // Events with the same first start are told apart by index. Each event's entries thus stay
        // side by side, which the run search below relies on.
        return a.eventIdx < b.eventIdx;
    });
    // Within an event the order's gain tolerance is not transitive: a stable
    // merge sort over each event's run.
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        while (j < entries.size() && entries[j].eventIdx == entries[i].eventIdx) ++j;
        std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.begin() + static_cast<std::ptrdiff_t>(j),
                         [](const PackEntry& a, const PackEntry& b) { return BandKeyThenStartOrder(a.key, b.key); });
        i = j;
    }

    std::vector<double>& ends = tTrackEnds;
    // Far below any start time in use, so a layer with a negative start can still open an unused
    // track.
    ends.assign(static_cast<size_t>(capacity), -1e30);
    bool all = true;
    for (const PackEntry& e : entries) {
        const Result& layer = layers[static_cast<size_t>(e.key.layerIndex)];
        const double start = layer.startTime;
        int32_t track = -1;
        // One millisecond of overlap is let through: a track that ends at 1.0005 s still takes a
        // layer that starts at 1.0 s. Only the end of a track is known, so a layer that comes
        // later in the order but starts earlier cannot fill a gap before it.
        for (int32_t t = 0; t < capacity; ++t)
            if (ends[static_cast<size_t>(t)] <= start + 0.001) {
                track = t;
                break;
            }
        if (track < 0) {
            // The loop goes on after a failure so that the remaining layers still get tracks;
            // PlanFoldMerges uses such a partial result when no further merge is possible.
            all = false;
            continue;
        }
        // The maximum matters because of the tolerated overlap: on a track that ends at 1.0005 s,
        // a layer of 0.0002 s at 1.0 s would otherwise move the end back.
        ends[static_cast<size_t>(track)] = std::max(ends[static_cast<size_t>(track)], start + static_cast<double>(layer.duration));
        trackOf[static_cast<size_t>(e.position)] = track;
    }
    return all;
}

// [SECTION] Merging

namespace {

int32_t FoldOfComp(const std::vector<FoldRecord>& folds, int32_t comp) {
    for (size_t f = 0; f < folds.size(); ++f)
        if (folds[f].comp == comp) return static_cast<int32_t>(f);
    return -1;
}

// Removes the first match and keeps the order of the rest; a layer that is not listed changes
// nothing.
void EraseMember(std::vector<int32_t>& members, int32_t layer) {
    auto it = std::find(members.begin(), members.end(), layer);
    if (it != members.end()) members.erase(it);
}

// The comp of a fold spans its members' effective times and is named after
// its first member.
void UpdateCompSpan(std::vector<Result>& layers, const FoldRecord& fold) {
    // Also guards the use of front() below.
    if (fold.members.empty() || fold.comp < 0) return;
    double start = std::numeric_limits<double>::infinity(), end = -std::numeric_limits<double>::infinity();
    for (int32_t m : fold.members) {
        const Result& member = layers[static_cast<size_t>(m)];
        // The offset moves the member in time: a start of 2.0 s, an offset of -0.1 s and a
        // duration of 0.5 s span 1.9..2.4 s. The comp's own offset is set to 0 by MakeCompLayer,
        // so the shift is not counted twice.
        const double s = static_cast<double>(member.startTime) + member.deconOffset;
        start = std::min(start, s);
        end = std::max(end, s + member.duration);
    }
    Result& comp = layers[static_cast<size_t>(fold.comp)];
    comp.startTime = static_cast<float>(start);
    comp.duration = std::max(0.001f, static_cast<float>(end - start));
    // The number counts the members besides the first: three members whose first is called Hit
    // give "Hit +2".
    comp.name = layers[static_cast<size_t>(fold.members.front())].name + " +" +
                std::to_string(fold.members.size() - 1);
}

// The copy keeps what is not reset here, such as the first member's event and group, which later
// pair scans compare. Gains, fade, pitch and envelopes go back to neutral because they belong to
// the members. With procMode 0 the comp counts as transient by its length alone. Start, duration
// and name are provisional until UpdateCompSpan runs.
Result MakeCompLayer(const Result& first) {
    Result comp = first;
    comp.serial = TakeLayerSerial();
    comp.deliveryFoldState = kFoldComp;
    comp.deliveryFoldIndex = -1;
    comp.foldPin = 0;
    comp.foldTarget = -1;
    comp.muted = false;
    comp.layerGain = comp.userVolume = comp.normGain = 1.0f;
    comp.deconOffset = 0.0f;
    comp.fadeIn = 0.0f;
    comp.pitchShift = 0.0f;
    comp.procMode = 0;
    comp.hasIntGain = comp.hasFillGain = comp.hasDeconGain = comp.hasEqGains = false;
    comp.fillChunks.clear();
    comp.soundHistory.clear();
    comp.soundHistoryCursor = -1;
    return comp;
}

} // namespace

// Handles three cases: two plain layers make a new comp, two comps become one under a, and a plain
// layer joins an existing comp. Each takes exactly one entry off members, provided both layers are
// listed there. pool and reason are recorded only when a new comp is made; an existing record
// keeps its own.
void ApplyFoldMerge(FoldPlanContext& context, int32_t a, int32_t b, int32_t pool, const char* reason,
                    std::vector<int32_t>& members) {
    std::vector<Result>& layers = context.layers;
    std::vector<FoldRecord>& folds = context.folds;
    const bool aComp = layers[static_cast<size_t>(a)].deliveryFoldState == kFoldComp;
    const bool bComp = layers[static_cast<size_t>(b)].deliveryFoldState == kFoldComp;
    int32_t fold = -1;
    if (!aComp && !bComp) {
        // Appending can move the whole vector, so no reference to a layer may be held across this
        // line. Indices stay valid because the comp goes to the end.
        layers.push_back(MakeCompLayer(layers[static_cast<size_t>(a)]));
        const int32_t comp = static_cast<int32_t>(layers.size() - 1);
        FoldRecord record;
        record.members = {a, b};
        record.comp = comp;
        record.pool = pool;
        record.reason = reason;
        folds.push_back(std::move(record));
        fold = static_cast<int32_t>(folds.size() - 1);
        for (int32_t m : {a, b}) {
            layers[static_cast<size_t>(m)].deliveryFoldState = kFoldMember;
            layers[static_cast<size_t>(m)].deliveryFoldIndex = comp;
            EraseMember(members, m);
        }
        // The comp takes part in later packs and merges like any other layer.
        members.push_back(comp);
    } else if (aComp && bComp) {
        fold = FoldOfComp(folds, a);
        const int32_t other = FoldOfComp(folds, b);
        if (fold >= 0 && other >= 0 && other != fold) {
            for (int32_t m : folds[static_cast<size_t>(other)].members) {
                folds[static_cast<size_t>(fold)].members.push_back(m);
                layers[static_cast<size_t>(m)].deliveryFoldIndex = a;
            }
            // The emptied record stays in the list so that the indices of other folds do not
            // shift. Code that walks the folds has to expect records without members.
            folds[static_cast<size_t>(other)].members.clear();
        }
        // The absorbed comp itself becomes a member layer that points to a, though it is not added
        // to the fold's member list, which holds the layers it was made from.
        layers[static_cast<size_t>(b)].deliveryFoldState = kFoldMember;
        layers[static_cast<size_t>(b)].deliveryFoldIndex = a;
        EraseMember(members, b);
    } else {
        const int32_t comp = aComp ? a : b, joiner = aComp ? b : a;
        fold = FoldOfComp(folds, comp);
        if (fold >= 0) folds[static_cast<size_t>(fold)].members.push_back(joiner);
        layers[static_cast<size_t>(joiner)].deliveryFoldState = kFoldMember;
        layers[static_cast<size_t>(joiner)].deliveryFoldIndex = comp;
        EraseMember(members, joiner);
    }
    // Runs after the member list has changed, since the new member can stretch the comp at either
    // end.
    if (fold >= 0) UpdateCompSpan(layers, folds[static_cast<size_t>(fold)]);
}

// [SECTION] Planning

namespace {

// level says how many protections AllowedAtLevel drops, condition what else a pair must meet in
// this pass.
struct PassRule {
    const char* name;
    int level;
    int condition;  // 0 spectral distance <= 0.3, 1 same event, 2 none
};

// Ordered from the strictest rule to the loosest. FindBestPair stops at the first pass that yields
// a pair, so reordering the rows changes which layers get merged.
constexpr PassRule kPasses[] = {
    {"spectral merge", 0, 0},
    {"event comp", 0, 1},
    {"cross-event merge", 0, 2},
    {"last resort: transient with its tail", 1, 2},
    {"last resort: hero with non-hero", 2, 2},
    {"last resort: separability given up to fit", 3, 2},
};

// What the pair scan needs of one active member, computed once per step.
struct Candidate {
    int32_t index = 0;
    float profile[kBandCount] = {};
    float start = 0.0f, duration = 0.0f;
    int32_t eventIdx = 0, group = 0, foldTarget = -1;
    uint32_t serial = 0;
    int8_t foldPin = 0;
    bool subHeavy = false, hero = false, transient = false, isProtected = false;
};

// Gathers layer facts and the band profile once, so the pair loops, which run up to six passes
// over the same candidates, need not work them out again.
Candidate Describe(const FoldPlanContext& context, int32_t index) {
    const Result& layer = context.layers[static_cast<size_t>(index)];
    Candidate c;
    c.index = index;
    BandProfile(layer, c.profile);
    const float top = *std::max_element(c.profile, c.profile + kBandCount);
    // The first band must be the strongest, within 0.0001, and above 0.3. A first band of 0.45
    // that is also the top counts; one of 0.28 does not, even as the top.
    c.subHeavy = c.profile[0] >= top - 0.0001f && c.profile[0] > 0.3f;
    c.start = layer.startTime;
    c.duration = layer.duration;
    c.eventIdx = layer.eventIdx;
    c.group = layer.group;
    c.foldTarget = layer.foldTarget;
    c.serial = layer.serial;
    c.foldPin = layer.foldPin;
    c.hero = IsHeroLayer(context.events, layer);
    c.transient = IsTransientLayer(layer);
    // An index past the end of protectedLayers, as an appended comp can have, counts as
    // unprotected.
    c.isProtected = static_cast<size_t>(index) < context.protectedLayers.size() &&
                    context.protectedLayers[static_cast<size_t>(index)] != 0;
    return c;
}

// Each level drops one more rule. Level 0 keeps transients apart from other layers, level 1 gives
// that up, level 2 also lets a hero join a non-hero, and level 3 no longer heeds protection or the
// split between sub-heavy and other layers.
bool AllowedAtLevel(const Candidate& a, const Candidate& b, int level) {
    if (level <= 2 && (a.isProtected || b.isProtected || a.subHeavy != b.subHeavy)) return false;
    if (level <= 1 && a.hero != b.hero) return false;
    if (level == 0 && a.transient != b.transient) return false;
    return true;
}

// Finds the best pair of the active set; false when no pass yields one.
bool FindBestPair(const std::vector<Candidate>& active, int32_t& outA, int32_t& outB, const char*& outReason) {
    const size_t n = active.size();
    for (const PassRule& pass : kPasses) {
        float best = std::numeric_limits<float>::infinity();
        int32_t bi = -1, bj = -1;
        for (size_t i = 0; i < n; ++i) {
            const Candidate& a = active[i];
            // Pin 1 keeps a layer out of every pass, even the last; group and overlap are likewise
            // never relaxed.
            if (a.foldPin == 1) continue;
            for (size_t j = i + 1; j < n; ++j) {
                const Candidate& b = active[j];
                if (a.index == b.index || b.foldPin == 1 || a.group != b.group) continue;
                const float ab = Overlap(a.start, a.duration, b.start, b.duration);
                if (ab == 0.0f) continue;
                if (!AllowedAtLevel(a, b, pass.level)) continue;
                const float distance = ProfileDistance(a.profile, b.profile);
                if (pass.condition == 0 && !(distance <= 0.3f)) continue;
                if (pass.condition == 1 && a.eventIdx != b.eventIdx) continue;
                // The lower score wins. A distance of 0.2 with overlaps of 0.25 and 0.5 gives 0.2
                // / 0.75 = 0.267, and 0.16 within one event. The 0.25 limits how much a tiny
                // overlap can raise the score.
                const float ba = Overlap(b.start, b.duration, a.start, a.duration);
                float score = distance / (std::max(ab, ba) + 0.25f);
                if (a.eventIdx == b.eventIdx) score *= 0.6f;
                // Pin 2 and a fold target only make a pair more likely within the current pass;
                // they do not lift the rules tested above.
                if (a.foldPin == 2 || b.foldPin == 2) score *= 0.25f;
                // foldTarget holds a layer's serial, not its index, and a negative value means no
                // target. One side naming the other is enough.
                if ((a.foldTarget >= 0 && static_cast<uint32_t>(a.foldTarget) == b.serial) ||
                    (b.foldTarget >= 0 && static_cast<uint32_t>(b.foldTarget) == a.serial))
                    score *= 0.05f;
                // The strict comparison leaves a tie with the pair scanned first.
                if (score < best) {
                    best = score;
                    bi = a.index;
                    bj = b.index;
                }
            }
        }
        if (bi >= 0) {
            outA = bi;
            outB = bj;
            outReason = pass.name;
            return true;
        }
    }
    return false;
}

// The members' start and end points kept sorted across merge steps (a merge
// removes two or three layers' points and adds one's), so each step finds
// the busiest moment with one linear sweep instead of a sort. Two orders:
// "loose" as PeakOverlapTime counts (touching layers together), and
// "strict" over spans shortened by 2 ms, whose peak bounds the fit test: when
// more strict spans meet than the pool has tracks, no packing can fit (those
// layers pairwise exclude one another on a track), so the pack is skipped.
class MemberSweep {
public:
    // The order numbers decide ties: in loose_ starts come before ends, in strict_ ends come
    // before starts.
    void Add(const Result& layer, int32_t index) {
        const float start = layer.startTime, end = layer.startTime + layer.duration;
        spans_[index] = {start, end};
        Insert(loose_, {start, 0, index});
        Insert(loose_, {end, 1, index});
        const double strictEnd = static_cast<double>(layer.startTime) + layer.duration - 0.002;
        // A layer of 2 ms or less has no strict span and does not add to StrictPeak.
        if (strictEnd > start) {
            Insert(strict_, {strictEnd, 0, index});
            Insert(strict_, {start, 1, index});
        }
    }
    void Remove(int32_t index) {
        auto it = spans_.find(index);
        // An index that is not in the sweep is ignored.
        if (it == spans_.end()) return;
        const auto [start, end] = it->second;
        Erase(loose_, {start, 0, index});
        Erase(loose_, {end, 1, index});
        const double strictEnd = static_cast<double>(start) + (end - start) - 0.002;
        Erase(strict_, {strictEnd, 0, index});
        Erase(strict_, {start, 1, index});
        spans_.erase(it);
    }
    // The time at which the most members first sound together.
    float PeakTime() const {
        int count = 0, best = std::numeric_limits<int>::min();
        double at = 0.0;
        for (const Point& p : loose_) {
            count += p.order == 0 ? 1 : -1;
            // Only a higher count replaces the best, so the earliest busiest moment is kept.
            if (count > best) {
                best = count;
                at = p.time;
            }
        }
        return static_cast<float>(at);
    }
    // Layers at 0..1 s and 1..2 s have the strict spans 0..0.998 and 1..1.998, so they give 1
    // here, while PeakTime counts them as two.
    int StrictPeak() const {
        int count = 0, best = 0;
        for (const Point& p : strict_) {
            count += p.order == 1 ? 1 : -1;
            best = std::max(best, count);
        }
        return best;
    }

private:
    struct Point {
        double time;
        int order;  // loose: 0 start, 1 end; strict: 0 end, 1 start
        int32_t layer;
    };
    // The layer is not part of the order, so points of several layers can compare equal; Erase has
    // to tell them apart.
    static bool Before(const Point& a, const Point& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; }
    static void Insert(std::vector<Point>& points, const Point& p) {
        points.insert(std::upper_bound(points.begin(), points.end(), p, Before), p);
    }
    static void Erase(std::vector<Point>& points, const Point& p) {
        // Starts at the first equal point and stops at the end of the equal run, removing only the
        // entry of the given layer.
        for (auto it = std::lower_bound(points.begin(), points.end(), p, Before);
             it != points.end() && !Before(p, *it); ++it)
            if (it->layer == p.layer) {
                points.erase(it);
                return;
            }
    }
    std::vector<Point> loose_, strict_;
    std::unordered_map<int32_t, std::pair<float, float>> spans_;
};

} // namespace

// Packs the pool's members and merges one pair per step until they fit, no pair is allowed or
// kMaxFoldSteps is reached. members is edited in place, and new comps are appended to
// context.layers. Layers still without a track go to spill when it is given; the others are
// written to the pool's placement.
void PlanFoldMerges(FoldPlanContext& context, int32_t pool, std::vector<int32_t>& members,
                    std::vector<int32_t>* spill) {
    const DeliveryPool& target = context.pools[static_cast<size_t>(pool)];
    const int32_t capacity = static_cast<int32_t>(target.tracks.size());
    std::vector<int32_t> trackOf;
    bool fits = PackPoolTracks(context.layers, context.events, members, capacity, trackOf);
    std::vector<Candidate> active;
    MemberSweep sweep;
    if (!fits)
        for (int32_t m : members) sweep.Add(context.layers[static_cast<size_t>(m)], m);
    bool packed = true;  // trackOf belongs to the current members
    for (int step = 0; !fits && step < kMaxFoldSteps; ++step) {
        const float t = sweep.PeakTime();
        active.clear();
        for (int32_t m : members) {
            const Result& layer = context.layers[static_cast<size_t>(m)];
            // The moment is nudged by 0.1 ms: at t = 1.0 s a layer at 0.5..1.0 s is out and one at
            // 1.0..1.5 s is in.
            if (layer.startTime <= t + 0.0001f && t + 0.0001f < layer.startTime + layer.duration)
                active.push_back(Describe(context, m));
        }
        // PeakTime counts touching layers together, but this test drops the one that ends there,
        // so fewer than two may remain. The search then widens to the whole pool.
        if (active.size() < 2) {
            active.clear();
            for (int32_t m : members) active.push_back(Describe(context, m));
        }
        int32_t a = -1, b = -1;
        const char* reason = nullptr;
        // The pool stays overfull here, and what could not be placed is dealt with below.
        if (!FindBestPair(active, a, b, reason)) break;
        // A larger layer count after the merge shows that a new comp was appended, and this is its
        // index.
        const size_t before = context.layers.size();
        // Every layer whose span the merge may change leaves the sweep first.
        const int32_t compA = context.layers[static_cast<size_t>(a)].deliveryFoldState == kFoldComp ? a : -1;
        // Both states are read before the merge, because ApplyFoldMerge turns an absorbed comp
        // into a member.
        const int32_t compB = context.layers[static_cast<size_t>(b)].deliveryFoldState == kFoldComp ? b : -1;
        sweep.Remove(a);
        sweep.Remove(b);
        ApplyFoldMerge(context, a, b, pool, reason, members);
        // When both were comps, a is the one that survives, so compA comes before compB.
        const int32_t host = context.layers.size() > before ? static_cast<int32_t>(before) : (compA >= 0 ? compA : compB);
        if (host >= 0 && std::find(members.begin(), members.end(), host) != members.end())
            sweep.Add(context.layers[static_cast<size_t>(host)], host);
        packed = false;
        // With two tracks and three strict spans at one moment a pack must fail, so the next merge
        // follows at once. trackOf then still describes the members before the merge.
        if (sweep.StrictPeak() > capacity) continue;
        fits = PackPoolTracks(context.layers, context.events, members, capacity, trackOf);
        packed = true;
    }
    // The loop can end on a step whose pack was skipped. Packing again makes trackOf match members
    // in length and order; the result is not needed, since layers without a track are handled
    // below.
    if (!packed) PackPoolTracks(context.layers, context.events, members, capacity, trackOf);

    std::vector<int32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    // Merges reorder members, so the layers are visited by index to give placement and spill a
    // fixed order.
    std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return members[static_cast<size_t>(x)] < members[static_cast<size_t>(y)]; });
    PoolPlacement& placed = context.placements[static_cast<size_t>(pool)];
    for (int32_t k : order) {
        const int32_t layer = members[static_cast<size_t>(k)];
        const int32_t track = trackOf[static_cast<size_t>(k)];
        // Without a spill list the layer just gets no placement here.
        if (track < 0) {
            if (spill) spill->push_back(layer);
            continue;
        }
        placed.placement[layer] = track;
        // Counts up to the highest track in use: tracks 0 and 2 give 3. A larger value already
        // there is kept.
        placed.used = std::max(placed.used, track + 1);
    }
}
