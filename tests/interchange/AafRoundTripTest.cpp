// Files written with our AAF layer read back through its reader with every
// value intact: header and identification, essence mobs with their WAVE
// descriptor and locator, the composition's timecode, clips, fillers,
// transitions, gain groups, tagged-value attributes and markers.
#include "interchange/AafFile.h"
#include "interchange/AafWriteContext.h"

#include "support/AafFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// facts holds what the writer noted, such as mob ids and essence bytes; file is what the reader
// made of the same path. Tests compare one with the other, and keep this object alive while they
// use pointers found in file.
struct ReadBack {
    AafFilePtr file;
    AafFixtureFacts facts;
};

// ASSERT_* cannot be used in a function that returns a value, so a failed write or open is only
// recorded here. Callers have to check back.file before they use it.
ReadBack WriteAndRead(const ScopedTempDir& dir, const AafFixtureSpec& spec = {}) {
    ReadBack out;
    const std::string path = dir / "session.aaf";
    EXPECT_EQ(WriteAafFixture(path, spec, &out.facts), "");
    std::string why;
    EXPECT_EQ(AafFileOpenExistingRead(path, out.file, why), kAafOk) << why;
    return out;
}

int64_t LengthOf(const AafObject* component) {
    // No expected length is negative, so a getter that leaves length untouched shows up as a
    // mismatch and cannot pass for a length of zero.
    int64_t length = -1;
    AafGetLength(component, length);
    return length;
}

// The clip a segment holds, through any gain groups around it.
const AafObject* ClipInside(const AafObject* segment) {
    // The limit of eight levels ends the walk even where groups contain themselves, and a null
    // input ends it early. For the nested gains it takes two steps: outer group, inner group,
    // clip. A segment that is no group comes back unchanged.
    for (int i = 0; i < 8 && segment && AafIsA(segment, kAafClassOperationGroup); ++i)
        segment = AafGetInputSegmentAt(segment, 0);
    return segment;
}

TEST(AafRoundTripTest, HeaderAndIdentification) {
    ScopedTempDir dir;
    ReadBack back = WriteAndRead(dir);
    ASSERT_TRUE(back.file);
    AafObject* header = AafGetHeader(*back.file);
    uint16_t byteOrder = 0;
    EXPECT_TRUE(AafGetUInt16(header, kPidHeaderByteOrder, byteOrder));
    EXPECT_EQ(byteOrder, 0x4949);
    std::vector<uint8_t> version;
    ASSERT_TRUE(AafGetBytes(header, kPidHeaderVersion, version));
    EXPECT_EQ(version, (std::vector<uint8_t>{1, 1}));
    const auto& idents = AafGetObjects(header, kPidHeaderIdentificationList);
    ASSERT_EQ(idents.size(), 1u);
    std::u16string text;
    EXPECT_TRUE(AafGetString(idents[0], kPidIdentificationProductName, text));
    EXPECT_EQ(text, u"Quillfen");
    EXPECT_TRUE(AafGetString(idents[0], kPidIdentificationCompanyName, text));
    EXPECT_EQ(text, u"Quillfen");
    EXPECT_TRUE(AafGetString(idents[0], kPidIdentificationProductVersionString, text));
    EXPECT_EQ(text, u"Unknown version");
    AafTimeStamp date;
    EXPECT_TRUE(AafGetTimeStamp(idents[0], kPidIdentificationDate, date));
    EXPECT_GE(date.year, 2024);
    EXPECT_TRUE(AafIsA(AafGetDictionary(*back.file), kAafClassDictionary));
    EXPECT_EQ(AafClose(*back.file), kAafOk);
}

TEST(AafRoundTripTest, EssenceMobsWithDescriptorAndLocator) {
    ScopedTempDir dir;
    ReadBack back = WriteAndRead(dir);
    ASSERT_TRUE(back.file);
    AafFile& file = *back.file;
    EXPECT_EQ(AafGetMobs(file, AafMobKind::Master).size(), 6u);
    EXPECT_EQ(AafGetMobs(file, AafMobKind::Source).size(), 6u);
    EXPECT_EQ(AafGetMobs(file, AafMobKind::Composition).size(), 1u);
    EXPECT_EQ(AafGetMobs(file, AafMobKind::All).size(), 13u);
    // Mobs of one kind come in ascending mob id.
    const std::vector<AafObject*> masters = AafGetMobs(file, AafMobKind::Master);
    // Starts at 1 so that i - 1 is valid. The strict comparison of neighbours also rules out two
    // masters with the same id.
    for (size_t i = 1; i < masters.size(); ++i) EXPECT_LT(AafGetMobID(masters[i - 1]), AafGetMobID(masters[i]));

    // masterIds and sourceIds run in parallel: index 4 is the same sound in both, here
    // clip_1_1.wav, so the master's clip has to point at sourceIds[4].
    AafObject* master = AafLookupMob(file, back.facts.masterIds[4]);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(AafGetName(master), u"clip_1_1.wav");
    AafObject* slot = AafLookupSlot(master, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(AafGetName(slot), u"Audio");
    AafRational rate;
    EXPECT_TRUE(AafGetEditRate(slot, rate));
    EXPECT_EQ(rate, (AafRational{48000, 1}));
    // The path down to the media file starts here: the master's slot holds a source clip, its
    // reference names the source mob, and that mob's descriptor holds the WAVE summary and the
    // locator.
    AafObject* clip = AafGetSegment(slot);
    AafSourceRef ref;
    ASSERT_TRUE(AafGetSourceReference(clip, ref));
    EXPECT_EQ(ref.mobId, back.facts.sourceIds[4]);
    EXPECT_EQ(ref.slotId, 1u);
    AafObject* source = AafResolveRef(file, clip);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(AafIsA(source, kAafClassSourceMob));
    EXPECT_FALSE(AafIsA(master, kAafClassSourceMob));

    AafObject* descriptor = AafGetEssenceDescriptor(source);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_TRUE(AafIsA(descriptor, kAafClassFileDescriptor));
    std::vector<uint8_t> summary;
    ASSERT_TRUE(AafGetWaveSummary(descriptor, summary));
    EXPECT_EQ(summary, AafFixtureWaveSummary(48000, 48000));
    AafRational sampleRate;
    EXPECT_TRUE(AafGetRational(descriptor, kPidFileDescriptorSampleRate, sampleRate));
    EXPECT_EQ(sampleRate, (AafRational{48000, 1}));
    const auto& locators = AafGetLocators(descriptor);
    ASSERT_EQ(locators.size(), 1u);
    std::u16string url;
    ASSERT_TRUE(AafGetLocatorPath(locators[0], url));
    EXPECT_EQ(url, u"file:///media/clip_1_1.wav");
    // A source clip with an empty reference resolves to nothing.
    EXPECT_EQ(AafResolveRef(file, AafGetSegment(AafLookupSlot(source, 1))), nullptr);
    // The default spec embeds no essence, and the lookup says so with null; the test that sets
    // embedEssence covers the other outcome.
    EXPECT_EQ(AafLookupEssenceData(file, back.facts.sourceIds[4]), nullptr);
}

TEST(AafRoundTripTest, CompositionTracksClipsAndTransitions) {
    ScopedTempDir dir;
    ReadBack back = WriteAndRead(dir);
    ASSERT_TRUE(back.file);
    AafFile& file = *back.file;
    const std::vector<AafObject*> compositions = AafGetMobs(file, AafMobKind::Composition);
    ASSERT_EQ(compositions.size(), 1u);
    AafObject* mob = compositions[0];
    EXPECT_EQ(AafGetName(mob), u"Quillfen Timeline");
    const auto& slots = AafGetSlots(mob);
    ASSERT_EQ(slots.size(), 4u);  // TC, two tracks, markers

    // Timecode slot first.
    EXPECT_EQ(AafGetName(slots[0]), u"TC");
    AafTimecodeValue tc;
    ASSERT_TRUE(AafGetTimecode(AafGetSegment(slots[0]), tc));
    // 86,400 frames at 24 a second are 3,600 seconds, so the timecode starts at one hour.
    EXPECT_EQ(tc.startFrame, 86400);
    EXPECT_EQ(tc.fps, 24);
    EXPECT_FALSE(tc.drop);
    AafAuid dataDef;
    ASSERT_TRUE(AafGetDataDefId(AafGetSegment(slots[0]), dataDef));
    EXPECT_EQ(dataDef, kAafDataDefTimecode);
    EXPECT_FALSE(AafIsSoundKind(dataDef));

    // Track 1: filler, clip, transition, gain group, transition, envelope group.
    AafObject* sequence = AafGetSegment(slots[1]);
    EXPECT_EQ(AafGetName(slots[1]), u"Track 1");
    ASSERT_TRUE(AafGetDataDefId(sequence, dataDef));
    EXPECT_TRUE(AafIsSoundKind(dataDef));
    ASSERT_EQ(AafCountComponents(sequence), 6u);
    EXPECT_TRUE(AafIsA(AafGetComponentAt(sequence, 0), kAafClassFiller));
    EXPECT_EQ(LengthOf(AafGetComponentAt(sequence, 0)), kFixtureLeadFiller);
    // Index 6 is one past the last of the six components: out of range gives null.
    EXPECT_EQ(AafGetComponentAt(sequence, 6), nullptr);
    AafObject* first = AafGetComponentAt(sequence, 1);
    EXPECT_TRUE(AafIsA(first, kAafClassSourceClip));
    EXPECT_TRUE(AafIsA(first, kAafClassSegment));
    EXPECT_FALSE(AafIsA(first, kAafClassOperationGroup));
    AafSourceRef ref;
    ASSERT_TRUE(AafGetSourceReference(first, ref));
    EXPECT_EQ(ref.mobId, back.facts.masterIds[0]);
    EXPECT_EQ(ref.startTime, 0);
    // Pointers are compared: resolving the reference and looking the mob up by id have to end at
    // the same object, not at equal copies.
    EXPECT_EQ(AafResolveRef(file, first), AafLookupMob(file, back.facts.masterIds[0]));

    AafObject* transition = AafGetComponentAt(sequence, 2);
    ASSERT_TRUE(AafIsA(transition, kAafClassTransition));
    // A transition is a component but no segment, so code that handles segments has to test for it
    // separately.
    EXPECT_FALSE(AafIsA(transition, kAafClassSegment));
    EXPECT_EQ(LengthOf(transition), kFixtureFadeLength);
    int64_t cut = 0;
    EXPECT_TRUE(AafGetInt64(transition, kPidTransitionCutPoint, cut));
    EXPECT_EQ(cut, kFixtureFadeLength / 2);
    AafObject* dissolve = AafGetObject(transition, kPidTransitionOperationGroup);
    AafAuid op;
    ASSERT_TRUE(AafGetOperationDefId(dissolve, op));
    EXPECT_EQ(op, kAafOpMonoAudioDissolve);
    ASSERT_EQ(AafGetParameters(dissolve).size(), 1u);
    std::vector<uint8_t> value;
    ASSERT_TRUE(AafGetConstantValue(AafGetParameters(dissolve)[0], value));
    // The parameter is the rational 1/1: two little-endian 32-bit integers, numerator first, eight
    // bytes in all.
    EXPECT_EQ(value, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));

    // Constant gain inside an empty varying gain.
    AafObject* outer = AafGetComponentAt(sequence, 3);
    ASSERT_TRUE(AafGetOperationDefId(outer, op));
    EXPECT_EQ(op, kAafOpMonoAudioGain);
    EXPECT_EQ(AafCountSourceSegments(outer), 1u);
    ASSERT_EQ(AafGetParameters(outer).size(), 1u);
    AafObject* varying = AafGetParameters(outer)[0];
    EXPECT_TRUE(AafIsA(varying, kAafClassVaryingValue));
    // A varying value has no single value to give, so the constant getter returns false, and a
    // caller must check that result before using the bytes.
    EXPECT_FALSE(AafGetConstantValue(varying, value));
    EXPECT_TRUE(AafGetObjects(varying, kPidVaryingValuePointList).empty());
    AafAuid interpolation;
    EXPECT_TRUE(AafGetWeakRefAuid(varying, kPidVaryingValueInterpolation, interpolation));
    EXPECT_EQ(interpolation, kAafInterpLinear);
    AafObject* inner = AafGetInputSegmentAt(outer, 0);
    ASSERT_EQ(AafGetParameters(inner).size(), 1u);
    ASSERT_TRUE(AafGetConstantValue(AafGetParameters(inner)[0], value));
    ASSERT_EQ(value.size(), 8u);
    // Numerator and denominator are put together byte by byte, which works whatever the byte order
    // of the host. Their ratio is 171,798,690 / 85,899,345 = 2, a gain of two, and both fit in a
    // signed 32-bit integer.
    const int32_t num = static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24);
    const int32_t den = static_cast<int32_t>(value[4] | value[5] << 8 | value[6] << 16 | value[7] << 24);
    EXPECT_EQ(num, 2 * 85899345);
    EXPECT_EQ(den, 85899345);
    AafAuid parameterId;
    EXPECT_TRUE(AafGetAuid(AafGetParameters(inner)[0], kPidParameterDefinition, parameterId));
    EXPECT_EQ(parameterId, kAafParamAmplitude);
    ASSERT_TRUE(AafGetSourceReference(ClipInside(outer), ref));
    EXPECT_EQ(ref.startTime, 100);

    // The envelope: 64 points in order, time i/63, value (500 + i)/1000.
    AafObject* envelope = AafGetComponentAt(sequence, 5);
    ASSERT_EQ(AafGetParameters(envelope).size(), 1u);
    const auto& points = AafGetObjects(AafGetParameters(envelope)[0], kPidVaryingValuePointList);
    ASSERT_EQ(points.size(), 64u);
    // Steps of 21 visit points 0, 21, 42 and 63, so both ends of the envelope are covered.
    for (int i = 0; i < 64; i += 21) {
        AafRational time;
        EXPECT_TRUE(AafGetRational(points[i], kPidControlPointTime, time));
        EXPECT_EQ(time, (AafRational{i, 63}));
        AafAuid type;
        ASSERT_TRUE(AafGetIndirect(points[i], kPidControlPointValue, type, value));
        EXPECT_EQ(type, kAafTypeRational);
        // Only the low two bytes of the numerator are compared, enough for values up to 563. For i
        // = 63 they are 0x33 and 0x02: 51 + 512 = 563.
        EXPECT_EQ(value[0] | value[1] << 8, 500 + i);
    }
}

TEST(AafRoundTripTest, TaggedAttributesWithDynamicIds) {
    ScopedTempDir dir;
    ReadBack back = WriteAndRead(dir);
    ASSERT_TRUE(back.file);
    AafFile& file = *back.file;
    // These properties have no fixed id: the number can differ from file to file, so the reader
    // has to look it up by AUID. The test checks the range and that the two differ, not the exact
    // numbers.
    const uint16_t trackPid = AafLookupPropertyPid(file, kAafPropTimelineMobAttributeList);
    const uint16_t componentPid = AafLookupPropertyPid(file, kAafPropComponentAttributeList);
    EXPECT_GE(trackPid, 0xFF00);
    EXPECT_GE(componentPid, 0xFF00);
    EXPECT_NE(trackPid, componentPid);
    AafObject* mob = AafGetMobs(file, AafMobKind::Composition)[0];
    const auto track1 = AafGetTaggedInt32List(AafGetSlots(mob)[1], kAafPropTimelineMobAttributeList);
    ASSERT_EQ(track1.size(), 1u);
    EXPECT_EQ(track1[0].name, u"_TRACK_FORMAT");
    EXPECT_EQ(track1[0].value, 2);
    // Track 2 has no such attribute, and the answer is an empty list, which a caller can walk
    // without a special case.
    EXPECT_TRUE(AafGetTaggedInt32List(AafGetSlots(mob)[2], kAafPropTimelineMobAttributeList).empty());

    AafObject* sequence = AafGetSegment(AafGetSlots(mob)[2]);
    AafObject* combiner = AafGetComponentAt(sequence, AafCountComponents(sequence) - 1);
    AafAuid op;
    ASSERT_TRUE(AafGetOperationDefId(combiner, op));
    EXPECT_EQ(op, kAafOpAudioChannelCombiner);
    ASSERT_EQ(AafCountSourceSegments(combiner), 2u);
    EXPECT_TRUE(AafIsA(AafGetInputSegmentAt(combiner, 0), kAafClassSourceClip));
    EXPECT_TRUE(AafIsA(AafGetInputSegmentAt(combiner, 1), kAafClassFiller));
    const auto attrs = AafGetTaggedInt32List(combiner, kAafPropComponentAttributeList);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].name, u"_IGNORE_TRACKING");
    // Zero is a real value here: the size and name checks before it show that the attribute was
    // found.
    EXPECT_EQ(attrs[0].value, 0);
}

TEST(AafRoundTripTest, OtherDynamicIdsAreMappedThroughTheMetaDictionary) {
    ScopedTempDir dir;
    AafFixtureSpec spec;
    spec.firstDynamicPid = 0xFFA3;  // as another writer might number them
    ReadBack back = WriteAndRead(dir, spec);
    ASSERT_TRUE(back.file);
    // The id follows the file's own numbering, and the read by AUID below still gives the value 2,
    // the same as with the default numbering.
    EXPECT_EQ(AafLookupPropertyPid(*back.file, kAafPropTimelineMobAttributeList), 0xFFA3);
    AafObject* mob = AafGetMobs(*back.file, AafMobKind::Composition)[0];
    const auto attrs = AafGetTaggedInt32List(AafGetSlots(mob)[1], kAafPropTimelineMobAttributeList);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].value, 2);
}

TEST(AafRoundTripTest, MarkersOnAnEventSlot) {
    ScopedTempDir dir;
    ReadBack back = WriteAndRead(dir);
    ASSERT_TRUE(back.file);
    AafObject* mob = AafGetMobs(*back.file, AafMobKind::Composition)[0];
    // Index and id differ: the slots are stored from index 0 and this one, at index 3, has id 4.
    // AafLookupSlot takes the id.
    AafObject* slot = AafGetSlots(mob)[3];
    EXPECT_TRUE(AafIsA(slot, kAafClassEventMobSlot));
    // Event slots and timeline slots are separate classes, so code that walks only timeline slots
    // passes the markers by.
    EXPECT_FALSE(AafIsA(slot, kAafClassTimelineMobSlot));
    uint32_t slotId = 0;
    EXPECT_TRUE(AafGetUInt32(slot, kPidMobSlotSlotID, slotId));
    EXPECT_EQ(slotId, 4u);
    EXPECT_EQ(AafLookupSlot(mob, 4), slot);
    EXPECT_EQ(AafGetName(slot), u"");
    AafRational rate;
    EXPECT_TRUE(AafGetEditRate(slot, rate));
    EXPECT_EQ(rate.numerator, 48000);
    AafObject* markers = AafGetSegment(slot);
    ASSERT_EQ(AafCountComponents(markers), 2u);
    AafObject* second = AafGetComponentAt(markers, 1);
    EXPECT_TRUE(AafIsA(second, kAafClassCommentMarker));
    EXPECT_TRUE(AafIsA(second, kAafClassEvent));
    int64_t position = 0;
    EXPECT_TRUE(AafGetInt64(second, kPidEventPosition, position));
    EXPECT_EQ(position, 20);
    std::u16string comment;
    EXPECT_TRUE(AafGetString(second, kPidEventComment, comment));
    // AafUtf8 turns the UTF-16 text into UTF-8, where the accented letter takes two bytes, C3 A9.
    EXPECT_EQ(AafUtf8(comment), "two n\xC3\xA9");
    EXPECT_EQ(LengthOf(second), 0);
}

TEST(AafRoundTripTest, EmbeddedEssenceIsReadInPieces) {
    ScopedTempDir dir;
    AafFixtureSpec spec;
    spec.embedEssence = true;
    ReadBack back = WriteAndRead(dir, spec);
    ASSERT_TRUE(back.file);
    AafObject* essence = AafLookupEssenceData(*back.file, back.facts.sourceIds[0]);
    ASSERT_NE(essence, nullptr);
    uint64_t size = 0;
    ASSERT_TRUE(AafEssenceDataSize(essence, size));
    ASSERT_EQ(size, back.facts.essence.size());
    std::vector<uint8_t> read;
    uint8_t chunk[1000];
    // The loop has no end condition of its own: a read that returns 0 ends it. The position moves
    // by the bytes really read, since the last piece may be shorter than the chunk.
    for (uint64_t at = 0;;) {
        const size_t n = AafEssenceDataRead(essence, at, chunk, sizeof chunk);
        if (n == 0) break;
        read.insert(read.end(), chunk, chunk + n);
        at += n;
    }
    EXPECT_EQ(read, back.facts.essence);
    // A start beyond the end gives 0 bytes, the same answer as at the end, so a reading loop needs
    // no separate range check.
    EXPECT_EQ(AafEssenceDataRead(essence, size + 5, chunk, sizeof chunk), 0u);
}

TEST(AafRoundTripTest, ExtensionClassAnswersAsItsBaselineParent) {
    ScopedTempDir dir;
    AafFixtureSpec spec;
    spec.extensionClass = true;
    ReadBack back = WriteAndRead(dir, spec);
    ASSERT_TRUE(back.file);
    AafObject* mob = AafGetMobs(*back.file, AafMobKind::Composition)[0];
    AafObject* clip = AafGetComponentAt(AafGetSegment(AafGetSlots(mob)[1]), 1);
    ASSERT_NE(clip, nullptr);
    // The object keeps the class id it was written with. AafIsA climbs from that class to its
    // parents, so the clip still answers as a source clip and a component, and the getters work on
    // it.
    EXPECT_EQ(clip->classId, kFixtureClipClass);
    EXPECT_TRUE(AafIsA(clip, kAafClassSourceClip));
    EXPECT_TRUE(AafIsA(clip, kAafClassComponent));
    EXPECT_FALSE(AafIsA(clip, kAafClassFiller));
    AafSourceRef ref;
    ASSERT_TRUE(AafGetSourceReference(clip, ref));
    EXPECT_EQ(ref.mobId, back.facts.masterIds[0]);
    EXPECT_EQ(LengthOf(clip), kFixtureClipLength);
}

TEST(AafRoundTripTest, SaveReplacesTheFileWhole) {
    ScopedTempDir dir;
    const std::string path = dir / "session.aaf";
    { std::ofstream(path) << "old"; }
    ASSERT_EQ(WriteAafFixture(path, {}), "");
    // Nothing may be left under the temporary name beside the finished file.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::ifstream in(path, std::ios::binary);
    char head[24];
    in.read(head, sizeof head);
    const uint8_t signature[] = {0x41, 0x41, 0x46, 0x42, 0x0D, 0x00, 0x4F, 0x4D,
                                 0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0xFF};
    // The signature is 16 bytes at offset 8, so the 24 bytes read above are just enough.
    EXPECT_EQ(std::memcmp(head + 8, signature, 16), 0);
}

TEST(AafRoundTripTest, SaveFailuresSayWhyAndLeaveNoFile) {
    ScopedTempDir dir;
    AafFilePtr file;
    ASSERT_EQ(AafFileOpenNewModify(dir / "x.aaf", {}, file), kAafOk);
    AafObject* mob = AafCreateInstance(*file, kAafClassCompositionMob);
    AafSetMobName(mob, std::u16string(40000, u'x'));  // 80,002 bytes: over a property's limit
    AafAddMob(*file, mob);
    // The overlong name shows up as an error only at save. The message has to name the limit,
    // since the result code is the same as for the missing folder below.
    EXPECT_EQ(AafSave(*file), kAafErrWrite);
    EXPECT_NE(AafLastError(*file).find("over the 65,535"), std::string::npos) << AafLastError(*file);
    // After the failed save the file no longer counts as open, and close reports that.
    EXPECT_EQ(AafClose(*file), kAafErrNotOpen);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.aaf"));

    AafFilePtr missing;
    // Opening a new file does not need its folder to exist: a bad path comes to light only at
    // save.
    ASSERT_EQ(AafFileOpenNewModify(dir / "no/such/folder/x.aaf", {}, missing), kAafOk);
    EXPECT_EQ(AafSave(*missing), kAafErrWrite);
    EXPECT_FALSE(AafLastError(*missing).empty());
}

TEST(AafRoundTripTest, DefinitionsAreRegisteredOnce) {
    ScopedTempDir dir;
    AafFilePtr file;
    ASSERT_EQ(AafFileOpenNewModify(dir / "x.aaf", {}, file), kAafOk);
    // The sound definition is there on the first request, and the second lookup gives the same
    // pointer, so no second definition is made.
    AafObject* sound = AafLookupDataDef(*file, kAafDataDefSound);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(AafLookupDataDef(*file, kAafDataDefSound), sound);
    // Each lookup covers one kind of definition: an operation's id finds no data definition and,
    // before it is registered, no operation definition either.
    EXPECT_EQ(AafLookupDataDef(*file, kAafOpMonoAudioGain), nullptr);
    EXPECT_EQ(AafLookupOperationDef(*file, kAafOpMonoAudioGain), nullptr);
    AafOperationDefSpec spec{kAafOpMonoAudioGain, u"Mono Audio Gain", u"", sound, false, 1, false, 0, {}};
    AafObject* gain = AafRegisterOperationDef(*file, spec);
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(AafLookupOperationDef(*file, kAafOpMonoAudioGain), gain);
    // A second registration of the same operation id is refused with null, so code that may meet
    // an id twice has to look it up first.
    EXPECT_EQ(AafRegisterOperationDef(*file, spec), nullptr);
    const uint16_t pid = AafRegisterOptionalProperty(*file, kAafClassComponent, kAafPropComponentAttributeList,
                                                     u"ComponentAttributeList", kAafTypeTaggedValueVector);
    EXPECT_EQ(pid, 0xFFFF);
    // Unlike an operation definition, a property may be registered again: the id already given
    // comes back and no second one is used up.
    EXPECT_EQ(AafRegisterOptionalProperty(*file, kAafClassComponent, kAafPropComponentAttributeList,
                                          u"ComponentAttributeList", kAafTypeTaggedValueVector),
              pid);
    EXPECT_EQ(AafCreateInstance(*file, kAafClassSegment), nullptr);  // abstract
    EXPECT_EQ(AafCreateInstance(*file, kFixtureClipClass), nullptr); // unknown
}

} // namespace

namespace {

TEST(AafWriteContextTest, OpenSaveAndCloseWithTheLogLines) {
    ScopedTempDir dir;
    AafWriteContext context;
    ASSERT_TRUE(OpenNewAafFile(context, dir / "x.aaf"));
    EXPECT_NE(context.header, nullptr);
    EXPECT_NE(context.dictionary, nullptr);
    AafAuid id;
    ASSERT_TRUE(AafGetAuid(context.soundDef, kPidDefinitionObjectIdentification, id));
    EXPECT_EQ(id, kAafDataDefSound);
    // Capturing starts right before the call, and fetching the text ends it, which is why the
    // second half starts a capture of its own.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SaveAndCloseAafFile(context));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    AafWriteContext unwritable;
    ASSERT_TRUE(OpenNewAafFile(unwritable, dir / "missing/x.aaf"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SaveAndCloseAafFile(unwritable));
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind at position 0 checks only the start of the output: what follows "could not write " is
    // left out of the comparison, and the whole text is printed if the test fails.
    EXPECT_EQ(printed.rfind("[AAF] Save FAILED hr=0x80120021\n[AAF] could not write ", 0), 0u) << printed;
}

} // namespace
