// Returned AAF sessions: see ReturnedAafFixtures.h.
#include "support/ReturnedAafFixtures.h"

#include "support/AafFixtures.h"
#include "model/Timecode.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

namespace {

// Lays a rational out as eight bytes, numerator first, each half least significant byte first: {2,
// 1} gives 02 00 00 00 01 00 00 00. Constant and Varying store their values in this form.
std::vector<uint8_t> RationalBytes(AafRational value) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned comes before the shift, so a negative numerator gives its two's
        // complement bytes.
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value.numerator) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value.denominator) >> (8 * i));
    }
    return bytes;
}

std::string FileUrl(const std::string& path) {
    std::string url = "file://";
    for (char c : path) url += c == ' ' ? std::string("%20") : std::string(1, c);
    return url;
}

// Opening is enough for libsndfile to fill in the frame count, so no audio is read. Media that
// cannot be opened counts as 0 frames, and its source mob is still written with that length.
int64_t Frames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return info.frames;
}

} // namespace

// Groups the clips by track name, then walks each track in time order with a cursor that marks
// where the last clip ended. Gaps and overlaps against that cursor become fillers and transitions,
// and the finished sequences go into one composition.
std::string WriteReturnedAaf(const std::string& path, const std::vector<ReturnedClip>& clips, double startSeconds,
                             double frameRate, const std::function<int(const ReturnedClip&)>& groupsAround,
                             AafRational timecodeRate) {
    constexpr int64_t kRate = 48000;
    ReturnedAafBuilder b(path);
    std::map<std::string, std::vector<const ReturnedClip*>> tracks;
    // The map iterates by name, so the order of first appearance is kept apart here.
    std::vector<std::string> order;
    for (const ReturnedClip& clip : clips) {
        if (!tracks.count(clip.trackName)) order.push_back(clip.trackName);
        tracks[clip.trackName].push_back(&clip);
    }
    // Clip positions count from the same zero as startSeconds. With a start of 3600 s the cursor
    // begins at 172800000, and a clip at that position gets no filler before it.
    const int64_t start = std::llround(startSeconds * kRate);
    std::vector<ReturnedAafTrack> out;
    for (const std::string& name : order) {
        auto& list = tracks[name];
        // The list holds pointers, so sorting leaves the caller's vector as it was. Clips at an
        // equal position come in no set order.
        std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->position < y->position; });
        std::vector<AafObject*> parts;
        int64_t at = start;
        for (const ReturnedClip* clip : list) {
            // With the cursor at 48000, a clip at 60000 gets a filler of 12000. With the cursor at
            // 100000, a clip at 96000 gets a transition of 4000, which Sequence takes off the
            // total again. A transition needs something before it, so the first part on a track is
            // never one.
            if (clip->position > at) parts.push_back(b.Filler(clip->position - at));
            // Crossfaded chunks overlap their predecessor.
            if (clip->position < at && !parts.empty()) parts.push_back(b.Transition(at - clip->position));
            // The source mob is made first because the master's clip refers to it by mob ID.
            AafObject* source = b.SourceMob(std::filesystem::path(clip->mediaPath).filename().string(),
                                            FileUrl(clip->mediaPath), Frames(clip->mediaPath));
            AafObject* master = b.MasterMob(clip->clipName, source);
            AafObject* item = nullptr;
            if (clip->speed != 1.0) {
                // The inner clip is measured in source samples and the group around it in track
                // samples. A length of 100 at speed 1.21 plays 121 source samples inside a group
                // that is 100 long.
                const int64_t played = std::llround(static_cast<double>(clip->length) * clip->speed);
                // The speed is kept to thousandths: 1.21 is written as 1210/1000.
                const AafRational ratio{static_cast<int32_t>(std::llround(clip->speed * 1000.0)), 1000};
                item = b.Group(kFixtureOpWarp, {b.Clip(master, played, clip->sourceOffset)},
                               {b.Constant(kFixtureParamRate, ratio)}, clip->length);
            } else {
                item = b.Clip(master, clip->length, clip->sourceOffset);
            }
            // Wraps from the inside out, each group taking the former item as its input at the
            // same length. An empty std::function throws when called, so it is tested first and
            // counts as no groups.
            for (int g = groupsAround ? groupsAround(*clip) : 0; g > 0; --g)
                item = b.Group(kAafOpMonoAudioGain, {item}, {b.Constant(kAafParamAmplitude, {1, 1})}, clip->length);
            parts.push_back(item);
            // The cursor moves to the end of this clip on the track, whatever filler or transition
            // came before it.
            at = clip->position + clip->length;
        }
        out.push_back({name, {48000, 1}, b.Sequence(parts)});
    }
    // The slot counts frames at its rate from timecode zero: the true rate
    // unless the caller writes it otherwise.
    const TimecodeFraction rate = TimecodeRateFraction(frameRate);
    ReturnedAafTimecode timecode;
    timecode.fps = static_cast<uint16_t>(TimecodeNominalRate(frameRate));
    // The default {0, 0} fails this test and selects the exact rate. Both halves must be positive
    // because the start frame below is divided by the denominator.
    timecode.slotRate = timecodeRate.numerator > 0 && timecodeRate.denominator > 0
                            ? timecodeRate
                            : AafRational{static_cast<int32_t>(rate.numerator), static_cast<int32_t>(rate.denominator)};
    // Counted at the slot's rate, not at the nominal fps: 3600 s at 30000/1001 gives 107892, where
    // 30 fps would give 108000. The double comes first, which keeps the whole expression out of
    // integer division.
    timecode.startFrame = std::llround(startSeconds * timecode.slotRate.numerator / timecode.slotRate.denominator);
    b.Composition("Reel", out, &timecode);
    return b.Save();
}

// Opens the file for writing and registers the definitions the other methods refer to. Group looks
// its operation up in this file, so a further operation has to be registered through file() before
// it is used.
ReturnedAafBuilder::ReturnedAafBuilder(const std::string& path) : path_(path) {
    AafProductIdentification ident;
    ident.companyName = u"Fixture Works";
    ident.productName = u"Returned Session";
    ident.productVersion = {2, 0, 0, 0, 0};
    AafFileOpenNewModify(path, ident, file_);
    AafFile& f = *file_;
    // The definitions are looked up once and kept, since the components made later carry one of
    // them.
    sound_ = AafLookupDataDef(f, kAafDataDefSound);
    timecodeDef_ = AafLookupDataDef(f, kAafDataDefTimecode);
    linear_ = AafRegisterInterpolationDef(f, kAafInterpLinear, u"LinearInterp", u"Linear interpolation");
    // Parameter definitions come before the operations, which list them by pointer.
    AafObject* amplitude = AafRegisterParameterDef(f, kAafParamAmplitude, u"Amplitude", u"", kAafTypeRational);
    AafObject* level = AafRegisterParameterDef(f, kAafParamLevel, u"Level", u"", kAafTypeRational);
    AafObject* rate = AafRegisterParameterDef(f, kFixtureParamRate, u"Speed Ratio", u"", kAafTypeRational);
    AafObject* pan = AafRegisterParameterDef(f, kFixtureParamPan, u"Pan Value", u"", kAafTypeRational);
    AafRegisterOperationDef(f, {kAafOpMonoAudioGain, u"Mono Audio Gain", u"", sound_, false, 1, false, 0, {amplitude}});
    AafRegisterOperationDef(f, {kAafOpMonoAudioDissolve, u"Mono Audio Dissolve", u"", sound_, false, 2, false, 0, {level}});
    AafRegisterOperationDef(f, {kAafOpAudioChannelCombiner, u"Audio Channel Combiner", u"", sound_, false, -1, true, 0, {}});
    AafRegisterOperationDef(f, {kFixtureOpWarp, u"Audio Warp", u"", sound_, true, 1, false, 0, {rate}});
    AafRegisterOperationDef(f, {kFixtureOpPan, u"Mono Audio Pan", u"", sound_, false, 1, false, 0, {pan}});
}

// Builds the end of a reference chain: a descriptor that tells about the file, and one slot whose
// clip points to no further mob. The mob is added to the file last, when its parts are in place.
AafObject* ReturnedAafBuilder::SourceMob(const std::string& name, const std::string& url, int64_t frames, AafRational rate,
                                         bool waveSummary) {
    AafFile& f = *file_;
    AafObject* source = AafCreateInstance(f, kAafClassSourceMob);
    // An empty name leaves the property out altogether, so the mob is nameless and not named "".
    if (!name.empty()) AafSetMobName(source, AafUtf16(name));
    AafObject* descriptor = AafCreateInstance(f, waveSummary ? kAafClassWAVEDescriptor : kAafClassPCMDescriptor);
    AafSetRational(descriptor, kPidFileDescriptorSampleRate, rate);
    AafSetInt64(descriptor, kPidFileDescriptorLength, frames);
    // The two descriptor classes carry the format differently: the WAVE one as summary bytes, the
    // PCM one as separate properties.
    if (waveSummary) {
        const std::vector<uint8_t> summary = AafFixtureWaveSummary(static_cast<uint32_t>(rate.numerator), frames);
        AafSetBytes(descriptor, kPidWAVEDescriptorSummary, summary.data(), summary.size());
    } else {
        AafSetPcmFormat(descriptor, rate, 1, 16);
    }
    if (!url.empty()) {
        AafObject* locator = AafCreateInstance(f, kAafClassNetworkLocator);
        AafSetString(locator, kPidNetworkLocatorURLString, AafUtf16(url));
        AafAppendLocator(descriptor, locator);
    }
    AafSetStrongRef(source, kPidSourceMobEssenceDescription, descriptor);
    AafObject* slot = AafCreateInstance(f, kAafClassTimelineMobSlot);
    // Clip refers to slot 1 of its target, so the slot must have this ID.
    AafSetUInt32(slot, kPidMobSlotSlotID, 1);
    AafSetRational(slot, kPidTimelineMobSlotEditRate, rate);
    // Made by hand because Clip would set a source reference, and this clip is where the chain
    // ends.
    AafObject* clip = AafCreateInstance(f, kAafClassSourceClip);
    AafInitializeComponent(clip, sound_, frames);
    AafSetStrongRef(slot, kPidMobSlotSegment, clip);
    AafAppendSlot(source, slot);
    AafAddMob(f, source);
    return source;
}

// The essence is tied to its mob by mob ID, not by pointer. The same ID is the key in the content
// storage's set, so it has to be set before the essence is added.
void ReturnedAafBuilder::EmbedEssence(AafObject* sourceMob, const std::vector<uint8_t>& bytes) {
    AafObject* essence = AafCreateInstance(*file_, kAafClassEssenceData);
    AafSetMobIdValue(essence, kPidEssenceDataMobID, AafGetMobID(sourceMob));
    AafSetDataStream(essence, kPidEssenceDataData, bytes);
    AafAddToStrongSet(file_->contentStorage, kPidContentStorageEssenceData, essence, kPidEssenceDataMobID);
}

// The target may be a source mob or another master mob, so calls can be nested into longer chains.
AafObject* ReturnedAafBuilder::MasterMob(const std::string& name, AafObject* target, int64_t start, AafRational rate) {
    AafObject* master = AafCreateInstance(*file_, kAafClassMasterMob);
    if (!name.empty()) AafSetMobName(master, AafUtf16(name));
    AafObject* slot = AafCreateInstance(*file_, kAafClassTimelineMobSlot);
    AafSetUInt32(slot, kPidMobSlotSlotID, 1);
    AafSetRational(slot, kPidTimelineMobSlotEditRate, rate);
    // The clip is 480000 units long whatever the target's length is, which is 10 s at the default
    // rate. Both that length and start count in units of rate.
    AafSetStrongRef(slot, kPidMobSlotSegment, Clip(target, 480000, start));
    AafAppendSlot(master, slot);
    AafAddMob(*file_, master);
    return master;
}

// Refers to slot 1 of the target by number, so a composition used as a target needs a track with
// that ID. Length and start carry no rate of their own: they count in the edit units of the slot
// the clip ends up in.
AafObject* ReturnedAafBuilder::Clip(AafObject* mob, int64_t length, int64_t start, const AafAuid& classId) {
    AafObject* clip = AafCreateInstance(*file_, classId);
    AafInitializeComponent(clip, sound_, length);
    AafSetMobIdValue(clip, kPidSourceReferenceSourceID, AafGetMobID(mob));
    AafSetUInt32(clip, kPidSourceReferenceSourceMobSlotID, 1);
    AafSetInt64(clip, kPidSourceClipStartTime, start);
    return clip;
}

AafObject* ReturnedAafBuilder::Filler(int64_t length) {
    AafObject* filler = AafCreateInstance(*file_, kAafClassFiller);
    AafInitializeComponent(filler, sound_, length);
    return filler;
}

// The dissolve group has no inputs, because in AAF the segments on either side of a transition
// supply them. The group and the transition share one length, and the cut point is half of it: 10
// for a length of 20.
AafObject* ReturnedAafBuilder::Transition(int64_t length) {
    AafObject* dissolve = Group(kAafOpMonoAudioDissolve, {}, {Constant(kAafParamLevel, {1, 1})}, length);
    AafObject* transition = AafCreateInstance(*file_, kAafClassTransition);
    AafInitializeComponent(transition, sound_, length);
    AafSetStrongRef(transition, kPidTransitionOperationGroup, dissolve);
    AafSetInt64(transition, kPidTransitionCutPoint, length / 2);
    return transition;
}

// Adds up the component lengths, with transitions counted as negative because their neighbours
// overlap by that much. Parts of 100, a transition of 20, then 50, 50 and 40 give 220.
AafObject* ReturnedAafBuilder::Sequence(const std::vector<AafObject*>& components) {
    AafObject* sequence = AafCreateInstance(*file_, kAafClassSequence);
    int64_t length = 0;
    for (AafObject* component : components) {
        int64_t n = 0;
        AafGetLength(component, n);
        // Hostile fixtures hold lengths at the ends of the range: the sum
        // wraps as a careless writer's would, without an undefined step.
        const uint64_t step = AafIsA(component, kAafClassTransition) ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        length = static_cast<int64_t>(static_cast<uint64_t>(length) + step);
        AafAppendComponent(sequence, component);
    }
    // The length is known after the loop, so the sequence gets its common properties last.
    AafInitializeComponent(sequence, sound_, length);
    return sequence;
}

// The operation is stored as a weak reference to its definition in this file. The length is taken
// as given and not from the inputs, which lets a speed change hold an inner segment of another
// length.
AafObject* ReturnedAafBuilder::Group(const AafAuid& operation, const std::vector<AafObject*>& inputs,
                                     const std::vector<AafObject*>& parameters, int64_t length) {
    AafObject* group = AafCreateInstance(*file_, kAafClassOperationGroup);
    AafInitializeComponent(group, sound_, length);
    AafSetWeakRef(group, kPidOperationGroupOperation, AafLookupOperationDef(*file_, operation));
    for (AafObject* input : inputs) AafAppendInputSegment(group, input);
    for (AafObject* parameter : parameters) AafAddParameter(group, parameter);
    return group;
}

AafObject* ReturnedAafBuilder::Constant(const AafAuid& parameter, AafRational value) {
    AafObject* constant = AafCreateInstance(*file_, kAafClassConstantValue);
    // The parameter is named by its ID as a plain value, unlike the operation in Group.
    AafSetAuid(constant, kPidParameterDefinition, parameter);
    const std::vector<uint8_t> bytes = RationalBytes(value);
    // An indirect value carries its type along with its bytes, so the type given must match the
    // layout RationalBytes writes.
    AafSetIndirect(constant, kPidConstantValueValue, kAafTypeRational, bytes.data(), bytes.size());
    return constant;
}

// Spreads the points evenly over the parameter's time, which runs from 0 to 1. Point i of n stands
// at i/n, so four points stand at 0, 1/4, 2/4 and 3/4, and the last one lies before the end.
AafObject* ReturnedAafBuilder::Varying(const AafAuid& parameter, const std::vector<AafRational>& points) {
    AafObject* varying = AafCreateInstance(*file_, kAafClassVaryingValue);
    AafSetAuid(varying, kPidParameterDefinition, parameter);
    AafSetWeakRef(varying, kPidVaryingValueInterpolation, linear_);
    for (size_t i = 0; i < points.size(); ++i) {
        AafObject* point = AafCreateInstance(*file_, kAafClassControlPoint);
        AafSetRational(point, kPidControlPointTime, {static_cast<int32_t>(i), static_cast<int32_t>(points.size())});
        const std::vector<uint8_t> bytes = RationalBytes(points[i]);
        AafSetIndirect(point, kPidControlPointValue, kAafTypeRational, bytes.data(), bytes.size());
        AafAddControlPoint(varying, point);
    }
    return varying;
}

void ReturnedAafBuilder::Tag(AafObject* component, const std::vector<std::pair<std::u16string, int32_t>>& values) {
    // This property's ID comes from registering it in the file, not from a fixed constant, so it
    // has to be asked for before the vector can be set.
    const uint16_t pid = AafRegisterOptionalProperty(*file_, kAafClassComponent, kAafPropComponentAttributeList,
                                                     u"ComponentAttributeList", kAafTypeTaggedValueVector);
    std::vector<AafObject*> tagged;
    for (const auto& [name, value] : values) tagged.push_back(AafCreateTaggedInt32(*file_, name, value));
    AafSetStrongVector(component, pid, tagged);
}

// Writes one slot per track in the order given, then the timecode slot, and adds the mob once its
// slots are complete. The timecode is read during the call, so a local variable will do.
AafObject* ReturnedAafBuilder::Composition(const std::string& name, const std::vector<ReturnedAafTrack>& tracks,
                                           const ReturnedAafTimecode* timecode) {
    AafFile& f = *file_;
    AafObject* composition = AafCreateInstance(f, kAafClassCompositionMob);
    AafSetMobName(composition, AafUtf16(name));
    uint32_t number = 0;
    for (const ReturnedAafTrack& track : tracks) {
        ++number;
        AafObject* slot = AafCreateInstance(f, kAafClassTimelineMobSlot);
        // The number goes up for explicit IDs too: tracks asking for 0, 7 and 0 get 1, 7 and 3.
        AafSetUInt32(slot, kPidMobSlotSlotID, track.slotId ? track.slotId : number);
        if (!track.name.empty()) AafSetString(slot, kPidMobSlotSlotName, AafUtf16(track.name));
        AafSetRational(slot, kPidTimelineMobSlotEditRate, track.rate);
        AafSetStrongRef(slot, kPidMobSlotSegment, track.segment);
        AafAppendSlot(composition, slot);
    }
    if (timecode) {
        AafObject* tc = AafCreateInstance(f, kAafClassTimecode);
        // The length is fixed at 1000 edit units, and the start frame does not depend on it.
        AafInitializeComponent(tc, timecodeDef_, 1000);
        AafSetInt64(tc, kPidTimecodeStart, timecode->startFrame);
        AafSetUInt16(tc, kPidTimecodeFPS, timecode->fps);
        AafSetBool(tc, kPidTimecodeDrop, timecode->drop);
        AafObject* slot = AafCreateInstance(f, kAafClassTimelineMobSlot);
        // Lies above the automatic track numbers: three tracks give 1003, and a composition
        // without tracks gives 1000.
        AafSetUInt32(slot, kPidMobSlotSlotID, 1000 + number);
        AafSetRational(slot, kPidTimelineMobSlotEditRate, timecode->slotRate);
        AafSetStrongRef(slot, kPidMobSlotSegment, tc);
        AafAppendSlot(composition, slot);
    }
    AafAddMob(f, composition);
    return composition;
}

// Closes the file after saving, so this is the last call to make on a builder.
std::string ReturnedAafBuilder::Save() {
    if (!file_) return "open failed";
    if (AafSave(*file_) != kAafOk) return "save failed: " + AafLastError(*file_);
    if (AafClose(*file_) != kAafOk) return "close failed: " + AafLastError(*file_);
    return {};
}

void WriteReturnedAafSeeds(const std::string& dir) {
    ReturnedAafBuilder b(dir + "/returned.aaf");
    AafObject* sourceA = b.SourceMob("a.wav", "file:///nowhere/a.wav");
    // A source without name, summary or locator: its sound can be found only through the essence
    // embedded below.
    AafObject* sourceB = b.SourceMob("", "", 4000, {48000, 1}, false);
    std::vector<uint8_t> pcm(12000, 7);
    b.EmbedEssence(sourceB, pcm);
    // The inner call runs first, which makes a chain of master, master and source. The inner
    // master starts 480 frames into the file.
    AafObject* masterA = b.MasterMob("Door Slam", b.MasterMob("Door Slam ~QF0123ABCD.wav", sourceA, 480));
    // A constant gain of 2 sits inside a varying gain whose two points are both 2, so the curve is
    // flat and the two multiply to 4.
    AafObject* gain = b.Group(kAafOpMonoAudioGain,
                              {b.Group(kAafOpMonoAudioGain, {b.Clip(masterA, 100)}, {b.Constant(kAafParamAmplitude, {2, 1})}, 100)},
                              {b.Varying(kAafParamAmplitude, {{2, 1}, {2, 1}})}, 100);
    // The inputs lie side by side as channels, so three segments of 50 make a group of 50 and not
    // 150. The filler leaves the middle channel silent.
    AafObject* combiner = b.Group(kAafOpAudioChannelCombiner, {b.Clip(sourceB, 50), b.Filler(50), b.Clip(sourceA, 50)}, {}, 50);
    AafObject* warp = b.Group(kFixtureOpWarp, {b.Clip(sourceA, 40)}, {b.Constant(kFixtureParamRate, {5, 6})}, 40);
    // The Dialog lengths count in 1/25 s while its masters run at 48 kHz. The second track has no
    // name and runs at the sample rate.
    AafObject* main = b.Composition("Returned", {{"Dialog", {25, 1}, b.Sequence({gain, b.Transition(20), b.Clip(masterA, 50), combiner, warp})},
                               {"", {48000, 1}, b.Sequence({b.Filler(10), b.Clip(sourceB, 30)})}});
    AafSetAuid(main, kPidMobUsageCode, kAafUsageTopLevel);
    // One hour of drop-frame time: 3600 s at 30000/1001 is 107892 frames. The composition that
    // uses it has no tracks and gets no usage code.
    ReturnedAafTimecode tc{107892, 30, true, {30000, 1001}};
    b.Composition("Other", {}, &tc);
    b.Save();

    // Inner timelines: a 30 fps edit under a warp in a 48 kHz track, a speed
    // change at the track's rate, and a sub-clip whose composition runs at
    // 24000/1001.
    ReturnedAafBuilder w(dir + "/warped.aaf");
    AafObject* master = w.MasterMob("Run", w.SourceMob("run.wav", "file:///nowhere/run.wav", 48000 * 60));
    // The inner sequence is 12 + 36 - 4 + 10 = 54 frames at 30 fps. One such frame is 1600 samples
    // at 48 kHz, so the group is 86400 long at a speed ratio of 1.
    AafObject* atThirty = w.Group(kFixtureOpWarp, {w.Sequence({w.Filler(12), w.Clip(master, 36, 48), w.Transition(4), w.Clip(master, 10)})},
                                  {w.Constant(kFixtureParamRate, {1, 1})}, 54 * 1600);
    // Here the inner and outer lengths share a rate: 121 samples are played in 100.
    AafObject* faster = w.Group(kFixtureOpWarp, {w.Sequence({w.Clip(master, 121, 300)})}, {w.Constant(kFixtureParamRate, {121, 100})}, 100);
    // Made before the composition that refers to it, and its one track gets slot ID 1, which Clip
    // needs. One frame at 24000/1001 is 2002 samples, so the start of 36000 used below falls just
    // under frame 18, about 3 frames into the clip that follows the 15-frame filler.
    AafObject* sub = w.Composition("Sub", {{"", {24000, 1001}, w.Sequence({w.Filler(15), w.Clip(master, 90, 6)})}});
    w.Composition("Warped", {{"FX", {48000, 1}, w.Sequence({w.Filler(4800), atThirty, faster, w.Clip(sub, 9600, 36000)})}});
    w.Save();
}
