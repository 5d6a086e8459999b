// The AAF test composition: see AafFixtures.h.
#include "support/AafFixtures.h"

#include "interchange/AafComposition.h"

#include <cstring>

namespace {

// Packs the value as eight bytes, numerator first and then denominator, each least significant
// byte first, and hangs them on a constant value as an indirect rational. The constant belongs to
// no group until a caller passes it to AafAddParameter. The parameter id has to be one the group's
// operation definition lists.
AafObject* RationalConstant(AafFile& file, const AafAuid& parameter, AafRational value) {
    AafObject* constant = AafCreateInstance(file, kAafClassConstantValue);
    AafSetAuid(constant, kPidParameterDefinition, parameter);
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned comes before the shift, so a negative numerator gives its two's
        // complement bytes. The value 1/1 becomes 01 00 00 00 01 00 00 00.
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value.numerator) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value.denominator) >> (8 * i));
    }
    AafSetIndirect(constant, kPidConstantValueValue, kAafTypeRational, bytes, sizeof bytes);
    return constant;
}

// Makes an operation group with neither inputs nor parameters; the caller adds those next. The
// operation is only a weak reference, so its definition must already be registered in the same
// file. The length is that of the result, and for the gains below it equals the wrapped clip's
// length.
AafObject* Group(AafFile& file, AafObject* sound, AafObject* operation, int64_t length) {
    AafObject* group = AafCreateInstance(file, kAafClassOperationGroup);
    AafInitializeComponent(group, sound, length);
    AafSetWeakRef(group, kPidOperationGroupOperation, operation);
    return group;
}

// A stretch without source material: it leads in each track's sequence and stands as the second
// input of the two-channel item.
AafObject* Filler(AafFile& file, AafObject* sound, int64_t length) {
    AafObject* filler = AafCreateInstance(file, kAafClassFiller);
    AafInitializeComponent(filler, sound, length);
    return filler;
}

} // namespace

// Gives tests the same header bytes that the fixture stores in its descriptors. The frame count is
// only what the header declares; the embedded essence below appends its sample bytes itself.
std::vector<uint8_t> AafFixtureWaveSummary(uint32_t sampleRate, int64_t frames) {
    return AafWaveSummary(sampleRate, frames);
}

// Builds the whole composition in memory, then saves and closes it. The return value is empty on
// success and otherwise names the step that failed. The facts are optional and are filled while
// the objects are made, so after a late failure they can hold ids of a file that was never saved;
// when the open fails they are left untouched.
std::string WriteAafFixture(const std::string& path, const AafFixtureSpec& spec, AafFixtureFacts* facts) {
    AafProductIdentification ident;
    ident.companyName = u"Quillfen";
    ident.productName = u"Quillfen";
    ident.productVersion = {1, 0, 0, 0, 0};
    AafFilePtr file;
    if (AafFileOpenNewModify(path, ident, file) != kAafOk) return "open failed";
    // Zero keeps the file's own counter. The override stands before all the registrations below,
    // so that none of them runs with the old value.
    if (spec.firstDynamicPid) file->nextDynamicPid = spec.firstDynamicPid;
    AafFixtureFacts local;
    AafFixtureFacts& out = facts ? *facts : local;
    // The ids are appended further down, so a facts struct used for a second fixture has to be
    // emptied first.
    out = {};
    // One edit unit is one sample frame, so lengths on slots with this rate count frames: 48000
    // units last one second at 48000 Hz and half a second at 96000 Hz.
    const AafRational rate{static_cast<int32_t>(spec.sampleRate), 1};

    AafObject* sound = AafLookupDataDef(*file, kAafDataDefSound);
    AafObject* timecodeDef = AafLookupDataDef(*file, kAafDataDefTimecode);
    AafObject* level = AafRegisterParameterDef(*file, kAafParamLevel, u"Level", u"Dissolve level parameter", kAafTypeRational);
    AafObject* amplitude =
        AafRegisterParameterDef(*file, kAafParamAmplitude, u"Amplitude", u"Gain amplitude parameter", kAafTypeRational);
    AafObject* linear = AafRegisterInterpolationDef(*file, kAafInterpLinear, u"LinearInterp", u"Linear interpolation");
    // The level parameter is registered before this because the dissolve's definition lists it;
    // the gain does the same with amplitude.
    AafOperationDefSpec dissolveSpec{kAafOpMonoAudioDissolve, u"Mono Audio Dissolve", u"A mono audio dissolve", sound,
                                     false, 2, false, 0, {level}};
    AafObject* dissolve = AafRegisterOperationDef(*file, dissolveSpec);
    AafOperationDefSpec gainSpec{kAafOpMonoAudioGain, u"Mono Audio Gain", u"A mono audio gain adjustment", sound,
                                 false, 1, false, 0, {amplitude}};
    AafObject* gain = AafRegisterOperationDef(*file, gainSpec);
    AafOperationDefSpec combinerSpec{kAafOpAudioChannelCombiner, u"Audio Channel Combiner", u"", sound, false, -1, true, 0, {}};
    AafObject* combiner = AafRegisterOperationDef(*file, combinerSpec);
    if (!sound || !timecodeDef || !dissolve || !gain || !combiner || !linear) return "definitions failed";
    // The class has to exist before the first clip of the first track is created from it. It
    // derives from the source clip, so that clip takes the same source reference properties as the
    // others.
    if (spec.extensionClass &&
        AafRegisterClassDef(*file, kFixtureClipClass, u"FixtureClip", kAafClassSourceClip, true) != kAafOk)
        return "extension class refused";

    // Essence mobs, one pair per clip.
    std::vector<AafObject*> masters;
    // Ids are recorded track by track, so the clip k of track t sits at t * clipsPerTrack + k.
    // With three clips per track, the last clip of the second track has index 5. The composition
    // loop below counts in the same order.
    for (int t = 0; t < spec.tracks; ++t) {
        for (int k = 0; k < spec.clipsPerTrack; ++k) {
            const std::string name = "clip_" + std::to_string(t) + "_" + std::to_string(k) + ".wav";
            AafObject* source = AafCreateInstance(*file, kAafClassSourceMob);
            AafSetMobName(source, AafUtf16(name));
            AafObject* descriptor = AafCreateInstance(*file, kAafClassWAVEDescriptor);
            AafSetRational(descriptor, kPidFileDescriptorSampleRate, rate);
            AafSetInt64(descriptor, kPidFileDescriptorLength, 48000);
            const std::vector<uint8_t> summary = AafFixtureWaveSummary(spec.sampleRate, 48000);
            AafSetBytes(descriptor, kPidWAVEDescriptorSummary, summary.data(), summary.size());
            AafObject* locator = AafCreateInstance(*file, kAafClassNetworkLocator);
            // The URL is only a reference; no media file is written at that place here.
            AafSetString(locator, kPidNetworkLocatorURLString, AafUtf16("file:///media/" + name));
            AafAppendLocator(descriptor, locator);
            AafSetStrongRef(source, kPidSourceMobEssenceDescription, descriptor);
            AafObject* sourceSlot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
            AafSetUInt32(sourceSlot, kPidMobSlotSlotID, 1);
            AafSetString(sourceSlot, kPidMobSlotSlotName, u"Audio");
            AafSetRational(sourceSlot, kPidTimelineMobSlotEditRate, rate);
            // This clip names no source mob, which ends the chain that runs from the composition's
            // clip to the master mob and on to this source mob.
            AafObject* sourceClip = AafCreateInstance(*file, kAafClassSourceClip);
            AafInitializeComponent(sourceClip, sound, 48000);
            AafSetStrongRef(sourceSlot, kPidMobSlotSegment, sourceClip);
            AafAppendSlot(source, sourceSlot);
            AafAddMob(*file, source);

            AafObject* master = AafCreateInstance(*file, kAafClassMasterMob);
            AafSetMobName(master, AafUtf16(name));
            AafObject* masterSlot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
            AafSetUInt32(masterSlot, kPidMobSlotSlotID, 1);
            AafSetString(masterSlot, kPidMobSlotSlotName, u"Audio");
            AafSetRational(masterSlot, kPidTimelineMobSlotEditRate, rate);
            AafObject* masterClip = AafCreateInstance(*file, kAafClassSourceClip);
            AafInitializeComponent(masterClip, sound, 48000);
            AafSetMobIdValue(masterClip, kPidSourceReferenceSourceID, AafGetMobID(source));
            // Must match the slot id given to the source mob above. The composition's clips name
            // slot 1 of the master in the same way.
            AafSetUInt32(masterClip, kPidSourceReferenceSourceMobSlotID, 1);
            AafSetStrongRef(masterSlot, kPidMobSlotSegment, masterClip);
            AafAppendSlot(master, masterSlot);
            AafAddMob(*file, master);
            masters.push_back(master);
            out.masterIds.push_back(AafGetMobID(master));
            out.sourceIds.push_back(AafGetMobID(source));

            // Only the very first clip carries its audio inside the file, so a reader meets both
            // embedded and merely linked essence.
            if (spec.embedEssence && t == 0 && k == 0) {
                std::vector<uint8_t> wav = AafFixtureWaveSummary(spec.sampleRate, 4000);
                // A predictable pattern that wraps at 256: byte 36 is 252 and byte 37 is 3. The
                // 12000 bytes over 4000 frames make three bytes per frame.
                for (int i = 0; i < 12000; ++i) wav.push_back(static_cast<uint8_t>(i * 7));
                AafObject* essence = AafCreateInstance(*file, kAafClassEssenceData);
                // The essence is tied to the source mob, not the master. The id is set before the
                // object joins the set, because the set is keyed by this property.
                AafSetMobIdValue(essence, kPidEssenceDataMobID, AafGetMobID(source));
                AafSetDataStream(essence, kPidEssenceDataData, wav);
                AafAddToStrongSet(file->contentStorage, kPidContentStorageEssenceData, essence, kPidEssenceDataMobID);
                out.essence = wav;
            }
        }
    }

    AafObject* composition = AafCreateInstance(*file, kAafClassCompositionMob);
    AafSetMobName(composition, u"Quillfen Timeline");
    AafSetAuid(composition, kPidMobUsageCode, kAafUsageTopLevel);
    out.compositionId = AafGetMobID(composition);

    // Counts the lead filler and the regular clips laid end to end; the fades and the extra item
    // on the second track do not enter it.
    const int64_t sessionLength = kFixtureLeadFiller + spec.clipsPerTrack * kFixtureClipLength;
    AafObject* timecode = AafCreateInstance(*file, kAafClassTimecode);
    AafInitializeComponent(timecode, timecodeDef, sessionLength);
    // At 24 frames per second, 86400 frames are 3600 seconds, so the timeline starts at
    // 01:00:00:00.
    AafSetInt64(timecode, kPidTimecodeStart, 86400);
    AafSetUInt16(timecode, kPidTimecodeFPS, 24);
    AafSetBool(timecode, kPidTimecodeDrop, false);
    AafObject* tcSlot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
    AafSetUInt32(tcSlot, kPidMobSlotSlotID, 100);
    AafSetString(tcSlot, kPidMobSlotSlotName, u"TC");
    AafSetRational(tcSlot, kPidTimelineMobSlotEditRate, AafRational{24, 1});
    AafSetStrongRef(tcSlot, kPidMobSlotSegment, timecode);
    AafAppendSlot(composition, tcSlot);

    // These properties get their pids at run time, so the returned values must be used when
    // setting them; zero means the registration was refused. The second one is registered on the
    // component class and reaches the operation group below by inheritance.
    const uint16_t trackFormatPid = AafRegisterOptionalProperty(*file, kAafClassTimelineMobSlot, kAafPropTimelineMobAttributeList,
                                                                u"TimelineMobAttributeList", kAafTypeTaggedValueVector);
    const uint16_t componentAttrPid = AafRegisterOptionalProperty(*file, kAafClassComponent, kAafPropComponentAttributeList,
                                                                  u"ComponentAttributeList", kAafTypeTaggedValueVector);
    if (!trackFormatPid || !componentAttrPid) return "extension properties refused";

    // Declared outside the track loop and not reset per track, so it keeps pointing at the
    // matching entry of masterIds.
    size_t clipIndex = 0;
    for (int t = 0; t < spec.tracks; ++t) {
        AafObject* sequence = AafCreateInstance(*file, kAafClassSequence);
        AafInitializeComponent(sequence, sound, sessionLength);
        AafAppendComponent(sequence, Filler(*file, sound, kFixtureLeadFiller));
        for (int k = 0; k < spec.clipsPerTrack; ++k, ++clipIndex) {
            const bool extension = spec.extensionClass && t == 0 && k == 0;
            AafObject* clip = AafCreateInstance(*file, extension ? kFixtureClipClass : kAafClassSourceClip);
            AafInitializeComponent(clip, sound, kFixtureClipLength);
            AafSetMobIdValue(clip, kPidSourceReferenceSourceID, out.masterIds[clipIndex]);
            AafSetUInt32(clip, kPidSourceReferenceSourceMobSlotID, 1);
            // Clips on a track start at 0, 100, 200 and so on in their source, so a reader that
            // mixes them up or drops the offset shows it.
            AafSetInt64(clip, kPidSourceClipStartTime, 100 * static_cast<int64_t>(k));
            // What finally enters the sequence: the bare clip, or the outermost group around it.
            // The shapes repeat with k as bare, constant gain, envelope, so a track needs three
            // clips to show them all.
            AafObject* segment = clip;
            if (k % 3 == 1) {
                // Constant gain 2.0 inside an empty varying gain, as the delivery writes it.
                AafObject* inner = Group(*file, sound, gain, kFixtureClipLength);
                AafAppendInputSegment(inner, clip);
                // The fraction is 171798690/85899345, exactly 2 and within 32 bits. It is not
                // reduced, so a reader has to divide instead of taking the numerator.
                AafAddParameter(inner, RationalConstant(*file, kAafParamAmplitude, {2 * 85899345, 85899345}));
                AafObject* outer = Group(*file, sound, gain, kFixtureClipLength);
                AafAppendInputSegment(outer, inner);
                AafObject* varying = AafCreateInstance(*file, kAafClassVaryingValue);
                AafSetAuid(varying, kPidParameterDefinition, kAafParamAmplitude);
                AafSetWeakRef(varying, kPidVaryingValueInterpolation, linear);
                AafAddParameter(outer, varying);
                segment = outer;
            } else if (k % 3 == 2) {
                // A 64-point envelope.
                AafObject* outer = Group(*file, sound, gain, kFixtureClipLength);
                AafAppendInputSegment(outer, clip);
                AafObject* varying = AafCreateInstance(*file, kAafClassVaryingValue);
                AafSetAuid(varying, kPidParameterDefinition, kAafParamAmplitude);
                AafSetWeakRef(varying, kPidVaryingValueInterpolation, linear);
                for (int i = 0; i < 64; ++i) {
                    AafObject* point = AafCreateInstance(*file, kAafClassControlPoint);
                    // Times run from 0/63 to 63/63, so the first and last points lie exactly on
                    // the two ends of the clip.
                    AafSetRational(point, kPidControlPointTime, {i, 63});
                    // A little-endian rational over 1000 (E8 03), rising from 0.500 to 0.563. The
                    // numerator 500 is F4 01, and at i = 12 it reaches 512, which is 00 02, so the
                    // second byte matters too.
                    const uint8_t value[8] = {static_cast<uint8_t>(500 + i), static_cast<uint8_t>((500 + i) >> 8), 0, 0,
                                              0xE8, 0x03, 0, 0};
                    AafSetIndirect(point, kPidControlPointValue, kAafTypeRational, value, sizeof value);
                    AafAddControlPoint(varying, point);
                }
                AafAddParameter(outer, varying);
                segment = outer;
            }
            // A transition joins the components on either side of it, so it is appended before its
            // incoming segment and the first clip gets none. Three clips give filler, clip,
            // transition, group, transition, group.
            if (k > 0) {
                AafObject* group = Group(*file, sound, dissolve, kFixtureFadeLength);
                AafAddParameter(group, RationalConstant(*file, kAafParamLevel, {1, 1}));
                AafObject* transition = AafCreateInstance(*file, kAafClassTransition);
                AafInitializeComponent(transition, sound, kFixtureFadeLength);
                AafSetStrongRef(transition, kPidTransitionOperationGroup, group);
                AafSetInt64(transition, kPidTransitionCutPoint, kFixtureFadeLength / 2);
                AafAppendComponent(sequence, transition);
            }
            AafAppendComponent(sequence, segment);
        }
        // Comes after the regular clips and only when there is a second track. It reuses the first
        // master mob, so at least one clip per track is needed.
        if (t == 1) {
            // A two-channel item: a clip and a filler under the channel combiner.
            AafObject* item = Group(*file, sound, combiner, kFixtureClipLength);
            AafObject* clip = AafCreateInstance(*file, kAafClassSourceClip);
            AafInitializeComponent(clip, sound, kFixtureClipLength);
            AafSetMobIdValue(clip, kPidSourceReferenceSourceID, out.masterIds[0]);
            AafSetUInt32(clip, kPidSourceReferenceSourceMobSlotID, 1);
            AafAppendInputSegment(item, clip);
            AafAppendInputSegment(item, Filler(*file, sound, kFixtureClipLength));
            AafSetStrongVector(item, componentAttrPid, {AafCreateTaggedInt32(*file, u"_IGNORE_TRACKING", 0)});
            AafAppendComponent(sequence, item);
        }
        AafObject* slot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
        // Tracks take ids from 1 up, the markers take tracks + 2 and the timecode takes 100. With
        // two tracks that is 1, 2, 4 and 100; the ids stay distinct below 98 tracks.
        AafSetUInt32(slot, kPidMobSlotSlotID, static_cast<uint32_t>(t + 1));
        AafSetString(slot, kPidMobSlotSlotName, AafUtf16("Track " + std::to_string(t + 1)));
        AafSetRational(slot, kPidTimelineMobSlotEditRate, rate);
        AafSetStrongRef(slot, kPidMobSlotSegment, sequence);
        // Only the first track has the attribute, so the file holds slots both with and without
        // it.
        if (t == 0) AafSetStrongVector(slot, trackFormatPid, {AafCreateTaggedInt32(*file, u"_TRACK_FORMAT", 2)});
        AafAppendSlot(composition, slot);
    }

    // Markers on an event slot.
    AafObject* markers = AafCreateInstance(*file, kAafClassSequence);
    AafInitializeComponent(markers, sound, 0);
    // The second comment ends in a two-byte UTF-8 letter, U+00E9, which must become a single
    // UTF-16 unit. Positions count sample frames, as the event slot uses the audio rate.
    const std::pair<int64_t, std::string> marks[] = {{10, "one"}, {20, "two n\xC3\xA9"}};
    for (const auto& [position, comment] : marks) {
        AafObject* marker = AafCreateInstance(*file, kAafClassCommentMarker);
        AafInitializeComponent(marker, sound, 0);
        AafSetInt64(marker, kPidEventPosition, position);
        AafSetString(marker, kPidEventComment, AafUtf16(comment));
        AafAppendComponent(markers, marker);
    }
    AafObject* eventSlot = AafCreateInstance(*file, kAafClassEventMobSlot);
    AafSetRational(eventSlot, kPidEventMobSlotEditRate, rate);
    AafSetStrongRef(eventSlot, kPidMobSlotSegment, markers);
    AafSetUInt32(eventSlot, kPidMobSlotSlotID, static_cast<uint32_t>(spec.tracks + 2));
    AafAppendSlot(composition, eventSlot);
    AafAddMob(*file, composition);

    // The error text is read from the file object at once, while it is still held. Closing is
    // checked separately, so a failure there is reported too.
    if (AafSave(*file) != kAafOk) return "save failed: " + AafLastError(*file);
    if (AafClose(*file) != kAafOk) return "close failed: " + AafLastError(*file);
    return {};
}
