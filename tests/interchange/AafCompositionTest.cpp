// The delivery composition: its constants (film channel order, gain
// numerators, the WAVE summary, timecode), its texts (URLs, UTF-16), and
// sequence layouts read back through our AAF reader clip by clip; slot ids,
// shared media, markers, multichannel items; and the independent checker
// (tests/tools/aaf_check.py) on a full composition.
#include "interchange/AafComposition.h"
#include "interchange/AafFile.h"
#include "interchange/AafSessionReader.h"

#include "support/PythonTools.h"
#include "support/SharedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

namespace {

// Each table maps a WAV channel index to its film position, with the index as subscript. For six
// channels, WAV index 3 goes to film position 5, the last, and indexes 4 and 5 move up to 3 and 4.
// With two channels the order stays as it is. MultichannelItemUnderTheCombiner holds the inverse
// of the six-channel table, so the two must change together.
TEST(AafCompositionConstants, FilmChannelOrder) {
    const std::vector<int32_t> six = {0, 2, 1, 5, 3, 4};
    const std::vector<int32_t> eight = {0, 2, 1, 7, 3, 4, 5, 6};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(FilmChannelOrder(i, 6), six[static_cast<size_t>(i)]) << i;
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(FilmChannelOrder(i, 8), eight[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(FilmChannelOrder(0, 2), 0);
    EXPECT_EQ(FilmChannelOrder(1, 2), 1);
    const struct {
        // A count without a film order (1 or 4), or an index outside 0 to count - 1, must give -1
        // and not a usable position.
        int32_t index, count;
    } invalid[] = {{2, 2}, {0, 4}, {6, 6}, {8, 8}, {-1, 6}, {0, 1}};
    for (const auto& c : invalid) EXPECT_EQ(FilmChannelOrder(c.index, c.count), -1) << c.index << "/" << c.count;
}

// The numerator is the gain times 85899345, rounded to nearest: 1.002 gives 86071143.69, stored as
// 86071144. 25.0 gives 2147483625, just under the int32 maximum of 2147483647, so 40.0 is held to
// that same value. Negative, NaN and infinite gains fall back to unity; infinity is not treated as
// a very large gain.
TEST(AafCompositionConstants, GainNumerators) {
    const struct {
        double gain;
        int32_t numerator;
    } cases[] = {{2.0, 171798690}, {1.002, 86071144}, {40.0, 2147483625}, {25.0, 2147483625}, {1.0, 85899345},
                 {-2.0, 85899345}, {std::nan(""), 85899345}, {std::numeric_limits<double>::infinity(), 85899345}};
    for (const auto& c : cases) EXPECT_EQ(AafGainNumerator(c.gain), c.numerator) << c.gain;
}

// The header describes mono 24-bit audio, so a frame is 3 bytes and 48000 frames make 144000 bytes
// (0x23280). That number appears twice, as the byte rate and as the data size, while the RIFF size
// is 36 more, 144036 (0x232A4). All fields are little-endian.
TEST(AafCompositionConstants, WaveSummaryOf48000FramesAt48k) {
    const std::vector<uint8_t> summary = AafWaveSummary(48000, 48000);
    const uint8_t expected[44] = {'R', 'I', 'F', 'F', 0xA4, 0x32, 0x02, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16,  0,   0,   0,   1,    0,    1,    0,    0x80, 0xBB, 0, 0, 0x80, 0x32, 0x02, 0,
                                  3,   0,   24,  0,   'd',  'a',  't',  'a',  0x80, 0x32, 0x02, 0x00};
    ASSERT_EQ(summary.size(), 44u);
    EXPECT_EQ(summary, std::vector<uint8_t>(expected, expected + 44));
    // The 32-bit sizes never wrap: the longest essence that fits, and one frame more.
    const int64_t longest = (int64_t{0xFFFFFFFF} - 36) / 3;
    // The longest essence is 1431655753 frames: times 3 plus 36 it comes to exactly 0xFFFFFFFF,
    // the largest RIFF size the field can hold.
    EXPECT_EQ(AafWaveSummary(48000, longest).size(), 44u);
    // One frame more would need a 33-bit size, and the function answers with an empty summary.
    EXPECT_TRUE(AafWaveSummary(48000, longest + 1).empty());
}

// Start frames count at the nominal whole rate without dropping: an hour at 23.976 is 24 * 3600 =
// 86400 frames, not the 86313.6 that really elapse, and 29.97 gives 30 * 3600 = 108000. The edit
// rate keeps the exact 1001 fraction. A rate of 0 falls back to 24.
TEST(AafCompositionConstants, TimecodeRatesAndStartFrames) {
    const struct {
        float fps;
        AafRational rate;
        int64_t startFrame;  // of 01:00:00:00
    } cases[] = {{23.976f, {24000, 1001}, 86400}, {24.0f, {24, 1}, 86400},          {25.0f, {25, 1}, 90000},
                 {29.97f, {30000, 1001}, 108000}, {30.0f, {30, 1}, 108000},         {59.94f, {60000, 1001}, 216000},
                 {0.0f, {24, 1}, 86400}};
    for (const auto& c : cases) {
        EXPECT_EQ(AafTimecodeEditRate(c.fps), c.rate) << c.fps;
        EXPECT_EQ(AafTimecodeStartFrame(c.fps, 3600.0), c.startFrame) << c.fps;
    }
}

TEST(AafCompositionTexts, LocatorUrls) {
    const struct {
        const char* path;
        const char* url;
    } cases[] = {
        {"C:\\a b.wav", "file://C%3A%5Ca%20b.wav"},
        {"/tmp/Audio Files/Door_01.wav", "file:///tmp/Audio%20Files/Door_01.wav"},
        {"/x/caf\xC3\xA9~1.wav", "file:///x/caf%C3%A9~1.wav"},
        {"D:\\Deliveries\\Reel1\\Audio Files\\a#%.wav", "file://D%3A%5CDeliveries%5CReel1%5CAudio%20Files%5Ca%23%25.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeEssenceLocatorUrl(c.path), c.url) << c.path;
}

// Whatever cannot be one valid UTF-16 unit becomes a single '?', however many bytes it took: four
// for a character above the BMP, three for an encoded surrogate. A NUL ends the text, so "ab\0cd"
// keeps only "ab"; its length is passed explicitly because a plain literal would already stop
// there. Some literals are split before the "b" since a hex escape would otherwise swallow it as
// another digit.
TEST(AafCompositionTexts, Utf16StaysValid) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"Door", u"Door"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"a\xF0\x9F\x94\x8A" "b", u"a?b"},     // above the BMP
        {"a\xED\xA0\x80" "b", u"a?b"},         // an encoded surrogate
        {"a\xC3", u"a?"},                       // cut short
        {"a\x80" "b", u"a?b"},                  // a stray continuation byte
        {std::string("ab\0cd", 5), u"ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToAafString(c.in), c.out);
}

//-----------------------------------------------------------------------------
// Read-back helpers
//-----------------------------------------------------------------------------

struct Placed {
    char kind = '?';  // 'C' clip, 'F' filler, 'T' transition
    // Position, length and source start are in samples; position counts from the start of the
    // track and is worked out by Layout, not stored in the file.
    int64_t position = 0;
    int64_t length = 0;
    int64_t sourceStart = 0;
    int32_t gainNumerator = 0;  // 0: no constant gain
    int envelopePoints = -1;    // -1: no envelope group
    // Raw numerators in point order, over the same denominator as the constant gain. A point whose
    // value cannot be read is kept as 0, so the subscripts still match the envelope's.
    std::vector<int32_t> pointValues;
    AafMobId source;
};

// Walks down through nested mono gain groups to the segment they wrap, noting each group's
// constant gain or envelope in out on the way. It stops at a group with another operation, such as
// a channel combiner, and returns that group itself. The result is null when the segment is null
// or a gain group has no input.
const AafObject* Unwrap(const AafObject* segment, Placed& out) {
    while (segment && AafIsA(segment, kAafClassOperationGroup)) {
        AafAuid op;
        if (!AafGetOperationDefId(segment, op) || op != kAafOpMonoAudioGain) break;
        for (const AafObject* parameter : AafGetParameters(segment)) {
            // A constant parameter is the clip gain; anything else is taken to be a varying value,
            // that is, the envelope.
            if (AafIsA(parameter, kAafClassConstantValue)) {
                std::vector<uint8_t> value;
                // The first four bytes of the value are the numerator; the denominator is not
                // looked at. A shorter value leaves gainNumerator at 0, which the tests read as no
                // gain.
                if (AafGetConstantValue(parameter, value) && value.size() >= 4)
                    std::memcpy(&out.gainNumerator, value.data(), 4);
            } else {
                const std::vector<AafObject*>& points = AafGetObjects(parameter, kPidVaryingValuePointList);
                out.envelopePoints = static_cast<int>(points.size());
                for (const AafObject* point : points) {
                    AafAuid type;
                    std::vector<uint8_t> data;
                    int32_t v = 0;
                    if (AafGetIndirect(point, kPidControlPointValue, type, data) && data.size() >= 4)
                        std::memcpy(&v, data.data(), 4);
                    out.pointValues.push_back(v);
                }
            }
        }
        // The wrapped segment is the group's first input. It may be another gain group, as when a
        // clip has both a gain and an envelope, so the loop goes round again.
        segment = AafGetInputSegmentAt(segment, 0);
    }
    return segment;
}

// The components of a track as a workstation lays them out: transitions
// overlap their neighbours.
std::vector<Placed> Layout(const AafObject* slot) {
    std::vector<Placed> out;
    const AafObject* sequence = AafGetSegment(slot);
    // Running end of what has been laid out so far. For a clip at 1000 with a 200-sample fade-in,
    // the leading filler runs to 1200, the transition steps back to 1000, and the clip starts
    // there.
    int64_t position = 0;
    for (uint32_t i = 0, n = AafCountComponents(sequence); i < n; ++i) {
        const AafObject* component = AafGetComponentAt(sequence, i);
        Placed placed;
        AafGetLength(component, placed.length);
        if (AafIsA(component, kAafClassTransition)) {
            // A transition takes its length back from the running position and never adds it
            // again: the component after it starts where the transition starts. Advancing here
            // would put every later clip too late.
            position -= placed.length;
            placed.kind = 'T';
            placed.position = position;
        } else if (AafIsA(component, kAafClassFiller)) {
            placed.kind = 'F';
            placed.position = position;
            position += placed.length;
        } else {
            // The gain groups come off first because the source reference sits on the clip inside
            // them, while the length read above is that of the whole component.
            const AafObject* clip = Unwrap(component, placed);
            AafSourceRef ref;
            if (clip && AafGetSourceReference(clip, ref)) {
                placed.sourceStart = ref.startTime;
                placed.source = ref.mobId;
            }
            // Everything that is neither transition nor filler counts as a clip, even when no
            // source reference could be read; source and sourceStart then keep their defaults.
            placed.kind = 'C';
            placed.position = position;
            position += placed.length;
        }
        out.push_back(placed);
    }
    return out;
}

// Leaves out fillers and transitions, so that the results line up with the expected clips by
// index.
std::vector<Placed> ClipsOf(const std::vector<Placed>& layout) {
    std::vector<Placed> out;
    for (const Placed& p : layout)
        if (p.kind == 'C') out.push_back(p);
    return out;
}

// One letter for each component in track order, so a whole layout compares as a short string:
// "FTCTF" is a clip with a fade at each end, between two fillers.
std::string Kinds(const std::vector<Placed>& layout) {
    std::string out;
    for (const Placed& p : layout) out += p.kind;
    return out;
}

struct ClipRow {
    // Samples on the timeline, and for offset samples into the source file. The tests fill rows by
    // position, as in {start, length, offset, track, fadeIn, fadeOut, gain}, so reordering the
    // fields would silently change their meaning.
    int64_t start, length, offset;
    int32_t track = 0;
    int32_t fadeIn = 0, fadeOut = 0;
    double gain = 1.0;
};

// Turns rows into the parallel arrays the writer takes, with entry i of each array belonging to
// row i. Tests then change single entries for what a row cannot say, such as envelopes, layers or
// a shared path.
AafClipTable MakeTable(const std::vector<ClipRow>& rows) {
    AafClipTable table;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ClipRow& r = rows[i];
        // Each row gets a file of its own. A test that wants shared media copies one path over
        // another.
        table.essencePaths.push_back("/media/clip" + std::to_string(i) + ".wav");
        table.essenceNames.push_back("clip" + std::to_string(i));
        table.positions.push_back(r.start);
        table.lengths.push_back(r.length);
        table.sourceInPoints.push_back(r.offset);
        // The file runs 48000 samples past the end of the clip: a row with offset 10 and length
        // 500 gets an essence of 48510.
        table.essenceLengths.push_back(r.offset + r.length + 48000);
        table.tracks.push_back(r.track);
        table.fadeIns.push_back(r.fadeIn);
        table.fadeOuts.push_back(r.fadeOut);
        table.gains.push_back(r.gain);
        // A default envelope, which counts as absent until its present flag is set.
        table.envelopes.emplace_back();
    }
    return table;
}

struct Written {
    AafFilePtr file;
    AafObject* composition = nullptr;
};

// Writes the shared-media form to session.aaf in dir, opens it again and picks out its one
// composition. The checks here are EXPECT, since ASSERT cannot be used in a function that returns
// a value; on failure composition stays null, and so callers assert on it before going on. The
// objects they read belong to the opened file, so the returned Written must be kept while they are
// in use.
Written WriteAndOpen(const ScopedTempDir& dir, const AafClipTable& table, const std::vector<std::string>& names,
                     const std::vector<AafMarker>& markers = {}, const AafChannelGroups* groups = nullptr,
                     AafSessionValues session = {}) {
    Written out;
    const std::string path = dir / "session.aaf";
    EXPECT_TRUE(WriteAafSessionSharedMedia(path, table, names, session, markers, groups));
    std::string why;
    EXPECT_EQ(AafFileOpenExistingRead(path, out.file, why), kAafOk) << why;
    // Without an open file there is nothing to dereference below.
    if (!out.file) return out;
    const std::vector<AafObject*> compositions = AafGetMobs(*out.file, AafMobKind::Composition);
    EXPECT_EQ(compositions.size(), 1u);
    if (!compositions.empty()) out.composition = compositions[0];
    return out;
}

//-----------------------------------------------------------------------------
// Sequence layouts
//-----------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    std::vector<ClipRow> rows;
    const char* kinds;
    std::vector<std::array<int64_t, 3>> clips;  // position, length, source start of each written clip
};

// Runs each row set through the writer and compares the kinds, then each clip's place. In "overlap
// trim" both clips start at 0, so the second loses the 1000 samples the first covers and goes on
// at 1000 from source 1000. In "drop" the second lies wholly inside the first and disappears. In
// "negative start" the 100 samples before zero are cut, leaving 300 from source 100.
TEST(AafCompositionLayout, SequencesReadBackClipByClip) {
    const std::vector<LayoutCase> cases = {
        {"gap", {{1000, 500, 0}, {3000, 500, 10}}, "FCFC", {{1000, 500, 0}, {3000, 500, 10}}},
        {"fades", {{1000, 1000, 0, 0, 200, 300}}, "FTCTF", {{1000, 1000, 0}}},
        {"overlap trim", {{0, 1000, 0}, {0, 1500, 0}}, "CC", {{0, 1000, 0}, {1000, 500, 1000}}},
        {"drop", {{0, 1000, 0}, {200, 600, 0}}, "C", {{0, 1000, 0}}},
        {"cross-fade", {{0, 1000, 0}, {800, 1000, 0}}, "CTC", {{0, 1000, 0}, {800, 1000, 0}}},
        // The second cross-fade is limited by what is left of the middle
        // clip after the first (100 of an overlap of 150): the last clip
        // loses the other 50 at its head and stays at its timeline place.
        {"short cross-fade",
         {{0, 1000, 0}, {800, 300, 0}, {950, 1050, 0}},
         "CTCTC",
         {{0, 1000, 0}, {800, 300, 0}, {1000, 1000, 50}}},
        {"negative start", {{-100, 400, 0}}, "C", {{0, 300, 100}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        Written w = WriteAndOpen(dir, MakeTable(c.rows), {"FX 1"});
        ASSERT_NE(w.composition, nullptr);
        const std::vector<AafObject*>& slots = AafGetSlots(w.composition);
        // Slot 0 is the timecode and slot 1 the only audio track.
        ASSERT_EQ(slots.size(), 2u);
        const std::vector<Placed> layout = Layout(slots[1]);
        EXPECT_EQ(Kinds(layout), c.kinds);
        const std::vector<Placed> clips = ClipsOf(layout);
        // The counts must agree before the loop, which indexes both lists.
        ASSERT_EQ(clips.size(), c.clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(clips[i].position, c.clips[i][0]) << i;
            EXPECT_EQ(clips[i].length, c.clips[i][1]) << i;
            EXPECT_EQ(clips[i].sourceStart, c.clips[i][2]) << i;
        }
    }
}

// Clips of two layers that overlap on a track: the later goes whole, with
// its own fades, to an overlap track after it, and neither loses a sample;
// clips of one layer (a loop's copies) still cross-fade on their track.
TEST(AafCompositionLayout, AnotherLayersOverlappingClipGoesWholeToAnOverlapTrack) {
    const struct {
        const char* name;
        // One layer number for each clip. MakeTable leaves the layers empty, so only this test
        // sets them.
        std::vector<int64_t> layers;
        std::vector<std::string> tracks;  // slot names after the timecode's
        std::vector<std::string> kinds;   // each track's layout
    } cases[] = {
        {"two layers", {1, 2}, {"FX 1", "FX 1 overlaps"}, {"FTCTF", "FTCTF"}},
        {"one layer", {1, 1}, {"FX 1"}, {"FTCTCTF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clips cover 1000 to 2000 and 1800 to 2800, an overlap of 200 samples. In one layer
        // that overlap becomes a single transition in place of the first clip's fade-out and the
        // second's fade-in, hence "FTCTCTF" with three transitions and not four.
        AafClipTable table = MakeTable({{1000, 1000, 0, 0, 200, 300}, {1800, 1000, 0, 0, 200, 300}});
        table.layers = c.layers;
        ScopedTempDir dir;
        Written w = WriteAndOpen(dir, table, {"FX 1"});
        ASSERT_NE(w.composition, nullptr);
        const std::vector<AafObject*>& slots = AafGetSlots(w.composition);
        ASSERT_EQ(slots.size(), c.tracks.size() + 1);
        for (size_t t = 0; t < c.tracks.size(); ++t) {
            std::u16string name;
            ASSERT_TRUE(AafGetString(slots[t + 1], kPidMobSlotSlotName, name));
            // Widening char by char works because the expected names are plain ASCII.
            EXPECT_EQ(name, std::u16string(c.tracks[t].begin(), c.tracks[t].end()));
            EXPECT_EQ(Kinds(Layout(slots[t + 1])), c.kinds[t]) << t;
        }
        if (c.tracks.size() < 2) continue;
        const std::vector<Placed> first = ClipsOf(Layout(slots[1])), second = ClipsOf(Layout(slots[2]));
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].position, 1000);
        EXPECT_EQ(first[0].length, 1000);
        EXPECT_EQ(second[0].position, 1800);
        EXPECT_EQ(second[0].length, 1000);
        // A source start of 0 shows that the later clip was moved whole and not trimmed at its
        // head.
        EXPECT_EQ(second[0].sourceStart, 0);
    }
}

TEST(AafCompositionLayout, FadeTransitionsHaveTheirLengthsAndCutPoints) {
    ScopedTempDir dir;
    Written w = WriteAndOpen(dir, MakeTable({{1000, 1000, 0, 0, 200, 300}}), {});
    ASSERT_NE(w.composition, nullptr);
    const AafObject* sequence = AafGetSegment(AafGetSlots(w.composition)[1]);
    const struct {
        uint32_t index;
        // The layout is filler, transition, clip, transition, filler, so the transitions are
        // components 1 and 3. The fade-in has its cut point at its start, 0, and the fade-out at
        // its end, 300.
        int64_t length, cutPoint;
    } transitions[] = {{1, 200, 0}, {3, 300, 300}};
    for (const auto& t : transitions) {
        const AafObject* transition = AafGetComponentAt(sequence, t.index);
        ASSERT_TRUE(AafIsA(transition, kAafClassTransition));
        // The cut starts at -1 so that a missing property cannot pass for the fade-in's expected
        // 0.
        int64_t length = 0, cut = -1;
        AafGetLength(transition, length);
        AafGetInt64(transition, kPidTransitionCutPoint, cut);
        EXPECT_EQ(length, t.length);
        EXPECT_EQ(cut, t.cutPoint);
        AafAuid op;
        ASSERT_TRUE(AafGetOperationDefId(AafGetObject(transition, kPidTransitionOperationGroup), op));
        EXPECT_EQ(op, kAafOpMonoAudioDissolve);
        // The dissolve's own ramp: no constant Level in its place.
        EXPECT_TRUE(AafGetParameters(AafGetObject(transition, kPidTransitionOperationGroup)).empty());
    }
}

// A gain group is written only when it changes something: 1.0005 is close enough to unity to get
// none, while 1.002 gets one. The fourth clip has unity gain and an envelope, so it shows 64
// points and no constant gain.
TEST(AafCompositionLayout, GainsAndEnvelopesWrapTheClip) {
    AafClipTable table = MakeTable({{0, 1000, 0, 0, 0, 0, 2.0},
                                    {2000, 1000, 0, 0, 0, 0, 1.0005},
                                    {4000, 1000, 0, 0, 0, 0, 1.002},
                                    {6000, 1000, 0},
                                    {8000, 1000, 0, 0, 0, 0, 40.0}});
    for (int i = 0; i < 64; ++i) table.envelopes[3].points[i] = static_cast<float>(i) / 63.0f;
    // The flag alone decides whether the points are used; the next line sets a point without it
    // and expects no envelope.
    table.envelopes[3].present = true;
    table.envelopes[1].points[5] = 0.25f;  // flag clear: ignored
    ScopedTempDir dir;
    Written w = WriteAndOpen(dir, table, {});
    ASSERT_NE(w.composition, nullptr);
    const std::vector<Placed> clips = ClipsOf(Layout(AafGetSlots(w.composition)[1]));
    ASSERT_EQ(clips.size(), 5u);
    const struct {
        int64_t position;
        int32_t numerator;
        int envelopePoints;
    } expected[] = {{0, 171798690, -1}, {2000, 0, -1}, {4000, 86071144, -1}, {6000, 0, 64}, {8000, 2147483625, -1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(clips[i].position, expected[i].position) << i;
        EXPECT_EQ(clips[i].gainNumerator, expected[i].numerator) << i;
        EXPECT_EQ(clips[i].envelopePoints, expected[i].envelopePoints) << i;
    }
    ASSERT_EQ(clips[3].pointValues.size(), 64u);
    // Over 85,899,345 (the constant gain's denominator): exact to 1.2e-8.
    EXPECT_EQ(clips[3].pointValues[0], 0);
    EXPECT_EQ(clips[3].pointValues[63], 85899345);
    // The expected value starts from the float quotient, as the table stores it, and not from an
    // exact third. The float is slightly above 1/3, which gives 28633115.85 and rounds to
    // 28633116; an exact third would give 28633115.
    EXPECT_EQ(clips[3].pointValues[21], static_cast<int32_t>(double(21.0f / 63.0f) * 85899345.0 + 0.5));
    const AafGainCounters counters = LastAafGainCounters();
    EXPECT_EQ(counters.segments, 5);
    // Three clips count as having gain: 2.0, 1.002 and 40.0. Neither the near-unity gain nor the
    // envelope adds to these two counters.
    EXPECT_EQ(counters.withGain, 3);
    EXPECT_EQ(counters.wrapped, 3);
}

//-----------------------------------------------------------------------------
// Session structure
//-----------------------------------------------------------------------------

TEST(AafCompositionSession, SlotIdsAreUniqueWith128Tracks) {
    std::vector<ClipRow> rows;
    // One clip on each of 128 tracks, enough for the track ids to run past the timecode's 100.
    for (int32_t t = 0; t < 128; ++t) rows.push_back({t * 10, 100, 0, t});
    ScopedTempDir dir;
    Written w = WriteAndOpen(dir, MakeTable(rows), {}, {{5, "one"}});
    ASSERT_NE(w.composition, nullptr);
    const std::vector<AafObject*>& slots = AafGetSlots(w.composition);
    // The timecode, 128 tracks and the marker slot, in that order.
    ASSERT_EQ(slots.size(), 130u);
    std::set<uint32_t> ids;
    uint32_t largestTrack = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        uint32_t id = 0;
        ASSERT_TRUE(AafGetUInt32(slots[i], kPidMobSlotSlotID, id));
        // insert reports false in second when the id is already in the set.
        EXPECT_TRUE(ids.insert(id).second) << "slot id " << id << " twice";
        if (i == 0) {
            EXPECT_EQ(id, 100u);  // the timecode keeps 100
        }
        // The first and last slots are left out, so only audio tracks count towards the largest
        // id.
        if (i > 0 && i + 1 < slots.size()) {
            EXPECT_NE(id, 100u);
            largestTrack = std::max(largestTrack, id);
        }
    }
    uint32_t markerId = 0;
    AafGetUInt32(slots.back(), kPidMobSlotSlotID, markerId);
    EXPECT_TRUE(AafIsA(slots.back(), kAafClassEventMobSlot));
    // Counting from 1 and stepping over 100, the 128 tracks end at 129 instead of 128. The markers
    // then take the next id, 130.
    EXPECT_EQ(largestTrack, 129u);
    EXPECT_EQ(markerId, largestTrack + 1);
}

TEST(AafCompositionSession, EmptySessionHasTimecodeAndOneSecondFillers) {
    ScopedTempDir dir;
    AafSessionValues session;
    session.timecodeRate = 25.0f;
    session.startSeconds = 3600.0f;
    // No clips at all: the empty first name yields no slot, and "Dialog" still gets its track.
    Written w = WriteAndOpen(dir, {}, {"", "Dialog"}, {}, nullptr, session);
    ASSERT_NE(w.composition, nullptr);
    const std::vector<AafObject*>& slots = AafGetSlots(w.composition);
    ASSERT_EQ(slots.size(), 2u);
    AafRational rate;
    ASSERT_TRUE(AafGetEditRate(slots[0], rate));
    EXPECT_EQ(rate, (AafRational{25, 1}));
    AafTimecodeValue tc;
    ASSERT_TRUE(AafGetTimecode(AafGetSegment(slots[0]), tc));
    EXPECT_EQ(tc.startFrame, 90000);
    EXPECT_EQ(tc.fps, 25);
    int64_t tcLength = 0;
    AafGetLength(AafGetSegment(slots[0]), tcLength);
    EXPECT_EQ(tcLength, 60 * 25);  // 60 s of frames
    EXPECT_EQ(AafGetName(slots[1]), u"Dialog");
    const std::vector<Placed> layout = Layout(slots[1]);
    // A track without clips holds one filler of 48000 samples, a second at 48 kHz, and is not left
    // as an empty sequence.
    ASSERT_EQ(Kinds(layout), "F");
    EXPECT_EQ(layout[0].length, 48000);
}

TEST(AafCompositionSession, SharedEssenceHasOneMobPair) {
    AafClipTable table = MakeTable({{0, 1000, 0}, {5000, 1000, 20000}});
    // Equal paths alone make the media shared; the two rows still differ in essence name and
    // essence length.
    table.essencePaths[1] = table.essencePaths[0];
    ScopedTempDir dir;
    Written w = WriteAndOpen(dir, table, {});
    ASSERT_NE(w.composition, nullptr);
    EXPECT_EQ(AafGetMobs(*w.file, AafMobKind::Master).size(), 1u);
    EXPECT_EQ(AafGetMobs(*w.file, AafMobKind::Source).size(), 1u);
    const std::vector<Placed> clips = ClipsOf(Layout(AafGetSlots(w.composition)[1]));
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].source, clips[1].source);
    // With one mob pair for both clips, the in point has to be carried by each clip's own source
    // reference.
    EXPECT_EQ(clips[1].sourceStart, 20000);
}

TEST(AafCompositionSession, PlainFormHasOneMobPairPerClipAndNoFades) {
    // The table asks for fades of 200 and in points of 500 and 700. The plain form writes no
    // transitions and starts both source references at 0, and the equal paths below still give two
    // separate mob pairs.
    AafClipTable table = MakeTable({{0, 1000, 500, 0, 200, 200}, {5000, 1000, 700}});
    table.essencePaths[1] = table.essencePaths[0];
    ScopedTempDir dir;
    const std::string path = dir / "plain.aaf";
    ASSERT_TRUE(WriteAafSession(path, table, {}, {}, {}, nullptr));
    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead(path, file, why), kAafOk) << why;
    EXPECT_EQ(AafGetMobs(*file, AafMobKind::Master).size(), 2u);
    const std::vector<Placed> layout = Layout(AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0])[1]);
    EXPECT_EQ(Kinds(layout), "CFC");
    const std::vector<Placed> clips = ClipsOf(layout);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].sourceStart, 0);
    EXPECT_EQ(clips[1].sourceStart, 0);
    EXPECT_NE(clips[0].source, clips[1].source);
}

TEST(AafCompositionSession, MarkersAreDescriptiveMarkersInOrder) {
    ScopedTempDir dir;
    // Given out of order on purpose: the writer sorts by position, drops the marker before zero,
    // and keeps the two at 960 in the order they were given.
    const std::vector<AafMarker> markers = {{4800, "Bloom,2.5,door wood"}, {-1, "before"}, {960, "Spot,1.0"},
                                            {960, "caf\xC3\xA9"}};
    Written w = WriteAndOpen(dir, MakeTable({{0, 100, 0}}), {}, markers);
    ASSERT_NE(w.composition, nullptr);
    const AafObject* slot = AafGetSlots(w.composition).back();
    ASSERT_TRUE(AafIsA(slot, kAafClassEventMobSlot));
    const AafObject* sequence = AafGetSegment(slot);
    ASSERT_EQ(AafCountComponents(sequence), 3u);
    // Descriptive metadata, as the workstations write markers: our own
    // reader takes the one track and no phantom marker track.
    AafAuid dataDef;
    ASSERT_TRUE(AafGetDataDefId(sequence, dataDef));
    EXPECT_EQ(dataDef, kAafDataDefDescriptiveMetadata);
    AafImportSession session;
    // Reads the file that WriteAndOpen left in dir. With no names passed, the track comes back
    // under its default name, "Track 1".
    ASSERT_TRUE(ImportAafSession(dir / "session.aaf", "", session));
    EXPECT_EQ(session.trackNames, (std::vector<std::string>{"Track 1"}));
    EXPECT_EQ(session.clips.size(), 1u);
    const struct {
        int64_t position;
        std::u16string comment;
    } expected[] = {{960, u"Spot,1.0"}, {960, u"caf\u00E9"}, {4800, u"Bloom,2.5,door wood"}};
    for (uint32_t i = 0; i < 3; ++i) {
        const AafObject* marker = AafGetComponentAt(sequence, i);
        // Compares the class id itself, so a marker of a related class would not pass.
        EXPECT_EQ(marker->classId, kAafClassDescriptiveMarker);
        int64_t position = -1;
        std::u16string comment;
        AafGetInt64(marker, kPidEventPosition, position);
        AafGetString(marker, kPidEventComment, comment);
        EXPECT_EQ(position, expected[i].position);
        EXPECT_EQ(comment, expected[i].comment);
    }
}

TEST(AafCompositionSession, MultichannelItemUnderTheCombiner) {
    // One 5.1 item: six clips given in WAV order, placed at their film
    // positions; the track carries its format.
    std::vector<ClipRow> rows;
    AafChannelGroups groups;
    groups.enabled = true;
    // Declares track 0 as six channels wide; the per-clip lists below run parallel to the table
    // rows.
    groups.trackChannels[0] = 6;
    for (int32_t c = 0; c < 6; ++c) {
        rows.push_back({480, 1000, 0, 0});
        // The same key on all six rows is what joins them into one item.
        groups.groupKeys.push_back(7 << 20);
        // The writer is given the film position, not the WAV index, so the conversion happens
        // here.
        groups.channels.push_back(FilmChannelOrder(c, 6));
    }
    ScopedTempDir dir;
    Written w = WriteAndOpen(dir, MakeTable(rows), {"FX A1"}, {}, &groups);
    ASSERT_NE(w.composition, nullptr);
    const AafObject* slot = AafGetSlots(w.composition)[1];
    const std::vector<AafTaggedInt32> format = AafGetTaggedInt32List(slot, kAafPropTimelineMobAttributeList);
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].name, u"_TRACK_FORMAT");
    EXPECT_EQ(format[0].value, 3);
    const AafObject* sequence = AafGetSegment(slot);
    // The item starts at 480, so a filler comes first and the combiner group is component 1.
    ASSERT_EQ(AafCountComponents(sequence), 2u);
    const AafObject* group = AafGetComponentAt(sequence, 1);
    AafAuid op;
    ASSERT_TRUE(AafGetOperationDefId(group, op));
    EXPECT_EQ(op, kAafOpAudioChannelCombiner);
    ASSERT_EQ(AafCountSourceSegments(group), 6u);
    const std::vector<AafObject*> masters = AafGetMobs(*w.file, AafMobKind::Master);
    // Film position p holds the clip whose WAV index maps to it.
    const int32_t wavOfFilm[6] = {0, 2, 1, 4, 5, 3};
    for (uint32_t p = 0; p < 6; ++p) {
        AafSourceRef ref;
        ASSERT_TRUE(AafGetSourceReference(AafGetInputSegmentAt(group, p), ref));
        // Each input refers to a master mob, whose name tells which table row it came from.
        const AafObject* master = AafLookupMob(*w.file, ref.mobId);
        ASSERT_NE(master, nullptr);
        EXPECT_EQ(AafGetName(master), AafUtf16("clip" + std::to_string(wavOfFilm[p]))) << p;
    }
}

// The two rows of a mono clip on a two-channel track (one file, one item)
// are one mob pair in both forms, two source clips under the combiner, and
// no Filler; a channel nothing plays is still a Filler.
TEST(AafCompositionSession, OneFileOnBothChannelsOfAnItemIsOneMobPair) {
    AafClipTable table = MakeTable({{480, 1000, 0}, {480, 1000, 0}, {4000, 1000, 0}});
    table.essencePaths[1] = table.essencePaths[0];
    AafChannelGroups groups;
    groups.enabled = true;
    groups.trackChannels[0] = 2;
    // Rows 0 and 1 share key 5 and fill channels 0 and 1 of one item. Row 2 is an item of its own
    // with only channel 0, so its second channel has nothing to play.
    groups.groupKeys = {5, 5, 6};
    groups.channels = {0, 1, 0};
    ScopedTempDir dir;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        const std::string path = dir / (shared ? "shared.aaf" : "plain.aaf");
        ASSERT_TRUE(shared ? WriteAafSessionSharedMedia(path, table, {"FX"}, {}, {}, &groups)
                           : WriteAafSession(path, table, {"FX"}, {}, {}, &groups));
        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead(path, file, why), kAafOk) << why;
        // Three rows but two files. The plain form otherwise makes a pair for each clip, even with
        // equal paths, so here it has to recognise the two rows of one item.
        EXPECT_EQ(AafGetMobs(*file, AafMobKind::Master).size(), 2u);
        const AafObject* sequence = AafGetSegment(AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0])[1]);
        const std::string expected[] = {"CC", "CF"};  // the file on both sides; a channel left silent
        for (uint32_t k = 0, item = 0; k < AafCountComponents(sequence); ++k) {
            const AafObject* group = AafGetComponentAt(sequence, k);
            // Fillers between the items are skipped; item therefore counts combiner groups, while
            // k counts all components.
            if (!AafIsA(group, kAafClassOperationGroup)) continue;
            ASSERT_LT(item, 2u);
            std::string kinds;
            std::vector<AafMobId> sources;
            for (uint32_t i = 0; i < AafCountSourceSegments(group); ++i) {
                const AafObject* input = AafGetInputSegmentAt(group, i);
                kinds += AafIsA(input, kAafClassFiller) ? 'F' : 'C';
                AafSourceRef ref;
                if (AafGetSourceReference(input, ref)) sources.push_back(ref.mobId);
            }
            EXPECT_EQ(kinds, expected[item]) << item;
            if (item == 0) {
                ASSERT_EQ(sources.size(), 2u);
                EXPECT_EQ(sources[0], sources[1]);
            }
            ++item;
        }
    }
}

TEST(AafCompositionSession, IndependentCheckerAcceptsAFullComposition) {
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    // Chosen to bring many features into one file: a gain of 2.0 with fades, a 200-sample overlap
    // on track 0 that cross-fades, and a clip on a second track. The groups below make that track
    // two channels wide with only channel 0 filled.
    AafClipTable table = MakeTable({{0, 1000, 0, 0, 100, 100, 2.0}, {800, 1000, 0, 0}, {5000, 1000, 0, 1}});
    table.envelopes[1].present = true;
    for (float& p : table.envelopes[1].points) p = 0.5f;
    AafChannelGroups groups;
    groups.enabled = true;
    groups.trackChannels[1] = 2;
    // Distinct keys keep the three clips separate items.
    groups.groupKeys = {0, 1, 2};
    groups.channels = {0, 0, 0};
    ScopedTempDir dir;
    AafSessionValues session;
    session.timecodeRate = 29.97f;
    session.startSeconds = 3600.0f;
    const std::string path = dir / "full.aaf";
    ASSERT_TRUE(WriteAafSessionSharedMedia(path, table, {"A", "B"}, session, {{10, "m"}}, &groups));
    std::string report;
    EXPECT_EQ(RunTestTool("aaf_check.py", {path}, report), 0) << report;
    // The session reader takes it as a returned session would be taken.
    AafImportSession imported;
    ASSERT_TRUE(ImportAafSession(path, "", imported));
    ASSERT_EQ(imported.clips.size(), 3u);
    // The gain comes back from a stored fraction, so it is compared with a tolerance.
    EXPECT_NEAR(imported.clips[0].gain, 2.0, 1e-7);
}

// The independent open-source reader (../shared/tools/aaf-check) opens a
// composition with fades, a cross-fade, clip gain, a gain envelope, a
// two-channel track and markers, and lists every clip where the table put it.
TEST(AafCompositionSession, IndependentReaderListsEveryClipWhereTheTablePutsIt) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    // The in points 40 and 7 differ from each other and from 0, so a reader that mixed up or lost
    // the source starts would show it.
    AafClipTable table = MakeTable({{0, 1000, 0, 0, 100, 100, 2.0}, {800, 1000, 40, 0}, {5000, 1000, 7, 1}});
    table.envelopes[1].present = true;
    for (float& p : table.envelopes[1].points) p = 0.5f;
    AafChannelGroups groups;
    groups.enabled = true;
    groups.trackChannels[1] = 2;
    groups.groupKeys = {0, 1, 2};
    groups.channels = {0, 0, 0};
    // Whole and fractional timecode rates: clip positions are in samples, so the expected rows are
    // the same for all three.
    for (const float fps : {23.976f, 25.0f, 29.97f}) {
        SCOPED_TRACE(fps);
        ScopedTempDir dir;
        AafSessionValues session;
        session.timecodeRate = fps;
        session.startSeconds = 3600.0;
        const std::string path = dir / "full.aaf";
        ASSERT_TRUE(WriteAafSessionSharedMedia(path, table, {"A", "B"}, session, {{10, "m"}}, &groups));
        std::string report;
        std::vector<AafCheckClip> rows;
        ASSERT_EQ(RunAafCheck(path, report, rows), 0) << report;
        ASSERT_EQ(rows.size(), 3u) << report;
        const struct {
            const char* slot;
            int64_t position, length, start;
        } expected[] = {{"A", 0, 1000, 0}, {"A", 800, 1000, 40}, {"B", 5000, 1000, 7}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[i].slotName, expected[i].slot) << i;
            EXPECT_EQ(rows[i].mobName, "clip" + std::to_string(i));
            EXPECT_EQ(rows[i].position, expected[i].position) << i;
            EXPECT_EQ(rows[i].length, expected[i].length) << i;
            EXPECT_EQ(rows[i].start, expected[i].start) << i;
        }
    }
}

// The checker holds a file to what independent readers need: a property
// its class does not define, or a composition without the TopLevel usage,
// is refused.
TEST(AafCompositionSession, IndependentCheckerRefusesWhatReadersMiss) {
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    ScopedTempDir dir;
    const struct {
        // The file name, and the text the checker's report must contain for it.
        const char* name;
        const char* message;
        bool undefinedProperty;
    } cases[] = {{"undefined.aaf", "is not defined for class", true}, {"usage.aaf", "UsageCode is not TopLevel", false}};
    for (const auto& c : cases) {
        // Built from the low-level calls, not the composition writer, so that each file can be
        // given its particular defect.
        AafWriteContext context;
        const std::string path = dir / c.name;
        ASSERT_TRUE(OpenNewAafFile(context, path));
        AafObject* composition = AafCreateInstance(*context.file, kAafClassCompositionMob);
        AafSetMobName(composition, u"Quillfen Timeline");
        if (c.undefinedProperty) {
            // This file gets the right usage code, so the undefined property 0x7777 is what should
            // be reported; the other file simply goes without a usage code.
            AafSetAuid(composition, kPidMobUsageCode, kAafUsageTopLevel);
            AafSetUInt32(composition, 0x7777, 1);
        }
        AafAddMob(*context.file, composition);
        ASSERT_TRUE(SaveAndCloseAafFile(context));
        std::string report;
        EXPECT_EQ(RunTestTool("aaf_check.py", {path}, report), 1) << report;
        // The exit code only says that the file was refused. The message shows that it was refused
        // for the intended reason.
        EXPECT_NE(report.find(c.message), std::string::npos) << report;
    }
}

// What readers look for beyond the composition: the toolkit version and
// platform of the writer, and a PCM descriptor's block alignment and rate.
TEST(AafCompositionSession, IdentificationAndPcmDescriptorValues) {
    ScopedTempDir dir;
    AafWriteContext context;
    const std::string path = dir / "ident.aaf";
    ASSERT_TRUE(OpenNewAafFile(context, path));
    AafObject* source = AafCreateInstance(*context.file, kAafClassSourceMob);
    AafObject* pcm = AafCreateInstance(*context.file, kAafClassPCMDescriptor);
    AafSetRational(pcm, kPidFileDescriptorSampleRate, {48000, 1});
    AafSetInt64(pcm, kPidFileDescriptorLength, 10);
    // One channel of 24 bits makes a block of 3 bytes, and 48000 blocks a second make 144000
    // bytes. Both values are derived by this call and read back below.
    AafSetPcmFormat(pcm, {48000, 1}, 1, 24);
    AafSetStrongRef(source, kPidSourceMobEssenceDescription, pcm);
    AafAddMob(*context.file, source);
    ASSERT_TRUE(SaveAndCloseAafFile(context));
    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead(path, file, why), kAafOk) << why;
    const AafObject* identification = AafGetObjects(AafGetHeader(*file), kPidHeaderIdentificationList)[0];
    std::vector<uint8_t> toolkit;
    ASSERT_TRUE(AafGetBytes(identification, kPidIdentificationToolkitVersion, toolkit));
    // An AAF product version is four 16-bit numbers and a one-byte release type, 9 bytes together.
    EXPECT_EQ(toolkit.size(), 9u);
    std::u16string platform;
    ASSERT_TRUE(AafGetString(identification, kPidIdentificationPlatform, platform));
    EXPECT_EQ(platform, u"Linux");
    const AafObject* descriptor = AafGetEssenceDescriptor(AafGetMobs(*file, AafMobKind::Source)[0]);
    uint32_t blockAlign = 0, perSecond = 0;
    ASSERT_TRUE(AafGetUInt32(descriptor, kPidPCMDescriptorBlockAlign, blockAlign));
    ASSERT_TRUE(AafGetUInt32(descriptor, kPidPCMDescriptorAverageBPS, perSecond));
    EXPECT_EQ(blockAlign, 3u);
    EXPECT_EQ(perSecond, 144000u);
    if (HaveOlefile()) {
        std::string report;
        EXPECT_EQ(RunTestTool("aaf_check.py", {path}, report), 0) << report;
    }
}

TEST(AafCompositionSession, TooLongEssenceIsRefused) {
    AafClipTable table = MakeTable({{0, 1000, 0}});
    // At 3 bytes a frame this is about three times what the 32-bit WAVE sizes can hold; the most
    // that fits is 1431655753 frames.
    table.essenceLengths[0] = int64_t{0xFFFFFFFF};
    ScopedTempDir dir;
    const std::string path = dir / "long.aaf";
    EXPECT_FALSE(WriteAafSessionSharedMedia(path, table, {}, {}, {}, nullptr));
    // A refusal must leave nothing behind at the path, so that no partial session can be mistaken
    // for a delivery.
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
