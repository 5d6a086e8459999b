// Export Variations on a project built and rendered by the real engines
// from a library of generated door sounds: numbered takes with their
// metadata (sox and libsndfile check the files), 16-bit takes whose audio is
// identical across runs with a fixed clock, the project's layers unchanged,
// a cancel part-way, a second run that leaves the first run's files alone,
// takes written while the next renders equal to takes written one by one, a
// write failure mid-run, names that never leave the Variations folder; the
// take writer's span, tail, gain and cut rules; and the metadata rules on
// hand-made layers.
#include "export/VariationExport.h"

#include "builder/BuildRandom.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "export/RiffChunks.h"
#include "export/VariationMetadata.h"
#include "export/VariationTake.h"
#include "export/WavExport.h"
#include "export/ExportFailure.h"
#include "ledger/LedgerFiles.h"
#include "ledger/PcmHash.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/HexId.h"
#include "model/UIState.h"
#include "support/ChildProcess.h"
#include "support/DeliveryFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SliceSeams.h"
#include "support/SoundFixtures.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {

uint32_t FixedClock() { return 12345u; }

// The bytes of the first chunk `id` of a RIFF file; empty when none.
std::string ChunkBytes(const std::string& path, const std::string& id) {
    std::vector<RiffChunk> chunks;
    uint32_t riffSize = 0;
    if (!ListRiffChunks(path, chunks, riffSize)) return {};
    for (const RiffChunk& chunk : chunks) {
        if (chunk.id != id) continue;
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(chunk.offset + 8));
        std::string bytes(chunk.size, '\0');
        in.read(bytes.data(), chunk.size);
        return bytes;
    }
    return {};
}

struct WavFacts {
    SF_INFO info{};
    std::string description;
    bool ok = false;
};

WavFacts ReadFacts(const std::string& path) {
    WavFacts facts;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &facts.info);
    if (!file) return facts;
    SF_BROADCAST_INFO bext{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        facts.description.assign(bext.description, strnlen(bext.description, sizeof bext.description));
    sf_close(file);
    facts.ok = true;
    return facts;
}

// Every chunk a take's reader sees but the bext (which stamps the time of
// day) is the same in both files, byte for byte.
void ExpectSameTake(const std::string& whole, const std::string& sliced) {
    for (const char* id : {"fmt ", "data", "iXML"}) {
        const std::string was = ChunkBytes(whole, id), is = ChunkBytes(sliced, id);
        if (std::string(id) == "data") {
            ASSERT_FALSE(was.empty()) << whole;
        }
        ASSERT_EQ(was.size(), is.size()) << id << " of " << sliced;
        const auto differs = std::mismatch(was.begin(), was.end(), is.begin());
        EXPECT_TRUE(differs.first == was.end())
            << id << " of " << sliced << ": first changed byte at " << (differs.first - was.begin());
    }
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class VariationExportTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        SetBuildSeedSource(FixedClock);
    }
    void TearDown() override {
        gVariationTakeProbe = nullptr;
        gVariationTakesInFlight = 1;
        SetBuildSeedSource(nullptr);
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            gAudioEngine.blocks.clear();
            gAudioEngine.blockFadeIns.clear();
            gAudioEngine.blockFadeOuts.clear();
        }
        SetLibraries(gLibraryManager, {});
        ProjectCommandTest::TearDown();
    }

    // A library of twenty door creaks (no descriptions) and one Spot event
    // built from it and rendered; the project saved in dir.
    void MakeDoorProject() {
        // Alike enough that the build's random draws, not their scores,
        // choose among them.
        SfxLibrary lib;
        ASSERT_TRUE(WriteNoiseLibrary({.folder = dir / "lib", .name = "Doors", .stem = "DOORWood_Creak Long_",
                                       .keywords = "door wood creak", .first = 10, .count = 20, .frames = 96000,
                                       .brightness = 0.5f, .brightnessStep = 0.001f},
                                      lib));
        SetLibraries(gLibraryManager, {lib});
        gUIState.project.projectSampleRate = 48000;
        gDocument.totalDuration = 30.0f;
        AddEvent(gDocument, 2.0f, ShapeType::Spot, 0.5f);
        std::atomic<bool> cancel{false};
        gRenderJob.cancel = &cancel;
        RenderAll(gAudioEngine, gDocument, gLibraryManager, -1.0f, -1.0f);
        gRenderJob.cancel = nullptr;
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";
        gUIState.project.projectPath = dir / "Door.qfproj";
        gUIState.editing.selectedEvents = {0};
    }

    // Asks for a run of `count` takes named `name` and runs it the way the
    // frame driver does.
    static void Run(const char* name, int32_t count, int32_t bitDepth = 24, bool reverb = false) {
        UIState& ui = gUIState;
        ui.prefs.varCount = count;
        ui.prefs.varChannels = 1;
        ui.prefs.varBitDepth = bitDepth;
        ui.prefs.varSampleRate = 48000;
        ui.prefs.varNormalize = true;
        ui.prefs.varNormalizeDb = -1;
        ui.prefs.varReverb = reverb;
        std::snprintf(ui.panels.variationName, sizeof ui.panels.variationName, "%s", name);
        RequestVariationExport(ui);
        StartRequestedVariations(ui);
        EXPECT_TRUE(ui.workers.busy.load());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(RunBusyTaskToEnd(120));
        testing::internal::GetCapturedStdout();
        FinishVariations(ui);
    }

    std::string VariationsDir() const { return dir / "Variations"; }
};

TEST_F(VariationExportTest, EightMonoTakesWithTheirMetadataAndTheProjectUnchanged) {
    MakeDoorProject();
    const std::vector<Result> before = gDocument.results;
    Run("door", 8);
    EXPECT_EQ(gUIState.project.statusText, "Exported 8 variations");
    const std::string folder = VariationsDir() + "/door";
    std::vector<std::string> expected;
    for (int k = 1; k <= 8; ++k) expected.push_back("door_0" + std::to_string(k) + ".wav");
    ASSERT_EQ(FilesIn(folder), expected);

    ASSERT_EQ(gDocument.results.size(), before.size()) << "the takes' layers left the project";
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(gDocument.results[i].serial, before[i].serial);
        EXPECT_EQ(gDocument.results[i].filepath, before[i].filepath);
        EXPECT_EQ(gDocument.results[i].startTime, before[i].startTime);
    }

    const std::string first = folder + "/door_01.wav";
    const WavFacts facts = ReadFacts(first);
    ASSERT_TRUE(facts.ok);
    EXPECT_EQ(facts.info.channels, 1);
    EXPECT_EQ(facts.info.samplerate, 48000);
    EXPECT_EQ(facts.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(facts.description, "Quillfen variation, DOORWood, Creak Long");
    const std::string ixml = ChunkBytes(first, "iXML");
    EXPECT_NE(ixml.find("DOORWood"), std::string::npos) << ixml.substr(0, 600);
    EXPECT_NE(ixml.find("DOORS"), std::string::npos) << "the category, upper-cased";
    EXPECT_NE(ixml.find("WOOD"), std::string::npos) << "the subcategory, upper-cased";
    EXPECT_NE(ixml.find("DOORWood, Creak, Long"), std::string::npos) << "the keywords";

    // Each take's print carries the fingerprint its writer took, the one a
    // reading of the file gives.
    std::ifstream index(LedgerIndexPath());
    std::map<std::string, std::string> recorded;
    std::string line;
    for (PrintIndexRow row; std::getline(index, line);)
        if (ParsePrintIndexRow(line, row)) recorded[row.outputPath] = row.pcmHash;
    for (const std::string& name : expected)
        EXPECT_EQ(recorded[folder + "/" + name], HexId64(ComputePcmHash(folder + "/" + name))) << name;

    if (HaveProgram("sox")) {
        for (const std::string& name : expected) {
            std::string out;
            ASSERT_EQ(RunProgram("sox", {folder + "/" + name, "-n", "stats"}, out), 0) << out;
            const auto values = ParseKeyValues(out, ' ');
            const std::string peak = values.count("Pk") ? values.at("Pk") : "";
            // "Pk lev dB      -1.00"
            const size_t at = peak.find_last_of(' ');
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_NEAR(std::stod(peak.substr(at + 1)), -1.0, 0.02) << name;
        }
    }
}

// Takes of 16 bits dither from their own samples: with the build's clock
// fixed, two runs write identical audio. The second run goes into a folder
// of its own and leaves the first run's files as they were.
TEST_F(VariationExportTest, SecondRunLeavesTheFirstAloneAndSixteenBitAudioRepeats) {
    MakeDoorProject();
    Run("door", 2, 16);
    const std::string firstRun = VariationsDir() + "/door/door_01.wav";
    const std::string bytes = ChunkBytes(firstRun, "data");
    ASSERT_FALSE(bytes.empty());
    const auto stamp = fs::last_write_time(firstRun);
    Run("door", 2, 16);
    EXPECT_EQ(gUIState.project.statusText, "Exported 2 variations");
    const std::string secondRun = VariationsDir() + "/door 2/door_01.wav";
    ASSERT_TRUE(fs::exists(secondRun));
    EXPECT_EQ(fs::last_write_time(firstRun), stamp);
    EXPECT_TRUE(ChunkBytes(secondRun, "data") == bytes) << "the same audio, the same dither";
    EXPECT_EQ(ReadFacts(secondRun).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_TRUE(ChunkBytes(VariationsDir() + "/door 2/door_02.wav", "data") != bytes) << "takes differ by their salt";
}

TEST_F(VariationExportTest, CancelAfterThreeTakesKeepsThree) {
    MakeDoorProject();
    gVariationTakeProbe = [](int32_t written) {
        if (written == 3) gUIState.workers.busyCancel.store(true);
    };
    Run("door", 8);
    EXPECT_EQ(FilesIn(VariationsDir() + "/door"),
              (std::vector<std::string>{"door_01.wav", "door_02.wav", "door_03.wav"}));
    EXPECT_EQ(gUIState.project.statusText, "Exported 3 variations");
}

// A take written while the next one builds and renders is the take written
// before the next is built: with the build's clock fixed, the same audio, the
// same metadata and the same fingerprint in its print, at 16 and 24 bits.
TEST_F(VariationExportTest, TakesWrittenWhileTheNextRendersAreTheTakesWrittenOneByOne) {
    MakeDoorProject();
    // Both runs are named "door"; each run claims a folder of its own.
    const struct {
        int32_t bitDepth;
        const char *serial, *overlapped;
    } cases[] = {{16, "door", "door 2"}, {24, "door 3", "door 4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitDepth << " bit");
        gVariationTakesInFlight = 0;
        Run("door", 3, c.bitDepth);
        gVariationTakesInFlight = 1;
        Run("door", 3, c.bitDepth);
        EXPECT_EQ(gUIState.project.statusText, "Exported 3 variations");
        const std::string serial = VariationsDir() + "/" + c.serial, overlapped = VariationsDir() + "/" + c.overlapped;
        const std::vector<std::string> names = FilesIn(overlapped);
        ASSERT_EQ(names, (std::vector<std::string>{"door_01.wav", "door_02.wav", "door_03.wav"}));
        ASSERT_EQ(FilesIn(serial), names);
        for (const std::string& name : names) {
            const std::string one = serial + "/" + name, two = overlapped + "/" + name;
            const std::string audio = ChunkBytes(one, "data");
            ASSERT_FALSE(audio.empty()) << name;
            EXPECT_TRUE(ChunkBytes(two, "data") == audio) << name;
            EXPECT_EQ(ChunkBytes(two, "iXML"), ChunkBytes(one, "iXML")) << name;
            EXPECT_EQ(ReadFacts(two).description, ReadFacts(one).description) << name;
            EXPECT_EQ(ReadFacts(two).info.format, ReadFacts(one).info.format) << name;
        }
    }
    // Every take's print carries the fingerprint its writer took.
    std::ifstream index(LedgerIndexPath());
    std::string line;
    int32_t prints = 0;
    for (PrintIndexRow row; std::getline(index, line);)
        if (ParsePrintIndexRow(line, row)) {
            ++prints;
            EXPECT_EQ(row.pcmHash, HexId64(ComputePcmHash(row.outputPath))) << row.outputPath;
        }
    EXPECT_EQ(prints, 12);
}

// A disk that fills after two takes (a file-size limit set from the third
// take on, in a child process): the cut third take is deleted, no later take
// is written, and the status counts the two whole ones. One by one and
// overlapped alike.
TEST_F(VariationExportTest, AWriteFailureMidRunDeletesTheCutTakeAndStops) {
    MakeDoorProject();
    for (const size_t inFlight : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(testing::Message() << inFlight << " in flight");
        gVariationTakesInFlight = inFlight;
        const int status = InChild([&] {
            std::unique_ptr<ScopedFileSizeLimit> limit;
            int32_t calls = 0;
            gVariationTakeProbe = [&](int32_t written) {
                ++calls;
                if (written == 2 && !limit) limit = std::make_unique<ScopedFileSizeLimit>(20000);
            };
            Run("door", 8);
            if (!limit || !limit->ok()) return 77;
            if (gUIState.project.statusText != "Exported 2 variations") return 2;
            return calls == 3 ? 0 : 3;  // the probe of the cut take, then no more takes
        });
        if (status == 77) GTEST_SKIP() << "no file-size limit binds here";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(FilesIn(VariationsDir() + (inFlight == 0 ? "/door" : "/door 2")),
                  (std::vector<std::string>{"door_01.wav", "door_02.wav"}));
    }
    // Prints only for the whole takes, two per run.
    std::ifstream index(LedgerIndexPath());
    std::string line;
    std::vector<std::string> printed;
    for (PrintIndexRow row; std::getline(index, line);)
        if (ParsePrintIndexRow(line, row)) printed.push_back(fs::path(row.outputPath).filename().string());
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{"door_01.wav", "door_01.wav", "door_02.wav", "door_02.wav"}));
}

// Hostile names stay inside Variations; an empty selection writes nothing.
TEST_F(VariationExportTest, NamesStayInsideTheVariationsFolder) {
    MakeDoorProject();
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {{"../x", ".._x"}, {"a/../../b", "a_.._.._b"}, {"..", "variation"}, {"a\x01" "b", "a_b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run(c.name, 1);
        EXPECT_EQ(gUIState.project.statusText, "Exported 1 variation");
        EXPECT_EQ(FilesIn(VariationsDir() + "/" + c.folder).size(), 1u)
            << ::testing::PrintToString(FilesIn(VariationsDir()));
    }
    const std::string longName(300, 'n');
    Run(longName.c_str(), 1);
    for (const std::string& folder : FilesIn(VariationsDir())) EXPECT_LE(folder.size(), 127u);
    EXPECT_EQ(FilesIn(dir.str()), (std::vector<std::string>{"Variations", "lib"})) << "nothing beside it";

    gUIState.project.statusText.clear();
    gUIState.editing.selectedEvents.clear();
    Run("empty", 4);
    EXPECT_EQ(gUIState.project.statusText, "");
    EXPECT_TRUE(FilesIn(VariationsDir() + "/empty").empty());
}

// The take writer on three Clip tones rendered by the real engine.
TEST_F(VariationExportTest, TakeWriterSpanTailGainAndCut) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Mid.wav", 2.0f, 1.0, 440.0}}));
    const std::string path = dir / "take.wav";
    ReverbParams reverb;
    reverb.decay = 0.5f;
    EXPECT_NEAR(VariationReverbTail(true, &reverb), 5.765, 1e-9);
    reverb.enabled = false;
    EXPECT_EQ(VariationReverbTail(true, &reverb), 0.0);
    EXPECT_EQ(VariationReverbTail(false, &reverb), 0.0);

    ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, path, 2, 24, false, nullptr, -1.0f, true, "d", ""));
    EXPECT_EQ(ReadFacts(path).info.frames, 48001);
    EXPECT_FALSE(BounceSaveVariation(gAudioEngine, {5}, dir / "none.wav", 2, 24, false, nullptr, -1.0f, true, "d",
                                     ""));
    EXPECT_FALSE(fs::exists(dir / "none.wav"));

    // A description past 255 bytes is cut at its last ", " from 33 on.
    std::string description(240, 'a');
    description += ", " + std::string(58, 'b');
    ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, path, 1, 16, false, nullptr, -1.0f, true, description, ""));
    EXPECT_EQ(ReadFacts(path).description, std::string(240, 'a'));
    description = "aa, " + std::string(296, 'c');
    ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, path, 1, 16, false, nullptr, -1.0f, true, description, ""));
    EXPECT_EQ(ReadFacts(path).description.size(), 255u);

    // A write cut short leaves no file.
    const std::string cut = dir / "cut.wav";
    const int status = InChild([&] {
        ScopedFileSizeLimit limit(20000);
        if (!limit.ok()) return 77;
        const bool written =
            BounceSaveVariation(gAudioEngine, {0}, cut, 2, 24, false, nullptr, -1.0f, true, "d", "");
        return written ? 1 : (fs::exists(cut) ? 2 : 0);
    });
    if (status != 77) {
        EXPECT_EQ(status, 0);
    }
    EXPECT_FALSE(fs::exists(cut));
}

// The fingerprint the take writer takes while writing is the file's own, for
// mono and stereo, 16 and 24 bits, with and without the reverb's tail (takes
// of several pieces, converted on helper threads).
TEST_F(VariationExportTest, TheTakeWritersFingerprintIsTheFilesOwn) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Mid.wav", 2.0f, 1.0, 440.0}}));
    ReverbParams reverb;
    reverb.decay = 0.2f;
    const struct {
        int32_t channels, bitDepth;
        bool reverb;
    } cases[] = {{1, 16, false}, {2, 16, true}, {1, 24, true}, {2, 24, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.bitDepth << " bit, reverb " << c.reverb);
        const std::string path = dir / "fingerprint.wav";
        uint64_t hash = 0;
        ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, path, c.channels, c.bitDepth, c.reverb, &reverb, -1.0f,
                                        true, "d", "", &hash));
        EXPECT_NE(hash, 0u);
        EXPECT_EQ(hash, ComputePcmHash(path));
    }
}

// A process that can start no thread (a process limit, in a child process):
// the take writer converts and fingerprints alone, and the take is the same.
TEST_F(VariationExportTest, WithNoThreadToSpareATakeIsTheSame) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Mid.wav", 2.0f, 1.0, 440.0}}));
    ReverbParams reverb;
    reverb.decay = 0.2f;
    uint64_t wanted = 0;
    ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, dir / "threads.wav", 2, 16, true, &reverb, -1.0f, true, "d",
                                    "", &wanted));
    fs::permissions(dir.path(), fs::perms::all);  // the child's user writes here
    const std::string path = dir / "alone.wav";
    const int status = InChild([&] {
        ScopedNoNewThreads limit;
        if (!limit.ok()) return 77;
        uint64_t hash = 0;
        if (!BounceSaveVariation(gAudioEngine, {0}, path, 2, 16, true, &reverb, -1.0f, true, "d", "", &hash))
            return 2;
        return hash == wanted ? 0 : 3;
    });
    if (status == 77) GTEST_SKIP() << "no process limit binds here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ComputePcmHash(path), wanted);
}

// A take made slice by slice (three passes over slices as small as 2048
// frames: every block's 50 ms fade-out crosses a boundary, and so does the
// end the trim finds in the reverb's tail; or a short take's few slices
// kept from its first pass) is the take rendered whole, byte
// for byte, with the fingerprint its print records: mono and stereo, 16
// bits (the dither's seed and sequence) and 24, with and without the tail,
// normalised and under a ceiling, one block and overlapping ones.
TEST_F(VariationExportTest, ATakeMadeInSlicesIsTheTakeRenderedWhole) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Low.wav", 1.0f, 1.5, 220.0},
                                               {"Mid.wav", 1.6f, 1.0, 440.0},
                                               {"High.wav", 2.3f, 0.7, 1320.0}}));
    ScopedSliceSeams seams;
    ReverbParams reverb;
    reverb.decay = 0.2f;
    const struct {
        const char* what;
        std::set<int32_t> selection;
        int32_t channels, bitDepth;
        bool reverb, normalize;
        float level;
        int64_t slice;
        double seconds;  // the selection's span
    } cases[] = {
        {"mono 16-bit dry", {0}, 1, 16, false, true, -1.0f, 2048, 1.5},
        {"stereo 24-bit dry, three blocks", {0, 1, 2}, 2, 24, false, true, -3.0f, 2048, 2.0},
        {"stereo 16-bit tail, trimmed", {0, 1, 2}, 2, 16, true, true, -1.0f, 2048, 2.0},
        {"mono 24-bit tail under a ceiling", {1, 2}, 1, 24, true, false, -20.0f, 2048, 1.4},
        {"stereo 16-bit tail, slices of 6144", {1}, 2, 16, true, true, -6.0f, 6144, 1.0},
        // Takes of at most four slices keep them from the first pass.
        {"mono 16-bit tail, four slices kept", {0, 2}, 1, 16, true, true, -1.0f, 65536, 2.0},
        {"stereo 24-bit dry, two slices kept", {0, 1, 2}, 2, 24, false, true, -1.0f, 65536, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gExportSliceFrames = c.slice;
        uint64_t hashes[2] = {};
        std::string paths[2];
        for (int sliced = 0; sliced < 2; ++sliced) {
            gExportWholeBuffers = sliced == 0;
            paths[sliced] = dir / (std::string(sliced ? "sliced " : "whole ") + c.what + ".wav");
            ASSERT_TRUE(BounceSaveVariation(gAudioEngine, c.selection, paths[sliced], c.channels, c.bitDepth,
                                            c.reverb, &reverb, c.level, c.normalize, "take", "<BWFXML/>",
                                            &hashes[sliced]));
        }
        EXPECT_EQ(hashes[1], hashes[0]);
        EXPECT_EQ(hashes[1], ComputePcmHash(paths[1]));
        ExpectSameTake(paths[0], paths[1]);
        const int64_t frames = ReadFacts(paths[1]).info.frames;
        EXPECT_GE(frames, static_cast<int64_t>(c.seconds * 48000));
        if (c.reverb) {
            // The trim cut the silence after the room's tail.
            const double full = (VariationReverbTail(true, &reverb) + c.seconds) * 48000;
            EXPECT_LT(static_cast<double>(frames), full - 0.1 * 48000);
        }
    }
}

// A take longer than its reverb tail: the room rings on to its end and past
// it, so the tail after the last sound is kept, made whole or slice by
// slice. (The room once rendered only the tail's length from the take's
// start: it fell silent mid-take and the file ended with the dry sound.)
TEST_F(VariationExportTest, TheRoomRingsOnAfterATakeLongerThanItsTail) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Long.wav", 1.0f, 4.0, 330.0}}));
    ScopedSliceSeams seams;
    gExportSliceFrames = 2048;
    ReverbParams reverb;
    reverb.decay = 0.2f;
    const double tail = VariationReverbTail(true, &reverb);
    ASSERT_LT(tail, 3.0) << "the take must outlast the tail";
    for (int sliced = 0; sliced < 2; ++sliced) {
        SCOPED_TRACE(sliced ? "sliced" : "whole");
        gExportWholeBuffers = sliced == 0;
        const std::string path = dir / (sliced ? "sliced.wav" : "whole.wav");
        ASSERT_TRUE(BounceSaveVariation(gAudioEngine, {0}, path, 2, 24, true, &reverb, -1.0f, true, "take", ""));
        const int64_t frames = ReadFacts(path).info.frames;
        EXPECT_GT(frames, static_cast<int64_t>((4.0 + 0.5) * 48000)) << "the tail after the last sound was cut";
        EXPECT_LE(frames, static_cast<int64_t>((4.0 + tail) * 48000) + 2);
    }
}

// A stop asked of the export ends a take at its next slice: nothing is
// written, no file is left, and the stop is the run's failure.
TEST_F(VariationExportTest, AStopLeavesNoTake) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Mid.wav", 2.0f, 1.0, 440.0}}));
    ScopedSliceSeams seams;
    gExportSliceFrames = 2048;
    ClearExportFailure();
    RequestExportStop();
    const std::string path = dir / "stopped.wav";
    EXPECT_FALSE(BounceSaveVariation(gAudioEngine, {0}, path, 2, 16, false, nullptr, -1.0f, true, "d", ""));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(gExportFailureReason, kExportStoppedReason);
    ClearExportStop();
    ClearExportFailure();
}

// A run of Export Variations made slice by slice writes the takes the
// whole-buffer run writes, byte for byte (built alike with a fixed seed),
// with the reverb's tail and 16-bit dither.
TEST_F(VariationExportTest, ARunMadeInSlicesWritesTheTakesOfAWholeBufferRun) {
    MakeDoorProject();
    ScopedSliceSeams seams;
    gExportSliceFrames = 2048;
    gExportWholeBuffers = true;
    Run("door", 3, 16, true);
    gExportWholeBuffers = false;
    Run("door", 3, 16, true);
    EXPECT_EQ(gUIState.project.statusText, "Exported 3 variations");
    const std::vector<std::string> names = FilesIn(VariationsDir() + "/door");
    ASSERT_EQ(names, (std::vector<std::string>{"door_reverb_01.wav", "door_reverb_02.wav", "door_reverb_03.wav"}));
    EXPECT_EQ(FilesIn(VariationsDir() + "/door 2"), names);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ExpectSameTake(VariationsDir() + "/door/" + name, VariationsDir() + "/door 2/" + name);
    }
}

// The metadata rules on hand-made layers (no library text).
TEST(VariationMetadataTest, SourcesCatIdsPhrasesAndKeywords) {
    auto layer = [](const std::string& name, const std::string& fileId, int32_t event, bool muted = false) {
        Result r;
        r.name = name;
        r.fileId = fileId;
        r.eventIdx = event;
        r.muted = muted;
        return r;
    };
    std::vector<TimelineEvent> events(2);
    SetFixedText(events[1].keywords, "-wood +hinge squeak ok");
    struct Case {
        const char* what;
        std::vector<Result> layers;
        std::set<int32_t> selection;
        const char* description;
        const char* keywords;
        const char* dominant;
    };
    const Case cases[] = {
        {"one CatID source",
         {layer("DOORWood_Creak Long_02.wav", "a", 0)},
         {0},
         "Quillfen variation, DOORWood, Creak Long",
         "DOORWood, Creak, Long",
         "DOORWood"},
        {"the same file twice counts once",
         {layer("DOORWood_Creak Long_02.wav", "a", 0), layer("DOORWood_Slam_01.wav", "a", 0)},
         {0},
         "Quillfen variation, DOORWood, Creak Long",
         "DOORWood, Creak, Long",
         "DOORWood"},
        {"a tie leaves no dominant CatID",
         {layer("DOORWood_Creak.wav", "a", 0), layer("GLASBrk_Shatter.wav", "b", 0)},
         {0},
         "Quillfen variation, DOORWood, GLASBrk, Creak, Shatter",
         "DOORWood, GLASBrk, Creak, Shatter",
         ""},
        {"muted layers and other events do not count; keywords do",
         {layer("DOORWood_Creak.wav", "a", 0, true), layer("GLASBrk_Shatter.wav", "b", 0)},
         {1},
         "Quillfen variation",
         "Hinge, Squeak",
         ""},
        {"take_2 contributes take", {layer("take_2.wav", "c", 0)}, {0}, "Quillfen variation, take", "Take", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VariationMetadata meta = FormatVariationMetadata(c.layers, c.selection, events);
        EXPECT_EQ(meta.description, c.description);
        EXPECT_EQ(meta.keywords, c.keywords);
        EXPECT_EQ(meta.dominantCatId, c.dominant);
        EXPECT_FALSE(meta.catId.empty());
    }
    const VariationMetadata door = FormatVariationMetadata(cases[0].layers, {0}, events);
    EXPECT_EQ(door.tokens, (std::vector<std::string>{"creak", "long", "02"}));
    EXPECT_EQ(door.catId, "DOORWood");
    EXPECT_EQ(door.category, "doors");
    EXPECT_EQ(door.subCategory, "wood");
    const VariationMetadata keywords = FormatVariationMetadata({}, {1}, events);
    EXPECT_EQ(keywords.tokens, (std::vector<std::string>{"hinge", "squeak", "ok"})) << "two letters: a token only";
}

} // namespace
