// Returned AAF sessions: see AafSessionReader.h for the rules.
//
// The walk, per sound slot of the chosen composition: a sequence places its
// components one after the other (a transition steps back by its length, so
// [A 100, T 20, B 50] puts B at 80); an operation group passes its position
// and length to its inputs and multiplies in its gain; an Audio Channel
// Combiner makes one multichannel clip of its inputs, one channel each; a
// source clip becomes one ReturnedClip, followed through master mobs to its
// source mob and the file that holds it.
#include "interchange/AafSessionReader.h"

#include "interchange/AafMediaResolver.h"
#include "interchange/SessionTime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

namespace {

// As deep as independent readers follow a clip.
constexpr int kMaxNesting = 100;
constexpr int kMaxMobHops = 8;

struct TrackWalk {
    AafReadContext* context = nullptr;
    std::set<AafAuid>* skippedOperations = nullptr;
    int depth = 0;
    int32_t trackIndex = 0;
    std::string trackName;
    double editRate = 48000.0;
    int64_t nextGroup = 0;
    // The timeline being walked: inside an operation group whose input runs
    // on a timeline of its own (a warp, or a sequence at another edit rate),
    // one of its edit units spans `scale` track edit units, and start times
    // count at `unitRate`. At the track's own level 1.0 and editRate.
    double scale = 1.0;
    double unitRate = 48000.0;
    // Source time per track time on the timeline being walked (a speed
    // change); 1.0 at the track's own level.
    double speed = 1.0;
    // The moving gain of the operation group being walked (its points on
    // the track), handed to the clips under it; empty when none moves.
    std::vector<std::pair<double, double>> gainPoints;
};

// Enters an input's own timeline for the scope's life.
// One inner unit spans `scale` track units and counts 1 / unitRate seconds
// of source, so the source plays at editRate / (scale x unitRate) of its
// speed; within a thousandth of 1 is no speed change (whole lengths round).
struct TimelineScope {
    TimelineScope(TrackWalk& w, double scale, double unitRate)
        : walk(w), savedScale(w.scale), savedRate(w.unitRate), savedSpeed(w.speed) {
        w.scale = scale;
        w.unitRate = unitRate;
        const double speed = w.editRate / (scale * unitRate);
        w.speed = std::isfinite(speed) && speed > 0.0 && std::fabs(speed - 1.0) >= 0.001 ? speed : 1.0;
    }
    ~TimelineScope() {
        walk.scale = savedScale;
        walk.unitRate = savedRate;
        walk.speed = savedSpeed;
    }
    TrackWalk& walk;
    double savedScale, savedRate, savedSpeed;
};

struct DepthScope {
    explicit DepthScope(int& d) : depth(++d) {}
    ~DepthScope() { --depth; }
    int& depth;
};

// Positions and lengths come from the file: sums saturate instead of
// overflowing.
int64_t AddSaturated(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SubtractSaturated(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// An edit rate as a number, as the file writes it: positions in the file
// count in that rate, a rounded one (2997/25) included, as other readers
// take them.
bool PositiveRate(const AafRational& rate, double& out) {
    if (rate.denominator == 0 || rate.numerator == 0) return false;
    const double value = static_cast<double>(rate.numerator) / rate.denominator;
    if (!(value > 0.0) || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// A length below zero is no length: the file is damaged there, and what it
// places takes no room.
int64_t ComponentLength(const AafObject* component) {
    int64_t length = 0;
    return AafGetLength(component, length) && length > 0 ? length : 0;
}

// Edit units of the timeline being walked, in track edit units.
int64_t ToTrackUnits(const TrackWalk& walk, int64_t units) {
    return walk.scale == 1.0 ? units : RoundSaturated(static_cast<double>(units) * walk.scale);
}

bool RationalValue(const std::vector<uint8_t>& bytes, double& out) {
    if (bytes.size() < 8) return false;
    const auto num = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    const auto den = static_cast<int32_t>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24);
    if (den == 0) return false;
    out = static_cast<double>(num) / den;
    return true;
}

// A varying value whose points all hold one value is that constant (flat
// gain automation); false for an empty or moving curve.
bool FlatVaryingValue(const AafObject* parameter, double& out) {
    if (!AafIsA(parameter, kAafClassVaryingValue)) return false;
    const std::vector<AafObject*>& points = AafGetObjects(parameter, kPidVaryingValuePointList);
    if (points.empty()) return false;
    double first = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        AafAuid type;
        std::vector<uint8_t> data;
        double value = 0.0;
        if (!AafGetIndirect(points[i], kPidControlPointValue, type, data) || !RationalValue(data, value)) return false;
        if (i == 0) first = value;
        else if (value != first) return false;
    }
    out = first;
    return true;
}

// The moving gain of an operation group placed at `position` for `length`
// track units: each control point of its gain curve at position + its time
// x length, with its value, in time order; empty when its gain is constant
// or flat (ReadAafConstantGain takes those) or a point cannot be read.
std::vector<std::pair<double, double>> MovingGainPoints(const AafObject* group, int64_t position, int64_t length) {
    AafAuid operation;
    AafGetOperationDefId(group, operation);
    std::vector<std::pair<double, double>> out;
    for (const AafObject* parameter : AafGetParameters(group)) {
        AafAuid definition;
        AafGetAuid(parameter, kPidParameterDefinition, definition);
        const bool gain = operation == kAafOpMonoAudioGain || definition == kAafParamAmplitude ||
                          definition == kAafParamLevel;
        double flat = 0.0;
        if (!gain || !AafIsA(parameter, kAafClassVaryingValue) || FlatVaryingValue(parameter, flat)) continue;
        out.clear();
        for (const AafObject* point : AafGetObjects(parameter, kPidVaryingValuePointList)) {
            AafRational time;
            AafAuid type;
            std::vector<uint8_t> data;
            double value = 0.0;
            if (!AafGetRational(point, kPidControlPointTime, time) || time.denominator == 0 ||
                !AafGetIndirect(point, kPidControlPointValue, type, data) || !RationalValue(data, value)) {
                out.clear();
                break;
            }
            out.emplace_back(static_cast<double>(position) +
                                 static_cast<double>(time.numerator) / time.denominator * static_cast<double>(length),
                             value);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Hands a group's moving gain to the clips walked under it for the scope's
// life; a group without one leaves the enclosing one in place.
struct GainPointsScope {
    GainPointsScope(TrackWalk& w, std::vector<std::pair<double, double>> points) : walk(w), saved(w.gainPoints) {
        if (!points.empty()) w.gainPoints = std::move(points);
    }
    ~GainPointsScope() { walk.gainPoints = std::move(saved); }
    TrackWalk& walk;
    std::vector<std::pair<double, double>> saved;
};

std::string OperationName(AafReadContext& context, const AafAuid& id) {
    for (const AafObject* def : AafGetObjects(context.file->dictionary, kPidDictionaryOperationDefinitions)) {
        AafAuid defId;
        if (AafGetAuid(def, kPidDefinitionObjectIdentification, defId) && defId == id) {
            const std::string name = AafUtf8(AafGetName(def));
            if (!name.empty()) return name;
        }
    }
    return AafAuidText(id);
}

// A time warp's speed: its first constant (or flat) value that is not a gain
// or a level; 0 when it has none.
double ReadAafSpeedRatio(const AafObject* group) {
    for (const AafObject* parameter : AafGetParameters(group)) {
        AafAuid definition;
        AafGetAuid(parameter, kPidParameterDefinition, definition);
        if (definition == kAafParamAmplitude || definition == kAafParamLevel) continue;
        double value = 0.0;
        std::vector<uint8_t> bytes;
        const bool constant = AafGetConstantValue(parameter, bytes) && RationalValue(bytes, value);
        if ((constant || FlatVaryingValue(parameter, value)) && value > 0.0 && std::isfinite(value)) return value;
    }
    return 0.0;
}

// The edit rate an input that states none counts at, from the group's length
// (enclosing units at enclosingRate) against the input's length (its own
// units): the input covers inputLength units in groupLength / speed enclosing
// units of source time. Whole lengths make the quotient approximate, so a
// rate within half a percent of a film, video or audio rate is taken as that
// rate. A quotient that is no such rate is a speed change at the enclosing
// rate, whatever speed the group states or lacks: the input's start times
// count at the enclosing rate (121 source units playing in 100 start where
// their clip says, not 121/100 earlier).
double InnerEditRate(double enclosingRate, int64_t groupLength, int64_t inputLength, double speed) {
    static const double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48000.0 / 1001, 48, 50,
                                    60000.0 / 1001, 60, 100, 120000.0 / 1001, 120, 8000, 11025, 16000,
                                    22050, 32000, 44100, 47952, 48000, 48048, 88200, 96000, 176400, 192000};
    const double raw = enclosingRate * static_cast<double>(inputLength) /
                       (static_cast<double>(groupLength) * (speed > 0.0 ? speed : 1.0));
    // Nothing counts slower than a frame a second or faster than a megahertz.
    if (!(raw >= 1.0 && raw <= 1.0e6)) return enclosingRate;
    // The enclosing rate first: it wins a tie.
    double best = enclosingRate, bestError = std::fabs(raw / enclosingRate - 1.0);
    for (double rate : kRates) {
        const double error = std::fabs(raw / rate - 1.0);
        if (error < bestError) best = rate, bestError = error;
    }
    return bestError <= 0.005 ? best : enclosingRate;
}

// The gain of one operation group: its gain parameters' last constant (or
// flat curve) value, 1.0 when it has none. Values of operations that are not
// gains are left out and noted once per operation.
double ReadAafConstantGain(TrackWalk& walk, const AafObject* group, bool speedChange = false) {
    AafAuid operation;
    AafGetOperationDefId(group, operation);
    const bool gainOperation = operation == kAafOpMonoAudioGain;
    double gain = 1.0;
    bool skipped = false;
    for (const AafObject* parameter : AafGetParameters(group)) {
        AafAuid definition;
        AafGetAuid(parameter, kPidParameterDefinition, definition);
        const bool gainParameter = definition == kAafParamAmplitude || definition == kAafParamLevel;
        double value = 0.0;
        std::vector<uint8_t> bytes;
        const bool constant = AafGetConstantValue(parameter, bytes) && RationalValue(bytes, value);
        if (!constant && !FlatVaryingValue(parameter, value)) continue;
        if (gainOperation || gainParameter) gain = value;
        else skipped = true;
    }
    // A speed change's values are its speed, which the walk reads.
    if (skipped && !speedChange && walk.skippedOperations->insert(operation).second)
        walk.context->session->diagnostics.push_back("operation \"" + OperationName(*walk.context, operation) +
                                                     "\" around a clip is not a gain - its values were not applied");
    return gain;
}

// The first source clip in a segment or, for a sequence, its components;
// an operation group (a gain around a sub-clip's clip) is entered through
// its inputs in order.
const AafObject* WalkAafSegments(const AafObject* segment, int depth) {
    if (!segment || depth >= kMaxNesting + 1) return nullptr;
    if (AafIsA(segment, kAafClassSourceClip)) return segment;
    if (AafIsA(segment, kAafClassOperationGroup)) {
        for (uint32_t i = 0, n = AafCountSourceSegments(segment); i < n; ++i)
            if (const AafObject* clip = WalkAafSegments(AafGetInputSegmentAt(segment, i), depth + 1)) return clip;
        return nullptr;
    }
    if (!AafIsA(segment, kAafClassSequence)) return nullptr;
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i) {
        const AafObject* component = AafGetComponentAt(segment, i);
        if (!AafIsA(component, kAafClassSegment)) continue;
        if (const AafObject* clip = WalkAafSegments(component, depth + 1)) return clip;
    }
    return nullptr;
}

// The rate an object states as the tagged values _MIXMATCH_RATE_NUM and
// _MIXMATCH_RATE_DENOM of its attribute list, the form some workstations
// give a warped clip's inner rate in; false unless both are there.
bool MixMatchRate(const AafObject* object, AafRational& out) {
    bool numerator = false, denominator = false;
    AafRational rate{0, 0};
    for (const AafTaggedInt32& tag : AafGetTaggedInt32List(object, kAafPropComponentAttributeList)) {
        if (tag.name == u"_MIXMATCH_RATE_NUM") rate.numerator = tag.value, numerator = true;
        else if (tag.name == u"_MIXMATCH_RATE_DENOM") rate.denominator = tag.value, denominator = true;
    }
    if (!numerator || !denominator) return false;
    out = rate;
    return true;
}

// The edit rate an operation group's input states for its own timeline,
// wherever the file states it: the input's own EditRate, else the tagged
// rate of the input, of the clip it plays first, or of the group. False when
// none states a rate from a frame a second to a megahertz.
bool StatedInnerRate(const AafObject* group, const AafObject* input, double& rate) {
    const AafObject* clip = AafIsA(input, kAafClassSourceClip) ? nullptr : WalkAafSegments(input, 1);
    AafRational stated;
    auto usable = [&](bool found) {
        double value = 0.0;
        if (!found || !PositiveRate(stated, value) || value < 1.0 || value > 1.0e6) return false;
        rate = value;
        return true;
    };
    return usable(AafGetStatedEditRate(input, stated)) || usable(MixMatchRate(input, stated)) ||
           usable(clip && MixMatchRate(clip, stated)) || usable(MixMatchRate(group, stated));
}

// The source clip of a mob slot's segment that plays at offset (the slot's
// edit units), with the position its own timeline starts at; a sequence is
// searched by its components' extents. Null when nothing plays there.
const AafObject* ClipAtOffset(const AafObject* segment, int64_t offset, int depth, int64_t& start) {
    if (!segment || depth >= kMaxNesting + 1) return nullptr;
    if (AafIsA(segment, kAafClassSourceClip)) return segment;
    if (AafIsA(segment, kAafClassOperationGroup)) {
        for (uint32_t i = 0, n = AafCountSourceSegments(segment); i < n; ++i)
            if (const AafObject* clip = ClipAtOffset(AafGetInputSegmentAt(segment, i), offset, depth + 1, start)) return clip;
        return nullptr;
    }
    if (!AafIsA(segment, kAafClassSequence)) return nullptr;
    int64_t position = 0;
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i) {
        const AafObject* component = AafGetComponentAt(segment, i);
        const int64_t length = ComponentLength(component);
        if (AafIsA(component, kAafClassTransition)) {
            position = SubtractSaturated(position, length);
            continue;
        }
        if (offset >= position && SubtractSaturated(offset, position) < length && AafIsA(component, kAafClassSegment)) {
            int64_t inner = 0;
            if (const AafObject* clip = ClipAtOffset(component, SubtractSaturated(offset, position), depth + 1, inner)) {
                start = AddSaturated(position, inner);
                return clip;
            }
        }
        position = AddSaturated(position, length);
    }
    return nullptr;
}

bool IsPrintReferenceChar(char c) {
    static const char* kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* p = kCrockford; *p; ++p)
        if (*p == upper) return true;
    return false;
}

struct ChainResult {
    std::string mediaPath, sourceName, clipName;
    bool embedded = false;
    double sourceOffset = 0.0;        // in the track's edit units
    double sourceLengthSeconds = -1.0;
};

// From a clip through the mobs it references to its source mob.
ChainResult ResolveMobChain(TrackWalk& walk, const AafObject* clip) {
    AafReadContext& context = *walk.context;
    std::vector<std::string>& diagnostics = context.session->diagnostics;
    ChainResult out;
    // A start time is in the edit units of the slot (or the timeline inside
    // it) holding its clip.
    double hopRate = walk.unitRate;
    for (int hops = 0;;) {
        AafSourceRef ref;
        AafGetSourceReference(clip, ref);
        out.sourceOffset += static_cast<double>(ref.startTime) * walk.editRate / hopRate;
        const AafObject* mob = AafResolveRef(*context.file, clip);
        if (!mob) {
            diagnostics.push_back("a clip references a mob outside this file - essence unresolved");
            break;
        }
        if (AafIsA(mob, kAafClassSourceMob)) {
            const AafResolvedSource source = ResolveSourceMob(context, mob, out.clipName);
            out.mediaPath = source.mediaPath;
            out.sourceName = source.sourceName;
            out.embedded = source.embedded;
            out.sourceLengthSeconds = source.lengthSeconds;
            break;
        }
        const std::string name = AafUtf8(AafGetName(mob));
        if (!name.empty() && (out.clipName.empty() || HasPrintReference(name))) out.clipName = name;
        const AafObject* slot = AafLookupSlot(mob, ref.slotId);
        if (!slot) {
            diagnostics.push_back("mob chain broke at a missing slot");
            break;
        }
        AafRational rate;
        double slotRate = hopRate;
        if (AafGetEditRate(slot, rate)) PositiveRate(rate, slotRate);
        // A sub-clip's slot may hold a whole edit (a sequence, at a rate of
        // its own): the clip playing at the start time is the one followed,
        // and its start there is taken off the offset.
        int64_t clipStart = 0;
        const double offset = static_cast<double>(ref.startTime) * slotRate / hopRate;
        const AafObject* next = ClipAtOffset(AafGetSegment(slot), RoundSaturated(offset), 0, clipStart);
        if (next) out.sourceOffset -= static_cast<double>(clipStart) * walk.editRate / slotRate;
        else next = WalkAafSegments(AafGetSegment(slot), 0);
        if (!next) {
            diagnostics.push_back("mob chain ended without a source clip");
            break;
        }
        if (++hops >= kMaxMobHops) {
            diagnostics.push_back("mob chain deeper than 8 hops - gave up");
            break;
        }
        hopRate = slotRate;
        clip = next;
    }
    return out;
}

void ResolveClipSource(TrackWalk& walk, const AafObject* clip, int64_t position, int64_t length, double gain,
                       int32_t channelIndex, int64_t channelGroup) {
    ReturnedClip out;
    out.trackIndex = walk.trackIndex;
    out.trackName = walk.trackName;
    out.position = position;
    out.length = length;
    out.editRate = walk.editRate;
    out.gain = gain;
    out.channelIndex = channelIndex;
    out.channelGroup = channelGroup;
    out.speed = walk.speed;
    out.gainPoints = walk.gainPoints;
    ChainResult chain = ResolveMobChain(walk, clip);
    out.mediaPath = std::move(chain.mediaPath);
    out.sourceName = std::move(chain.sourceName);
    out.clipName = std::move(chain.clipName);
    out.embedded = chain.embedded;
    out.sourceOffset = RoundSaturated(chain.sourceOffset);
    if (chain.sourceLengthSeconds > 0.0) {
        // Kept, but cut where its source ends: what plays past it is silence.
        // A clip at another speed plays length x speed of its source.
        const int64_t sourceEnd = RoundSaturated(chain.sourceLengthSeconds * walk.editRate);
        const int64_t played = RoundSaturated(static_cast<double>(out.length) * out.speed);
        if (AddSaturated(out.sourceOffset, played) > sourceEnd) {
            out.length = std::max<int64_t>(
                0, RoundSaturated(static_cast<double>(SubtractSaturated(sourceEnd, out.sourceOffset)) / out.speed));
            walk.context->session->diagnostics.push_back("clip \"" + out.clipName + "\" on track \"" + out.trackName +
                                                         "\" runs past the end of its source - cut at the file's end");
        }
    }
    walk.context->session->clips.push_back(std::move(out));
}

void CollectSlotClips(TrackWalk& walk, const AafObject* segment, int64_t position, int64_t length, double gain);

// Entered only from CollectSlotClips, whose level it shares: a group counts
// one level of nesting, not two.
void WalkAafOperationGroup(TrackWalk& walk, const AafObject* group, int64_t position, int64_t length, double gain) {
    AafAuid operation;
    AafGetOperationDefId(group, operation);
    const uint32_t count = AafCountSourceSegments(group);
    if (operation != kAafOpAudioChannelCombiner) {
        const int64_t groupLength = ComponentLength(group);
        // An input longer or shorter than its group runs on a timeline of
        // its own (a warp, or an edit at another rate): it fills the group's
        // extent on the track.
        auto ownTimeline = [&](const AafObject* input) {
            const int64_t inputLength = ComponentLength(input);
            return inputLength > 0 && groupLength > 0 && length > 0 && inputLength != groupLength;
        };
        bool timed = false;
        for (uint32_t i = 0; i < count; ++i) timed = timed || ownTimeline(AafGetInputSegmentAt(group, i));
        const double g = ReadAafConstantGain(walk, group, timed) * gain;
        const GainPointsScope moving(walk, MovingGainPoints(group, position, length));
        for (uint32_t i = 0; i < count; ++i) {
            const AafObject* input = AafGetInputSegmentAt(group, i);
            if (!input) continue;
            const int64_t inputLength = ComponentLength(input);
            if (ownTimeline(input)) {
                // The input's own rate when the file states one, else worked
                // out from the lengths and the speed value.
                double rate = 0.0;
                if (!StatedInnerRate(group, input, rate))
                    rate = InnerEditRate(walk.unitRate, groupLength, inputLength, ReadAafSpeedRatio(group));
                TimelineScope timeline(walk, static_cast<double>(length) / static_cast<double>(inputLength), rate);
                CollectSlotClips(walk, input, position, length, g);
            } else {
                CollectSlotClips(walk, input, position, length, g);
            }
        }
        return;
    }
    const int64_t groupId = walk.nextGroup++;
    for (uint32_t i = 0; i < count; ++i) {
        const AafObject* input = AafGetInputSegmentAt(group, i);
        double g = gain;
        std::vector<std::pair<double, double>> points;
        if (AafIsA(input, kAafClassOperationGroup)) {
            g = ReadAafConstantGain(walk, input) * gain;
            points = MovingGainPoints(input, position, length);
            input = AafGetInputSegmentAt(input, 0);
        }
        const GainPointsScope moving(walk, std::move(points));
        const AafObject* clip = AafIsA(input, kAafClassSourceClip) ? input : WalkAafSegments(input, 1);
        if (clip) ResolveClipSource(walk, clip, position, length, g, static_cast<int32_t>(i), groupId);
    }
}

// Every source clip under a segment the walk does not enter, told as not
// read: by the name of the mob it plays, or, where the file was not decoded
// that deep, without one. The decoded tree is finite and each object is
// met once, so this costs no more than the file's size.
void TellUnreadClips(TrackWalk& walk, const AafObject* segment) {
    if (!segment) return;
    std::vector<UnreadClip>& unread = walk.context->session->unreadClips;
    if (AafIsA(segment, kAafClassSourceClip)) {
        const AafObject* mob = AafResolveRef(*walk.context->file, segment);
        unread.push_back({walk.trackName, mob ? AafUtf8(AafGetName(mob)) : std::string(),
                          "it lies under more than " + std::to_string(kMaxNesting) + " nested groups or sequences"});
        return;
    }
    if (AafIsCutBelow(segment))
        unread.push_back({walk.trackName, "",
                          "it lies deeper than the " + std::to_string(AafReadDepthLimit()) +
                              " levels the file is read to"});
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i) TellUnreadClips(walk, AafGetComponentAt(segment, i));
    for (uint32_t i = 0, n = AafCountSourceSegments(segment); i < n; ++i)
        TellUnreadClips(walk, AafGetInputSegmentAt(segment, i));
}

void CollectSlotClips(TrackWalk& walk, const AafObject* segment, int64_t position, int64_t length, double gain) {
    DepthScope scope(walk.depth);
    // The slot's own segment and the clip at the bottom take a level each
    // besides the kMaxNesting groups or sequences between them.
    if (walk.depth > kMaxNesting + 2) {
        const size_t before = walk.context->session->unreadClips.size();
        TellUnreadClips(walk, segment);
        const size_t told = walk.context->session->unreadClips.size() - before;
        if (told > 0)
            walk.context->session->diagnostics.push_back(
                "track \"" + walk.trackName + "\": " + std::to_string(told) + " clip(s) under more than " +
                std::to_string(kMaxNesting) + " nested groups or sequences not read");
        return;
    }
    if (AafIsA(segment, kAafClassSequence)) {
        // A transition fades out the clips before it and into the clips after
        // it (beside a filler it is a plain fade, between clips a cross-fade).
        // Component lengths count in the walked timeline's units; every
        // extent is converted from the running total, so rounding never
        // accumulates.
        std::vector<ReturnedClip>& clips = walk.context->session->clips;
        size_t lastBegin = clips.size(), lastEnd = clips.size();
        int64_t fadeIn = 0;
        int64_t inner = 0;
        for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i) {
            const AafObject* component = AafGetComponentAt(segment, i);
            if (!component) continue;
            const int64_t len = ComponentLength(component);
            const int64_t begin = ToTrackUnits(walk, inner);
            if (AafIsA(component, kAafClassTransition)) {
                inner = SubtractSaturated(inner, len);
                const int64_t fade = std::max<int64_t>(SubtractSaturated(begin, ToTrackUnits(walk, inner)), 0);
                for (size_t k = lastBegin; k < lastEnd; ++k) clips[k].fadeOut = fade;
                fadeIn = fade;
                continue;
            }
            const int64_t trackLength = SubtractSaturated(ToTrackUnits(walk, AddSaturated(inner, len)), begin);
            const size_t before = clips.size();
            if (AafIsA(component, kAafClassSegment))
                CollectSlotClips(walk, component, AddSaturated(position, begin), trackLength, gain);
            for (size_t k = before; k < clips.size(); ++k) clips[k].fadeIn = fadeIn;
            lastBegin = before;
            lastEnd = clips.size();
            fadeIn = 0;
            inner = AddSaturated(inner, len);
        }
    } else if (AafIsA(segment, kAafClassOperationGroup)) {
        WalkAafOperationGroup(walk, segment, position, length < 1 ? ToTrackUnits(walk, ComponentLength(segment)) : length, gain);
    } else if (AafIsA(segment, kAafClassSourceClip)) {
        ResolveClipSource(walk, segment, position, length < 1 ? ToTrackUnits(walk, ComponentLength(segment)) : length, gain, -1, -1);
    }
}

// The source clips' references anywhere below a segment.
void CollectReferences(const AafObject* segment, int depth, std::set<AafMobId>& out) {
    if (!segment || depth > kMaxNesting) return;
    AafSourceRef ref;
    if (AafGetSourceReference(segment, ref)) out.insert(ref.mobId);
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i)
        CollectReferences(AafGetComponentAt(segment, i), depth + 1, out);
    for (uint32_t i = 0, n = AafCountSourceSegments(segment); i < n; ++i)
        CollectReferences(AafGetInputSegmentAt(segment, i), depth + 1, out);
}

// The composition the session is: TopLevel usage first, else one no other
// mob references, else the first by mob id.
const AafObject* ChooseComposition(AafFile& file, AafImportSession& session) {
    const std::vector<AafObject*> compositions = AafGetMobs(file, AafMobKind::Composition);
    if (compositions.size() <= 1) return compositions.empty() ? nullptr : compositions[0];
    auto chosen = [&](const AafObject* mob, const char* why) {
        session.diagnostics.push_back("the AAF holds " + std::to_string(compositions.size()) +
                                      " compositions - read \"" + AafUtf8(AafGetName(mob)) + "\", " + why);
        return mob;
    };
    for (const AafObject* mob : compositions) {
        AafAuid usage;
        if (AafGetAuid(mob, kPidMobUsageCode, usage) && usage == kAafUsageTopLevel) return chosen(mob, "the top-level one");
    }
    std::set<AafMobId> referenced;
    for (const AafObject* mob : AafGetMobs(file, AafMobKind::All))
        for (const AafObject* slot : AafGetSlots(mob)) CollectReferences(AafGetSegment(slot), 0, referenced);
    for (const AafObject* mob : compositions)
        if (!referenced.count(AafGetMobID(mob))) return chosen(mob, "the one no other mob uses");
    return chosen(compositions[0], "the first");
}

// The start timecode of a non-sound slot, in seconds; false when it holds none.
bool SlotStartSeconds(const AafObject* slot, const AafObject* segment, double& seconds) {
    const AafObject* timecode = segment;
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n && !AafIsA(timecode, kAafClassTimecode); ++i)
        timecode = AafGetComponentAt(segment, i);
    AafTimecodeValue value;
    if (!AafGetTimecode(timecode, value) || value.fps == 0 || value.startFrame < 0) return false;
    // The frames count at the slot's edit rate as written, the rate its
    // tracks and clips count in (2997/25 for 119.88, 30000/1001, or 30 under
    // a drop-frame flag, which then only labels the frames), when that rate
    // is the timecode's: its FPS, the nominal rate, or that rate's NTSC
    // form. A slot at another rate says nothing of the frames': then a
    // drop-frame timecode runs at the NTSC rate, any other at its FPS.
    const double fps = value.fps;
    AafRational rate;
    double slotRate = 0.0;
    if (AafGetEditRate(slot, rate) && PositiveRate(rate, slotRate) && std::fabs(slotRate / fps - 1.0) < 0.002) {
        seconds = static_cast<double>(value.startFrame) / slotRate;
        return true;
    }
    seconds = FramesToSeconds(static_cast<double>(value.startFrame), value.drop ? fps * 1000.0 / 1001.0 : fps);
    return true;
}

} // namespace

bool HasPrintReference(const std::string& text) {
    for (size_t at = text.find("~QF"); at != std::string::npos; at = text.find("~QF", at + 1)) {
        if (text.size() < at + 11) return false;
        bool all = true;
        for (size_t i = at + 3; i < at + 11 && all; ++i) all = IsPrintReferenceChar(text[i]);
        if (all) return true;
    }
    return false;
}

bool ImportAafSession(const std::string& aafPath, const std::string& mediaFolder, AafImportSession& session,
                      const std::vector<std::string>& mediaRoots) {
    session.sourcePath = aafPath;
    AafFilePtr file;
    std::string why;
    if (AafFileOpenExistingRead(aafPath, file, why) != kAafOk) {
        session.diagnostics.push_back("could not open AAF: " + aafPath);
        if (!why.empty()) session.diagnostics.push_back(why);
        return false;
    }
    AafReadContext context;
    context.file = file.get();
    context.aafFolder = PathFolder(aafPath);
    context.mediaFolder = mediaFolder;
    context.mediaRoots = mediaRoots;
    context.session = &session;
    std::set<AafAuid> skippedOperations;

    const AafObject* composition = ChooseComposition(*file, session);
    if (!composition) {
        session.diagnostics.push_back("the AAF holds no composition");
        AafClose(*file);
        return false;
    }
    session.sessionName = AafUtf8(AafGetName(composition));
    const size_t firstClip = session.clips.size();
    int32_t soundTracks = 0;
    double startSeconds = 0.0;
    for (const AafObject* slot : AafGetSlots(composition)) {
        const AafObject* segment = AafGetSegment(slot);
        if (!segment) continue;
        AafAuid dataDef;
        if (!AafGetDataDefId(segment, dataDef) || !AafIsSoundKind(dataDef)) {
            if (startSeconds == 0.0) SlotStartSeconds(slot, segment, startSeconds);
            continue;
        }
        const int32_t n = ++soundTracks;
        TrackWalk walk;
        walk.context = &context;
        walk.skippedOperations = &skippedOperations;
        walk.trackIndex = static_cast<int32_t>(session.trackNames.size());
        walk.nextGroup = static_cast<int64_t>(n) << 32;
        walk.trackName = AafUtf8(AafGetName(slot));
        if (walk.trackName.empty()) {
            walk.trackName = "Track " + std::to_string(n);
            session.generatedTrackNames.insert(walk.trackName);
        }
        AafRational rate;
        double value = 0.0;
        if (AafGetEditRate(slot, rate) && PositiveRate(rate, value)) walk.editRate = value;
        walk.unitRate = walk.editRate;
        session.trackNames.push_back(walk.trackName);
        CollectSlotClips(walk, segment, 0, ComponentLength(segment), 1.0);
    }
    // Positions from timecode zero, as session text gives them; the timecode
    // slot may come after the tracks, so this waits for the whole walk.
    session.startSeconds = startSeconds;
    for (size_t i = firstClip; i < session.clips.size(); ++i) {
        ReturnedClip& clip = session.clips[i];
        const int64_t start = RoundSaturated(startSeconds * clip.editRate);
        clip.position = AddSaturated(clip.position, start);
        for (auto& point : clip.gainPoints) point.first += static_cast<double>(start);
    }
    AafClose(*file);
    return true;
}
