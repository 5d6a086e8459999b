// The ".qftrace" file: a golden file byte for byte, reading it back, names
// with control characters, timecodes, files that must be refused without
// touching the shown result (every cut and one-byte damage among them, the
// damaged file kept as ".bad"), and a failed save giving the system's
// reason.
#include "video/TraceFile.h"

#include "documents/Json.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// Binary mode keeps the bytes as they are for the exact comparisons below. A file that cannot be
// opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The unnamed stream is closed when the statement ends, so the text is on
// hand for a reader as soon as this returns.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The result that the golden text below was written for, so changing a value here means changing
// that text too. Frame 1 has the highest composite, and both events take their picture measures
// from it.
TraceResult SmallResult() {
    TraceResult r;
    r.valid = true;
    r.fps = 10.0f;
    r.duration = 0.3f;
    r.numFrames = 3;
    r.maxCompositeEnergy = 0.5f;
    r.frames.resize(3);
    for (int i = 0; i < 3; ++i) {
        TraceFrame& f = r.frames[size_t(i)];
        f.time = 0.1f * float(i);
        f.brightness = 0.2f + 0.1f * float(i);
        f.brightnessDelta = i == 0 ? 0.0f : 0.1f;
        f.motion = 0.01f * float(i);
        f.composite = i == 1 ? 0.5f : 0.1f;
        f.adaptiveThr = 0.05f;
        f.accentThr = 0.08f;
        f.histogramDiff = i == 1 ? 0.3f : 0.0f;
        f.foregroundMass = 0.25f;
        f.panX = -0.5f;
        f.impact = 0.75f * float(i == 1);
        f.colorTemp = -0.125f;
        f.saturation = 0.5f;
        f.rawMotion = 9.0f; // never written
    }
    // One record is filled, pushed, changed and pushed again, so the second event keeps the first
    // one's intensity, duration and depth.
    TraceRecord e;
    e.time = 0.1f;
    e.type = 0;
    e.layer = 0;
    e.confidence = 1.0f;
    e.intensity = 0.8f;
    e.suggestedDuration = 0.3f;
    e.shotIndex = 0;
    e.depthSalience = 1.0f;
    r.events.push_back(e);
    // Far beyond the 0.3 s of film on purpose, to test how the writer finds a frame for an event
    // that has none.
    e.time = 3.04f;
    e.type = 1;
    e.layer = 1;
    e.confidence = 0.25f;
    e.shotIndex = 2;
    r.events.push_back(e);
    return r;
}

// Each number has a fixed count of decimals, and each row holds 17 values in the order of
// frame_columns. Timecodes are rounded to the nearest frame at 25 fps: 0.1 s is 2.5 frames and
// becomes :03, while 3.04 s is 76 frames, 3 s and one frame. brightnessDelta is no column; it
// appears just inside an event's "obj".
const char* const kGolden =
    "{\n  \"qftrace_version\": 1,\n  \"note\": \"work-in-progress internal format\",\n"
    "  \"source\": { \"path\": \"/clips/reel \\\"A\\\"\\u0009\\\\1.mov\", \"appVersion\": \"2026.9.1\", "
    "\"sourceFps\": 25.0000, \"tcStartSec\": 0.0000, \"width\": 160, \"height\": 90 },\n"
    "  \"analysis\": { \"analysisFps\": 10.0000, \"durationSec\": 0.3000, \"numFrames\": 3, \"maxComposite\": 0.500000 },\n"
    "  \"params\": { \"sensitivity\": 0.9000, \"minEventGap\": 0.2500, \"adaptiveWindowSec\": 4.0000 },\n"
    "  \"frame_columns\": [\"time\",\"brightness\",\"motion\",\"cameraMotion\",\"foregroundMass\",\"panX\",\"panY\","
    "\"spatialSpread\",\"impact\",\"flow\",\"composite\",\"adaptiveThr\",\"accentThr\",\"localMotionPeak\","
    "\"histogramDiff\",\"colorTemp\",\"saturation\"],\n"
    "  \"frames\": [\n"
    "    [0.000,0.2000,0.0000,0.0000,0.2500,-0.500,0.000,0.000,0.0000,0.0000,0.10000,0.05000,0.08000,0.0000,0.0000,-0.125,0.500],\n"
    "    [0.100,0.3000,0.0100,0.0000,0.2500,-0.500,0.000,0.000,0.7500,0.0000,0.50000,0.05000,0.08000,0.0000,0.3000,-0.125,0.500],\n"
    "    [0.200,0.4000,0.0200,0.0000,0.2500,-0.500,0.000,0.000,0.0000,0.0000,0.10000,0.05000,0.08000,0.0000,0.0000,-0.125,0.500]\n"
    "  ],\n"
    "  \"events\": [\n"
    "    { \"id\": 0, \"time\": 0.100, \"timecode\": \"00:00:00:03\", \"layer\": \"FG\", \"type\": \"Spot\", "
    "\"depthSalience\": 1.000, \"intensity\": 0.800, \"confidence\": 1.000, \"duration\": 0.300, \"shotIndex\": 0, "
    "\"obj\": { \"composite\": 0.50000, \"adaptiveThr\": 0.05000, \"accentThr\": 0.08000, \"foregroundMass\": 0.250, "
    "\"impact\": 0.7500, \"brightnessDelta\": 0.1000, \"histDiff\": 0.3000, \"flow\": 0.0000, \"cameraMotion\": 0.000, "
    "\"spatialSpread\": 0.000, \"brightness\": 0.300, \"localMotionPeak\": 0.0000, \"panX\": -0.500 }, "
    "\"annotation\": { \"user_layer\": \"\", \"user_action\": \"\", \"note\": \"\" } },\n"
    // Past the last frame: the window clips to the last frames, which peak at frame 1.
    "    { \"id\": 1, \"time\": 3.040, \"timecode\": \"00:00:03:01\", \"layer\": \"BG\", \"type\": \"Cluster\", "
    "\"depthSalience\": 1.000, \"intensity\": 0.800, \"confidence\": 0.250, \"duration\": 0.300, \"shotIndex\": 2, "
    "\"obj\": { \"composite\": 0.50000, \"adaptiveThr\": 0.05000, \"accentThr\": 0.08000, \"foregroundMass\": 0.250, "
    "\"impact\": 0.7500, \"brightnessDelta\": 0.1000, \"histDiff\": 0.3000, \"flow\": 0.0000, \"cameraMotion\": 0.000, "
    "\"spatialSpread\": 0.000, \"brightness\": 0.300, \"localMotionPeak\": 0.0000, \"panX\": -0.500 }, "
    "\"annotation\": { \"user_layer\": \"\", \"user_action\": \"\", \"note\": \"\" } }\n"
    "  ]\n}\n";

// The path holds a quote, a tab and a backslash, which all need escaping in JSON. The start
// timecode is left at its default, which the golden text shows as 0.
TraceSourceInfo Source() {
    TraceSourceInfo s;
    s.videoPath = "/clips/reel \"A\"\t\\1.mov";
    s.appVersion = "2026.9.1";
    s.sourceFps = 25.0f;
    s.width = 160;
    s.height = 90;
    return s;
}

TEST(TraceFileTest, WritesTheGoldenFileByteForByte) {
    ScopedTempDir dir("qf-trace");
    const std::string path = dir / "reel_trace.qftrace";
    ASSERT_TRUE(SaveTrace(path.c_str(), SmallResult(), TraceParams(), Source()));
    EXPECT_EQ(ReadAll(path), kGolden);
    // Equal bytes alone would also accept a golden text that is not valid JSON, so it is parsed as
    // well.
    EXPECT_TRUE(ParseJsonText(ReadAll(path)).IsObject());
}

TEST(TraceFileTest, ReadsBackWhatItWrote) {
    ScopedTempDir dir("qf-trace");
    const std::string path = dir / "t.qftrace";
    ASSERT_TRUE(SaveTrace(path.c_str(), SmallResult(), TraceParams(), Source()));
    TraceResult r;
    ASSERT_TRUE(LoadTrace(path.c_str(), r));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.fps, 10.0f);
    EXPECT_EQ(r.numFrames, 3);
    EXPECT_FLOAT_EQ(r.maxCompositeEnergy, 0.5f);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_FLOAT_EQ(r.frames[1].composite, 0.5f);
    EXPECT_FLOAT_EQ(r.frames[1].impact, 0.75f);
    EXPECT_FLOAT_EQ(r.frames[2].colorTemp, -0.125f);
    // The file has no column for the change in brightness, so loading takes the difference to the
    // row before: 0.4 - 0.3 = 0.1. The first row has none before it and gets 0.
    EXPECT_NEAR(r.frames[2].brightnessDelta, 0.1f, 1e-6f) << "rebuilt from neighbouring rows";
    EXPECT_EQ(r.frames[0].brightnessDelta, 0.0f);
    // The saved result had 9 here; the value is not in the file, so it comes back as 0.
    EXPECT_EQ(r.frames[1].rawMotion, 0.0f);
    ASSERT_EQ(r.events.size(), 2u);
    const TraceRecord& bg = r.events[1];
    EXPECT_FLOAT_EQ(bg.time, 3.04f);
    EXPECT_EQ(bg.type, 1);
    // The shape is not stored; it follows from the type, here a cluster.
    EXPECT_EQ(bg.suggestedShape, 1);
    EXPECT_EQ(bg.layer, 1);
    EXPECT_FLOAT_EQ(bg.confidence, 0.25f);
    EXPECT_EQ(bg.shotIndex, 2);
    // An event's own picture measures come from its "obj" block, which was filled from frame 1
    // with brightness 0.3.
    EXPECT_FLOAT_EQ(bg.brightness, 0.3f);
    EXPECT_FLOAT_EQ(bg.panX, -0.5f);
    EXPECT_EQ(bg.suggestedSpread, 0.0f) << "from the picture's spatial spread";
    // Neither the gain nor a curve is in the file, so a loaded event has a gain of 1 and no curve.
    EXPECT_EQ(bg.suggestedGain, 1.0f);
    EXPECT_FALSE(bg.hasCurve);
    // The strength is worked out again from stored values: composite 0.5 over maximum 0.5 is 1.
    EXPECT_NEAR(r.events[0].compositeStrength, 1.0f, 1e-6f);
    EXPECT_NEAR(bg.compositeStrength, 1.0f, 1e-5f);
}

// The result has an event but no frames, so the writer must get by without a frame to take
// measures from.
TEST(TraceFileTest, TimecodesAndEmptyLists) {
    TraceResult r;
    TraceRecord e;
    e.time = 3.04f;
    r.events.push_back(e);
    TraceSourceInfo s;
    // A rate of 0 is counted as 25 fps, so both rounds expect the same timecode and nothing is
    // divided by zero.
    for (float fps : {25.0f, 0.0f}) {
        s.sourceFps = fps;
        EXPECT_NE(FormatTrace(r, TraceParams(), s).find("\"timecode\": \"00:00:03:01\""), std::string::npos) << fps;
    }
    s.sourceFps = 24.0f;
    // The start time is added before the split into fields: 3600 s gives the hour, and 3.04 s at
    // 24 fps is 72.96 frames, rounded to 73, or 3 s and one frame.
    s.tcStartSec = 3600.0f;
    EXPECT_NE(FormatTrace(r, TraceParams(), s).find("\"timecode\": \"01:00:03:01\""), std::string::npos);
    const std::string empty = FormatTrace(TraceResult(), TraceParams(), s);
    // An empty list still has its brackets on separate lines, as a filled one does.
    EXPECT_NE(empty.find("  \"frames\": [\n  ],\n"), std::string::npos);
    EXPECT_NE(empty.find("  \"events\": [\n  ]\n}\n"), std::string::npos);
}

TEST(TraceFileTest, EveryControlCharacterInANameIsEscaped) {
    std::string name = "x";
    // Starts at 1 because the parser below reads from a C string, where a zero byte would be the
    // end.
    for (int c = 1; c < 0x20; ++c)
        name += char(c);
    std::string out;
    AppendTraceJsonString(out, name + "\"\\");
    const char* cursor = out.c_str();
    // The parser takes its cursor by reference and moves it, so it needs a variable of its own and
    // cannot be given out.c_str() directly.
    EXPECT_EQ(ParseJsonString(cursor), name + "\"\\");
    for (char c : out)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

// With no "analysis" block the rate is the inverse of the time between rows: 1 / 0.1 = 10. The
// rows stop after two of the 17 columns, which is accepted, and the change in brightness is 0.25 -
// 0.5 = -0.25.
TEST(TraceFileTest, MissingFpsComesFromTheFrameTimes) {
    ScopedTempDir dir("qf-trace");
    const std::string path = dir / "t.qftrace";
    WriteAll(path, "{\"frames\": [[0.0, 0.5], [0.1, 0.25]], \"events\": []}");
    TraceResult r;
    ASSERT_TRUE(LoadTrace(path.c_str(), r));
    EXPECT_NEAR(r.fps, 10.0f, 1e-3f);
    EXPECT_EQ(r.numFrames, 2);
    EXPECT_FLOAT_EQ(r.frames[1].brightnessDelta, -0.25f);
}

// The shown result is passed as the output itself, so a load may write to it only once the whole
// file has been accepted. The counts are checked after each refusal because one early write would
// already lose what the user sees.
TEST(TraceFileTest, RefusedFilesLeaveTheShownResultAlone) {
    ScopedTempDir dir("qf-trace");
    TraceResult shown = SmallResult();
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not json", "hello"},
        {"frames without events", "{\"frames\": [[0, 1]]}"},
        {"array root", "[1, 2]"},
        {"nothing inside", "{\"frames\": [], \"events\": []}"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "bad.qftrace";
        WriteAll(path, c.text);
        // Declared inside the loop, so a message found here was written for this case and is not
        // left from the one before.
        std::string error;
        EXPECT_FALSE(LoadTrace(path.c_str(), shown, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(shown.frames.size(), 3u) << c.name;
        EXPECT_EQ(shown.events.size(), 2u) << c.name;
        EXPECT_TRUE(shown.valid) << c.name;
    }
    EXPECT_FALSE(LoadTrace((dir / "missing.qftrace").c_str(), shown));
    // On Linux a folder can be opened for reading and fails only when it is read, so a successful
    // open is not enough.
    EXPECT_FALSE(LoadTrace(dir.str().c_str(), shown)) << "a folder";
    EXPECT_FALSE(LoadTrace(nullptr, shown));

    // Over the size cap: refused before reading, with its own message.
    const std::string big = dir / "big.qftrace";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to the cap and writing one byte makes the file one byte too long without writing
        // the rest. The inner block closes the stream before the load looks at the size.
        out.seekp(std::streamoff(kMaxTraceFileBytes));
        out.put(' ');
    }
    std::string error;
    EXPECT_FALSE(LoadTrace(big.c_str(), shown, &error));
    EXPECT_NE(error.find("64 MiB"), std::string::npos) << error;
    EXPECT_EQ(shown.frames.size(), 3u);

    // Short text that would make millions of records.
    std::string bomb = "{\"frames\": [], \"events\": [";
    // About 660 KB of text, far below the 64 MiB cap, so the size check lets it pass and the
    // refusal must come from what the text holds.
    for (int i = 0; i < 220000; ++i)
        bomb += i ? ",{}" : "{}";
    bomb += "]}";
    WriteAll(big, bomb);
    EXPECT_FALSE(LoadTrace(big.c_str(), shown, &error));
    EXPECT_EQ(shown.events.size(), 2u);
}

// The counts a text loads as, or "refused".
std::string LoadedCounts(const std::string& text) {
    // The counts are returned as text so that a mismatch prints as a readable line. The result
    // starts empty on each call, so nothing is carried over between the thousands of damaged texts
    // tried below.
    TraceResult r;
    std::string error;
    bool damaged = false;
    if (!ParseTraceText(text, r, error, damaged)) return "refused";
    return std::to_string(r.frames.size()) + " frames, " + std::to_string(r.events.size()) + " events";
}

// Damage may change a value without being noticed, such as a 0 written over another digit. The
// rule tested is narrower: a text is either refused or gives as many frames and events as the
// whole one, so no record drops out silently.
TEST(TraceFileTest, NoCutOrOneByteDamageLoadsLess) {
    TraceResult r = SmallResult();
    r.events.push_back(r.events[0]);
    const std::string whole = FormatTrace(r, TraceParams(), Source());
    const std::string counts = LoadedCounts(whole);
    ASSERT_EQ(counts, "3 frames, 3 events");
    // Position of the closing brace. The text ends in a newline after it, so the one cut that may
    // still load is the one that loses just that newline.
    const size_t lastByte = whole.find_last_not_of(" \n");
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        const std::string loaded = LoadedCounts(whole.substr(0, cut));
        EXPECT_TRUE(loaded == "refused" || (cut > lastByte && loaded == counts)) << "cut at " << cut << ": " << loaded;
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        // Bytes that mean something to a JSON reader: a letter outside a string, a digit, a space,
        // a closing quote, bracket or brace, and the zero byte that ends a C string early.
        for (char byte : {'x', '0', ' ', '"', ']', '}', '\0'}) {
            // Writing the same byte again would damage nothing.
            if (whole[at] == byte) continue;
            std::string text = whole;
            text[at] = byte;
            const std::string loaded = LoadedCounts(text);
            EXPECT_TRUE(loaded == "refused" || loaded == counts) << "byte " << at << ": " << loaded;
        }
    }
}

// Three things must hold after damage is found: the shown result is kept, the message names the
// copy, and both the copy and the original have the bytes that were read.
TEST(TraceFileTest, DamagedFileIsRefusedAndKept) {
    ScopedTempDir dir("qf-trace");
    const std::string path = dir / "reel.qftrace";
    TraceResult r = SmallResult();
    const std::string whole = FormatTrace(r, TraceParams(), Source());
    // Cut after the first event: the parser would close the lists itself.
    const std::string cut = whole.substr(0, whole.find("} },\n") + 4);
    WriteAll(path, cut);
    TraceResult shown = SmallResult();
    shown.events.resize(1);
    std::string error;
    // Captured to keep what the load prints out of the test output; the text itself is not
    // checked.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LoadTrace(path.c_str(), shown, &error));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "This .qftrace file is damaged and was not loaded. A copy was kept as " + path + ".bad.");
    EXPECT_EQ(shown.events.size(), 1u) << "the shown result is untouched";
    EXPECT_EQ(ReadAll(path + ".bad"), cut);
    EXPECT_EQ(ReadAll(path), cut);
}

// The old file must survive a failed save, so the new text may not be written over it before it is
// complete.
TEST(TraceFileTest, FailedSaveGivesTheSystemsReason) {
    ScopedTempDir dir("qf-trace");
    const std::string path = dir / "reel.qftrace";
    WriteAll(path, "old");
    std::string why;
    {
        // No file may grow past 64 bytes while this object lives, and the trace is far longer, so
        // writing stops partway. The block ends before the checks, which lifts the limit again.
        ScopedFileSizeLimit limit(64);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(SaveTrace(path.c_str(), SmallResult(), TraceParams(), Source(), why));
    }
    // The system's own text for the error EFBIG, which a write past the file size limit gives.
    EXPECT_EQ(why, "File too large");
    EXPECT_EQ(ReadAll(path), "old");
    EXPECT_FALSE(SaveTrace("", SmallResult(), TraceParams(), Source(), why));
    EXPECT_FALSE(why.empty());
}

// Starts from a filled result, so each check sees a value that really had to be reset.
// StartPictureTrace relies on this state: it refuses while valid is set.
TEST(TraceFileTest, ClearEmptiesAResult) {
    TraceResult r = SmallResult();
    ClearTraceResult(r);
    EXPECT_FALSE(r.valid);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.maxCompositeEnergy, 0.0f);
}

} // namespace
