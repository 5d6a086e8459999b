// Finding a delivered file's print again in a temporary home: each step of
// the recovery (clip-name reference, file-name reference, bext, content
// hash, fingerprint, and the sidecar that names a print the ledger holds)
// on a WAV made so that only that step can find it; ambiguity; a planted
// sidecar's refusals; the part of a WAV export's record
// that belongs to the file; and the readers of a file's own provenance
// (ReadManifest, TryReadRecipeFromFile, ClipHasManifest) with their ledger
// fallback and their refusal to open anything but regular files.
#include "ledger/LedgerRecover.h"

#include "ledger/DeliveredProvenance.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecording.h"
#include "ledger/ManifestBlock.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintRecord.h"
#include "ledger/RecipeBlock.h"
#include "library/FileIdRegistry.h"
#include "model/HexId.h"
#include "model/Base64.h"
#include "model/FixedText.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A 16-bit stereo WAV of a tone (or noise), with a bext chunk when any of
// its texts is given.
bool WriteWav(const std::string& path, uint32_t seed, const std::string& originator = "",
              const std::string& history = "", const std::string& description = "") {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    if (!originator.empty() || !history.empty() || !description.empty()) {
        SF_BROADCAST_INFO bext{};
        // Both fields are fixed-width: a text that fills one has no terminator.
        std::memcpy(bext.description, description.data(), std::min(description.size(), sizeof bext.description));
        std::memcpy(bext.originator_reference, originator.data(),
                    std::min(originator.size(), sizeof bext.originator_reference));
        std::strncpy(bext.coding_history, history.c_str(), sizeof bext.coding_history - 1);
        bext.coding_history_size = static_cast<uint32_t>(std::strlen(bext.coding_history));
        if (sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE) {
            sf_close(file);
            return false;
        }
    }
    std::vector<short> samples(2 * 4800);
    uint32_t state = seed * 2654435761u + 1;
    for (short& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<short>((state >> 16) & 0x3fff);
    }
    const bool ok = sf_writef_short(file, samples.data(), 4800) == 4800;
    sf_close(file);
    return ok;
}

// A record's text with texts replaced, sealed again as if this program had
// written it so (sealed: false leaves it as changed in place).
std::string ReplacedRecord(std::string t, const std::vector<std::pair<std::string, std::string>>& changes,
                           bool sealed = true) {
    for (const auto& [from, to] : changes)
        for (size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size()) t.replace(at, from.size(), to);
    if (!sealed) return t;
    const size_t member = t.rfind(",\n  \"qfRecordCheck\"");
    if (member != std::string::npos) t = t.substr(0, member) + "\n}" + t.substr(t.find_last_of('}') + 1);
    return SealPrintRecordText(t);
}

class LedgerRecoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", home_.str().c_str(), 1);
        LedgerForgetIndexCache();
        ForgetClipManifests();
    }
    void TearDown() override {
        StopClipManifestWorker();
        ForgetClipManifests();
        setenv("XDG_DATA_HOME", saved_.c_str(), 1);
        LedgerForgetIndexCache();
    }

    std::string Ledger() const { return home_.str() + "/Quillfen/Prints"; }

    // Records the fixture's session as a print of path; its record text.
    std::string Record(const PrintIdentity& id, const std::string& path, const std::string& operation = "bounce",
                       float startTC = 0.0f, float duration = 0.1f) {
        PrintOutputInfo info;
        FillPrintPaths(info);
        info.operation = operation;
        info.outputPath = path;
        info.outputName = fs::path(path).stem().string();
        info.startTC = startTC;
        info.durationSec = duration;
        info.events = &gDocument.events.Items();
        info.results = &gDocument.results.Items();
        info.bannedFileIds = &gDocument.bannedFileIds;
        std::string text;
        testing::internal::CaptureStdout();
        const std::string recorded = LedgerRecordPrint(id, info, &text);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(recorded, id.printId);
        return text;
    }

    ScopedTempDir home_{"qf-ledger-recover"};
    ScopedTempDir out_{"qf-ledger-recover-out"};
    LedgerSessionFixture session_;

private:
    std::string saved_;
};

} // namespace

// A Clip file's print restores the events and layers that made it, whether
// its record holds them itself (as records written before an export's files
// shared one snapshot did) or names its export's snapshot, from the ledger
// or, with the ledger gone, from the delivery's sidecar of either format.
// The older files were written by the earlier format's own code.
TEST_F(LedgerRecoverTest, ClipPrintsOfEitherFormatRestoreTheirEventsAndLayers) {
    const char* source = std::getenv("QF_SOURCE_DIR");
    const std::string older = std::string(source ? source : ".") + "/tests/ledger/data/older-prints";
    const PrintIdentity door = CountingIdentity(0x70), rain = CountingIdentity(0x90);
    const std::string doorName = "Door " + door.printRef + ".wav", rainName = "Rain " + rain.printRef + ".wav";
    // What a restore gives, in words.
    auto restored = [](const Manifest& m) {
        std::string text = m.operation + " t0 " + std::to_string(m.t0) + " busses " + std::to_string(m.busses.size());
        for (const TimelineEvent& e : m.events)
            text += " | event " + std::to_string(e.time) + " " + std::to_string(static_cast<int>(e.shape)) + " " +
                    std::string(FixedText(e.keywords)) + " " + std::to_string(e.pinnedFiles.size());
        for (const Result& r : m.results)
            text += " | layer " + std::to_string(r.eventIdx) + " " + std::to_string(r.startTime) + " " + r.name + " " +
                    r.fileId + " " + std::to_string(r.procMode) + " " + r.alloyMid.fileId;
        return text;
    };
    struct Case {
        const char* name;
        bool older, viaSidecar;
    };
    const Case cases[] = {{"older record", true, false},
                          {"older sidecar", true, true},
                          {"record", false, false},
                          {"sidecar", false, true}};
    std::map<std::string, std::set<std::string>> restores;  // file -> what each case restored
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Ledger());
        LedgerForgetIndexCache();
        const std::string folder = out_ / c.name;
        fs::create_directories(folder);
        testing::internal::CaptureStdout();
        if (c.older) {
            for (const std::string& name : {doorName, rainName}) fs::copy_file(older + "/" + name, folder + "/" + name);
            if (c.viaSidecar) {
                fs::copy_file(older + "/Reel 3.qfprints.json", folder + "/Reel 3.qfprints.json");
            } else {
                fs::create_directories(Ledger() + "/records/2026/12");
                fs::copy_file(older + "/" + door.printId + ".json", Ledger() + "/records/2026/12/" + door.printId + ".json");
            }
        } else {
            ASSERT_TRUE(WriteSine(folder + "/" + doorName, 0.02, 1, 48000, 440.0));
            ASSERT_TRUE(WriteSine(folder + "/" + rainName, 0.02, 1, 48000, 660.0));
            const WrittenFileRecord a{folder + "/" + doorName, door, "clip", "mono", 1, 48000, 16, 2.0, 12.0, ""};
            const WrittenFileRecord b{folder + "/" + rainName, rain, "clip", "mono", 1, 48000, 16, 4.0, 20.0, ""};
            EXPECT_EQ(RecordExportPrints({a, b}, "export", folder, "Reel 3"), 2);
            if (c.viaSidecar) fs::remove_all(Ledger());
            else fs::remove(folder + "/Reel 3.qfprints.json");
            LedgerForgetIndexCache();
        }
        const std::string log = testing::internal::GetCapturedStdout();
        for (const std::string& name : {doorName, rainName}) {
            if (c.older && !c.viaSidecar && name == rainName) continue;  // only the door's record is kept
            Manifest manifest;
            testing::internal::CaptureStdout();
            const bool found = LedgerRecover(folder + "/" + name, manifest, "");
            const std::string said = testing::internal::GetCapturedStdout();
            // With the ledger gone, a sidecar of either format gives the
            // file's own record, marked as taken from it.
            EXPECT_TRUE(found) << name << "\n" << log << said;
            EXPECT_EQ(manifest.fromSidecar, c.viaSidecar);
            if (c.viaSidecar) {
                EXPECT_NE(said.find("[Ledger] imported print"), std::string::npos) << said;
            }
            EXPECT_EQ(manifest.operation, "export_clip");
            restores[name].insert(restored(manifest));
        }
    }
    // The door clip holds the slam and its two layers (one alloyed), the rain
    // clip the pinned rain and its one layer; both record formats alike.
    ASSERT_EQ(restores[doorName].size(), 1u) << ::testing::PrintToString(restores[doorName]);
    ASSERT_EQ(restores[rainName].size(), 1u) << ::testing::PrintToString(restores[rainName]);
    EXPECT_EQ(*restores[doorName].begin(), "export_clip t0 12.000000 busses 3 | event 0.000000 0 door slam 0"
                                           " | layer 0 12.000000 Door 00000000000000a1 2 "
                                           " | layer 0 12.250000 Door 00000000000000a1 3 00000000000000a2");
    EXPECT_EQ(*restores[rainName].begin(), "export_clip t0 20.000000 busses 3 | event 0.000000 5  2"
                                           " | layer 0 20.000000 Rain 00000000000000c1 2 ");
}

// A record names its export's snapshot by the hash of its bytes: one that is
// gone or changed (even into other valid JSON) restores nothing rather than
// some other session, in the ledger as in a sidecar. A rebuilt index lists
// each print's own sources as its recording did.
TEST_F(LedgerRecoverTest, AnExportsSnapshotIsTakenOnlyAsItWasWritten) {
    const PrintIdentity door = CountingIdentity(0x70), rain = CountingIdentity(0x90);
    const std::string folder = out_ / "Reel";
    const std::string doorWav = folder + "/Door " + door.printRef + ".wav";
    const std::string sidecar = folder + "/Reel 3.qfprints.json";
    auto record = [&] {
        fs::remove_all(Ledger());
        fs::remove_all(folder);
        fs::create_directories(folder);
        LedgerForgetIndexCache();
        EXPECT_TRUE(WriteSine(doorWav, 0.02, 1, 48000, 440.0));
        EXPECT_TRUE(WriteSine(folder + "/Rain.wav", 0.02, 1, 48000, 660.0));
        const WrittenFileRecord a{doorWav, door, "clip", "mono", 1, 48000, 16, 2.0, 12.0, ""};
        const WrittenFileRecord b{folder + "/Rain.wav", rain, "clip", "mono", 1, 48000, 16, 4.0, 20.0, ""};
        testing::internal::CaptureStdout();
        EXPECT_EQ(RecordExportPrints({a, b}, "export", folder, "Reel 3"), 2);
        testing::internal::GetCapturedStdout();
        std::string id;
        for (const auto& entry : fs::directory_iterator(Ledger() + "/snapshots")) id = entry.path().stem().string();
        return id;
    };
    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines = TextLines(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    };

    record();
    const std::string appended = ReadTextFile(Ledger() + "/sources.tsv");
    fs::remove(Ledger() + "/index.tsv");
    fs::remove(Ledger() + "/sources.tsv");
    testing::internal::CaptureStdout();
    EXPECT_EQ(LedgerRebuildIndex(), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sortedLines(ReadTextFile(Ledger() + "/sources.tsv")), sortedLines(appended));
    EXPECT_EQ(TextLines(appended).size(), 1u + 3u + 3u) << appended;  // the door's three, the rain's three

    const auto alter = [](const std::string& path) {
        std::string text = ReadTextFile(path);
        const size_t at = text.find("door slam");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 9, "door slab");
        ASSERT_TRUE(WriteTextFile(path, text));
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> damage;
        const char* said;
    };
    const Case cases[] = {
        {"ledger snapshot gone",
         [&](const std::string& id) {
             fs::remove(sidecar);
             fs::remove(Ledger() + "/snapshots/" + id + ".json");
         },
         "names a snapshot the ledger does not hold intact"},
        {"ledger snapshot changed",
         [&](const std::string& id) {
             fs::remove(sidecar);
             alter(Ledger() + "/snapshots/" + id + ".json");
         },
         "names a snapshot the ledger does not hold intact"},
        {"sidecar snapshot changed",
         [&](const std::string&) {
             fs::remove_all(Ledger());
             alter(sidecar);
         },
         "names a snapshot the sidecar does not hold - not recorded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(record());
        LedgerForgetIndexCache();
        Manifest manifest;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LedgerRecover(doorWav, manifest, ""));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_TRUE(manifest.events.empty() && manifest.results.empty());
    }
}

// The prints of a delivery whose export was killed once its files were in
// place come into the ledger from its sidecar with the snapshot they name,
// and restore; a sidecar whose snapshot is not the one named brings none.
TEST_F(LedgerRecoverTest, ADeliverysSidecarRecordsComeWithTheirSnapshot) {
    const PrintIdentity door = CountingIdentity(0x70), rain = CountingIdentity(0x90);
    const std::string folder = out_ / "Killed";
    fs::create_directories(folder);
    const std::string doorWav = folder + "/Door.wav", rainWav = folder + "/Rain.wav";
    ASSERT_TRUE(WriteSine(doorWav, 0.02, 1, 48000, 440.0));
    ASSERT_TRUE(WriteSine(rainWav, 0.02, 1, 48000, 660.0));
    const WrittenFileRecord a{doorWav, door, "clip", "mono", 1, 48000, 16, 2.0, 12.0, ""};
    const WrittenFileRecord b{rainWav, rain, "clip", "mono", 1, 48000, 16, 4.0, 20.0, ""};
    testing::internal::CaptureStdout();
    ASSERT_EQ(RecordExportPrints({a, b}, "export", folder, "Reel 3"), 2);
    testing::internal::GetCapturedStdout();
    const std::string sidecar = folder + "/Reel 3.qfprints.json";
    const std::string intact = ReadTextFile(sidecar);
    for (const bool altered : {false, true}) {
        SCOPED_TRACE(altered ? "snapshot altered" : "as written");
        fs::remove_all(Ledger());
        LedgerForgetIndexCache();
        std::string text = intact;
        if (altered) text.replace(text.rfind("door slam"), 9, "door slab");
        ASSERT_TRUE(WriteTextFile(sidecar, text));
        testing::internal::CaptureStdout();
        const int32_t added = LedgerImportSidecarRecords(sidecar);
        Manifest manifest;
        const bool restored = LedgerRecover(doorWav, manifest, "");
        const std::string log = testing::internal::GetCapturedStdout();
        if (altered) {
            EXPECT_EQ(added, 0);
            EXPECT_NE(log.find("names a snapshot the sidecar does not hold"), std::string::npos) << log;
            EXPECT_FALSE(restored);
        } else {
            EXPECT_EQ(added, 2);
            EXPECT_TRUE(restored) << log;
            EXPECT_EQ(manifest.results.size(), 2u);
        }
    }
}

// A killed delivery's sidecar records come into the ledger only for the
// files their paths lead to inside the folders a sidecar may name: a path
// through a link to another link's parent reads a copy elsewhere (relative
// and absolute link texts), and is not taken.
TEST_F(LedgerRecoverTest, AKilledDeliverysRecordsAreTakenOnlyForFilesInside) {
    const PrintIdentity id = CountingIdentity(0x50);
    const fs::path delivery = fs::path(out_.str()) / "Killed", outside = fs::path(out_.str()) / "Outside";
    fs::create_directories(delivery);
    fs::create_directories(outside / "inner");
    const std::string door = (delivery / "Door.wav").string();
    ASSERT_TRUE(WriteWav(door, 5));
    fs::copy_file(door, outside / "Door.wav");
    fs::create_symlink(outside / "inner", delivery / "y");
    fs::create_symlink("y/..", delivery / "x");
    fs::create_symlink("../Outside/inner", delivery / "y-relative");
    fs::create_symlink(delivery / "y-relative" / "..", delivery / "x-absolute");
    const std::string text = Record(id, door);
    struct Case {
        const char* name;
        std::string path;
        int32_t added;
    };
    const Case cases[] = {
        {"the delivered file", door, 1},
        {"through a link to another link's parent", (delivery / "x" / "Door.wav").string(), 0},
        {"the same, the link's text absolute", (delivery / "x-absolute" / "Door.wav").string(), 0},
        {"up from the delivery", (delivery / ".." / "Outside" / "Door.wav").string(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Ledger());
        LedgerForgetIndexCache();
        ASSERT_TRUE(WriteSidecarFile(delivery.string(), "Reel", {ReplacedRecord(text, {{door, c.path}})}));
        testing::internal::CaptureStdout();
        const int32_t added = LedgerImportSidecarRecords((delivery / "Reel.qfprints.json").string());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(added, c.added) << log;
        if (c.added == 0) {
            EXPECT_NE(log.find("does not describe the file it names"), std::string::npos) << log;
        }
    }
}

// Each step of the recovery on a file that only that step can find.
TEST_F(LedgerRecoverTest, RecoversThroughEachStepInOrder) {
    const PrintIdentity id = CountingIdentity(0x20);
    struct Case {
        const char* step;
        std::string returnedName;
        std::string clipName;
        // 0 other sound, 1 byte copy, 2 same sound in another container
        int content;
        std::string originator;
        bool viaSidecar;
    };
    const Case cases[] = {
        {"clip name", "Returned.wav", "Door " + id.printRef + ".L", 0, "", false},
        {"file name", "Door " + id.printRef + ".wav", "", 0, "", false},
        {"bext", "Returned.wav", "", 0, id.printToken, false},
        {"content hash", "Returned.wav", "", 1, "", false},
        {"fingerprint", "Returned.wav", "", 2, "", false},
        {"sidecar", "Returned.wav", "", 2, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(Ledger());
        LedgerForgetIndexCache();
        const fs::path folder = fs::path(out_.str()) / c.step;
        fs::create_directories(folder);
        const std::string delivered = (folder / "Delivered.wav").string();
        ASSERT_TRUE(WriteWav(delivered, 7));
        const std::string text = Record(id, delivered);
        if (c.viaSidecar) {
            // The ledger's record carries no fingerprint (its file was not
            // there yet when it was recorded); the sidecar's does, and names
            // the ledger's print by the file's own sound.
            fs::remove_all(Ledger());
            LedgerForgetIndexCache();
            fs::rename(delivered, delivered + ".away");
            Record(id, delivered);
            fs::rename(delivered + ".away", delivered);
            ASSERT_TRUE(WriteSidecarFile(folder.string(), "Reel", {text}));
        }
        const std::string returned = (folder / c.returnedName).string();
        if (c.content == 1) fs::copy_file(delivered, returned);
        else if (c.content == 2) ASSERT_TRUE(WriteWav(returned, 7, "", "", "re-wrapped"));
        else ASSERT_TRUE(WriteWav(returned, 99, c.originator));

        Manifest manifest;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(LedgerRecover(returned, manifest, c.clipName));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[Ledger] recovered " + id.printRef + " from the ledger - 3 block(s), 2 event(s)\n"),
                  std::string::npos)
            << log;
        if (c.viaSidecar) {
            EXPECT_EQ(LedgerCountRecords().records, 1) << "the sidecar added a record";
        }
        EXPECT_EQ(manifest.printId, id.printId);
        EXPECT_EQ(manifest.version, 1u);
        EXPECT_EQ(manifest.events.size(), 2u);
        EXPECT_EQ(manifest.t0, 12.0f);  // the earliest layer of a record that is not a WAV export
        EXPECT_TRUE(manifest.hasLayers);
    }

    // A file nothing knows: no message, false.
    Manifest none;
    const std::string stranger = out_ / "Stranger.wav";
    ASSERT_TRUE(WriteWav(stranger, 1234));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LedgerRecover(stranger, none, ""));
    EXPECT_FALSE(LedgerRecover("", none, ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Inside a log batch (an open that looks up every clip of a returned
// session) the recoveries make one line: the print's own line for one, a
// count for several, nothing for none; outside it each logs its own again.
TEST_F(LedgerRecoverTest, OneLogLinePerBatch) {
    std::vector<PrintIdentity> ids;
    std::vector<std::string> files;
    for (uint8_t k = 0; k < 3; ++k) {
        ids.push_back(CountingIdentity(static_cast<uint8_t>(0x40 + 0x10 * k)));
        files.push_back((fs::path(out_.str()) / ("Delivered" + std::to_string(k) + ".wav")).string());
        ASSERT_TRUE(WriteWav(files.back(), 30u + k));
        Record(ids.back(), files.back());
    }
    const struct {
        size_t recoveries;
        std::string line;
    } cases[] = {
        {0, ""},
        {1, "[Ledger] recovered " + ids[0].printRef + " from the ledger - 3 block(s), 2 event(s)\n"},
        {3, "[Ledger] recovered 3 prints from the ledger\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recoveries);
        testing::internal::CaptureStdout();
        {
            const LedgerRecoverLogBatch batch;
            for (size_t k = 0; k < c.recoveries; ++k) {
                Manifest manifest;
                EXPECT_TRUE(LedgerRecover(files[k], manifest, "Door " + ids[k].printRef + ".L"));
            }
            Manifest none;
            EXPECT_FALSE(LedgerRecover((fs::path(out_.str()) / "Unknown.wav").string(), none, "Unknown"));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    testing::internal::CaptureStdout();
    for (size_t k = 0; k < 2; ++k) {
        Manifest manifest;
        EXPECT_TRUE(LedgerRecover(files[k], manifest, "Door " + ids[k].printRef + ".L"));
    }
    const std::string log = testing::internal::GetCapturedStdout();
    for (size_t k = 0; k < 2; ++k)
        EXPECT_NE(log.find("[Ledger] recovered " + ids[k].printRef + " from the ledger"), std::string::npos) << log;
}

TEST_F(LedgerRecoverTest, BextReferenceNeedsTenCharacters) {
    const PrintIdentity id = CountingIdentity(0x30);
    const std::string nine = out_ / "Nine.wav";
    ASSERT_TRUE(WriteWav(nine, 1, id.printToken.substr(0, 9), "A=PCM,F=48000,T=Quillfen export " + id.printRef));
    EXPECT_EQ(LedgerTagFromBext(nine), id.printRef);  // from the coding history instead
    const std::string ten = out_ / "Ten.wav";
    ASSERT_TRUE(WriteWav(ten, 1, id.printToken.substr(0, 10)));
    EXPECT_EQ(LedgerTagFromBext(ten), "~QF" + id.printToken.substr(2, 8));
    EXPECT_EQ(LedgerTagFromBext(out_ / "missing.wav"), "");
}

// Several rows: the content hash may single one out; otherwise nothing is
// guessed.
TEST_F(LedgerRecoverTest, AmbiguousMatchesAreNeverGuessed) {
    const PrintIdentity id = CountingIdentity(0x40);
    const std::string a = out_ / "A.wav", b = out_ / "B.wav";
    ASSERT_TRUE(WriteWav(a, 1));
    ASSERT_TRUE(WriteWav(b, 2));
    Record(id, a);
    Record(id, b);
    const std::string copyOfB = out_ / "Returned.wav";
    fs::copy_file(b, copyOfB);
    Manifest manifest;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerRecover(copyOfB, manifest, "Door " + id.printRef));
    testing::internal::GetCapturedStdout();

    Record(id, b);  // now two rows share the file's hash too
    Manifest again;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LedgerRecover(copyOfB, again, "Door " + id.printRef));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ledger] 3 prints match " + id.printRef + " - ambiguous, not guessing\n");
    EXPECT_TRUE(again.events.empty());

    // The reason reaches the Revert item's tooltip, not only the log; a
    // file the ledger does not know has none.
    const std::string reason = "3 prints in the ledger match this file, so none is taken -\n"
                               "remove the print that is not this file's from the ledger to revert it.";
    std::string why = "stale";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LedgerRecover(copyOfB, again, "Door " + id.printRef, &why));
    EXPECT_EQ(why, reason);
    const std::string named = out_ / ("Door " + id.printRef + ".wav");
    fs::copy_file(b, named);
    ForgetClipManifests();
    TimelineEvent clip;
    clip.shape = ShapeType::Clip;
    SetFixedText(clip.pinnedFile, named);
    TimelineEvent unknown = clip;
    const std::string stranger = out_ / "Stranger.wav";
    ASSERT_TRUE(WriteWav(stranger, 9));
    SetFixedText(unknown.pinnedFile, stranger);
    bool known = false;
    ClipHasManifest(clip, &known, &why);
    ClipHasManifest(unknown, &known, &why);
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(10)));
    EXPECT_FALSE(ClipHasManifest(clip, &known, &why));
    EXPECT_TRUE(known);
    EXPECT_EQ(why, reason);
    EXPECT_FALSE(ClipHasManifest(unknown, &known, &why));
    EXPECT_EQ(why, "");
    testing::internal::GetCapturedStdout();
}

// A sidecar is anyone's to write and to seal again: planted beside a
// returned file, it changes no answer the ledger gives and adds no delivery
// folder. A record of it is taken only when it describes the very file
// looked up (its content or its sound; a reference in the file's name is
// not enough), then apart from this machine's own records and marked as
// from the sidecar, and what it names outside the folders the program
// reads (the libraries', the project's, the delivery's) is neither opened
// nor kept.
TEST_F(LedgerRecoverTest, APlantedSidecarChangesNoAnswerAndAddsNoFolder) {
    const PrintIdentity id = CountingIdentity(0x50), other = CountingIdentity(0x58);
    const fs::path delivery = fs::path(out_.str()) / "Delivery";
    const fs::path copy = fs::path(out_.str()) / "Copy";
    const fs::path elsewhere = fs::path(out_.str()) / "Elsewhere";
    fs::create_directories(delivery);
    fs::create_directories(copy);
    const std::string delivered = (delivery / "Delivered.wav").string();
    ASSERT_TRUE(WriteWav(delivered, 5));
    const std::string text = Record(id, delivered);
    const std::string sound = HexId64(ComputePcmHash(delivered));
    // A copy of the delivery comes back: the same file, a sound of someone
    // else's that no print of the ledger is, and a sound named after a print
    // the ledger does not hold.
    const std::string returned = (copy / "Delivered.wav").string();
    fs::copy_file(delivered, returned);
    const std::string stranger = (copy / "Stranger.wav").string();
    ASSERT_TRUE(WriteWav(stranger, 6));
    const std::string strangerSound = HexId64(ComputePcmHash(stranger));
    const std::string named = (copy / ("Take " + other.printRef + ".wav")).string();
    ASSERT_TRUE(WriteWav(named, 8));
    const int32_t recordsBefore = LedgerCountRecords().records;
    const std::vector<std::string> foldersBefore = LedgerDeliveryFolders();
    ASSERT_EQ(foldersBefore, std::vector<std::string>{delivery.string()});

    auto replaced = [&text](std::vector<std::pair<std::string, std::string>> changes, bool sealed = true) {
        return ReplacedRecord(text, changes, sealed);
    };
    const std::string otherId(32, 'e');
    // Foreign locators: the delivered file elsewhere, a layer's source (and
    // its file reference) a private file.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {delivered, (elsewhere / "Delivered.wav").string()}, {"/lib/Foley/Door.wav", "/etc/passwd"}};
    auto with = [&hostile](std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.end(), hostile.begin(), hostile.end());
        return more;
    };
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> records;
        std::string message;
        bool taken;  // the stranger's record comes from the sidecar
    };
    const Case cases[] = {
        {"the delivery's own file, its print's record edited", returned, {replaced(hostile)}, "", false},
        {"the delivery's own file, as another print", returned, {replaced(with({{id.printId, otherId}}))}, "", false},
        {"a print the ledger does not hold, of this very sound", stranger,
         {replaced(with({{id.printId, otherId}, {sound, strangerSound}}))},
         "[Ledger] imported print " + otherId + " from sidecar Reel.qfprints.json\n", true},
        {"the ledger's print, for another sound", stranger, {replaced(with({{sound, strangerSound}}))},
         "[Ledger] sidecar Reel.qfprints.json names print " + id.printId +
             ", whose sound in the ledger is not this file's - not taken\n",
         false},
        {"another file's record, named by the file's reference", named,
         {replaced(with({{id.printId, otherId}, {id.printRef, other.printRef}, {id.printToken, other.printToken}}))},
         "", false},
        {"two records match", stranger,
         {replaced({{sound, strangerSound}}), replaced({{id.printId, otherId}, {sound, strangerSound}})},
         "[Ledger] sidecar Reel.qfprints.json: 2 records match - ambiguous, not guessing\n", false},
        {"an id leading out", stranger, {replaced({{id.printId, "../../../../escaped"}, {sound, strangerSound}})},
         "[Ledger] sidecar Reel.qfprints.json: record has an invalid printId - not used\n", false},
        {"changed in place", stranger, {replaced({{sound, strangerSound}}, false)},
         "[Ledger] sidecar Reel.qfprints.json: a damaged record was not used\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteSidecarFile(copy.string(), "Reel", c.records));
        LedgerForgetIndexCache();
        testing::internal::CaptureStdout();
        Manifest manifest;
        const bool found = LedgerRecover(c.file, manifest, "");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        for (const Result& layer : manifest.results) EXPECT_NE(layer.filepath.str(), "/etc/passwd");
        if (c.file == returned) {
            // The answer is the ledger's own record, as without the sidecar.
            EXPECT_TRUE(found) << log;
            EXPECT_EQ(manifest.printId, id.printId);
            EXPECT_EQ(manifest.outputPath, delivered);
            EXPECT_FALSE(manifest.fromSidecar);
        } else if (c.taken) {
            // Its record, marked, with only what lies where the program reads.
            EXPECT_TRUE(found) << log;
            EXPECT_EQ(manifest.printId, otherId);
            EXPECT_TRUE(manifest.fromSidecar);
            EXPECT_EQ(manifest.outputPath, "") << "the delivered file is not where the sidecar is";
            ASSERT_FALSE(manifest.results.empty());
        } else {
            EXPECT_FALSE(found) << log;
            EXPECT_FALSE(manifest.hasLayers);
        }
        EXPECT_EQ(LedgerCountRecords().records, recordsBefore + (c.taken ? 1 : 0)) << "the ledger gained a record";
        std::vector<PrintIndexRow> rows;
        ASSERT_TRUE(LedgerLoadIndex(rows));
        for (const PrintIndexRow& r : rows) {
            if (IsSidecarRecordRow(r)) {
                EXPECT_TRUE(c.taken);
                EXPECT_EQ(r.printId, otherId);
                continue;
            }
            EXPECT_EQ(r.printId, id.printId);
            EXPECT_EQ(r.outputPath, delivered);
        }
        EXPECT_EQ(LedgerDeliveryFolders(), foldersBefore) << "a delivery folder was added";
        EXPECT_FALSE(fs::exists(home_.str() + "/escaped.json"));
        EXPECT_FALSE(fs::exists(elsewhere));
        // The next case meets the ledger as it was.
        fs::remove_all(Ledger() + "/records/sidecar");
        testing::internal::CaptureStdout();
        LedgerRebuildIndex();
        testing::internal::GetCapturedStdout();
    }
}

// A sidecar is evidence, never authority. Records planted beside a returned
// file: one pinning a private file outside every folder the program reads
// (by its path, through a link beside the delivery, and through links whose
// text passes through another link and ".."), hash columns of
// forms the index does not hold, another print's reference borrowed by a
// record that truly describes its own file (answering for nothing else,
// also when the ledger lacks the print it names), a sidecar that is a link, and a
// ledger an earlier import already spoiled. Whatever a case plants: nothing
// outside is identified or registered, no ledger file names it, the
// index reads whole, and the user's own prints are found before and after.
TEST_F(LedgerRecoverTest, ASidecarIsEvidenceNeverAuthority) {
    const PrintIdentity id = CountingIdentity(0x60), mixId = CountingIdentity(0x68), other = CountingIdentity(0x78);
    const fs::path delivery = fs::path(out_.str()) / "Delivery", copy = fs::path(out_.str()) / "Copy",
                   secretFolder = fs::path(out_.str()) / "Private";
    for (const fs::path& folder : {delivery, copy, secretFolder}) fs::create_directories(folder);
    // The user's own clip and mix.
    const std::string clip = (delivery / "Door.wav").string(), mix = (delivery / "Mix.wav").string();
    ASSERT_TRUE(WriteWav(clip, 5));
    ASSERT_TRUE(WriteWav(mix, 7));
    const std::string text = Record(id, clip);
    Record(mixId, mix);
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileId(clip, hash, size));
    const std::string clipHash = HexId64(hash), clipSound = HexId64(ComputePcmHash(clip));
    // Returned: a copy of the clip, the same sound re-wrapped under a name
    // carrying its reference, and a stem of someone else's.
    const std::string returned = (copy / "Door.wav").string();
    fs::copy_file(clip, returned);
    const std::string rewrapped = (copy / ("Door " + id.printRef + ".wav")).string();
    ASSERT_TRUE(WriteWav(rewrapped, 5, "", "", "re-wrapped"));
    const std::string stem = (copy / "Stem.wav").string();
    ASSERT_TRUE(WriteWav(stem, 6));
    ASSERT_TRUE(ComputeFileId(stem, hash, size));
    const std::string stemHash = HexId64(hash), stemSound = HexId64(ComputePcmHash(stem));
    ASSERT_NE(HexId64(ComputePcmHash(rewrapped)), "");
    ASSERT_EQ(HexId64(ComputePcmHash(rewrapped)), clipSound);
    // A private sound in none of the libraries, the project or the delivery,
    // and a link to it beside the delivery.
    const std::string secret = (secretFolder / "secret.wav").string(), link = (copy / "Linked.wav").string();
    ASSERT_TRUE(WriteWav(secret, 9));
    fs::create_symlink(secret, link);
    // A link to the delivery's own folder, and a path that goes up from it:
    // by its text inside, by the system's reading the private sound.
    fs::create_symlink(copy, copy / "Self");
    const std::string up = (copy / "Self" / ".." / "Private" / "secret.wav").string();
    const std::string elsewhere = (fs::path(out_.str()) / "Elsewhere" / "Door.wav").string();
    // Links whose text passes through another link and "..": by their text
    // inside the delivery, by the system's reading the private folder (y/..
    // is the parent of y's target). Relative and absolute texts, a chain of
    // two, and a loop.
    fs::create_directories(secretFolder / "inner");
    fs::create_symlink(secretFolder / "inner", copy / "y");
    fs::create_symlink("y/..", copy / "x");
    fs::create_symlink("../Private/inner", copy / "y-relative");
    fs::create_symlink(copy / "y-relative" / "..", copy / "x-absolute");
    fs::create_symlink("b/..", copy / "a");
    fs::create_symlink("c", copy / "b");
    fs::create_symlink(secretFolder / "inner", copy / "c");
    fs::create_symlink("loop-b/..", copy / "loop-a");
    fs::create_symlink("loop-a", copy / "loop-b");
    const std::string throughX = (copy / "x" / "secret.wav").string(),
                      throughAbsolute = (copy / "x-absolute" / "secret.wav").string(),
                      throughChain = (copy / "a" / "secret.wav").string(),
                      throughLoop = (copy / "loop-a" / "secret.wav").string();

    // The stem's record: another print, of the stem's sound.
    const std::vector<std::pair<std::string, std::string>> stemRecord = {{id.printId, other.printId},
                                                                        {clipSound, stemSound}};
    auto plant = [&](std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.begin(), stemRecord.begin(), stemRecord.end());
        return ReplacedRecord(text, more);
    };
    struct Lookup {
        std::string file;
        std::string printId;  // "" when nothing may be found
        std::string why = {};       // what the lookup says
        std::string clipName = {};  // a name carrying the reference, looked up with the file
    };
    // A copy that was moved away: it cannot be read, and only the reference
    // in its name (or in a returned clip's name) points to a print.
    const std::string movedAway = (copy / ("Moved " + id.printRef + ".wav")).string();
    struct Case {
        const char* name;
        std::vector<std::string> records;  // the planted sidecar's
        bool linked = false;               // the sidecar beside the file is a link to it
        bool clipOnlyInSidecar = false;    // the ledger lost the clip's record; the sidecar holds it
        bool poisoned = false;             // an earlier import left the planted record and its row
        std::vector<Lookup> lookups;
        std::string message;
        bool clipLost = false;  // the ledger lost the clip's record, and nothing holds it
    };
    const Case cases[] = {
        {"a pin outside", {plant({{"/lib/Foley/Wind.wav", secret}, {clip, elsewhere}})}, false, false, false,
         {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin through a link beside the delivery", {plant({{"/lib/Foley/Wind.wav", link}, {clip, elsewhere}})},
         false, false, false, {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin up from a link beside the delivery", {plant({{"/lib/Foley/Wind.wav", up}})}, false, false, false,
         {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin through a link to another link's parent (relative text)",
         {plant({{"/lib/Foley/Wind.wav", throughX}, {clip, throughX}})}, false, false, false,
         {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin through a link to another link's parent (absolute text)",
         {plant({{"/lib/Foley/Wind.wav", throughAbsolute}, {clip, throughAbsolute}})}, false, false, false,
         {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin through a chain of two links", {plant({{"/lib/Foley/Wind.wav", throughChain}, {clip, throughChain}})},
         false, false, false, {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"a pin through a loop of links", {plant({{"/lib/Foley/Wind.wav", throughLoop}, {clip, throughLoop}})},
         false, false, false, {{stem, other.printId}}, "[Ledger] imported print " + other.printId},
        {"an outputHash of 17 digits", {plant({{clipHash, clipHash + "0"}})}, false, false, false,
         {{stem, ""}, {returned, id.printId}},
         "record " + other.printId + " cannot be indexed (its outputHash is not 16 hex digits) - not used"},
        {"an outputHash in capitals", {plant({{clipHash, "0123456789ABCDEF"}})}, false, false, false,
         {{stem, ""}, {returned, id.printId}},
         "record " + other.printId + " cannot be indexed (its outputHash is not 16 hex digits) - not used"},
        {"a pcmHash of 17 digits, the record taken by its bytes",
         {ReplacedRecord(text, {{id.printId, other.printId}, {clipHash, stemHash}, {clipSound, stemSound + "0"}})},
         false, false, false, {{stem, ""}, {returned, id.printId}}, ""},
        {"a ledger an import spoiled with a pcmHash of 17 digits", {}, false, false, true,
         {{returned, id.printId}, {mix, mixId.printId}}, " - set aside as " + other.printId + ".json.quarantined"},
        {"a borrowed reference", {plant({})}, false, false, false,
         {{stem, other.printId}, {rewrapped, id.printId}, {returned, id.printId}}, ""},
        {"a borrowed reference, the clip known from its own sidecar", {text, plant({})}, false, true, false,
         {{stem, other.printId}, {returned, id.printId}, {rewrapped, id.printId}}, ""},
        {"a linked sidecar", {plant({})}, true, false, false, {{stem, ""}}, ""},
        // Once imported by the stem, the planted row borrows the clip's
        // reference: it answers for none of the clip's copies.
        {"a borrowed reference of a print the ledger lacks", {plant({})}, false, false, false,
         {{stem, other.printId},
          {rewrapped, ""},
          {returned, ""},
          {movedAway, "", kUnverifiableFileText},
          {"", "", kUnverifiableFileText, "Door " + id.printRef + ".wav"}},
         "", true},
        {"a time of another form", {plant({{"2026-12-13T10:00:00Z", "2026-12-13 10:00"}})}, false, false, false,
         {{stem, ""}}, "[Ledger] sidecar Reel.qfprints.json: record has an invalid createdUTC - not used"},
    };

    // Whether the registry identified a file by the path, or by any name
    // the system reads as the private sound.
    auto registryHolds = [&secret](const std::string& path) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(secret, ec);
        const auto named = [&](const std::string& known) {
            std::error_code knownError;
            return known == path || (!known.empty() && fs::weakly_canonical(known, knownError) == real);
        };
        std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
        for (const auto& [fileId, identity] : gFileIdRegistry.identities)
            if (named(identity.path) || std::any_of(identity.knownPaths.begin(), identity.knownPaths.end(), named))
                return true;
        return false;
    };
    auto findsOwnPrints = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [file, printId] : {std::pair{clip, id.printId}, std::pair{mix, mixId.printId}}) {
            Manifest manifest;
            EXPECT_TRUE(LedgerRecover(file, manifest, "")) << file;
            EXPECT_EQ(manifest.printId, printId);
        }
    };
    const std::string clipRecord = Ledger() + "/records/2026/12/" + id.printId + ".json";
    const std::string sidecar = (copy / "Reel.qfprints.json").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        findsOwnPrints("before");
        if (c.clipOnlyInSidecar) fs::rename(clipRecord, out_.str() + "/clip.json");
        if (c.linked) {
            ASSERT_TRUE(WriteSidecarFile(secretFolder.string(), "Reel", c.records));
            fs::create_symlink(secretFolder / "Reel.qfprints.json", sidecar);
        } else if (!c.records.empty()) {
            ASSERT_TRUE(WriteSidecarFile(copy.string(), "Reel", c.records));
        }
        if (c.poisoned) {
            // As an import took it before: sealed as the program seals, with
            // its row in the index.
            const std::string bad =
                ReplacedRecord(text, {{id.printId, other.printId}, {clipHash, stemHash}, {clipSound, stemSound + "0"}});
            const std::string relative = LedgerSidecarRecordPath(other.printId, "2026-12-13T10:00:00Z");
            fs::create_directories(fs::path(Ledger() + "/" + relative).parent_path());
            ASSERT_TRUE(WriteTextFile(Ledger() + "/" + relative, bad));
            PrintIndexRow row;
            ASSERT_TRUE(LedgerHasPrintId(id.printId, row));
            row.printId = other.printId;
            row.pcmHash = stemSound + "0";
            row.recordPath = relative;
            ASSERT_TRUE(LedgerAppendLine(Ledger() + "/index.tsv", FormatPrintIndexRow(row)));
        }
        if (c.clipLost) {
            fs::rename(clipRecord, out_.str() + "/clip.json");
            LedgerRebuildIndex();
        }
        LedgerForgetIndexCache();
        for (const Lookup& lookup : c.lookups) {
            SCOPED_TRACE(lookup.file);
            Manifest manifest;
            std::string why;
            const bool found = LedgerRecover(lookup.file, manifest, lookup.clipName, &why);
            EXPECT_EQ(found, !lookup.printId.empty());
            EXPECT_EQ(why, lookup.why);
            EXPECT_EQ(manifest.printId, found ? lookup.printId : std::string());
            // What a save would collect: no path, and no id the registry
            // would give a path, leads to the private sound.
            for (const TimelineEvent& event : manifest.events) {
                EXPECT_NE(std::string(FixedText(event.pinnedFile)), secret);
                for (const std::string& pinned : event.pinnedFiles) {
                    for (const std::string& outside : {secret, link, up, throughX, throughAbsolute, throughChain})
                        EXPECT_NE(pinned, outside);
                }
                for (const std::string& fileId : event.pinnedFileIds) {
                    EXPECT_NE(gFileIdRegistry.Resolve(fileId), secret);
                    EXPECT_NE(gFileIdRegistry.Resolve(fileId), link);
                }
            }
            for (const Result& layer : manifest.results) EXPECT_NE(gFileIdRegistry.Resolve(layer.fileId), secret);
        }
        if (c.clipLost) {
            fs::rename(out_.str() + "/clip.json", clipRecord);
            LedgerRebuildIndex();
        }
        findsOwnPrints("after");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("ambiguous"), std::string::npos) << log;
        EXPECT_FALSE(registryHolds(secret)) << "the private sound was identified";
        EXPECT_FALSE(registryHolds(link)) << "the link to it was identified";
        // The ledger names nothing outside, and its index reads whole.
        for (const auto& entry : fs::recursive_directory_iterator(Ledger())) {
            if (!entry.is_regular_file()) continue;
            const std::string kept = ReadTextFile(entry.path().string());
            for (const std::string& outside :
                 {secret, link, up, elsewhere, throughX, throughAbsolute, throughChain, throughLoop})
                EXPECT_EQ(kept.find(outside), std::string::npos) << entry.path() << " names " << outside;
        }
        std::vector<PrintIndexRow> rows;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(LedgerLoadIndex(rows));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.poisoned) {
            EXPECT_TRUE(fs::exists(Ledger() + "/records/sidecar/2026/12/" + other.printId + ".json.quarantined"));
        }

        // The next case meets the ledger as it was.
        fs::remove(sidecar);
        fs::remove_all(secretFolder / "Reel.qfprints.json");
        fs::remove_all(Ledger() + "/records/sidecar");
        if (c.clipOnlyInSidecar) fs::rename(out_.str() + "/clip.json", clipRecord);
        testing::internal::CaptureStdout();
        LedgerRebuildIndex();
        testing::internal::GetCapturedStdout();
        LedgerForgetIndexCache();
    }
}

TEST_F(LedgerRecoverTest, SidecarCandidatesAndRecordTexts) {
    const fs::path top = fs::path(out_.str()) / "Delivery";
    fs::create_directories(top / "Audio Files");
    for (const char* name : {"b.qfprints.json", "a.qfprints.json", ".qfprints.json", "c.qfprints.JSON"})
        ASSERT_TRUE(WriteTextFile((top / name).string(), "{}"));
    ASSERT_TRUE(WriteTextFile((top / "Audio Files" / "inner.qfprints.json").string(), "{}"));
    const std::vector<std::string> candidates = LedgerSidecarCandidates((top / "Audio Files" / "clip.wav").string());
    const std::vector<std::string> expected = {(top / "Audio Files" / "inner.qfprints.json").string(),
                                               (top / "a.qfprints.json").string(),
                                               (top / "b.qfprints.json").string()};
    EXPECT_EQ(candidates, expected);

    const std::string sidecar = "{\"records\": [ {\"a\":\"}{\\\"]\"}, {\"b\":[{\"c\":1}]} ], \"x\": [{\"no\":1}]}";
    EXPECT_EQ(SidecarRecordTexts(sidecar),
              (std::vector<std::string>{"{\"a\":\"}{\\\"]\"}", "{\"b\":[{\"c\":1}]}"}));
    EXPECT_TRUE(SidecarRecordTexts("{\"records\"}").empty());
    EXPECT_TRUE(SidecarRecordTexts("short").empty());
}

// A WAV export's record holds the whole project: only the file's own event
// and its layers come back, measured from the file's start.
TEST_F(LedgerRecoverTest, WavExportRecordGivesOnlyTheFilesEvents) {
    const PrintIdentity id = CountingIdentity(0x60);
    const std::string clip = out_ / "Rain.wav";
    ASSERT_TRUE(WriteWav(clip, 3));
    Record(id, clip, "export_clip", 20.0f, 4.0f);
    Manifest manifest;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LedgerRecover(clip, manifest, ""));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(manifest.events.size(), 1u);
    EXPECT_EQ(manifest.events[0].shape, ShapeType::Clip);
    EXPECT_EQ(manifest.events[0].time, 0.0f);
    ASSERT_EQ(manifest.results.size(), 1u);
    EXPECT_EQ(manifest.results[0].name, "Rain");
    EXPECT_EQ(manifest.results[0].eventIdx, 0);
    EXPECT_EQ(manifest.results[0].startTime, 20.0f);
    EXPECT_EQ(manifest.t0, 20.0f);
    EXPECT_EQ(manifest.operation, "export_clip");
}

TEST_F(LedgerRecoverTest, RecordBussesAndSlots) {
    const JsonValue record = ParseJsonText(
        "{\"results\":[{}],\"session\":{\"trackLayout\":{\"shapeHome\":[1,2.7,\"x\"],\"groups\":["
        "{\"busId\":0,\"name\":\"FX\",\"targetLUFS\":-20,\"slots\":[{\"fmt\":0,\"fmtName\":\"5.1\",\"n\":1},"
        "{\"fmt\":1,\"n\":0},{\"fmt\":7,\"n\":2},{\"fmt\":1,\"n\":2}]},"
        "{\"busId\":2,\"name\":\"\"},{\"name\":\"No id\"}]}}}");
    Manifest manifest;
    EXPECT_TRUE(ManifestFromRecord(record, 400, manifest));
    ASSERT_EQ(manifest.busses.size(), 1u);
    EXPECT_EQ(manifest.busses[0].name, "FX");
    EXPECT_EQ(manifest.busses[0].targetLUFS, -20.0f);
    ASSERT_EQ(manifest.busses[0].slots.size(), 2u);
    EXPECT_EQ(manifest.busses[0].slots[0].fmt, 2u);
    EXPECT_EQ(manifest.busses[0].slots[0].n, 1);
    EXPECT_EQ(manifest.busses[0].slots[1].fmt, 1u);
    EXPECT_EQ(manifest.shapeHome, (std::vector<int32_t>{1, 2, -1}));
    Manifest bare;
    ManifestFromRecord(ParseJsonText("{\"results\":[{}]}"), 20, bare);
    EXPECT_TRUE(bare.busses.empty());
    EXPECT_TRUE(bare.shapeHome.empty());
}

// A record's file references are hints from elsewhere: an id this machine
// knows keeps its path, an unknown one is learnt with its path alone.
TEST_F(LedgerRecoverTest, RecordFileRefsNeverRepointKnownIds) {
    FileIdRecord before;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "00000000000000a1", before));
    const JsonValue record = ParseJsonText(
        "{\"results\":[{\"fileId\":\"00000000000000a1\"}],\"fileRefs\":["
        "{\"id\":\"00000000000000a1\",\"path\":\"/elsewhere/Door.wav\",\"hash\":\"99\",\"size\":\"5\"},"
        "{\"id\":\"00000000000000d9\",\"path\":\"/elsewhere/New.wav\"},{\"id\":\"../x\",\"path\":\"/y\"}]}");
    Manifest manifest;
    EXPECT_TRUE(ManifestFromRecord(record, 300, manifest));
    FileIdRecord after;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "00000000000000a1", after));
    EXPECT_EQ(after.path, before.path);
    EXPECT_EQ(after.hash, before.hash);
    FileIdRecord learnt;
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "00000000000000d9", learnt));
    EXPECT_EQ(learnt.path, "/elsewhere/New.wav");
    EXPECT_EQ(learnt.hash, 0u);
    EXPECT_FALSE(LookupFileIdentity(gFileIdRegistry, "../x", learnt));
}

// The readers of a file's own provenance, and their fallback to the ledger.
TEST_F(LedgerRecoverTest, FileProvenanceFallsBackToTheLedger) {
    const PrintIdentity id = CountingIdentity(0x70);
    TimelineEvent event;
    event.time = 0.5f;
    SetFixedText(event.keywords, "from the manifest");
    Result layer;
    layer.name = "Door";
    layer.startTime = 2.0f;

    // A damaged recipe beside a readable manifest gives the manifest's events.
    SoundFixtureSpec spec;
    spec.ixml = "<BWFXML>\n  <QUILLFEN_RECIPE>@@@</QUILLFEN_RECIPE>\n  " +
                BuildManifestBlock({event}, {layer}, {}, 2.0f, id.printId, {0}) + "\n</BWFXML>\n";
    const std::string both = out_ / "Both.wav";
    ASSERT_TRUE(WriteSoundFixture(both, spec));
    TimelineEvent clip;
    clip.shape = ShapeType::Clip;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(TryReadRecipeFromFile(clip, both));
    ASSERT_EQ(clip.bounceSource.size(), 1u);
    EXPECT_EQ(FixedText(clip.bounceSource[0].keywords), "from the manifest");
    EXPECT_FALSE(TryReadRecipeFromFile(clip, both)) << "a filled list is left alone";
    Manifest embedded;
    EXPECT_TRUE(ReadManifest(both, embedded));
    EXPECT_EQ(embedded.printId, id.printId);
    testing::internal::GetCapturedStdout();

    // A manifest of events without layers: the ledger is asked instead.
    const std::string json = "{\"qf_manifest_version\":1,\"events\":[{}],\"results\":[]}";
    spec.ixml = "<BWFXML>\n  <QUILLFEN_MANIFEST enc=\"raw\">" +
                Base64Encode(reinterpret_cast<const uint8_t*>(json.data()), json.size()) +
                "</QUILLFEN_MANIFEST>\n</BWFXML>\n";
    const std::string layerless = out_ / "Layerless.wav";
    ASSERT_TRUE(WriteSoundFixture(layerless, spec));
    Manifest fromFile;
    EXPECT_FALSE(ReadManifest(layerless, fromFile));
    Record(id, layerless);
    Manifest fromLedger;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ReadManifest(layerless, fromLedger));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fromLedger.printId, id.printId);
    EXPECT_EQ(fromLedger.results.size(), 3u);

    // ClipHasManifest answers later, once for both clips of one file.
    TimelineEvent first;
    first.shape = ShapeType::Clip;
    SetFixedText(first.pinnedFile, both);
    TimelineEvent second = first;
    second.time = 8.0f;
    bool known = true;
    EXPECT_FALSE(ClipHasManifest(first, &known));
    EXPECT_FALSE(known);
    EXPECT_FALSE(ClipHasManifest(second, &known));
    ASSERT_TRUE(WaitForClipManifests(10s));
    EXPECT_TRUE(ClipHasManifest(second, &known));
    EXPECT_TRUE(known);
    EXPECT_TRUE(ClipHasManifest(first, &known));
    TimelineEvent spot;
    SetFixedText(spot.pinnedFile, both);
    EXPECT_FALSE(ClipHasManifest(spot, &known));
    EXPECT_TRUE(known);
}

// Paths that are not regular files are never opened: a FIFO would block.
TEST_F(LedgerRecoverTest, NeverOpensAFifo) {
    const std::string fifo = out_ / "Returned.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(Ledger() + "/records");
    Manifest manifest;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadManifest(fifo, manifest));
    TimelineEvent clip;
    EXPECT_FALSE(TryReadRecipeFromFile(clip, fifo));
    EXPECT_EQ(LedgerTagFromBext(fifo), "");
    ASSERT_EQ(::mkfifo((out_ / "Reel.qfprints.json").c_str(), 0600), 0);
    EXPECT_FALSE(LedgerImportSidecar(fifo, 0x0123456789abcdefull, "fedcba9876543210"));
    testing::internal::GetCapturedStdout();
}

// A damaged ledger never answers wrong: every one-byte change of the index
// (every third byte), every cut of it, a row that names another print's
// record and a record cut short. Each lookup gives the print asked for or
// nothing, a damaged index is rebuilt from the records so every print is
// found again, and a record cut short is refused with a message rather than
// read as part of its print.
TEST_F(LedgerRecoverTest, ADamagedLedgerNeverAnswersWrong) {
    std::vector<PrintIdentity> ids;
    for (uint8_t i = 0; i < 4; ++i) {
        ids.push_back(CountingIdentity(static_cast<uint8_t>(0x40 + 16 * i)));
        Record(ids.back(), out_.str() + "/Print " + std::to_string(i) + ".wav");
        session_.AdvanceClock(1);
    }
    const std::string indexPath = Ledger() + "/index.tsv";
    const std::string index = ReadTextFile(indexPath);
    const size_t header = index.find('\n') + 1;
    int wrong = 0, lost = 0;
    auto lookAll = [&](const std::string& what) {
        for (size_t i = 0; i < ids.size(); ++i) {
            Manifest manifest;
            const bool found = LedgerRecover("", manifest, "Door " + ids[i].printRef);
            if (found && manifest.printId != ids[i].printId) {
                ++wrong;
                ADD_FAILURE() << what << ": print " << i << " answered with " << manifest.printId;
            } else if (!found) {
                ++lost;
                ADD_FAILURE() << what << ": print " << i << " not found";
            }
        }
    };
    testing::internal::CaptureStdout();
    lookAll("the whole ledger");
    for (size_t at = 0; at < index.size(); at += 3) {
        std::string damaged = index;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        ASSERT_TRUE(WriteTextFile(indexPath, damaged));
        lookAll("byte " + std::to_string(at) + " changed");
    }
    for (size_t cut = header; cut < index.size(); cut += 7) {
        ASSERT_TRUE(WriteTextFile(indexPath, index.substr(0, cut)));
        lookAll("cut at " + std::to_string(cut));
    }
    // A row of the older form (no check column) that names another print's
    // record: never that print, and the index is mended for the next try.
    PrintIndexRow row;
    ASSERT_TRUE(LedgerHasPrintId(ids[1].printId, row));
    const std::string otherRecord = row.recordPath;
    ASSERT_TRUE(LedgerHasPrintId(ids[0].printId, row));
    row.recordPath = otherRecord;
    std::string legacy = FormatPrintIndexRow(row);
    legacy.erase(legacy.rfind('\t'));
    ASSERT_TRUE(WriteTextFile(indexPath, std::string(kLedgerIndexHeader) + "\n" + legacy + "\n"));
    lookAll("an older row naming another print's record");
    // The same with a check that matches the row: the record tells.
    ASSERT_TRUE(WriteTextFile(indexPath, std::string(kLedgerIndexHeader) + "\n" + FormatPrintIndexRow(row) + "\n"));
    lookAll("a checked row naming another print's record");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_NE(log.find("[Ledger] index.tsv line 2 is damaged - passed over, the index will be rebuilt from the records"),
              std::string::npos);
    EXPECT_NE(log.find("records - rebuilding from the records"), std::string::npos) << "a cut at a line end";
    EXPECT_NE(log.find("does not match its record"), std::string::npos);
    EXPECT_NE(log.find("is of an older form without a check"), std::string::npos);

    // A record cut short is refused, not read as part of its print.
    ASSERT_TRUE(LedgerHasPrintId(ids[2].printId, row));
    const std::string recordPath = Ledger() + "/" + row.recordPath;
    const std::string record = ReadTextFile(recordPath);
    for (size_t keep : {record.size() * 3 / 5, record.size() - 3}) {
        ASSERT_TRUE(WriteTextFile(recordPath, record.substr(0, keep)));
        Manifest manifest;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LedgerRecover("", manifest, "Door " + ids[2].printRef)) << keep;
        log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[Ledger] print record " + row.recordPath + " is damaged (cut short or altered)"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(manifest.results.empty()) << "part of a print: " << manifest.results.size() << " layers";
    }
}

// The damage table: a record changed in any byte (most such changes leave
// valid JSON), and index rows of the older form, checked and unchecked rows
// mixed. Not one wrong answer, and every damage is said.
TEST_F(LedgerRecoverTest, EveryDamageIsReportedAndNeverAnsweredFrom) {
    std::vector<PrintIdentity> ids;
    for (uint8_t i = 0; i < 3; ++i) {
        ids.push_back(CountingIdentity(static_cast<uint8_t>(0x50 + 16 * i)));
        Record(ids.back(), out_.str() + "/Take " + std::to_string(i) + ".wav");
        session_.AdvanceClock(1);
    }
    PrintIndexRow row;
    ASSERT_TRUE(LedgerHasPrintId(ids[1].printId, row));
    const std::string recordPath = Ledger() + "/" + row.recordPath;
    const std::string record = ReadTextFile(recordPath);
    ASSERT_EQ(CheckPrintRecordText(record), PrintRecordCheck::Sound);
    int wrong = 0, silent = 0, trials = 0, validJson = 0;
    for (size_t at = 0; at < record.size(); at += 17) {
        // A low bit (digits, letters) or the case bit (letters): mostly still JSON.
        for (const char flip : {(at / 17) % 2 ? '\x01' : '\x20'}) {
            std::string damaged = record;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            bool whole = false;
            validJson += ParseJsonText(damaged, &whole).IsObject() && whole;
            ASSERT_TRUE(WriteTextFile(recordPath, damaged));
            Manifest manifest;
            testing::internal::CaptureStdout();
            const bool found = LedgerRecover("", manifest, "Door " + ids[1].printRef);
            const std::string log = testing::internal::GetCapturedStdout();
            ++trials;
            if (found) {
                ++wrong;
                ADD_FAILURE() << "byte " << at << " ^ " << int(flip) << " answered from a changed record";
            } else if (log.find("is damaged (cut short or altered)") == std::string::npos) {
                ++silent;
                ADD_FAILURE() << "byte " << at << " ^ " << int(flip) << ": not reported\n" << log;
            }
        }
    }
    std::printf("%d changed records (%d of them valid JSON): %d wrong answers, %d unreported\n", trials, validJson,
                wrong, silent);
    EXPECT_GT(validJson, trials / 3) << "the table should hold many changes that still parse";
    ASSERT_TRUE(WriteTextFile(recordPath, record));

    // Rows of the older form, alone or among checked ones: reported, and the
    // index is rebuilt from the records before anything is answered.
    const std::string indexPath = Ledger() + "/index.tsv";
    const std::string index = ReadTextFile(indexPath);
    std::string mixed = std::string(kLedgerIndexHeader) + "\n", older = mixed;
    size_t line = 0;
    for (size_t at = index.find('\n') + 1; at < index.size(); ++line) {
        const size_t end = index.find('\n', at);
        std::string text = index.substr(at, end - at);
        at = end + 1;
        std::string unchecked = text.substr(0, text.rfind('\t'));
        older += unchecked + "\n";
        mixed += (line == 1 ? unchecked : text) + "\n";
    }
    for (const std::string& table : {older, mixed}) {
        ASSERT_TRUE(WriteTextFile(indexPath, table));
        testing::internal::CaptureStdout();
        for (const PrintIdentity& id : ids) {
            Manifest manifest;
            EXPECT_TRUE(LedgerRecover("", manifest, "Door " + id.printRef));
            EXPECT_EQ(manifest.printId, id.printId);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("is of an older form without a check - passed over, the index will be rebuilt from the records"),
                  std::string::npos)
            << log;
    }

    // A record of an earlier version (no check of its own) is still read,
    // but not without a word.
    const size_t member = record.rfind(",\n  \"qfRecordCheck\"");
    ASSERT_NE(member, std::string::npos);
    ASSERT_TRUE(WriteTextFile(recordPath, record.substr(0, member) + "\n}\n"));
    Manifest manifest;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerRecover("", manifest, "Door " + ids[1].printRef));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(manifest.printId, ids[1].printId);
    EXPECT_NE(log.find("is of an earlier version and carries no check of its own"), std::string::npos) << log;
}
