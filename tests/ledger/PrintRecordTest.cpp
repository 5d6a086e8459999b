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

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// The path points into the source tree, not the build output, so an updated golden file lands
// where it is kept. Without the variable the tests have to run from the source root.
std::string GoldenPath() {
    const char* source = std::getenv("QF_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/ledger/data/PrintRecord.golden.json";
}

// Both variables are cleared on entry, so a record does not depend on who runs the tests or where.
// They are cleared again on exit, which keeps values set inside a test from reaching the next one.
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

// The record input holds pointers into the global document, not copies of its lists. The session
// fixture has to exist before this is called and until the JSON is built. Session and delivered
// clips may be null, and the record then leaves their keys out.
PrintOutputInfo ClipInfo(const PrintSettingsSnapshot* session, const std::vector<DeliveredClip>* clips) {
    PrintOutputInfo info;
    FillPrintPaths(info);
    info.operation = "export_clip";
    info.outputPath = "/deliveries/Reel 3/Door.wav";
    info.outputName = "Door";
    info.startTC = 12.0f;
    info.durationSec = 1.75f;
    // The count agrees with the duration: 84000 frames over 1.75 s is 48000 a second.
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
    // Kinds are compared first, so the branches below may read the second value through the
    // accessor that fits the first. Numbers have to be equal exactly, with no tolerance.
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
            // Members are compared by position, so two objects with the same keys in another order
            // count as different.
            if (a.members()[i].first != b.members()[i].first) return false;
            if (!SameJson(a.members()[i].second, b.members()[i].second)) return false;
        }
    }
    // Nulls of equal kind and objects whose members all matched end up here. Two nulls are
    // therefore the same, which callers have to rule out where a value must be present.
    return true;
}

} // namespace

TEST(PrintRecordTest, MatchesGoldenFile) {
    Environment env;
    LedgerSessionFixture session;
    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    const std::vector<DeliveredClip> clips = {{"Door", {0, 1}}, {"Rain", {2}}};
    // Identity, time, hash, size and fingerprint are passed in instead of being made inside, so
    // the text depends on fixed inputs and can be compared byte for byte.
    const std::string json = BuildPrintRecordJson(CountingIdentity(0x10), ClipInfo(&snapshot, &clips),
                                                  "2026-12-13T10:00:00Z", 0x0123456789abcdefull, 504044,
                                                  "fedcba9876543210");
    // With this variable set the golden file is rewritten before it is compared, so the comparison
    // just confirms the write. A changed format then has to be judged from the difference in the
    // file itself.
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
    // The frame count and the output size are written as JSON strings, which keeps large values
    // exact in readers that hold numbers as doubles. The sample rate is a plain number.
    EXPECT_TRUE(full["frames"].IsString());
    EXPECT_EQ(full["frames"].text(), "84000");
    EXPECT_EQ(full["outputSize"].text(), "12");
    EXPECT_TRUE(full["sampleRate"].IsNumber());
    EXPECT_FALSE(full.Has("outputHash"));  // hash 0
    EXPECT_FALSE(full.Has("session"));
    EXPECT_FALSE(full.Has("deliveredClips"));
    // Absence takes two forms in the record: an output hash of 0 drops its key, while an empty PCM
    // hash keeps the key with an empty text.
    EXPECT_EQ(full["audioFingerprint"]["pcmHash"].text(), "");
    EXPECT_EQ(full["project"]["name"].text(), "Reel 3");
    EXPECT_EQ(full["platform"].text(), "linux");

    // Clearing the project path affects the name, which falls back to a fixed word. The picture
    // path, its start time and the frame rate come from elsewhere and keep their values.
    gUIState.project.projectPath.clear();
    PrintOutputInfo untitled;
    FillPrintPaths(untitled);
    EXPECT_EQ(untitled.projectName, "Untitled");
    EXPECT_EQ(untitled.videoPath, "/projects/Picture/Reel 3.mov");
    EXPECT_FLOAT_EQ(untitled.videoStartTime, 3600.0f);
    EXPECT_FLOAT_EQ(untitled.fps, 25.0f);

    // No lists: empty arrays, no file references.
    PrintOutputInfo bare;
    // The list pointers are still null here. The builder has to accept that and write empty
    // arrays, so a reader finds both keys whether or not there was anything to list.
    const JsonValue empty = ParseJsonText(BuildPrintRecordJson(id, bare, "t", 0, 0, ""));
    EXPECT_TRUE(empty["events"].IsArray() && empty["events"].elements().empty());
    EXPECT_TRUE(empty["results"].IsArray() && empty["results"].elements().empty());
    EXPECT_FALSE(empty.Has("fileRefs"));

    // Without fitting there is no delivery object.
    gExportProvenance = ExportProvenance();
    // The snapshot copies the export state as it is at this moment, so it has to be taken after
    // the provenance was reset. The group gains are still written, one for each of the three
    // groups.
    const PrintSettingsSnapshot unfitted = BuildPrintSettingsSnapshot();
    const JsonValue noFit = ParseJsonText(BuildPrintRecordJson(id, ClipInfo(&unfitted, nullptr), "t", 0, 0, ""));
    EXPECT_TRUE(noFit["session"].IsObject());
    EXPECT_FALSE(noFit["session"].Has("delivery"));
    EXPECT_EQ(noFit["session"]["groupGains"].elements().size(), 3u);
}

TEST(PrintRecordTest, OperatorAndMachineComeOnlyFromTheirVariables) {
    Environment env;
    // A user name is set under the other common variable to show that it is not used as a
    // fallback. Unset variables give empty texts, not missing keys.
    setenv("USER", "someone", 1);
    const PrintIdentity id = CountingIdentity(1);
    PrintOutputInfo info;
    JsonValue record = ParseJsonText(BuildPrintRecordJson(id, info, "t", 0, 0, ""));
    EXPECT_EQ(record["operator"].text(), "");
    EXPECT_EQ(record["machine"].text(), "");
    setenv("USERNAME", "editor", 1);
    setenv("COMPUTERNAME", "SUITE-4", 1);
    // The same input now gives other names, which shows that the variables are read each time a
    // record is built and are not kept from the first call.
    record = ParseJsonText(BuildPrintRecordJson(id, info, "t", 0, 0, ""));
    EXPECT_EQ(record["operator"].text(), "editor");
    EXPECT_EQ(record["machine"].text(), "SUITE-4");
}

TEST(PrintRecordTest, SourceRows) {
    LedgerSessionFixture session;
    // The library roots are nested, and a file under the inner one lies under both. The longer
    // root wins, and its last path component becomes the library name.
    const std::vector<PrintSourceRow> rows =
        CollectLayerSources(gDocument.results, gDocument.events, {"/lib", "/lib/Foley"});
    // A row is identified by file and role together, so one file can appear several times in
    // different roles but once in each. The rows are compared by position, which makes the order
    // of the output part of what is tested.
    struct Expected {
        const char* fileId;
        const char* role;
        const char* hash;
        uint64_t size;
        const char* path;
    };
    // The last row has a path but no id, hash or size: a pinned file without an identity is still
    // listed and not dropped.
    const Expected expected[] = {
        // The same file as primary of two layers gives one row; as alloyHigh it is another.
        {"00000000000000a1", "primary", "1111222233334444", 48044, "/lib/Foley/Door.wav"},
        {"00000000000000a2", "alloyMid", "5555666677778888", 96044, "/lib/Foley/Mid.wav"},
        {"00000000000000a1", "alloyHigh", "1111222233334444", 48044, "/lib/Foley/Door.wav"},
        {"00000000000000c1", "primary", "9999aaaabbbbcccc", 144044, "/lib/Foley/Rain.wav"},
        {"00000000000000c1", "pin", "9999aaaabbbbcccc", 144044, "/lib/Foley/Rain.wav"},
        {"", "pin", "", 0, "/lib/Foley/Wind.wav"},
    };
    // The size is required to match before the loop, which would otherwise index past the end of
    // the expected table when there are extra rows.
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
    // The layer is a copy, so changing its mode leaves the session alone. Empty event and root
    // lists are accepted too.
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
    // The second file has another name and extra metadata but the same samples. Its hash has to
    // agree, because the fingerprint covers the audio and not the bytes of the file.
    ASSERT_TRUE(WriteSoundFixture(dir / "renamed copy.wav", tagged));
    SoundFixtureSpec stereo = mono;
    stereo.channels = 2;
    stereo.frames = 2400;  // the same 4800 samples, interleaved
    ASSERT_TRUE(WriteSoundFixture(dir / "stereo.wav", stereo));

    const uint64_t a = ComputePcmHash(dir / "a.wav");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(ComputePcmHash(dir / "renamed copy.wav"), a);
    // Both files hold 4800 samples with the same values in the same order. They differ in the hash
    // because frame count and channel count are mixed in after the samples: 4800 and 1 against
    // 2400 and 2.
    EXPECT_NE(ComputePcmHash(dir / "stereo.wav"), a);
    // Zero is the answer for a file that cannot be hashed, be it missing, not audio or a
    // directory, so no real hash may take that value.
    EXPECT_EQ(ComputePcmHash(dir / "missing.wav"), 0u);
    ASSERT_TRUE(WriteTextFile(dir / "text.wav", "not audio"));
    EXPECT_EQ(ComputePcmHash(dir / "text.wav"), 0u);
    EXPECT_EQ(ComputePcmHash(dir.str()), 0u);
}

// The fingerprint a writer takes from packed 24-bit PCM is the plain one,
// byte after byte over every sample as a 32-bit value, for every length (runs
// of sixteen samples and the rest), any alignment of the bytes, the clipping
// extremes and any way the samples are handed over in pieces.
TEST(PrintRecordTest, PcmHashOf24BitPcmIsTheByteByByteHash) {
    // This is the slow reference: one byte at a time, with no grouping of samples. The start value
    // and the order of the steps define the fingerprint, and changing either would make stored
    // hashes useless for comparison.
    const auto plain = [](const std::vector<uint8_t>& pcm, size_t count, uint32_t channels) {
        uint64_t h = 0x14650fb0739d0383ull;
        const auto add = [&h](uint64_t value, int bytes) {
            // Bytes go in from the lowest up, by shifting and not by reading memory, so the result
            // does not depend on the machine's byte order. The product wraps at 64 bits, which is
            // well defined for unsigned values.
            for (int i = 0; i < bytes; ++i) h = (h ^ ((value >> (8 * i)) & 0xffu)) * 0x100000001b3ull;
        };
        // Each 24-bit sample is moved into the upper part of a 32-bit value. The bytes 56 34 12
        // become 0x12345600, which is then hashed as 00 56 34 12. The zero byte counts, since it
        // is multiplied in as well.
        for (size_t i = 0; i < count; ++i)
            add(uint32_t(pcm[3 * i]) << 8 | uint32_t(pcm[3 * i + 1]) << 16 | uint32_t(pcm[3 * i + 2]) << 24, 4);
        add(count / channels, 8);
        add(channels, 4);
        // A hash that happens to come out as 0 is turned into 1, because 0 stands for no hash.
        return h == 0 ? uint64_t(1) : h;
    };
    const auto filled = [](size_t count, int kind, uint32_t seed) {
        std::vector<uint8_t> pcm(3 * count);
        for (size_t i = 0; i < count; ++i) {
            // The generator is plain unsigned arithmetic that wraps at 32 bits, so a failing case
            // can be repeated from its count and kind.
            seed = seed * 1103515245u + 12345u;
            int32_t v = 0;
            switch (kind) {
                // The upper 24 bits of the seed run from 0 to 16777215. Taking off 8388608 spreads
                // them over the full signed range of a sample.
                case 0: v = static_cast<int32_t>(seed >> 8) - (1 << 23); break;      // anything
                case 1: v = (i % 2) ? 8388607 : -8388607; break;                     // the clipped extremes
                case 2: v = (i % 3) ? -8388608 : 8388607; break;                     // 0x800000 and 0x7fffff
                case 3: v = 0; break;                                                // digital silence
                case 4: v = static_cast<int32_t>((seed >> 16) % 5) - 2; break;       // the last bits only
                // A ramp through the range with a -1 at the eighth place of each run of sixteen,
                // so a value with all bits set sits in the middle of a group.
                default: v = (i % 16 == 7) ? -1 : static_cast<int32_t>(i * 2731u % 16777216u) - (1 << 23);
            }
            const uint32_t u = static_cast<uint32_t>(v);
            // The sample is stored low byte first. -1 becomes ff ff ff and -8388608 becomes 00 00
            // 80.
            pcm[3 * i] = uint8_t(u), pcm[3 * i + 1] = uint8_t(u >> 8), pcm[3 * i + 2] = uint8_t(u >> 16);
        }
        return pcm;
    };
    // The counts lie on and next to multiples of sixteen, so there are inputs with no full run,
    // with full runs and no rest, and with a rest of one or fifteen. The larger ones chain many
    // runs.
    for (size_t count : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 256, 1000, 4099, 65537}) {
        for (int kind = 0; kind < 6; ++kind) {
            for (size_t offset : {0, 1, 2, 3, 5}) {
                const std::vector<uint8_t> pcm = filled(count, kind, static_cast<uint32_t>(count * 31 + kind));
                // The offset moves the first sample to odd addresses, and the vector ends right
                // after the last sample, so a wide read past the end would leave the buffer.
                std::vector<uint8_t> shifted(offset + pcm.size());
                std::copy(pcm.begin(), pcm.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
                PcmHasher whole;
                whole.AddPcm24(shifted.data() + offset, count);
                // Two channels need an even number of samples. The same hasher is finished again
                // below with another shape, so Finish must work on a copy of the running state and
                // leave the samples added so far as they were.
                if (count % 2 == 0) {
                    ASSERT_EQ(whole.Finish(count / 2, 2), plain(pcm, count, 2))
                        << count << " " << kind << " " << offset;
                }
                ASSERT_EQ(whole.Finish(count, 1), plain(pcm, count, 1)) << count << " " << kind << " " << offset;
            }
            // Handed over in pieces of uneven lengths.
            const std::vector<uint8_t> pcm = filled(count, kind, static_cast<uint32_t>(count + 7 * kind));
            PcmHasher pieces;
            uint32_t seed = static_cast<uint32_t>(count);
            for (size_t at = 0; at < count;) {
                seed = seed * 1103515245u + 12345u;
                // Pieces have 0 to 69 samples, cut to what is left. That covers empty pieces, ones
                // shorter than a run and ones with several runs. The seed moves on in each round,
                // so an empty piece does not stall the loop.
                const size_t n = std::min<size_t>(count - at, (seed >> 16) % 70);
                pieces.AddPcm24(pcm.data() + 3 * at, n);
                at += n;
            }
            ASSERT_EQ(pieces.Finish(count, 1), plain(pcm, count, 1)) << count << " " << kind;
        }
    }
}

// The print record keeps the settings, the reverb, each bus and the events
// and layers the way the project file does: written from one session, the
// two documents hold the same values under the same keys.
TEST(PrintRecordTest, SessionBlocksAgreeWithTheProjectFile) {
    Environment env;
    LedgerSessionFixture session;
    // This is a reference to the global document, so the edits below reach both writers. They have
    // to come before the snapshot, which records the settings at the time it is taken.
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
    // The quotation marks in the name have to be escaped by both writers and come back unchanged
    // from the parser.
    SetFixedText(doc.trackLayout.groups[1].name, "Rain \"wet\"");
    doc.trackLayout.groups[1].colorIdx = 4;
    doc.trackLayout.groups[1].targetLUFS = -18.5f;

    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    ASSERT_TRUE(snapshot.reverb.has_value());
    const JsonValue record =
        ParseJsonText(BuildPrintRecordJson(CountingIdentity(1), ClipInfo(&snapshot, nullptr), "t", 0, 1, ""));
    ProjectSaveContext ctx;
    ctx.document = &doc;
    // The project writer is pointed at the reverb inside the snapshot, so both documents describe
    // the same values. The check above makes sure that the optional holds one before it is
    // dereferenced, and the snapshot has to live until the project text is built.
    ctx.reverb = &*snapshot.reverb;
    const JsonValue project = ParseJsonText(BuildProjectJson(ctx, ProjectPaths(), ""));
    ASSERT_TRUE(record.IsObject());
    ASSERT_TRUE(project.IsObject());
    const JsonValue& s = record["session"];

    for (const char* key : {"scaleType", "scaleRoot", "pitchShiftProb", "freqShiftIntensity", "reverseProb",
                            "normalizeLUFS", "maxEventDuration", "alloyAlgorithm", "alloyTransferDepth",
                            "alloyAttackGraft", "alloyMicroPitch", "alloyFilterBands"}) {
        // Two nulls pass as equal, so without this check a key that reads as null in both
        // documents would count as agreement. The project keeps these settings at the top level,
        // the record under its session.
        EXPECT_FALSE(s[key].IsNull()) << key;
        EXPECT_TRUE(SameJson(project[key], s[key])) << key;
    }
    for (const char* key : {"enabled", "size", "decay", "damping", "preDelay", "diffusion", "modulation"}) {
        EXPECT_FALSE(s["reverb"][key].IsNull()) << key;
        EXPECT_TRUE(SameJson(project["reverb"][key], s["reverb"][key])) << key;
    }
    // The layouts differ in shape and not in content: the project has one object per bus under a
    // numbered key, the record an array indexed by bus. Bus 1 is found under group1 in one and at
    // index 1 in the other.
    for (int bus = 0; bus < doc.trackLayout.busCount; ++bus) {
        const std::string groupKey = "group" + std::to_string(bus);
        for (const char* key : {"name", "busId", "colorIdx", "targetLUFS"}) {
            const JsonValue& printed = s["trackLayout"]["groups"][bus][key];
            EXPECT_FALSE(printed.IsNull()) << bus << key;
            EXPECT_TRUE(SameJson(project["trackLayout"][groupKey][key], printed)) << bus << key;
        }
    }
    EXPECT_EQ(s["trackLayout"]["groups"][1]["name"].text(), "Rain \"wet\"");
    // The counts are checked first because two empty lists would agree as well.
    ASSERT_EQ(record["events"].elements().size(), 2u);
    ASSERT_EQ(record["results"].elements().size(), doc.results.size());
    EXPECT_TRUE(SameJson(project["events"], record["events"]));
    EXPECT_TRUE(SameJson(project["results"], record["results"]));
}
