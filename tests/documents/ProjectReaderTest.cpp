// Project reader: hand-written projects of older and newer versions, the
// clamps and legacy rules, the exact error texts, and files that are refused
// (corrupt, truncated, oversized) leaving the open document as it was.
#include "documents/ProjectReader.h"

#include "documents/ProjectWriter.h"
#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Loads text written to a fresh project file into a fresh document.
struct Loaded {
    // The Document sits on the heap, so returning a Loaded hands over a pointer and the Document
    // keeps its address.
    std::unique_ptr<Document> doc = std::make_unique<Document>();
    ProjectLoadResult result;
    ProjectSettings settings;
};

// Writes to the same P/P.qfproj on each call, so a later call in one test overwrites the earlier
// file, and relative paths in the text resolve against dir/P. It does not check result.ok; a test
// that needs a successful load has to assert that itself before it reads the document.
Loaded LoadText(const ScopedTempDir& dir, const std::string& text) {
    std::string path = dir / "P/P.qfproj";
    WriteTextFile(path, text);
    Loaded loaded;
    loaded.result = LoadProject(path, *loaded.doc, &loaded.settings);
    return loaded;
}

// The whole document as the writer sees it, for "untouched" checks.
std::string Snapshot(const Document& doc) {
    // The context carries just the document, with empty paths, so two snapshots differ when the
    // document's written content differs. Scene names are appended by hand below, which makes a
    // lost or renamed scene visible whatever the writer does with scenes.
    ProjectSaveContext ctx;
    ctx.document = &doc;
    std::string text = BuildProjectJson(ctx, ProjectPaths(), "");
    for (const Scene& scene : doc.scenes) text += FixedText(scene.name);
    return text;
}

// Puts something recognisable into the events, layers, banned lists, bus layout and scenes, so a
// failed load that clears or overwrites one of them changes the Snapshot. The values keep the
// document consistent: the layer's eventIdx 0 points at the one event, and the single banned file
// has a single (empty) id beside it.
void FillSomething(Document& doc) {
    doc.totalDuration = 77.0f;
    TimelineEvent e;
    e.shape = ShapeType::Fill;
    e.time = 3.0f;
    e.duration = 4.0f;
    SetFixedText(e.keywords, "rain");
    doc.events.push_back(e);
    Result r;
    r.name = "layer";
    r.eventIdx = 0;
    doc.results.push_back(r);
    doc.bannedFiles = {"/x.wav"};
    doc.bannedFileIds = {""};
    doc.trackLayout.busCount = 4;
    Scene scene;
    SetFixedText(scene.name, "Kept");
    doc.scenes.push_back(scene);
}

TEST(ProjectReader, FileWithOnlyTheFormatLoadsDefaults) {
    ScopedTempDir dir;
    Loaded loaded;
    // The document is made dirty first, because a fresh one could not tell a reset from a field
    // the reader never touched. Afterwards the 20 bands must be back at 10 and the two events
    // gone, while the 6 buses must survive.
    loaded.doc->trackLayout.busCount = 6;
    loaded.doc->alloyFilterBands = 20;
    loaded.doc->events.resize(2);
    std::string path = dir / "P/P.qfproj";
    WriteTextFile(path, R"({"format": "Quillfen"})");
    loaded.result = LoadProject(path, *loaded.doc, &loaded.settings);
    ASSERT_TRUE(loaded.result.ok) << loaded.result.error;
    EXPECT_EQ(loaded.result.error, "");
    EXPECT_EQ(loaded.result.warning, "");
    const Document& d = *loaded.doc;
    EXPECT_TRUE(d.events.empty());
    EXPECT_TRUE(d.results.empty());
    EXPECT_FALSE(d.hasBuild);
    EXPECT_EQ(d.totalDuration, 30.0f);
    EXPECT_EQ(d.fps, 24.0f);
    // The sample rate comes back in the result and not in the Document, so the caller has to pick
    // it up from there.
    EXPECT_EQ(loaded.result.projectSampleRate, 48000);
    EXPECT_EQ(d.alloyAlgorithm, 2);
    EXPECT_FLOAT_EQ(d.alloyTransferDepth, 0.2f);
    EXPECT_FLOAT_EQ(d.alloyAttackGraft, 0.03f);
    EXPECT_FLOAT_EQ(d.alloyMicroPitch, 0.03f);
    EXPECT_EQ(d.alloyFilterBands, 10);
    EXPECT_EQ(d.trackLayout.busCount, 6);  // no "trackLayout": unchanged
}

TEST(ProjectReader, NewerVersionIsReadWithAWarning) {
    ScopedTempDir dir;
    struct Case {
        const char* text;
        const char* warning;
    } cases[] = {
        {R"({"format": "Quillfen", "version": 10, "minReaderVersion": 10, "savedBy": "2026.9.1", "totalDuration": 12})",
         "Newer version project (saved by v2026.9.1) - some data may be lost if you save"},
        {R"({"format": "Quillfen", "version": 10, "minReaderVersion": 10, "totalDuration": 12})",
         "Newer version project - some data may be lost if you save"},
        {R"({"format": "Quillfen", "version": 11, "minReaderVersion": 9, "savedBy": "2027.1", "totalDuration": 12})", ""},
        {R"({"format": "Quillfen", "minReaderVersion": "10", "totalDuration": 12})", ""},
    };
    // The warning follows minReaderVersion and not version: version 11 with minReaderVersion 9
    // stays silent, and so does a minReaderVersion given as the string "10". The savedBy part
    // appears only when the file has one. The duration of 12 shows that the content is read in all
    // four cases.
    for (const Case& c : cases) {
        Loaded loaded = LoadText(dir, c.text);
        ASSERT_TRUE(loaded.result.ok) << c.text;
        EXPECT_EQ(loaded.result.warning, c.warning) << c.text;
        EXPECT_EQ(loaded.doc->totalDuration, 12.0f);
    }
}

TEST(ProjectReader, ValuesAreClampedIntoTheirRanges) {
    ScopedTempDir dir;
    // Most values here lie outside their range on one side or the other. The 1e300 is the
    // sharpest: it fits no integer type, and converting such a value before clamping is undefined
    // in C++, so the range has to be applied while it is still a floating-point number.
    Loaded loaded = LoadText(dir, R"({"format": "Quillfen", "version": 9,
        "projectSampleRate": 22050, "scaleType": -5, "scaleRoot": 14, "pitchShiftProb": 300,
        "freqShiftIntensity": -1, "reverseProb": 1e300, "alloyAlgorithm": 9, "alloyTransferDepth": 5,
        "alloyAttackGraft": -1, "alloyMicroPitch": 0.5, "alloyFilterBands": 2,
        "trackLayout": {"busCount": 40}})");
    ASSERT_TRUE(loaded.result.ok);
    const Document& d = *loaded.doc;
    // An unsupported rate is replaced by the default and not moved to the nearest supported one:
    // 22050 becomes 48000, not 44100.
    EXPECT_EQ(loaded.result.projectSampleRate, 48000);
    EXPECT_EQ(d.scaleType, 0);
    // The root is clamped, not wrapped around the octave: 14 ends at 11, where a modulo of 12
    // would give 2.
    EXPECT_EQ(d.scaleRoot, 11);
    EXPECT_EQ(d.pitchShiftProb, 100);
    EXPECT_EQ(d.freqShiftIntensity, 0);
    EXPECT_EQ(d.reverseProb, 100);
    EXPECT_EQ(d.alloyAlgorithm, 3);
    EXPECT_EQ(d.alloyTransferDepth, 1.0f);
    EXPECT_EQ(d.alloyAttackGraft, 0.0f);
    EXPECT_FLOAT_EQ(d.alloyMicroPitch, 0.15f);
    EXPECT_EQ(d.alloyFilterBands, 4);
    EXPECT_EQ(d.trackLayout.busCount, 16);

    // These four rates are accepted as they stand, which pins down that the fallback above applies
    // to other values.
    for (int rate : {44100, 48000, 88200, 96000}) {
        Loaded r = LoadText(dir, R"({"format": "Quillfen", "projectSampleRate": )" + std::to_string(rate) + "}");
        EXPECT_EQ(r.result.projectSampleRate, rate);
    }
    // The lower end of the bus range. With the 40 that became 16 above, the count stays within 1
    // to 16, so there is at least one bus to fall back on.
    EXPECT_EQ(LoadText(dir, R"({"format": "Quillfen", "trackLayout": {"busCount": 0}})").doc->trackLayout.busCount, 1);
}

TEST(ProjectReader, SlotsBeforeVersionNineAreDropped) {
    ScopedTempDir dir;
    // One layout text is read under both versions, so the version number alone decides the
    // outcome. In version 8 the slots go but the group's name is still read; in version 9 the
    // elements with n = 2 and n = 6 remain and close up over the skipped one.
    const char* layout = R"(, "trackLayout": {"busCount": 1, "group0": {"name": "Main", "busId": 4,
        "slots": [{"n": 2, "fmt": 1, "label": "St"}, {"n": 0, "fmt": 0}, {"n": 6, "fmt": 2}]}}})";
    Loaded v8 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 8)") + layout);
    EXPECT_EQ(v8.doc->trackLayout.groups[0].slotCount, 0);
    EXPECT_EQ(FixedText(v8.doc->trackLayout.groups[0].name), "Main");
    Loaded v9 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 9)") + layout);
    const TrackGroup& bus = v9.doc->trackLayout.groups[0];
    ASSERT_EQ(bus.slotCount, 2);  // the n = 0 element is skipped
    EXPECT_EQ(bus.slots[0].n, 2);
    EXPECT_EQ(FixedText(bus.slots[0].label), "St");
    EXPECT_EQ(bus.slots[1].n, 6);
    EXPECT_EQ(bus.slots[1].fmt, 2);
    // The file stores no nextBusId, so it is derived from the highest bus id in use: 4 + 1 = 5. A
    // lower value could hand out an id that a bus already has.
    EXPECT_EQ(v9.doc->trackLayout.nextBusId, 5);
}

TEST(ProjectReader, TemplateModeCountsBecomeSlots) {
    ScopedTempDir dir;
    Loaded loaded = LoadText(dir, R"({"format": "Quillfen", "version": 9, "trackLayout": {"busCount": 2,
        "templateMode": true, "nextBusId": 9,
        "group0": {"stereoTracks": 2, "tracks51": 1}, "group1": {"stereoTracks": 2, "tracks51": 1}}})");
    // Each non-zero count turns into one slot whose n is the count: stereoTracks 2 gives n = 2
    // with fmt 1, then tracks51 1 gives n = 1 with fmt 2. The order matters, since slots are
    // compared by position.
    for (int b = 0; b < 2; ++b) {
        const TrackGroup& bus = loaded.doc->trackLayout.groups[b];
        ASSERT_EQ(bus.slotCount, 2);
        EXPECT_EQ(bus.slots[0].n, 2);
        EXPECT_EQ(bus.slots[0].fmt, 1);
        EXPECT_EQ(bus.slots[1].n, 1);
        EXPECT_EQ(bus.slots[1].fmt, 2);
        EXPECT_EQ(bus.busId, b);  // missing busId: the bus index
    }
    // A stored nextBusId above the ids in use is kept. The buses here have ids 0 and 1, so
    // deriving it would have given 2.
    EXPECT_EQ(loaded.doc->trackLayout.nextBusId, 9);
}

TEST(ProjectReader, ShapeHomesOfOldFilesAreTheDefaults) {
    ScopedTempDir dir;
    // Homes are bus ids, not bus indices: 7 is the id of bus 0 and would be out of range as an
    // index into two buses. Giving bus 0 an id other than 0 makes the two readings
    // distinguishable.
    const char* layout = R"(, "trackLayout": {"busCount": 2, "group0": {"busId": 7}, "group1": {"busId": 1},
        "shapeHome": [7, 7, 7, 7, 7, 7, 7]}})";
    Loaded v5 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 5)") + layout);
    // Defaults 1, 2, 2, 0, 1, 1, 0: bus ids 2 and 0 do not exist and become bus 0's id.
    EXPECT_THAT(v5.doc->trackLayout.shapeHome, ElementsAre(1, 7, 7, 7, 1, 1, 7));
    Loaded v6 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 6)") + layout);
    // From version 6 the stored homes count. All seven name id 7, which exists, so none of them is
    // replaced.
    EXPECT_THAT(v6.doc->trackLayout.shapeHome, ElementsAre(7, 7, 7, 7, 7, 7, 7));
}

TEST(ProjectReader, LegacyEventsAndLayers) {
    ScopedTempDir dir;
    // The same body goes through a version 1 and a version 7 load. Shape 2 means Bloom with alloy
    // in the old file and Contour without it in the newer one, so a shape number has no meaning
    // without the file's version.
    const char* body = R"(, "events": [{"shape": 2, "time": 1}, {"shape": 4}, {"shape": 0}],
        "results": [{"eventIdx": 7, "muted": true, "groupTrack": -1}, {"eventIdx": 2, "muted": true, "groupTrack": 0}]})";
    Loaded v1 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 1)") + body);
    ASSERT_EQ(v1.doc->events.size(), 3u);
    EXPECT_EQ(v1.doc->events[0].shape, ShapeType::Bloom);
    EXPECT_TRUE(v1.doc->events[0].alloy);
    EXPECT_EQ(v1.doc->events[1].shape, ShapeType::Spot);  // Scatter comes back as Spot
    ASSERT_EQ(v1.doc->results.size(), 2u);
    // Index 7 points past the three events and falls back to the first event, not to the nearest
    // valid index, which would be 2.
    EXPECT_EQ(v1.doc->results[0].eventIdx, 0);
    // Clearing the mute needs both an old version and groupTrack -1. The second layer has track 0
    // and stays muted here, and the version 7 load below keeps the mute on the unplaced layer too.
    EXPECT_FALSE(v1.doc->results[0].muted);  // unplaced layers of old files were stored muted
    EXPECT_TRUE(v1.doc->results[1].muted);
    EXPECT_TRUE(v1.doc->hasBuild);

    Loaded v7 = LoadText(dir, std::string(R"({"format": "Quillfen", "version": 7)") + body);
    EXPECT_EQ(v7.doc->events[0].shape, ShapeType::Contour);
    EXPECT_FALSE(v7.doc->events[0].alloy);
    EXPECT_TRUE(v7.doc->results[0].muted);

    // With no events there is nothing a layer could belong to, so both layers are dropped and
    // hasBuild stays false, although the file does list results.
    Loaded noEvents = LoadText(dir, R"({"format": "Quillfen", "results": [{"eventIdx": 0}, {"eventIdx": 1}]})");
    EXPECT_TRUE(noEvents.doc->results.empty());
    EXPECT_FALSE(noEvents.doc->hasBuild);
}

TEST(ProjectReader, BannedFilesKeepTheirOwnIds) {
    ScopedTempDir dir;
    std::string a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    WriteNoise(a, 0.02, 1, 48000, 31);
    WriteNoise(b, 0.02, 1, 48000, 32);
    WriteNoise(c, 0.02, 1, 48000, 33);
    // The ids of b and c are taken from the shared registry before the load, to have something to
    // compare with. None is asked for a, because its stored id ending in aa has to win over
    // identification.
    std::string idB = AcquireFileId(gFileIdRegistry, b).fileId;
    std::string idC = AcquireFileId(gFileIdRegistry, c).fileId;

    // Three files, one stored id: the first keeps it, the others are identified.
    Loaded three = LoadText(dir, R"({"format": "Quillfen", "bannedFiles": [")" + a + R"(", ")" + b + R"(", ")" + c +
                                     R"("], "bannedFileIds": ["00000000000000aa"]})");
    EXPECT_THAT(three.doc->bannedFiles, ElementsAre(a, b, c));
    EXPECT_THAT(three.doc->bannedFileIds, ElementsAre("00000000000000aa", idB, idC));

    // More ids than files: cut to the files.
    Loaded cut = LoadText(dir, R"({"format": "Quillfen", "bannedFiles": ["/q/1.wav", "/q/2.wav"],
        "bannedFileIds": ["0000000000000001", "0000000000000002", "0000000000000003", "0000000000000004"]})");
    // Ids pair with files by position, so the third and fourth ids have no partner and go, and the
    // two lists end up the same length.
    EXPECT_THAT(cut.doc->bannedFileIds, ElementsAre("0000000000000001", "0000000000000002"));

    // An empty path takes its own id with it, so the next file keeps its id.
    Loaded gap = LoadText(dir, R"({"format": "Quillfen", "bannedFiles": ["/q/1.wav", "", "/q/3.wav"],
        "bannedFileIds": ["0000000000000001", "0000000000000002", "0000000000000003"]})");
    EXPECT_THAT(gap.doc->bannedFiles, ElementsAre("/q/1.wav", "/q/3.wav"));
    EXPECT_THAT(gap.doc->bannedFileIds, ElementsAre("0000000000000001", "0000000000000003"));
}

TEST(ProjectReader, OpticalBlock) {
    ScopedTempDir dir;
    // Frame values equal their position in the flat array, so an expected value reveals which
    // position was read. 25 numbers at a stride of 12 make two whole frames (25 / 12 = 2), and the
    // last number, 24, is a leftover that must not start a third.
    std::string frames;
    for (int i = 0; i < 25; ++i) frames += (i ? "," : "") + std::to_string(i);
    // A curve of 255 values is not taken as a curve: hasCurve stays false. The event itself is
    // kept, and the keywords after the curve are still read.
    std::string curve255;
    for (int i = 0; i < 255; ++i) curve255 += (i ? "," : "") + std::string("0.5");
    Loaded loaded = LoadText(dir, R"({"format": "Quillfen", "optical": {"frameStride": 12, "frames": [)" + frames +
                                      R"(], "opticalDetail": 3, "spatialEnhanced": true,
        "events": [{"type": 7, "tier": -2, "intensityCurve": [)" + curve255 + R"(], "keywords": "boom"}]}})");
    const TraceResult& trace = loaded.result.trace;
    ASSERT_EQ(trace.frames.size(), 2u);
    EXPECT_EQ(trace.frames[0].time, 0.0f);
    // adaptiveThr sits at offset 10 of a frame: 0 + 10 = 10 here and 12 + 10 = 22 in the second
    // frame. In the same way impact is at offset 7, since 12 + 7 = 19.
    EXPECT_EQ(trace.frames[0].adaptiveThr, 10.0f);
    EXPECT_EQ(trace.frames[1].time, 12.0f);
    EXPECT_EQ(trace.frames[1].impact, 19.0f);
    EXPECT_EQ(trace.frames[1].adaptiveThr, 22.0f);
    // Each number of the second frame is 12 or more, so a 0 shows that cameraMotion was not filled
    // from this 12-value record.
    EXPECT_EQ(trace.frames[1].cameraMotion, 0.0f);
    EXPECT_TRUE(trace.valid);
    // The file gives no frame rate for the trace, so this is the fallback. It is separate from the
    // document's own default of 24.
    EXPECT_EQ(trace.fps, 10.0f);
    EXPECT_EQ(loaded.result.opticalDetail, 1.0f);
    // spatialEnhanced true is turned into a full spatialDiffuse of 1, while spatialAmount, which
    // the file does not hold, stays at -1. As -1 here means "not given", code that uses the amount
    // has to check for it first.
    EXPECT_EQ(loaded.result.spatialDiffuse, 1.0f);
    EXPECT_EQ(loaded.result.spatialAmount, -1.0f);
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_FALSE(trace.events[0].hasCurve);
    // Out-of-range numbers go to the nearest end instead of dropping the event: type 7 becomes 2
    // and tier -2 becomes 0.
    EXPECT_EQ(trace.events[0].type, 2);
    EXPECT_EQ(trace.events[0].tier, 0);
    EXPECT_EQ(FixedText(trace.events[0].keywords), "boom");
    EXPECT_EQ(trace.events[0].suggestedWeightCenter, 0.3f);
}

TEST(ProjectReader, SourcesResolveThroughTheRegistryOrAreListedMissing) {
    ScopedTempDir dir;
    std::string moved = dir / "moved/Hit.wav";
    fs::create_directories(dir / "moved");
    WriteNoise(moved, 0.02, 1, 48000, 41);
    // The registry has to know the moved file before the project is loaded, because the layer's
    // stored path, /old/place/Hit.wav, no longer leads to it. The id is the one link between the
    // two.
    std::string movedId = AcquireFileId(gFileIdRegistry, moved).fileId;
    std::string local = dir / "P/Audio/Local.wav";
    fs::create_directories(dir / "P/Audio");
    WriteNoise(local, 0.02, 1, 48000, 42);

    Loaded loaded = LoadText(dir, R"({"format": "Quillfen", "videoPath": "Picture/missing.mp4",
        "fileRefs": [{"id": "1234567890abcdef", "hash": "00000000000000ff", "size": "4800", "path": "Audio/Gone.wav"},
                     {"id": "not an id", "path": "/etc/passwd"}],
        "events": [{"shape": 0}],
        "results": [{"filepath": "/old/place/Hit.wav", "fileId": ")" + movedId + R"("},
                    {"filepath": "Audio/Unknown.wav", "fileId": "feedfacefeedface"},
                    {"filepath": "Audio/Local.wav"},
                    {"filepath": "Audio/Nowhere.wav"}]})");
    ASSERT_TRUE(loaded.result.ok);
    const std::vector<Result>& layers = loaded.doc->results;
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_EQ(layers[0].filepath, moved);  // the registry knows where the file is now
    EXPECT_EQ(layers[1].filepath, dir / "P/Audio/Unknown.wav");
    // Compared with the canonical path, since the temporary folder may itself be reached through a
    // symbolic link and a plain string comparison would then fail.
    EXPECT_EQ(layers[2].filepath, fs::canonical(local).string());
    // The layer had no id in the file. Because its source exists, it gets one during the load; the
    // layer at index 3 also had none, but its source is missing and its id stays empty.
    EXPECT_EQ(layers[2].fileId.size(), 16u);
    EXPECT_TRUE(layers[3].fileId.empty());
    // Order is part of the expectation: missing layer sources in layer order, then the video.
    // Audio/Gone.wav is absent from the list because it is named only in fileRefs, which feeds the
    // registry and belongs to no layer.
    EXPECT_THAT(loaded.result.missingFiles,
                ElementsAre(dir / "P/Audio/Unknown.wav", dir / "P/Audio/Nowhere.wav", dir / "P/Picture/missing.mp4"));

    FileIdRecord ref;
    // Loading also registers the fileRefs. The hash is read as hexadecimal text (ff is 0xff) and
    // the size as decimal text, and the relative path is joined to the project's folder.
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "1234567890abcdef", ref));
    EXPECT_EQ(ref.path, dir / "P/Audio/Gone.wav");
    EXPECT_EQ(ref.hash, 0xffu);
    EXPECT_EQ(ref.size, 4800u);
    // An entry whose id is not well formed is skipped as a whole, so neither the id nor its path
    // gets into the registry.
    EXPECT_FALSE(LookupFileIdentity(gFileIdRegistry, "not an id", ref));
}

// A stored bus index and scene link are only trusted against the layout and
// the scenes they are installed with.
TEST(ProjectReader, BusIndicesAndSceneLinksAreRangeChecked) {
    ScopedTempDir dir;
    Loaded loaded = LoadText(dir, R"({"format": "Quillfen", "version": 9,
        "trackLayout": {"busCount": 3},
        "scenes": [{"name": "A", "inTime": 0, "outTime": 5}, {"name": "Empty", "inTime": 5, "outTime": 5},
                   {"name": "C", "inTime": 6, "outTime": 9}],
        "events": [{"sceneLink": 0}, {"sceneLink": 1}, {"sceneLink": 2}, {"sceneLink": 7},
                   {"sceneLink": 2, "bounceSource": [{"sceneLink": 2}, {"sceneLink": 3}]}],
        "results": [{"eventIdx": 0, "group": 40}, {"eventIdx": 0, "group": -3}, {"eventIdx": 0, "group": 2}]})");
    ASSERT_TRUE(loaded.result.ok);
    // "Empty" starts and ends at 5, so it is dropped and two of the three scenes remain. The links
    // have to be translated from the numbering in the file (0, 1, 2) to the new one (0, none, 1),
    // and a range check alone would leave link 1 pointing at "C". The scenes arrive in the
    // settings, not in the document.
    ASSERT_EQ(loaded.settings.scenes.size(), 2u);
    const std::vector<TimelineEvent>& events = loaded.doc->events;
    EXPECT_EQ(events[0].sceneLink, 0);
    EXPECT_EQ(events[1].sceneLink, -1);  // its scene is dropped
    EXPECT_EQ(events[2].sceneLink, 1);   // "C" moved up
    EXPECT_EQ(events[3].sceneLink, -1);
    // Events nested in bounceSource go through the same translation: 2 becomes 1, and 3, which
    // named no scene in the file, becomes -1.
    EXPECT_EQ(events[4].bounceSource[0].sceneLink, 1);
    EXPECT_EQ(events[4].bounceSource[1].sceneLink, -1);
    const std::vector<Result>& layers = loaded.doc->results;
    // With three buses the valid indices are 0 to 2, so 40 is clamped to 2 and -3 to 0.
    EXPECT_EQ(layers[0].group, 2);
    EXPECT_EQ(layers[1].group, 0);
    EXPECT_EQ(layers[2].group, 2);
}

TEST(ProjectReader, ErrorTextsLeaveTheDocumentUntouched) {
    ScopedTempDir dir;
    std::string path = dir / "P/P.qfproj";
    struct Case {
        const char* name;
        std::string content;  // empty name: no file at all
        std::string error;
    } cases[] = {
        {"missing", "", "Could not open file: " + path},
        {"empty", "", "Empty file"},
        {"whitespace root", "   ", "Invalid JSON"},
        {"array root", "[1, 2]", "Invalid JSON"},
        {"not json", "Quillfen project", "Invalid JSON"},
        {"cut in a string", R"({"format": "Quillfen", "events": [{"keywords": "do)", "Invalid JSON"},
        {"cut after a value", R"({"format": "Quillfen", "totalDuration": 12)", "Invalid JSON"},
        {"cut in an array", R"({"format": "Quillfen", "events": [{}, {})", "Invalid JSON"},
        {"text after the root", R"({"format": "Quillfen"} {"format": "Quillfen"})", "Invalid JSON"},
        {"other format", R"({"format": "Other"})", "Not a Quillfen project file"},
        {"format not a string", R"({"format": 1})", "Not a Quillfen project file"},
        {"no format", R"({"version": 9})", "Not a Quillfen project file"},
    };
    for (const Case& c : cases) {
        // The folder is removed before each case; otherwise "missing" could find a file left from
        // an earlier one.
        fs::remove_all(dir / "P");
        // The case's name decides whether a file is written, not its content: "empty" has the same
        // content as "missing" but does get a file, of zero bytes, and so a different error.
        if (std::string(c.name) != "missing") WriteTextFile(path, c.content);
        auto doc = std::make_unique<Document>();
        FillSomething(*doc);
        std::string before = Snapshot(*doc);
        ProjectSettings settings;
        // A gain away from the default of 1 shows that a refused load leaves the caller's settings
        // alone as well, not just the document.
        settings.masterGain = 3.0f;
        ProjectLoadResult result = LoadProject(path, *doc, &settings);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(Snapshot(*doc), before) << c.name;
        EXPECT_EQ(settings.masterGain, 3.0f) << c.name;
    }

    // A folder or a FIFO under the project's name is not opened (a FIFO would block).
    fs::remove_all(dir / "P");
    fs::create_directories(path);
    auto doc = std::make_unique<Document>();
    EXPECT_EQ(LoadProject(path, *doc).error, "Could not open file: " + path);
    fs::remove_all(path);
    // The directory has to be gone before this call, since mkfifo fails if the name exists. Nobody
    // opens the FIFO for writing, so a plain blocking open for reading would hang the test here
    // instead of failing it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(LoadProject(path, *doc).error, "Could not open file: " + path);
}

// A project cut short by a crash or a full disk must not open as a shorter
// project that the next save would make permanent.
TEST(ProjectReader, TruncatedProjectIsRefusedWhereverItIsCut) {
    ScopedTempDir dir;
    auto rich = std::make_unique<ProjectFixture>();
    FillRichProject(*rich, dir / "sources", dir / "Door");
    std::string path = dir / "Door/Door.qfproj";
    ASSERT_TRUE(SaveProject(path, rich->Context()));
    std::string full = ReadTextFile(path);

    // One document serves all the cuts. That works because each refusal must leave it as it was,
    // so the same snapshot holds for the next pass.
    auto doc = std::make_unique<Document>();
    FillSomething(*doc);
    std::string before = Snapshot(*doc);
    // The cuts run from a single missing byte down to the first 40. The first one relies on the
    // saved text ending in its closing brace: with a newline after it, dropping one byte would
    // still leave a complete project. The casts give the list one element type.
    for (size_t keep : {full.size() - 1, full.size() - 2, full.size() * 3 / 4, full.size() / 2, size_t(200), size_t(40)}) {
        std::string cut = dir / "Door/Cut.qfproj";
        WriteTextFile(cut, full.substr(0, keep));
        ProjectLoadResult result = LoadProject(cut, *doc);
        EXPECT_EQ(result.error, "Invalid JSON") << keep;
        EXPECT_EQ(Snapshot(*doc), before) << keep;
    }
    // The complete file, also with trailing blanks or zero padding, loads.
    for (const std::string& tail : {std::string("\n\n"), std::string(64, '\0')}) {
        // This overwrites the original project, and the load that follows replaces the document's
        // content, so it has to come after the comparisons with the snapshot.
        WriteTextFile(path, full + tail);
        EXPECT_TRUE(LoadProject(path, *doc).ok);
    }
}

TEST(ProjectReader, OversizedFileIsRefusedBeforeReading) {
    ScopedTempDir dir;
    std::string path = dir / "P/P.qfproj";
    // The content is a valid project, and the zeros added by extending the file would pass as
    // padding, as the truncation test shows. The size is therefore the one reason left to refuse
    // it.
    WriteTextFile(path, R"({"format": "Quillfen"})");
    // A sparse file: its size is over the cap without using the disk.
    ASSERT_EQ(truncate(path.c_str(), off_t(kMaxProjectFileBytes) + 1), 0);
    auto doc = std::make_unique<Document>();
    FillSomething(*doc);
    std::string before = Snapshot(*doc);
    ProjectLoadResult result = LoadProject(path, *doc);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Project file too large (over 512 MiB)");
    EXPECT_EQ(Snapshot(*doc), before);
    // The settings-only read has no error to return, so for the same refused file it falls back to
    // the defaults, here a gain of 1.
    EXPECT_EQ(ReadProjectSettings(path).masterGain, 1.0f);
}

// "{}" reads as a whole event (about 4.8 KB) or layer: a small file made of
// empty records would otherwise ask for gigabytes before it is rejected.
TEST(ProjectReader, FileOfEmptyRecordsIsRefusedBeforeTheyAreBuilt) {
    ScopedTempDir dir;
    // Joins count copies with commas and no trailing one: repeat("{}", 3) gives "{},{},{}", valid
    // inside a JSON array.
    auto repeat = [](const std::string& item, size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
        return text;
    };
    const std::string head = R"({"format": "Quillfen", )";
    const size_t many = 80000;  // ~240 KB of text, ~380 MB of events
    // The refused cases put the records in different places: top-level events, events nested two
    // bounce sources deep, layers, user shapes and trace records. The estimate has to count all of
    // these, and count an array element even if it is not an object. The two accepted cases guard
    // against a limit that is too strict.
    struct Case {
        const char* what;
        std::string text;
        bool refused;
    } cases[] = {
        {"events", head + R"("events": [)" + repeat("{}", many) + "]}", true},
        {"non-object events", head + R"("events": [)" + repeat("1", many) + "]}", true},
        {"bounce sources", head + R"("events": [{"bounceSource": [{"bounceSource": [)" + repeat("{}", many) + "]}]}]}", true},
        {"layers", head + R"("events": [{}], "results": [)" + repeat("{}", 2 * many) + "]}", true},
        {"user shapes", head + R"("userShapes": [)" + repeat("{}", 2 * many) + "]}", true},
        {"trace records", head + R"("optical": {"events": [)" + repeat("{}", 4 * many) + "]}}", true},
        // Layers without an event are never built, so they cost nothing.
        {"layers without events", head + R"("results": [)" + repeat("{}", 2 * many) + "]}", false},
        // Below the floor, records of defaults still load.
        {"a few thousand events", head + R"("events": [)" + repeat("{}", 5000) + "]}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "P/P.qfproj";
        WriteTextFile(path, c.text);
        // Each case starts from a new document, because an accepted one replaces the content that
        // the next snapshot would depend on.
        auto doc = std::make_unique<Document>();
        FillSomething(*doc);
        std::string before = Snapshot(*doc);
        ProjectLoadResult result = LoadProject(path, *doc);
        if (c.refused) {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.error, "Project file damaged (it holds more events and layers than its size allows)");
            EXPECT_EQ(Snapshot(*doc), before);
        } else {
            EXPECT_TRUE(result.ok) << result.error;
        }
    }
}

TEST(ProjectReader, OneParseGivesTheSameSettingsAsTheSecondPass) {
    ScopedTempDir dir;
    auto rich = std::make_unique<ProjectFixture>();
    FillRichProject(*rich, dir / "sources", dir / "Door");
    std::string path = dir / "Door/Door.qfproj";
    ASSERT_TRUE(SaveProject(path, rich->Context()));
    auto doc = std::make_unique<Document>();
    ProjectSettings once;
    ASSERT_TRUE(LoadProject(path, *doc, &once).ok);
    ProjectSettings twice = ReadProjectSettings(path);
    // Compares settings by writing them into a new fixture and taking the project text. The
    // comparison covers just the five members copied here, so a new member of ProjectSettings has
    // to be added for a difference in it to be noticed.
    auto save = [](const ProjectSettings& s) {
        auto d = std::make_unique<ProjectFixture>();
        d->exportSettings = s.exportSettings;
        d->reverb = s.reverb;
        d->doc.scenes = s.scenes;
        d->masterGain = s.masterGain;
        d->workAreaIn = s.workAreaIn;
        return BuildProjectJson(d->Context(), ProjectPaths(), "");
    };
    EXPECT_EQ(save(once), save(twice));
    // Without this, the comparison above could pass with both sides holding no scenes at all.
    EXPECT_EQ(once.scenes.size(), 2u);
    EXPECT_EQ(doc->scenes.size(), 0u);  // the scenes are the opener's to install
}

}  // namespace

namespace {

// A 20-event project with a layer per event, saved by the writer.
std::string SaveTwentyEvents(const ScopedTempDir& dir) {
    auto doc = std::make_unique<Document>();
    doc->totalDuration = 1800.0f;
    for (int i = 0; i < 20; ++i) {
        TimelineEvent e;
        e.shape = ShapeType::Spot;
        // Quarters are exact in binary, so times are written without rounding. Event 2 gets 10 * 2
        // + 0.25 = 20.25, the text that the damage test searches for; changing this formula or the
        // duration of 1800 breaks that search.
        e.time = 10.0f * float(i) + 0.25f;
        e.duration = 2.5f;
        SetFixedText(e.keywords, "door slam");
        doc->events.push_back(e);
        Result r;
        r.name = "Door_" + std::to_string(i);
        r.eventIdx = i;
        doc->results.push_back(r);
    }
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    const std::string path = dir / "Twenty/Twenty.qfproj";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(SaveProject(path, ctx));
    return ReadTextFile(path);
}

// For each byte of text: 0 outside strings, 1 a plain byte inside a string,
// 2 a quote or a backslash (which may move where strings end).
std::vector<uint8_t> StringMap(const std::string& text) {
    std::vector<uint8_t> map(text.size(), 0);
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') {
                map[i] = 2;
                inString = true;
            }
            continue;
        }
        if (c == '\\') {
            map[i] = 2;
            if (i + 1 < text.size()) {
                map[i + 1] = text[i + 1] == '"' ? 2 : 1;
                ++i;
            }
        } else if (c == '"') {
            map[i] = 2;
            inString = false;
        } else {
            map[i] = 1;
        }
    }
    return map;
}

}  // namespace

// One bad byte in a saved project: the reader either refuses the file with
// a clear message (the open document untouched) or the text still reads to
// its end. Before, "1800" damaged into "18o0" loaded as an empty project
// with success, and the next save made the loss permanent.
TEST(ProjectReader, SingleByteDamageIsRefusedOrReadToTheEnd) {
    ScopedTempDir dir;
    const std::string good = SaveTwentyEvents(dir);
    // The table below depends on the writer's exact spelling, including the blank after the colon.
    // This stops the test early if that changes.
    ASSERT_NE(good.find("\"totalDuration\": 1800"), std::string::npos);
    const std::string path = dir / "Twenty/Damaged.qfproj";
    auto doc = std::make_unique<Document>();
    FillSomething(*doc);
    const std::string before = Snapshot(*doc);

    struct Named {
        const char* what;
        std::string from, to;
        // Rows that name no error expect the damage message; only the stray brace overrides it.
        std::string error = kProjectDamagedError;
    };
    const Named named[] = {
        {"a letter in the duration", "\"totalDuration\": 1800", "\"totalDuration\": 18o0"},
        {"NaN for a number", "\"totalDuration\": 1800", "\"totalDuration\": NaN"},
        {"Infinity for a number", "\"totalDuration\": 1800", "\"totalDuration\": Infinity"},
        {"-Infinity for a number", "\"totalDuration\": 1800", "\"totalDuration\": -Infinity"},
        {"a letter in an event's time", "\"time\": 20.25", "\"time\": 2x.25"},
        // The root closes early and text follows it.
        {"a stray brace", "\"results\":", "\"results\": }", "Invalid JSON"},
    };
    for (const Named& n : named) {
        SCOPED_TRACE(n.what);
        // Each row starts again from the intact text, so damage does not add up. Only the first
        // match is replaced.
        std::string damaged = good;
        const size_t at = damaged.find(n.from);
        ASSERT_NE(at, std::string::npos);
        damaged.replace(at, n.from.size(), n.to);
        WriteTextFile(path, damaged);
        ProjectLoadResult result = LoadProject(path, *doc);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, n.error);
        EXPECT_EQ(Snapshot(*doc), before);
    }

    // Every byte outside strings damaged into a letter is refused; a byte
    // inside a string changes a text, which reads to the end. 160 positions
    // drawn at random (seeded) cover every kind of token and stay quick.
    const std::vector<uint8_t> map = StringMap(good);
    int refused = 0, read = 0;
    // The sequence of mt19937 is fixed by the C++ standard, so the same text gives the same 160
    // positions on each run and a failing byte number can be reproduced.
    std::mt19937 random(8);
    for (int k = 0; k < 160; ++k) {
        const size_t i = random() % good.size();
        std::string damaged = good;
        // No JSON number, literal or punctuation contains an o, so outside strings this is always
        // a real change. Inside a string it may replace an o with itself, which still reads to the
        // end as expected.
        damaged[i] = 'o';
        bool readToEnd = false;
        // The parser is asked directly first. Its answer is checked against the map and then
        // decides which outcome LoadProject has to show. Bytes marked 2 get no check against the
        // map, as losing a quote or a backslash can go either way.
        ParseJsonText(damaged, &readToEnd);
        if (map[i] == 0) {
            EXPECT_FALSE(readToEnd) << "byte " << i;
        } else if (map[i] == 1) {
            EXPECT_TRUE(readToEnd) << "byte " << i;
        }
        WriteTextFile(path, damaged);
        // A new document is needed for each position, because an undamaged reading may replace its
        // content. It is filled the same way as doc, so the snapshot taken at the start still
        // applies.
        auto target = std::make_unique<Document>();
        FillSomething(*target);
        ProjectLoadResult result = LoadProject(path, *target);
        if (!readToEnd) {
            EXPECT_TRUE(result.error == kProjectDamagedError || result.error == "Invalid JSON")
                << "byte " << i << ": " << result.error;
            EXPECT_EQ(Snapshot(*target), before) << "byte " << i;
            ++refused;
        } else {
            // Success is not required here: damage inside the value "Quillfen" reads to the end
            // and is still refused as another format. Only the damage message would contradict a
            // complete reading.
            EXPECT_NE(result.error, kProjectDamagedError) << "byte " << i;
            ++read;
        }
    }
    // Lower bounds on both counts, so the test cannot pass with one of the two branches hardly
    // exercised.
    EXPECT_GT(refused, 40);
    EXPECT_GT(read, 2);
}
