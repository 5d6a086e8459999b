// Marker import: marker names read as instructions, scene markers, times on
// the clips' time line, and the scenes added to the project as one undo step.
#include "interchange/MarkerImport.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fstream>

namespace {

// Name parsing is checked straight on strings from a table, while the listing tests assemble
// tab-separated text, save it through WriteText and pass the path to ParseProToolsMarkers, which
// refills the caller's vectors. Expected times are seconds on the clips' time line, so the session
// start, the frame rate and the sample rate all play a part in them. The last test skips parsing
// and gives hand-filled scenes to AppendImportedScenes with a new Document.
struct NameCase {
    const char* name;
    // Known recipe names. A match ignores case and stores the list's spelling, so "rain heavy"
    // gives "Rain Heavy".
    std::vector<std::string> recipes;
    int32_t shape;
    float level;
    // What is left once shape, level and recipe words are taken out. In "spot bloom low mid" the
    // first shape word wins, so bloom stays here as an ordinary word, next to mid.
    const char* keywords;
    const char* recipe;
    // Set for a shape word that can't be honoured: "scatter" is removed from the keywords and the
    // shape stays 0.
    uint8_t unsupported;
};

TEST(MarkerImport, NamesReadAsInstructions) {
    const NameCase cases[] = {
        {"Bloom, High, Rain", {}, 1, 0.7f, "Rain", "", 0},
        {"rain high bloom", {}, 1, 0.7f, "rain", "", 0},
        {"spot bloom low mid", {}, 0, 0.3f, "bloom mid", "", 0},
        {"scatter debris", {}, 0, 0.3f, "debris", "", 1},
        {"rain heavy, high, close", {"Wind", "Rain Heavy"}, 0, 0.3f, "high, close", "Rain Heavy", 0},
        {"Rain Heavy", {"Rain Heavy"}, 0, 0.3f, "", "Rain Heavy", 0},
        {"Rain Heavy, air drops", {"Rain Heavy"}, 0, 0.9f, "drops", "Rain Heavy", 0},
        {"   ", {}, 0, 0.3f, "", "", 0},
    };
    for (const NameCase& c : cases) {
        ProToolsMarker marker;
        // Old values go in first, so a parser that leaves a field alone when the name says nothing
        // about it fails the blank case.
        SetFixedText(marker.keywords, "stale");
        marker.shape = 1;
        ParseMarkerText(c.name, c.recipes, marker);
        EXPECT_EQ(marker.shape, c.shape) << c.name;
        EXPECT_FLOAT_EQ(marker.level, c.level) << c.name;
        EXPECT_EQ(FixedText(marker.keywords), c.keywords) << c.name;
        EXPECT_EQ(FixedText(marker.recipe), c.recipe) << c.name;
        EXPECT_EQ(marker.unsupportedShape, c.unsupported) << c.name;
    }
}

// Every call in a test writes the same markers.txt, so a listing has to be parsed before the next
// one is written.
std::string WriteText(const ScopedTempDir& dir, const std::string& text) {
    const std::string path = dir / "markers.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Test rows must keep this column order, and an empty field still needs its tab, as in row 4,
// which has no sample count.
const char* kHeader = "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n";

TEST(MarkerImport, ListingRowsBecomeMarkersAndScenes) {
    ScopedTempDir dir("qf-markers");
    // Row 2 puts 96000 samples against a location of 5 s, and the samples win. Row 3's sample
    // count is unreadable, so its location is used. Row 4 has neither name nor comment, row 5 is
    // cut short and row 6 follows the track listing, so none of the three yields a marker.
    const std::string text = std::string("SESSION NAME:\tM\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00\n"
                                         "TIMECODE FORMAT:\t25 Frame\n\nM A R K E R S  L I S T I N G\n") +
                             kHeader +
                             "1\t01:00:00:00\t0\tSamples\tbloom high rain\tMarkers\tRuler\t\n"
                             "2\t01:00:05:00\t96000\tSamples\tspot\tMarkers\tRuler\tdoor\n"
                             "3\t01:00:01:12\tx\tSamples\tscene, Chase, fast cuts\tMarkers\tRuler\tnight\n"
                             "4\t01:00:09:00\t\tSamples\t\tMarkers\tRuler\t\n"
                             "5\t01:00:09:00\n"
                             "T R A C K  L I S T I N G\n" + kHeader +
                             "6\t01:00:00:00\t0\tSamples\tafter the end\tMarkers\tRuler\t\n";
    // Sized in advance to show that the parser replaces old contents instead of appending to them.
    std::vector<ProToolsMarker> markers(3);
    std::vector<ProToolsScene> scenes(2);
    ParseProToolsMarkers(WriteText(dir, text), 25.0f, markers, &scenes, {});
    ASSERT_EQ(markers.size(), 2u);
    // Samples count from the session start: a marker at 01:00:00:00 lies at
    // 3600 s, with its clips.
    EXPECT_FLOAT_EQ(markers[0].time, 3600.0f);
    EXPECT_EQ(markers[0].shape, 1);
    EXPECT_EQ(FixedText(markers[0].text), "bloom high rain");
    // 96000 samples at 48000 Hz are 2 s, added to the 3600 s session start.
    EXPECT_FLOAT_EQ(markers[1].time, 3602.0f);
    EXPECT_EQ(FixedText(markers[1].keywords), "door");
    // Length, spread and enabled have no source in the row, so these are the values an imported
    // marker starts with.
    EXPECT_FLOAT_EQ(markers[1].length, 3.0f);
    EXPECT_EQ(markers[1].spread, -1.0f);
    EXPECT_EQ(markers[1].enabled, 1);
    ASSERT_EQ(scenes.size(), 1u);
    // 12 frames at 25 per second are 0.48 s, on top of 3601 s.
    EXPECT_FLOAT_EQ(scenes[0].time, 3601.48f);
    EXPECT_EQ(FixedText(scenes[0].name), "Chase");
    // The words after the scene's name and the comment column are joined, with the comma dropped.
    EXPECT_EQ(FixedText(scenes[0].keywords), "fast cuts night");

    // Without a scene list the scene row is a marker.
    ParseProToolsMarkers(WriteText(dir, text), 25.0f, markers, nullptr, {});
    ASSERT_EQ(markers.size(), 3u);
    // Here the word "scene" has no special meaning and stays among the keywords.
    EXPECT_EQ(FixedText(markers[2].keywords), "scene Chase fast cuts night");
}

TEST(MarkerImport, TimesAtNtscRatesAndWithoutAHeader) {
    ScopedTempDir dir("qf-markers");
    std::vector<ProToolsMarker> markers;
    const std::string dropFrame = std::string("SESSION START TIMECODE:\t01:00:00;00\nTIMECODE FORMAT:\t29.97 Drop Frame\n"
                                              "MARKERS LISTING\n") + kHeader + "1\t01:00:00;00\t0\tSamples\tspot\n"
                                              "2\t01:00:00;00\t\tSamples\tbloom\n";
    // The listing's own format must override the 25 passed in. Drop-frame 01:00:00;00 is frame
    // 108000 - 108 = 107892, and 107892 * 1001 / 30000 gives 3599.9964 s.
    ParseProToolsMarkers(WriteText(dir, dropFrame), 25.0f, markers, nullptr, {});
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_NEAR(markers[0].time, 3599.9964, 1e-3);
    EXPECT_NEAR(markers[1].time, 3599.9964, 1e-3);
    const std::string bare = std::string("MARKERS LISTING\n") + kHeader + "1\t00:00:01:12\t\tSamples\tspot\n";
    // With no format line the rate passed in applies, and with no session start the time counts
    // from zero: 1 + 12 / 25 = 1.48 s.
    ParseProToolsMarkers(WriteText(dir, bare), 25.0f, markers, nullptr, {});
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_NEAR(markers[0].time, 1.48, 1e-5);
    // A file that can't be opened must clear the marker left by the previous call.
    ParseProToolsMarkers(dir / "missing.txt", 25.0f, markers, nullptr, {});
    EXPECT_TRUE(markers.empty());
}

// Marker times keep the sample they name, an hour into the session.
TEST(MarkerImport, TimesAreExactToTheSample) {
    ScopedTempDir dir("qf-markers");
    struct Case {
        const char* location;
        const char* samples;
        // One frame is 48000 / 25 = 1920 samples, so the ".50" in the last case, half a frame,
        // adds 960.
        int64_t expected; // samples from timecode zero at 48 kHz
    } cases[] = {
        {"01:00:01:00", "48001", 3600LL * 48000 + 48001},
        {"01:00:01:00", "7", 3600LL * 48000 + 7},
        {"01:00:01:03", "", 3601LL * 48000 + 3 * 1920},
        {"01:00:01:03.50", "", 3601LL * 48000 + 3 * 1920 + 960},
    };
    for (const Case& c : cases) {
        std::vector<ProToolsMarker> markers;
        const std::string text = std::string("SAMPLE RATE:\t48000\nSESSION START TIMECODE:\t01:00:00:00\n"
                                             "TIMECODE FORMAT:\t25 Frame\nMARKERS LISTING\n") +
                                 kHeader + "1\t" + c.location + "\t" + c.samples + "\tSamples\tspot\n";
        ParseProToolsMarkers(WriteText(dir, text), 25.0f, markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.location;
        // Near 3600 s a float moves in steps of about 0.00024 s, almost 12 samples at 48 kHz, so
        // the offsets of 7 and 48001 would be lost if the time were rounded to one.
        EXPECT_EQ(std::llround(markers[0].time * 48000.0), c.expected) << c.location << " " << c.samples;
    }
}

// Imported scenes join in time order, each running to the next and the last
// to the project's end; the undo step is the importing edit's (the trace
// import's session test undoes them with its events).
TEST(MarkerImport, ScenesJoinTheProjectInTimeOrder) {
    Document document;
    document.totalDuration = 100.0f;
    // The undo history is global, so it's emptied first; otherwise steps left by other tests could
    // fail the last check.
    ClearUndoHistory();
    // Given latest first, so the order in the document proves that the import sorts them.
    std::vector<ProToolsScene> scenes(2);
    scenes[0].time = 40.0f;
    SetFixedText(scenes[0].name, "Later");
    scenes[1].time = 10.0f;
    SetFixedText(scenes[1].name, "Sooner");
    SetFixedText(scenes[1].keywords, "night");
    // An empty list adds nothing and reports 0.
    EXPECT_EQ(AppendImportedScenes(document, {}), 0);
    EXPECT_TRUE(document.scenes.empty());
    EXPECT_EQ(AppendImportedScenes(document, scenes), 2);
    ASSERT_EQ(document.scenes.size(), 2u);
    EXPECT_EQ(FixedText(document.scenes[0].name), "Sooner");
    EXPECT_EQ(document.scenes[0].inTime, 10.0f);
    // The end comes from the next scene's start, 40, while the last scene takes totalDuration,
    // 100.
    EXPECT_EQ(document.scenes[0].outTime, 40.0f);
    EXPECT_EQ(FixedText(document.scenes[0].keywords), "night");
    EXPECT_EQ(document.scenes[1].inTime, 40.0f);
    EXPECT_EQ(document.scenes[1].outTime, 100.0f);
    EXPECT_TRUE(gUndoHistory.undoStack.empty()) << "the step is the caller's";
}

} // namespace
