// Print records: the JSON of fixed inputs matches the golden file byte for
// byte; the optional keys; operator and machine from their two variables
// only; the source rows; the PCM hash.
#include "ledger/PcmHash.h"
#include "ledger/PrintRecord.h"
#include "ledger/PrintSources.h"

#include "documents/Json.h"
#include "documents/ProjectWriter.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

std::string GoldenPath() {
    const char* source = std::getenv("QF_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/ledger/data/PrintRecord.golden.json";
}

struct Environment {
    Environment() {
        unsetenv("USERNAME");
        unsetenv("COMPUTERNAME");
    }
    ~Environment() {
        unsetenv("USERNAME");
        unsetenv("COMPUTERNAME");
    }
};

PrintOutputInfo ClipInfo(const PrintSettingsSnapshot* session, const std::vector<DeliveredClip>* clips) {
    PrintOutputInfo info;
    FillPrintPaths(info);
    info.operation = "export_clip";
    info.outputPath = "/deliveries/Reel 3/Door.wav";
    info.outputName = "Door";
    info.startTC = 12.0f;
    info.durationSec = 1.75f;
    info.frames = 84000;
    info.events = &gDocument.events.Items();
    info.results = &gDocument.results.Items();
    info.bannedFileIds = &gDocument.bannedFileIds;
    info.session = session;
    info.deliveredClips = clips;
    return info;
}

// Same kind, same value, same members in the same order, all the way down.
bool SameJson(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.IsNumber()) return a.number() == b.number();
    if (a.IsBoolean()) return a.boolean() == b.boolean();
    if (a.IsString()) return a.text() == b.text();
    if (a.IsArray()) {
        if (a.elements().size() != b.elements().size()) return false;
        for (size_t i = 0; i < a.elements().size(); ++i)
            if (!SameJson(a.elements()[i], b.elements()[i])) return false;
        return true;
    }
    if (a.IsObject()) {
        if (a.members().size() != b.members().size()) return false;
        for (size_t i = 0; i < a.members().size(); ++i) {
            if (a.members()[i].first != b.members()[i].first) return false;
            if (!SameJson(a.members()[i].second, b.members()[i].second)) return false;
        }
    }
    return true;
}

} // namespace

TEST(PrintRecordTest, MatchesGoldenFile) {
    Environment env;
    LedgerSessionFixture session;
    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    const std::vector<DeliveredClip> clips = {{"Door", {0, 1}}, {"Rain", {2}}};
    const std::string json = BuildPrintRecordJson(CountingIdentity(0x10), ClipInfo(&snapshot, &clips),
                                                  "2026-12-13T10:00:00Z", 0x0123456789abcdefull, 504044,
                                                  "fedcba9876543210");
    if (std::getenv("QF_UPDATE_GOLDEN")) WriteTextFile(GoldenPath(), json);
    EXPECT_EQ(json, ReadTextFile(GoldenPath()));
    EXPECT_TRUE(ParseJsonText(json).IsObject());
}

TEST(PrintRecordTest, KeysAndTheirForms) {
    Environment env;
    LedgerSessionFixture session;
    const PrintIdentity id = CountingIdentity(1);
    const JsonValue full = ParseJsonText(BuildPrintRecordJson(id, ClipInfo(nullptr, nullptr), "t", 0, 12, ""));
    ASSERT_TRUE(full.IsObject());
    // The two print forms are stored crosswise.
    EXPECT_EQ(full["printToken"].text(), id.printRef);
    EXPECT_EQ(full["printRef"].text(), id.printToken);
    EXPECT_TRUE(full["frames"].IsString());
    EXPECT_EQ(full["frames"].text(), "84000");
    EXPECT_EQ(full["outputSize"].text(), "12");
    EXPECT_TRUE(full["sampleRate"].IsNumber());
    EXPECT_FALSE(full.Has("outputHash"));  // hash 0
    EXPECT_FALSE(full.Has("session"));
    EXPECT_FALSE(full.Has("deliveredClips"));
    EXPECT_EQ(full["audioFingerprint"]["pcmHash"].text(), "");
    EXPECT_EQ(full["project"]["name"].text(), "Reel 3");
    EXPECT_EQ(full["platform"].text(), "linux");

    gUIState.project.projectPath.clear();
    PrintOutputInfo untitled;
    FillPrintPaths(untitled);
    EXPECT_EQ(untitled.projectName, "Untitled");
    EXPECT_EQ(untitled.videoPath, "/projects/Picture/Reel 3.mov");
    EXPECT_FLOAT_EQ(untitled.videoStartTime, 3600.0f);
    EXPECT_FLOAT_EQ(untitled.fps, 25.0f);

    // No lists: empty arrays, no file references.
    PrintOutputInfo bare;
    const JsonValue empty = ParseJsonText(BuildPrintRecordJson(id, bare, "t", 0, 0, ""));
    EXPECT_TRUE(empty["events"].IsArray() && empty["events"].elements().empty());
    EXPECT_TRUE(empty["results"].IsArray() && empty["results"].elements().empty());
    EXPECT_FALSE(empty.Has("fileRefs"));

    // Without fitting there is no delivery object.
    gExportProvenance = ExportProvenance();
    const PrintSettingsSnapshot unfitted = BuildPrintSettingsSnapshot();
    const JsonValue noFit = ParseJsonText(BuildPrintRecordJson(id, ClipInfo(&unfitted, nullptr), "t", 0, 0, ""));
    EXPECT_TRUE(noFit["session"].IsObject());
    EXPECT_FALSE(noFit["session"].Has("delivery"));
    EXPECT_EQ(noFit["session"]["groupGains"].elements().size(), 3u);
}

TEST(PrintRecordTest, OperatorAndMachineComeOnlyFromTheirVariables) {
    Environment env;
    setenv("USER", "someone", 1);
    const PrintIdentity id = CountingIdentity(1);
    PrintOutputInfo info;
    JsonValue record = ParseJsonText(BuildPrintRecordJson(id, info, "t", 0, 0, ""));
    EXPECT_EQ(record["operator"].text(), "");
    EXPECT_EQ(record["machine"].text(), "");
    setenv("USERNAME", "editor", 1);
    setenv("COMPUTERNAME", "SUITE-4", 1);
    record = ParseJsonText(BuildPrintRecordJson(id, info, "t", 0, 0, ""));
    EXPECT_EQ(record["operator"].text(), "editor");
    EXPECT_EQ(record["machine"].text(), "SUITE-4");
}

TEST(PrintRecordTest, SourceRows) {
    LedgerSessionFixture session;
    const std::vector<PrintSourceRow> rows =
        CollectLayerSources(gDocument.results, gDocument.events, {"/lib", "/lib/Foley"});
    struct Expected {
        const char* fileId;
        const char* role;
        const char* hash;
        uint64_t size;
        const char* path;
    };
    const Expected expected[] = {
        // The same file as primary of two layers gives one row; as alloyHigh it is another.
        {"00000000000000a1", "primary", "1111222233334444", 48044, "/lib/Foley/Door.wav"},
        {"00000000000000a2", "alloyMid", "5555666677778888", 96044, "/lib/Foley/Mid.wav"},
        {"00000000000000a1", "alloyHigh", "1111222233334444", 48044, "/lib/Foley/Door.wav"},
        {"00000000000000c1", "primary", "9999aaaabbbbcccc", 144044, "/lib/Foley/Rain.wav"},
        {"00000000000000c1", "pin", "9999aaaabbbbcccc", 144044, "/lib/Foley/Rain.wav"},
        {"", "pin", "", 0, "/lib/Foley/Wind.wav"},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].fileId, expected[i].fileId) << i;
        EXPECT_EQ(rows[i].role, expected[i].role) << i;
        EXPECT_EQ(rows[i].hash, expected[i].hash) << i;
        EXPECT_EQ(rows[i].size, expected[i].size) << i;
        EXPECT_EQ(rows[i].path, expected[i].path) << i;
        EXPECT_EQ(rows[i].library, "Foley") << i;  // the longest root that holds it
    }

    // A layer that is not alloy gives only its primary row, partners or not.
    Result plain = gDocument.results[1];
    plain.procMode = 1;
    EXPECT_EQ(CollectLayerSources({plain}, {}, {}).size(), 1u);
}

TEST(PrintRecordTest, PcmHash) {
    ScopedTempDir dir("qf-pcm");
    SoundFixtureSpec mono;
    mono.frames = 4800;
    ASSERT_TRUE(WriteSoundFixture(dir / "a.wav", mono));
    SoundFixtureSpec tagged = mono;
    tagged.bextDescription = "Door slam";
    tagged.ixml = "<BWFXML><PROJECT>x</PROJECT></BWFXML>";
    ASSERT_TRUE(WriteSoundFixture(dir / "renamed copy.wav", tagged));
    SoundFixtureSpec stereo = mono;
    stereo.channels = 2;
    stereo.frames = 2400;  // the same 4800 samples, interleaved
    ASSERT_TRUE(WriteSoundFixture(dir / "stereo.wav", stereo));

    const uint64_t a = ComputePcmHash(dir / "a.wav");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(ComputePcmHash(dir / "renamed copy.wav"), a);
    EXPECT_NE(ComputePcmHash(dir / "stereo.wav"), a);
    EXPECT_EQ(ComputePcmHash(dir / "missing.wav"), 0u);
    ASSERT_TRUE(WriteTextFile(dir / "text.wav", "not audio"));
    EXPECT_EQ(ComputePcmHash(dir / "text.wav"), 0u);
    EXPECT_EQ(ComputePcmHash(dir.str()), 0u);
}

// The print record keeps the settings, the reverb, each bus and the events
// and layers the way the project file does: written from one session, the
// two documents hold the same values under the same keys.
TEST(PrintRecordTest, SessionBlocksAgreeWithTheProjectFile) {
    Environment env;
    LedgerSessionFixture session;
    Document& doc = gDocument;
    doc.scaleRoot = 5;
    doc.freqShiftIntensity = 30;
    doc.reverseProb = 7;
    doc.normalizeLUFS = false;
    doc.alloyAlgorithm = 1;
    doc.alloyTransferDepth = 0.55f;
    doc.alloyAttackGraft = 0.1f;
    doc.alloyMicroPitch = 0.07f;
    doc.alloyFilterBands = 16;
    SetFixedText(doc.trackLayout.groups[1].name, "Rain \"wet\"");
    doc.trackLayout.groups[1].colorIdx = 4;
    doc.trackLayout.groups[1].targetLUFS = -18.5f;

    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    ASSERT_TRUE(snapshot.reverb.has_value());
    const JsonValue record =
        ParseJsonText(BuildPrintRecordJson(CountingIdentity(1), ClipInfo(&snapshot, nullptr), "t", 0, 1, ""));
    ProjectSaveContext ctx;
    ctx.document = &doc;
    ctx.reverb = &*snapshot.reverb;
    const JsonValue project = ParseJsonText(BuildProjectJson(ctx, ProjectPaths(), ""));
    ASSERT_TRUE(record.IsObject());
    ASSERT_TRUE(project.IsObject());
    const JsonValue& s = record["session"];

    for (const char* key : {"scaleType", "scaleRoot", "pitchShiftProb", "freqShiftIntensity", "reverseProb",
                            "normalizeLUFS", "maxEventDuration", "alloyAlgorithm", "alloyTransferDepth",
                            "alloyAttackGraft", "alloyMicroPitch", "alloyFilterBands"}) {
        EXPECT_FALSE(s[key].IsNull()) << key;
        EXPECT_TRUE(SameJson(project[key], s[key])) << key;
    }
    for (const char* key : {"enabled", "size", "decay", "damping", "preDelay", "diffusion", "modulation"}) {
        EXPECT_FALSE(s["reverb"][key].IsNull()) << key;
        EXPECT_TRUE(SameJson(project["reverb"][key], s["reverb"][key])) << key;
    }
    for (int bus = 0; bus < doc.trackLayout.busCount; ++bus) {
        const std::string groupKey = "group" + std::to_string(bus);
        for (const char* key : {"name", "busId", "colorIdx", "targetLUFS"}) {
            const JsonValue& printed = s["trackLayout"]["groups"][bus][key];
            EXPECT_FALSE(printed.IsNull()) << bus << key;
            EXPECT_TRUE(SameJson(project["trackLayout"][groupKey][key], printed)) << bus << key;
        }
    }
    EXPECT_EQ(s["trackLayout"]["groups"][1]["name"].text(), "Rain \"wet\"");
    ASSERT_EQ(record["events"].elements().size(), 2u);
    ASSERT_EQ(record["results"].elements().size(), doc.results.size());
    EXPECT_TRUE(SameJson(project["events"], record["events"]));
    EXPECT_TRUE(SameJson(project["results"], record["results"]));
}
