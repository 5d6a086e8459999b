// The delivery's AAF composition: essence mobs, tracks, clip gain, fades,
// multichannel items and markers. See AafComposition.h.
#include "interchange/AafComposition.h"

#include "interchange/LittleEndian.h"
#include "model/Timecode.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Tallies for the session built last: BuildAafComposition zeroes them, AddAafClipGain counts each
// segment, and LastAafGainCounters hands them out. A session refused before its composition is
// built leaves the earlier figures standing.
AafGainCounters gCounters;

// Copies exactly four characters, without the terminating zero, so tag must point at four or more.
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Stores the value as an indirect of type Rational: numerator first, then denominator, each with
// its low byte first whatever the host's byte order. {1, 63} becomes 01 00 00 00 3F 00 00 00. The
// casts to unsigned keep the shifts well defined for negative values.
void SetRationalIndirect(AafObject* object, uint16_t pid, AafRational value) {
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value.numerator) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value.denominator) >> (8 * i));
    }
    AafSetIndirect(object, pid, kAafTypeRational, bytes, sizeof bytes);
}

// Every component made here carries the sound data definition. The length counts edit units of the
// slot it ends up in, which for the audio tracks are samples.
AafObject* NewComponent(AafWriteContext& context, const AafAuid& classId, int64_t length) {
    AafObject* component = AafCreateInstance(*context.file, classId);
    AafInitializeComponent(component, context.soundDef, length);
    return component;
}

// A null operation gives a group without an operation reference, so callers that depend on the
// effect check for the definition first.
AafObject* NewGroup(AafWriteContext& context, AafObject* operation, int64_t length) {
    AafObject* group = NewComponent(context, kAafClassOperationGroup, length);
    if (operation) AafSetWeakRef(group, kPidOperationGroupOperation, operation);
    return group;
}

// The slot owns its segment through a strong reference, so a segment goes into one slot only. Rate
// is the unit in which every length below the slot is counted.
AafObject* NewTimelineSlot(AafWriteContext& context, uint32_t slotId, const std::u16string& name, AafRational rate,
                           AafObject* segment) {
    AafObject* slot = AafCreateInstance(*context.file, kAafClassTimelineMobSlot);
    AafSetUInt32(slot, kPidMobSlotSlotID, slotId);
    AafSetString(slot, kPidMobSlotSlotName, name);
    AafSetRational(slot, kPidTimelineMobSlotEditRate, rate);
    AafSetInt64(slot, kPidTimelineMobSlotOrigin, 0);
    AafSetStrongRef(slot, kPidMobSlotSegment, segment);
    return slot;
}

//-----------------------------------------------------------------------------
// [SECTION] Definitions
//-----------------------------------------------------------------------------

// The dissolve of fades and cross-fades, registered on first use, so that a
// cross-fade between two clips without fades has its definition too.
struct DissolveDefinitions {
    AafObject* operation = nullptr;
    AafObject* level = nullptr;
};

// A Rational parameter definition and the operation that takes it, each
// looked up first and registered only when the file has none.
struct OperationDefinitions {
    AafObject* operation = nullptr;
    AafObject* parameter = nullptr;
};

// Takes spec by value because it completes its own copy: the sound data definition and the
// parameter are filled in just before registering, which is why callers pass nullptr and an empty
// list. An operation already in the file is returned untouched. Looking up first keeps repeated
// calls, one per transition for the dissolve, from registering a definition twice.
OperationDefinitions LookUpOrRegister(AafWriteContext& context, const AafAuid& parameterId,
                                      const std::u16string& parameterName, const std::u16string& parameterDescription,
                                      AafOperationDefSpec spec) {
    AafFile& file = *context.file;
    OperationDefinitions out;
    out.parameter = AafLookupParameterDef(file, parameterId);
    if (!out.parameter)
        out.parameter = AafRegisterParameterDef(file, parameterId, parameterName, parameterDescription, kAafTypeRational);
    out.operation = AafLookupOperationDef(file, spec.id);
    if (!out.operation) {
        spec.dataDef = context.soundDef;
        if (out.parameter) spec.parameters.push_back(out.parameter);
        out.operation = AafRegisterOperationDef(file, spec);
    }
    return out;
}

DissolveDefinitions Dissolve(AafWriteContext& context) {
    const OperationDefinitions defs =
        LookUpOrRegister(context, kAafParamLevel, u"Level", u"Dissolve level parameter",
                         {kAafOpMonoAudioDissolve, u"Mono Audio Dissolve", u"A mono audio dissolve", nullptr, false, 2,
                          false, 0, {}});
    return {defs.operation, defs.parameter};
}

// A dissolve without a Level runs its default ramp across the transition,
// as a fade or a cross-fade does; a constant Level would stand in for it.
AafObject* NewTransition(AafWriteContext& context, int64_t length, int64_t cutPoint) {
    // A transition overlaps the components on both sides of it, so it takes its length off the
    // sequence instead of adding to it; BuildTrackSequence subtracts it from its running total.
    // cutPoint is where, inside the transition, the cut would fall: 0 for a fade-in, the middle
    // for a cross-fade, the full length for a fade-out.
    const DissolveDefinitions dissolve = Dissolve(context);
    AafObject* group = NewGroup(context, dissolve.operation, length);
    AafObject* transition = NewComponent(context, kAafClassTransition, length);
    AafSetStrongRef(transition, kPidTransitionOperationGroup, group);
    AafSetInt64(transition, kPidTransitionCutPoint, cutPoint);
    return transition;
}

//-----------------------------------------------------------------------------
// [SECTION] Clip gain
//-----------------------------------------------------------------------------

struct AafGainContext {
    // Both lists belong to the clip table and may be shorter than it: a clip past the end has no
    // envelope and a gain of 1.
    const std::vector<ClipGainEnvelope>* envelopes = nullptr;
    const std::vector<double>* gains = nullptr;
    // Stays null when BuildAafComposition found no clip that needs gain. AddAafClipGain then
    // returns each segment as it came.
    AafObject* gainOperation = nullptr;
    AafObject* amplitude = nullptr;
    AafObject* linear = nullptr;
    AafWriteContext* context = nullptr;
};

// A gain that is not a number, is infinite or is negative counts as unity; 0 passes and means
// silence. The cap of 25 keeps the scaled numerator within 32 signed bits: 25 * 85899345 =
// 2147483625, just under 2147483647.
double CleanGain(double gain) {
    if (!std::isfinite(gain) || gain < 0.0) gain = 1.0;
    return std::min(gain, 25.0);
}

// The clip segment inside "Mono Audio Gain" groups: a constant gain group
// (when the gain applies) inside a gain-envelope group with the envelope's
// 64 points (when it has one). A varying value needs its points: a clip
// without an envelope gets no envelope group.
AafObject* AddAafClipGain(AafGainContext& gain, AafObject* segment, size_t clip, int64_t length) {
    const bool envelope =
        gain.envelopes && clip < gain.envelopes->size() && (*gain.envelopes)[clip].present && gain.gainOperation;
    // The 0.001 threshold must agree with the needGain test in BuildAafComposition. If this one
    // were the finer, a clip could call for gain in a file where no gain operation was registered.
    const double g = CleanGain(gain.gains && clip < gain.gains->size() ? (*gain.gains)[clip] : 1.0);
    const bool applies = std::fabs(g - 1.0) > 0.001;
    const bool wrapped = applies && gain.gainOperation;
    // withGain counts the clips whose constant gain differs from unity, wrapped those that really
    // got a group for it. They part only when the gain operation is missing, which the summary
    // line of BuildAafComposition then reports. Envelopes are not counted.
    ++gCounters.segments;
    if (applies) ++gCounters.withGain;
    if (wrapped) ++gCounters.wrapped;
    if (!envelope && !wrapped) return segment;
    AafWriteContext& context = *gain.context;
    AafObject* input = segment;
    // The constant gain sits innermost and the envelope goes around its result, so the two
    // multiply. Both groups keep the segment's length, so wrapping never moves anything on the
    // timeline.
    if (wrapped) {
        AafObject* inner = NewGroup(context, gain.gainOperation, length);
        AafAppendInputSegment(inner, segment);
        AafObject* constant = AafCreateInstance(*context.file, kAafClassConstantValue);
        AafSetAuid(constant, kPidParameterDefinition, kAafParamAmplitude);
        // The constant is a fraction over 85899345, the same denominator as the envelope's points.
        // A gain of 0.5 gives 42949673 / 85899345.
        SetRationalIndirect(constant, kPidConstantValueValue, {AafGainNumerator(g), 85899345});
        AafAddParameter(inner, constant);
        input = inner;
    }
    if (!envelope) return input;
    AafObject* outer = NewGroup(context, gain.gainOperation, length);
    AafAppendInputSegment(outer, input);
    AafObject* varying = AafCreateInstance(*context.file, kAafClassVaryingValue);
    AafSetAuid(varying, kPidParameterDefinition, kAafParamAmplitude);
    if (gain.linear) AafSetWeakRef(varying, kPidVaryingValueInterpolation, gain.linear);
    const ClipGainEnvelope& e = (*gain.envelopes)[clip];
    for (int i = 0; i < 64; ++i) {
        AafObject* point = AafCreateInstance(*context.file, kAafClassControlPoint);
        // Point times are fractions of the group's length, not samples: point 0 lies at 0/63, the
        // clip's start, and point 63 at 63/63, its end.
        AafSetRational(point, kPidControlPointTime, {i, 63});
        // At the constant gain's resolution: in thousandths, a quiet Bed's
        // points (a few hundredths) would be off by percents.
        const double v = e.points[i];
        // Clamping before scaling keeps the product inside int32_t, and the added 0.5 rounds to
        // nearest: 0.03 gives 2576980. A point that is not finite becomes silence here, while
        // CleanGain turns such a constant gain into unity.
        const auto value = static_cast<int32_t>(std::isfinite(v) ? std::clamp(v, 0.0, 25.0) * 85899345.0 + 0.5 : 0.0);
        SetRationalIndirect(point, kPidControlPointValue, {value, 85899345});
        AafAddControlPoint(varying, point);
    }
    AafAddParameter(outer, varying);
    return outer;
}

//-----------------------------------------------------------------------------
// [SECTION] Tracks
//-----------------------------------------------------------------------------

struct Clips {
    // Only a reference: the table has to outlive this view. Start and Length index without a check
    // because WriteSession has already compared those lists with the clip count; the lists behind
    // Offset, FadeIn and FadeOut may be short, and a clip past their end reads 0.
    const AafClipTable& table;
    // Set for the shared-media form, where clips play parts of longer files. In the plain form the
    // offsets and fades read as 0 even when the table holds some, so each clip plays its file from
    // the first sample.
    bool shared;
    int64_t Start(size_t c) const { return table.positions[c]; }
    int64_t Length(size_t c) const { return table.lengths[c]; }
    int64_t Offset(size_t c) const {
        return shared && c < table.sourceInPoints.size() ? table.sourceInPoints[c] : 0;
    }
    int64_t FadeIn(size_t c) const { return shared && c < table.fadeIns.size() ? table.fadeIns[c] : 0; }
    int64_t FadeOut(size_t c) const { return shared && c < table.fadeOuts.size() ? table.fadeOuts[c] : 0; }
};

// What a track places as one unit: a single clip, or the channels of one multichannel sound. The
// list is never empty, and its first clip alone supplies the start, length, offset, fades and gain
// of the whole item.
struct Item {
    std::vector<size_t> clips;  // first clip first
};

// The end of the clip that ends last, not the sum of the lengths; 0 for an empty table, which
// callers replace with a length of their own.
int64_t SessionLength(const AafClipTable& clips) {
    int64_t end = 0;
    for (size_t c = 0; c < clips.size(); ++c) end = std::max(end, clips.positions[c] + clips.lengths[c]);
    return end;
}

// Turns a track's clips into items in timeline order. groups is read only when channels is above
// 1, which BuildAafComposition allows only with groups enabled, so a null groups is fine for
// single-channel tracks.
std::vector<Item> TrackItems(const AafClipTable& table, int32_t track, int32_t channels, const AafChannelGroups* groups) {
    std::vector<Item> items;
    if (channels > 1) {
        std::map<int64_t, std::vector<size_t>> byKey;
        for (size_t c = 0; c < table.size(); ++c) {
            if (table.tracks[c] != track) continue;
            // Clips that share a group key become one item. A clip beyond the key list uses its
            // own index as the key.
            const int64_t key = c < groups->groupKeys.size() ? groups->groupKeys[c] : static_cast<int64_t>(c);
            byKey[key].push_back(c);
        }
        for (auto& [key, members] : byKey) {
            auto channelOf = [&](size_t c) { return c < groups->channels.size() ? groups->channels[c] : 0; };
            // Lowest channel first, so the item's timing and gain come from that channel's clip.
            // Two clips on one channel stay in table order, and ItemSegment gives the place to the
            // earlier one.
            std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
                return channelOf(a) != channelOf(b) ? channelOf(a) < channelOf(b) : a < b;
            });
            items.push_back({members});
        }
    } else {
        for (size_t c = 0; c < table.size(); ++c)
            if (table.tracks[c] == track) items.push_back({{c}});
    }
    // TrackLanes and BuildTrackSequence both walk the items once and compare each with what came
    // before, so they depend on ascending starts. Clips with equal starts keep table order, which
    // makes the output repeatable.
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        const size_t ca = a.clips[0], cb = b.clips[0];
        return table.positions[ca] != table.positions[cb] ? table.positions[ca] < table.positions[cb] : ca < cb;
    });
    return items;
}

// A track's items in lanes none of which overlaps itself: an item that
// starts inside another layer's goes to the first further lane where it
// fits, whole, so that both sound as they were heard. Items of one layer (a
// loop's copies) and items of no known layer stay in their lane and
// cross-fade there.
std::vector<std::vector<Item>> TrackLanes(const AafClipTable& table, std::vector<Item> items) {
    struct Lane {
        std::vector<Item> items;
        int64_t end = 0;
        // The layer of the item placed last in this lane, -1 when that is unknown.
        int64_t layer = -1;
    };
    // Begins with one lane even for no items, so that a named track without clips still gets a
    // slot, which BuildTrackSequence fills with silence.
    std::vector<Lane> lanes(1);
    auto layerOf = [&](size_t c) { return c < table.layers.size() ? table.layers[c] : int64_t{-1}; };
    for (Item& item : items) {
        const size_t c = item.clips[0];
        const int64_t start = table.positions[c], layer = layerOf(c);
        size_t at = 0;
        // Moves on only while the item would start inside the lane's sound and belongs to a known,
        // different layer. With layer 1 at 0 to 100, a layer 2 item at 50 opens lane 1, while
        // another layer 1 item at 90 stays in lane 0 and cross-fades there.
        while (at < lanes.size() && !lanes[at].items.empty() && start < lanes[at].end &&
               layer >= 0 && layer != lanes[at].layer)
            ++at;
        if (at == lanes.size()) lanes.emplace_back();
        Lane& lane = lanes[at];
        // A short item lying inside a longer one must not pull the end back: after 0 to 100, an
        // item at 20 to 40 leaves the end at 100.
        lane.end = lane.items.empty() ? start + table.lengths[c] : std::max(lane.end, start + table.lengths[c]);
        lane.layer = layer;
        lane.items.push_back(std::move(item));
    }
    std::vector<std::vector<Item>> out;
    for (Lane& lane : lanes) out.push_back(std::move(lane.items));
    return out;
}

// What stays the same for every track of one composition. It holds references and pointers only,
// so it must not outlive the BuildAafComposition call that fills it.
struct TrackBuild {
    AafWriteContext& context;
    const Clips& clips;
    const std::vector<AafMobId>& mobIds;
    AafGainContext& gain;
    const AafChannelGroups* groups;
    // Null unless channel groups are enabled; ItemSegment then falls back to the first channel.
    AafObject* combiner;
    uint32_t sampleRate;
};

// The reference goes to the master mob of the clip's file and to slot 1 in it, the id that
// WriteAafSourceMobs gives its only slot. offset is the first sample played, counted from the
// start of the file.
AafObject* SourceClipOf(TrackBuild& build, size_t clip, int64_t length, int64_t offset) {
    AafObject* source = NewComponent(build.context, kAafClassSourceClip, length);
    AafSetMobIdValue(source, kPidSourceReferenceSourceID, build.mobIds[clip]);
    AafSetUInt32(source, kPidSourceReferenceSourceMobSlotID, 1);
    AafSetInt64(source, kPidSourceClipStartTime, offset);
    return source;
}

// One item's segment: a clip, or the channels of a multichannel item under
// the channel combiner.
AafObject* ItemSegment(TrackBuild& build, const Item& item, int32_t channels, int64_t length, int64_t offset) {
    if (channels <= 1) return SourceClipOf(build, item.clips[0], length, offset);
    // Placing runs in two passes. Clips with a valid, unclaimed channel take their own place
    // first; the rest then fill the gaps from the lowest up, so a stray clip cannot push out a
    // rightful one. Two clips both marked channel 0 of a pair end up in places 0 and 1. A clip
    // that finds no gap is left out.
    std::vector<AafObject*> places(static_cast<size_t>(channels), nullptr);
    std::vector<size_t> spill;
    for (size_t c : item.clips) {
        const int32_t channel = c < build.groups->channels.size() ? build.groups->channels[c] : 0;
        if (channel >= 0 && channel < channels && !places[static_cast<size_t>(channel)])
            places[static_cast<size_t>(channel)] = SourceClipOf(build, c, length, offset);
        else
            spill.push_back(c);
    }
    for (size_t c : spill) {
        auto free = std::find(places.begin(), places.end(), nullptr);
        if (free != places.end()) *free = SourceClipOf(build, c, length, offset);
    }
    // The combiner tells channels apart by input order, so a missing channel needs silence of full
    // length in its place; without it the later channels would move down by one.
    for (AafObject*& place : places)
        if (!place) place = NewComponent(build.context, kAafClassFiller, length);
    if (!build.combiner) return places[0];
    AafObject* group = NewGroup(build.context, build.combiner, length);
    for (AafObject* place : places) AafAppendInputSegment(group, place);
    SetAafTaggedAttribute(build.context, group, kAafClassComponent, kAafPropComponentAttributeList,
                          u"ComponentAttributeList", u"_IGNORE_TRACKING", 0);
    return group;
}

// Lays one lane's items end to end as fillers, clips and transitions. Items must come sorted by
// start. Each clip has to land on its timeline position although transitions shorten the sequence,
// so every fade adds exactly as much filler as its transition takes away, and a cross-fade takes
// away exactly the overlap that remains after trimming.
AafObject* BuildTrackSequence(TrackBuild& build, const std::vector<Item>& items, int32_t channels,
                              int64_t sessionLength) {
    const Clips& clips = build.clips;
    AafObject* sequence = NewComponent(build.context, kAafClassSequence, 0);
    // The timeline end of the last item placed; silence and overlap are measured against it.
    int64_t position = 0;
    // The sequence's net length so far: components add to it, transitions subtract. It becomes the
    // sequence's declared length.
    int64_t appended = 0;
    // True when the previous item has already appended a cross-fade into this one. The item then
    // gets neither filler nor a fade-in of its own, since a component between the transition and
    // the clip would break the pair.
    bool incoming = false;
    int64_t incomingLength = 0;
    int64_t incomingTrim = 0;
    auto append = [&](AafObject* component, int64_t length) {
        AafAppendComponent(sequence, component);
        appended += length;
    };
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t c = items[i].clips[0];
        int64_t s = clips.Start(c), l = clips.Length(c), o = clips.Offset(c);
        int64_t fi = clips.FadeIn(c), fo = clips.FadeOut(c);
        if (incoming) {
            // The cross-fade into this clip was shorter than the overlap: its
            // head goes by the excess, so that it stays at its timeline place.
            s += incomingTrim;
            o += incomingTrim;
            l -= incomingTrim;
        }
        // Only clips that came in empty end here. A clip that a cross-fade leads into ends after
        // its predecessor, so trimming always leaves it longer than the cross-fade and the
        // transition keeps its right-hand side.
        if (l < 1) {
            incoming = false;
            continue;
        }
        // A clip starting before the session loses the part before zero, and its offset grows by
        // as much so the rest stays in time. Start -10, length 50, offset 0 becomes start 0,
        // length 40, offset 10.
        if (s < 0) {
            l += s;
            o -= s;
            s = 0;
            if (l < 1) {
                incoming = false;
                continue;
            }
        }
        // Half the clip at most for each fade, so fade-in and fade-out can never overlap inside
        // it.
        fi = fi > 0 ? std::min(fi, l / 2) : 0;
        fo = fo > 0 ? std::min(fo, l / 2) : 0;
        // Samples at the clip's start already covered by the transition leading in. The transition
        // going out may use only what is left, since two transitions may not share samples of one
        // component.
        int64_t head = 0;
        if (!incoming) {
            // An overlap that no cross-fade took up. With clips at 0 to 100, 10 to 50 and 90 to
            // 150, the second lies wholly inside the first and is dropped; the third then starts
            // 10 samples too early, so its offset rises by 10 and it plays from 100 to 150.
            if (s < position) {
                const int64_t overlap = position - s;
                if (overlap < l) {
                    std::printf("[AAF] OverlapWarning: clip %d overlaps the previous clip by %lld samples - head trimmed "
                                "to stay at timecode\n",
                                static_cast<int>(c), static_cast<long long>(overlap));
                    o += overlap;
                    s = position;
                    l -= overlap;
                    // The clip just got shorter, so the half-length limit has to be applied again.
                    fi = std::min(fi, l / 2);
                    fo = std::min(fo, l / 2);
                } else {
                    std::printf("[AAF] OverlapWarning: clip %d fully overlapped on its track - dropped (%lld samples)\n",
                                static_cast<int>(c), static_cast<long long>(l));
                    continue;
                }
            }
            head = fi;
        } else {
            head = incomingLength;
        }
        // A cross-fade into the next item when it starts inside this one and
        // ends after it.
        int64_t crossFade = 0, trimNext = 0;
        // Looks ahead to the direct neighbour only. A neighbour that starts together with this
        // item or ends within it gets no cross-fade, and the overlap branch above deals with it on
        // the next round.
        if (i + 1 < items.size()) {
            const size_t next = items[i + 1].clips[0];
            const int64_t s2 = clips.Start(next), l2 = clips.Length(next);
            if (s < s2 && s2 < s + l && s2 + l2 > s + l) {
                const int64_t overlap = s + l - s2;
                // Limited by what the head leaves free. A clip of 100 with a fade-in of 50 and a
                // neighbour at 30 overlaps by 70, but only 50 can cross-fade; the remaining 20 go
                // to trimNext, and the neighbour enters at 50 with its offset raised by 20.
                crossFade = std::min({std::max<int64_t>(l - head, 0), overlap, l2});
                trimNext = overlap - crossFade;
            }
        }
        if (!incoming) {
            // A fade-in is a transition from silence, so the filler runs on under the fade, and
            // there must be one even where the gap is 0. With the clip at 100 and a fade of 10:
            // filler 110, less the transition's 10, puts the clip at 100 again.
            const int64_t gap = s - position;
            if (gap + fi > 0) append(NewComponent(build.context, kAafClassFiller, gap + fi), gap + fi);
            if (fi >= 1) {
                AafAppendComponent(sequence, NewTransition(build.context, fi, 0));
                appended -= fi;
            }
        }
        AafObject* segment = ItemSegment(build, items[i], channels, l, o);
        // The first clip's gain and envelope apply to the whole item, all its channels together.
        append(AddAafClipGain(build.gain, segment, c, l), l);
        incoming = false;
        if (crossFade > 0) {
            // Goes in before the next item is built; incoming and the two lengths carry the facts
            // over to the next round. The cross-fade replaces both this clip's fade-out and the
            // neighbour's fade-in.
            AafAppendComponent(sequence, NewTransition(build.context, crossFade, crossFade / 2));
            appended -= crossFade;
            incoming = true;
            incomingLength = crossFade;
            incomingTrim = trimNext;
        } else if (fo > 0) {
            // The mirror of the fade-in: a transition into silence, followed by a filler of the
            // same length for it to run into. A clip of 100 with a fade of 20 counts 100 - 20 +
            // 20, so the item still ends at s + l.
            const int64_t f = std::min(fo, std::max<int64_t>(l - head, 0));
            if (f >= 1) {
                AafAppendComponent(sequence, NewTransition(build.context, f, f));
                appended -= f;
                append(NewComponent(build.context, kAafClassFiller, f), f);
            }
        }
        position = s + l;
    }
    // A sequence needs at least one component. An empty track gets silence as long as the session,
    // or one second when the session has no length.
    if (AafCountComponents(sequence) == 0) {
        const int64_t fill = sessionLength >= 1 ? sessionLength : build.sampleRate;
        append(NewComponent(build.context, kAafClassFiller, fill), fill);
    }
    // Has to come last: the sequence was created with length 0, and the total is known only now.
    AafSetInt64(sequence, kPidComponentLength, std::max<int64_t>(appended, 0));
    return sequence;
}

//-----------------------------------------------------------------------------
// [SECTION] Composition and markers
//-----------------------------------------------------------------------------

uint32_t LargestSlotId(const AafObject* mob) {
    // Stays 0 when no slot has an id, so the caller's next id is then 1.
    uint32_t largest = 0;
    for (const AafObject* slot : AafGetSlots(mob)) {
        uint32_t id = 0;
        if (AafGetUInt32(slot, kPidMobSlotSlotID, id)) largest = std::max(largest, id);
    }
    return largest;
}

void WriteAafMarkers(AafWriteContext& context, AafObject* composition, const std::vector<AafMarker>& markers,
                     uint32_t sampleRate) {
    if (markers.empty()) return;
    std::vector<const AafMarker*> ordered;
    for (const AafMarker& marker : markers) ordered.push_back(&marker);
    // Sorts pointers, leaving the caller's list as it is. Markers at the same position keep their
    // given order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const AafMarker* a, const AafMarker* b) { return a->position < b->position; });
    // Descriptive metadata, as the workstations write their markers: a
    // reader that takes every sound slot as a track passes this one by.
    AafObject* descriptive = AafLookupDataDef(*context.file, kAafDataDefDescriptiveMetadata);
    AafObject* sequence = AafCreateInstance(*context.file, kAafClassSequence);
    AafInitializeComponent(sequence, descriptive, 0);
    for (const AafMarker* marker : ordered) {
        // Positions before the session's start have no place on the timeline, so those markers are
        // left out.
        if (marker->position < 0) continue;
        // The CommentMarker subclass the workstations write: readers of
        // comment markers take it, and some read no plain ones.
        AafObject* event = AafCreateInstance(*context.file, kAafClassDescriptiveMarker);
        AafInitializeComponent(event, descriptive, 0);
        AafSetInt64(event, kPidEventPosition, marker->position);
        AafSetString(event, kPidEventComment, Utf8ToAafString(marker->comment));
        AafAppendComponent(sequence, event);
    }
    AafObject* slot = AafCreateInstance(*context.file, kAafClassEventMobSlot);
    // The sample rate as edit rate, so event positions are samples, the same unit as on the audio
    // tracks.
    AafSetRational(slot, kPidEventMobSlotEditRate, {static_cast<int32_t>(sampleRate), 1});
    AafSetStrongRef(slot, kPidMobSlotSegment, sequence);
    // Unique among the slots: after the largest id in use (the timecode's
    // 100 included).
    AafSetUInt32(slot, kPidMobSlotSlotID, LargestSlotId(composition) + 1);
    AafAppendSlot(composition, slot);
}

// Fixed, and taken before any track gets its id. The track numbering steps over it, and the marker
// slot goes above the largest id.
constexpr uint32_t kTimecodeSlotId = 100;

AafObject* BuildAafComposition(AafWriteContext& context, const Clips& clips, const std::vector<AafMobId>& mobIds,
                               const std::vector<std::string>& trackNames, const AafSessionValues& session,
                               const AafChannelGroups* groups) {
    AafFile& file = *context.file;
    const AafClipTable& table = clips.table;
    const auto rate = AafRational{static_cast<int32_t>(session.sampleRate), 1};
    AafObject* composition = AafCreateInstance(file, kAafClassCompositionMob);
    AafSetMobName(composition, u"Quillfen Timeline");
    // Importers find the session by it; without it some show no tracks.
    AafSetAuid(composition, kPidMobUsageCode, kAafUsageTopLevel);

    // Timecode: its own slot at the timecode rate, counting frames.
    int64_t sessionLength = SessionLength(table);
    // A session without clips still gets one minute of timecode.
    if (sessionLength < 1) sessionLength = static_cast<int64_t>(session.sampleRate) * 60;
    const float fps = session.timecodeRate > 0.0f ? session.timecodeRate : 24.0f;
    const AafRational tcRate = AafTimecodeEditRate(fps);
    // Rounded up so the timecode covers the last sample. At 48000 Hz and a rate of 24/1, 100001
    // samples make 50.0005 frames and are written as 51.
    const double tcFrames = std::ceil(static_cast<double>(sessionLength) * tcRate.numerator /
                                      (static_cast<double>(tcRate.denominator) * session.sampleRate));
    AafObject* timecode = AafCreateInstance(file, kAafClassTimecode);
    AafInitializeComponent(timecode, AafLookupDataDef(file, kAafDataDefTimecode), static_cast<int64_t>(tcFrames));
    AafSetInt64(timecode, kPidTimecodeStart, AafTimecodeStartFrame(fps, session.startSeconds));
    // The whole-number count base: 23.976 is written as 24, while the true speed stands in the
    // slot's edit rate.
    AafSetUInt16(timecode, kPidTimecodeFPS, static_cast<uint16_t>(std::lround(fps)));
    AafSetBool(timecode, kPidTimecodeDrop, false);
    AafAppendSlot(composition, NewTimelineSlot(context, kTimecodeSlotId, u"TC", tcRate, timecode));

    AafGainContext gain;
    gain.envelopes = &table.envelopes;
    gain.gains = &table.gains;
    gain.context = &context;
    // Gain definitions go into the file only when some clip uses them. An envelope counts as soon
    // as it is present, a constant gain by the same threshold as in AddAafClipGain.
    bool needGain = false;
    for (const ClipGainEnvelope& e : table.envelopes) needGain = needGain || e.present;
    for (double g : table.gains) needGain = needGain || std::fabs(CleanGain(g) - 1.0) > 0.001;
    gCounters = {};
    if (needGain) {
        gain.linear = AafLookupInterpolationDef(file, kAafInterpLinear);
        if (!gain.linear)
            gain.linear = AafRegisterInterpolationDef(file, kAafInterpLinear, u"LinearInterp", u"Linear interpolation");
        const OperationDefinitions defs =
            LookUpOrRegister(context, kAafParamAmplitude, u"Amplitude", u"Gain amplitude parameter",
                             {kAafOpMonoAudioGain, u"Mono Audio Gain", u"A mono audio gain adjustment", nullptr, false, 1,
                              false, 0, {}});
        gain.amplitude = defs.parameter;
        gain.gainOperation = defs.operation;
    }
    const bool grouped = groups && groups->enabled;
    AafObject* combiner = nullptr;
    if (grouped) {
        combiner = AafLookupOperationDef(file, kAafOpAudioChannelCombiner);
        if (!combiner)
            combiner = AafRegisterOperationDef(file, {kAafOpAudioChannelCombiner, u"Audio Channel Combiner", u"",
                                                      context.soundDef, false, -1, true, 0, {}});
    }

    // Named tracks, even those without clips, joined with every track a clip refers to. The set
    // removes duplicates and fixes the order of the slots by ascending track number. An unnamed
    // track without clips gets no slot.
    std::set<int32_t> tracks;
    for (size_t t = 0; t < trackNames.size(); ++t)
        if (!trackNames[t].empty()) tracks.insert(static_cast<int32_t>(t));
    for (int32_t t : table.tracks) tracks.insert(t);
    TrackBuild build{context, clips, mobIds, gain, groups, combiner, session.sampleRate};
    uint32_t slotId = 0;
    for (int32_t track : tracks) {
        int32_t channels = 1;
        if (grouped) {
            auto it = groups->trackChannels.find(track);
            // A track missing from the map, or listed with less than one channel, is treated as
            // mono.
            channels = std::max(1, it == groups->trackChannels.end() ? 1 : it->second);
        }
        std::string name;
        // Track numbers outside the name list, negative ones included, get a name counted from
        // one: track 3 becomes "Track 4".
        if (track >= 0 && static_cast<size_t>(track) < trackNames.size()) name = trackNames[static_cast<size_t>(track)];
        if (name.empty()) {
            name = "Track ";
            name += std::to_string(static_cast<long long>(track) + 1);
        }
        const std::vector<std::vector<Item>> lanes =
            TrackLanes(table, TrackItems(table, track, channels, groups));
        for (size_t lane = 0; lane < lanes.size(); ++lane) {
            AafObject* sequence = BuildTrackSequence(build, lanes[lane], channels, SessionLength(table));
            std::string laneName = name;
            // Lane 0 keeps the plain name, lane 1 adds the suffix, and from lane 2 on the lane
            // number follows it, so the names stay distinct.
            if (lane > 0) laneName += kAafOverlapTrackSuffix;
            if (lane > 1) laneName += " " + std::to_string(static_cast<long long>(lane));
            // Slot ids are unique: the tracks step over the timecode's.
            if (++slotId == kTimecodeSlotId) ++slotId;
            AafObject* slot = NewTimelineSlot(context, slotId, Utf8ToAafString(laneName), rate, sequence);
            if (channels == 2 || channels == 6 || channels == 8)
                SetAafTaggedAttribute(context, slot, kAafClassTimelineMobSlot, kAafPropTimelineMobAttributeList,
                                      u"TimelineMobAttributeList", u"_TRACK_FORMAT",
                                      channels == 2 ? 2 : channels == 6 ? 3 : 4);
            AafAppendSlot(composition, slot);
        }
    }
    AafAddMob(file, composition);
    std::printf("[AAF] %d clip segment(s): %d with gain, %d wrapped%s\n", gCounters.segments, gCounters.withGain,
                gCounters.wrapped, gCounters.withGain != gCounters.wrapped ? "  ** MISMATCH **" : "");
    std::fflush(stdout);
    return composition;
}

bool WriteSession(const std::string& path, const AafClipTable& clips, const std::vector<std::string>& trackNames,
                  const AafSessionValues& session, const std::vector<AafMarker>& markers,
                  const AafChannelGroups* groups, bool shared) {
    const size_t n = clips.size();
    // These lists are indexed for every clip without a bounds check further on, so they must match
    // exactly. In-points, fades, gains, envelopes and layers may be shorter, since their readers
    // fall back to defaults.
    if (clips.essenceNames.size() != n || clips.positions.size() != n || clips.lengths.size() != n ||
        clips.essenceLengths.size() != n || clips.tracks.size() != n) {
        std::printf("[AAF] the clip lists differ in length - nothing written\n");
        return false;
    }
    // The rate becomes the signed 32-bit numerator of the edit rates and a divisor in the timecode
    // length, so neither 0 nor anything above 0x7FFFFFFF can pass.
    if (session.sampleRate < 1 || session.sampleRate > 0x7FFFFFFF) {
        std::printf("[AAF] sample rate %u cannot be written\n", session.sampleRate);
        return false;
    }
    AafWriteContext context;
    // The order from here on matters: source mobs first, because the composition refers to their
    // ids; then the composition; then the markers, which need every slot id taken; saving last.
    if (!OpenNewAafFile(context, path)) return false;
    // Clips of one file share its mobs: every such clip in the shared-media
    // form; in the plain form the channels of one item that play one file
    // (a mono clip on both sides of a two-channel track).
    std::vector<AafMobId> mobIds(n);
    std::map<std::pair<std::string, int64_t>, AafMobId> byFile;
    for (size_t c = 0; c < n; ++c) {
        // The second half of the key decides who may share. It is 0 for all clips in the
        // shared-media form and the group key for grouped channels; an ungrouped clip gets a
        // negative number from its index (clip 0 gives -1, clip 1 gives -2), which keeps two such
        // clips on one file apart.
        const int64_t item =
            shared ? 0 : groups && c < groups->groupKeys.size() ? groups->groupKeys[c] : -1 - static_cast<int64_t>(c);
        const std::pair<std::string, int64_t> key{clips.essencePaths[c], item};
        if (auto it = byFile.find(key); it != byFile.end()) {
            mobIds[c] = it->second;
            continue;
        }
        // One file that cannot be described fails the whole session. For a shared file, the name
        // and essence length come from the first clip that uses it.
        if (!WriteAafSourceMobs(context, clips.essencePaths[c], clips.essenceNames[c], clips.essenceLengths[c],
                                session.sampleRate, mobIds[c]))
            return false;
        byFile.emplace(key, mobIds[c]);
    }
    // The Clips view is a temporary that lives until this call returns, long enough for the
    // references TrackBuild keeps to it.
    AafObject* composition = BuildAafComposition(context, Clips{clips, shared}, mobIds, trackNames, session, groups);
    WriteAafMarkers(context, composition, markers, session.sampleRate);
    return SaveAndCloseAafFile(context);
}

} // namespace

void AafClipTable::Clear() { Truncate(0); }

// Cuts each list on its own, as the optional ones may be shorter than the rest; none is ever
// lengthened. A new per-clip list has to be added here, or its old entries would attach to clips
// added after a cut.
void AafClipTable::Truncate(size_t n) {
    auto cut = [n](auto& list) {
        if (list.size() > n) list.resize(n);
    };
    cut(essencePaths);
    cut(essenceNames);
    cut(positions);
    cut(lengths);
    cut(sourceInPoints);
    cut(essenceLengths);
    cut(tracks);
    cut(fadeIns);
    cut(fadeOuts);
    cut(envelopes);
    cut(gains);
    cut(layers);
}

// The plain form: each clip plays its own file from the start, and the table's in-points and fades
// are not used.
bool WriteAafSession(const std::string& path, const AafClipTable& clips, const std::vector<std::string>& trackNames,
                     const AafSessionValues& session, const std::vector<AafMarker>& markers,
                     const AafChannelGroups* groups) {
    return WriteSession(path, clips, trackNames, session, markers, groups, false);
}

// The shared-media form: clips may play parts of one file, so in-points and fades from the table
// apply, and each file is described once.
bool WriteAafSessionSharedMedia(const std::string& path, const AafClipTable& clips,
                                const std::vector<std::string>& trackNames, const AafSessionValues& session,
                                const std::vector<AafMarker>& markers, const AafChannelGroups* groups) {
    return WriteSession(path, clips, trackNames, session, markers, groups, true);
}

// Builds the 44-byte header of a mono 24-bit PCM WAVE file, without any samples. An empty result
// means the length cannot be described; zero frames is valid and still gives a header.
std::vector<uint8_t> AafWaveSummary(uint32_t sampleRate, int64_t frames) {
    // The RIFF size (data + 36) must fit 32 bits: a longer essence cannot be
    // described, and a wrapped size would describe a different file.
    if (frames < 0 || frames > (int64_t{0xFFFFFFFF} - 36) / 3) return {};
    const auto dataSize = static_cast<uint32_t>(frames * 3);
    std::vector<uint8_t> out;
    PutTag(out, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the samples.
    PutU32(out, dataSize + 36);
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    PutU32(out, 16);
    // Format 1 is plain PCM, followed by one channel. The byte rate and block size below follow
    // from three bytes per frame: 144000 bytes a second at 48000 Hz.
    PutU16(out, 1);
    PutU16(out, 1);
    PutU32(out, sampleRate);
    PutU32(out, sampleRate * 3);
    PutU16(out, 3);
    PutU16(out, 24);
    PutTag(out, "data");
    PutU32(out, dataSize);
    return out;
}

// Describes one audio file as a chain: the composition's clips point at the master mob, that at
// the source mob, whose descriptor holds the WAVE header and the file's location. masterId is set
// only on success.
bool WriteAafSourceMobs(AafWriteContext& context, const std::string& essencePath, const std::string& mobName,
                        int64_t essenceLength, uint32_t sampleRate, AafMobId& masterId) {
    AafFile& file = *context.file;
    // Comes before any object is made, so a file too long to describe adds nothing to the AAF.
    const std::vector<uint8_t> summary = AafWaveSummary(sampleRate, essenceLength);
    if (summary.empty()) {
        std::printf("[AAF] essence '%s' is %lld frames: more than a WAVE file can hold - not written\n", essencePath.c_str(),
                    static_cast<long long>(essenceLength));
        return false;
    }
    const AafRational rate{static_cast<int32_t>(sampleRate), 1};
    const std::u16string name = Utf8ToAafString(mobName);
    // A mob of the essence with one "Audio" slot holding clip.
    auto newMob = [&](const AafAuid& classId, const char* className, AafObject* clip) -> AafObject* {
        AafObject* mob = AafCreateInstance(file, classId);
        if (!mob) {
            std::printf("[AAF] CreateInstance(%s) FAILED for '%s'\n", className, essencePath.c_str());
            return nullptr;
        }
        AafSetMobName(mob, name);
        AafInitializeComponent(clip, context.soundDef, essenceLength);
        AafAppendSlot(mob, NewTimelineSlot(context, 1, u"Audio", rate, clip));
        return mob;
    };
    // This clip is given no source reference: the chain ends at the source mob, and the audio
    // itself is found through the locator.
    AafObject* source = newMob(kAafClassSourceMob, "SourceMob", AafCreateInstance(file, kAafClassSourceClip));
    if (!source) return false;
    AafObject* descriptor = AafCreateInstance(file, kAafClassWAVEDescriptor);
    AafSetRational(descriptor, kPidFileDescriptorSampleRate, rate);
    AafSetInt64(descriptor, kPidFileDescriptorLength, essenceLength);
    AafSetBytes(descriptor, kPidWAVEDescriptorSummary, summary.data(), summary.size());
    AafObject* locator = AafCreateInstance(file, kAafClassNetworkLocator);
    AafSetString(locator, kPidNetworkLocatorURLString, Utf8ToAafString(MakeEssenceLocatorUrl(essencePath)));
    AafAppendLocator(descriptor, locator);
    AafSetStrongRef(source, kPidSourceMobEssenceDescription, descriptor);
    AafAddMob(file, source);

    AafObject* masterClip = AafCreateInstance(file, kAafClassSourceClip);
    // Links the master to the source by mob id, so the source mob has to exist by now.
    AafSetMobIdValue(masterClip, kPidSourceReferenceSourceID, AafGetMobID(source));
    AafSetUInt32(masterClip, kPidSourceReferenceSourceMobSlotID, 1);
    AafObject* master = newMob(kAafClassMasterMob, "MasterMob", masterClip);
    if (!master) return false;
    AafAddMob(file, master);
    masterId = AafGetMobID(master);
    return true;
}

// The exact fraction instead of a rounded rate; BuildAafComposition uses it both as the timecode
// slot's edit rate and to work out the timecode's length.
AafRational AafTimecodeEditRate(float framesPerSecond) {
    const TimecodeFraction rate = TimecodeRateFraction(framesPerSecond);
    return {static_cast<int32_t>(rate.numerator), static_cast<int32_t>(rate.denominator)};
}

int64_t AafTimecodeStartFrame(float framesPerSecond, double startSeconds) {
    return StartTimecodeFrames(startSeconds, framesPerSecond);
}

std::string MakeEssenceLocatorUrl(const std::string& path) {
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) && c < 0x80) {
            url += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

// Converts to UTF-16 with one unit per character, so only characters up to U+FFFF get through;
// others become a question mark. The text ends at the first zero byte.
std::u16string Utf8ToAafString(const std::string& text) {
    std::u16string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0) break;
        uint32_t cp = 0;
        size_t len = 0;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
        } else {
            // A four-byte lead (above the BMP), or a byte that starts nothing.
            out += u'?';
            size_t skip = 1;
            // A four-byte character is skipped whole and leaves one question mark, not four. The
            // minimum keeps a cut-off one from running past the end.
            if ((b & 0xF8) == 0xF0) skip = std::min<size_t>(4, n - i);
            i += skip;
            continue;
        }
        // The text ends in the middle of a character: one question mark stands for the rest, and
        // the bytes beyond the end are never read.
        if (i + len > n) {
            out += u'?';
            break;
        }
        // Five bits from the lead byte and six from the next: C3 A9 gives 0xE9. The three-byte
        // form takes four, six and six.
        if (len == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        if (len == 3)
            cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        // A surrogate on its own is not a character: UTF-16 must stay valid.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = '?';
        out += static_cast<char16_t>(cp);
        i += len;
    }
    return out;
}

int32_t AafGainNumerator(double gain) {
    // Rounds to nearest over the denominator 85899345, so a gain of 1 gives 85899345 and reads
    // back as exactly 1. CleanGain already keeps the product in range; the minimum below holds the
    // limit should its cap ever be raised.
    const double n = CleanGain(gain) * 85899345.0 + 0.5;
    return static_cast<int32_t>(std::min(n, static_cast<double>(0x7FFFFFFF)));
}

// Gives the place a channel takes in film order. With six channels, index 2 moves to place 1 and
// index 3 to the last place, 5; with eight, index 3 goes to 7. Each table holds every place once,
// so no two channels collide. Any other channel count, mono included, or an index out of range
// gives -1.
int32_t FilmChannelOrder(int32_t channelIndex, int32_t channelCount) {
    static const int32_t kSix[6] = {0, 2, 1, 5, 3, 4};
    static const int32_t kEight[8] = {0, 2, 1, 7, 3, 4, 5, 6};
    if (channelIndex < 0) return -1;
    if (channelCount == 2 && channelIndex < 2) return channelIndex;
    if (channelCount == 6 && channelIndex < 6) return kSix[channelIndex];
    if (channelCount == 8 && channelIndex < 8) return kEight[channelIndex];
    return -1;
}

// Attaches a named integer to an object through an optional property, which is registered on
// classId first to get its id in this file. classId is the class that declares the property and
// may be a base of the object's own, as with Component for an operation group. False means that
// nothing was attached.
bool SetAafTaggedAttribute(AafWriteContext& context, AafObject* object, const AafAuid& classId,
                           const AafAuid& propertyId, const std::u16string& propertyName,
                           const std::u16string& tagName, int32_t value) {
    if (!object || !context.file) return false;
    const uint16_t pid =
        AafRegisterOptionalProperty(*context.file, classId, propertyId, propertyName, kAafTypeTaggedValueVector);
    if (!pid) return false;
    AafObject* tagged = AafCreateTaggedInt32(*context.file, tagName, value);
    if (!tagged) return false;
    // The vector passed holds just this one tag.
    AafSetStrongVector(object, pid, {tagged});
    return true;
}

// Returns a copy, so a caller's figures do not change when the next session is built.
AafGainCounters LastAafGainCounters() { return gCounters; }
