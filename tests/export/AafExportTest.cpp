// The AAF delivery of sessions the engine really rendered (no audio device):
// mono, stereo, 5.1 and four-channel sources and a fill of three chunks at
// start timecode 01:00:00:00; every essence a mono 24-bit file with the
// export's one originator reference, the composition read back through our
// reader (timecode, positions, gains) and the independent checker; source
// channels kept and combined; a declared 5.1 track; what the AAF's clips
// play set beside the Tracks WAV, for layers that start before zero and the
// ends of looped fills, and for the shipped demo's forest bed; hostile
// names; a failure half-way that leaves an earlier delivery untouched;
// folders that cannot be made; nothing in range.
#include "export/AafExport.h"

#include "export/DeliveryFit.h"
#include "export/ExportFailure.h"
#include "export/ExportJob.h"
#include "export/WavExport.h"
#include "interchange/AafComposition.h"
#include "interchange/AafFile.h"
#include "interchange/AafSessionReader.h"
#include "documents/ProjectReader.h"
#include "library/MissingSources.h"
#include "engine/BlockPlacement.h"
#include "engine/LayerRender.h"
#include "engine/RenderPass.h"
#include "model/Document.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "support/AafRendition.h"
#include "support/ExportFixtures.h"
#include "support/PythonTools.h"
#include "support/SharedData.h"
#include "support/SliceSeams.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kHour = int64_t{3600} * kRate;
// The writer the program installs, before any test stands in for it.
const AafEssenceWriter kRealWriter = gAafEssenceWriter;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::map<std::string, std::string> FolderContents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = ReadAll(entry.path().string());
    return out;
}

int64_t TimeReference(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1;
    SF_BROADCAST_INFO bext{};
    int64_t out = -1;
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        out = (int64_t{bext.time_reference_high} << 32) | bext.time_reference_low;
    sf_close(file);
    return out;
}

std::string OriginatorReference(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return "";
    SF_BROADCAST_INFO bext{};
    std::string out;
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        out.assign(bext.originator_reference, strnlen(bext.originator_reference, sizeof bext.originator_reference));
    sf_close(file);
    return out;
}

struct ClipMeasure;

class AafExportTest : public testing::Test {
protected:
    void SetUp() override {
        ClearExportFailure();
        ASSERT_TRUE(WriteSine(media / "mono.wav", 4.0, 1, int(kRate), 440.0));
        ASSERT_TRUE(WriteSine(media / "pair.wav", 4.0, 2, int(kRate), 330.0));
        // 5.1 with side surrounds, as film mixes label it.
        SoundFixtureSpec six;
        six.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
        six.channels = 6;
        six.frames = 4 * 48000;
        six.frequencyHz = 220.0;
        six.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                          SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
        ASSERT_TRUE(WriteSoundFixture(media / "six.wav", six));
        ASSERT_TRUE(WriteSine(media / "quad.wav", 4.0, 4, int(kRate), 550.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    }
    void TearDown() override {
        gAafEssenceWriter = kRealWriter;
        gExportVolumeQuery = nullptr;
        ClearExportFailure();
    }

    SessionLayer Layer(const std::string& file, float start, float duration, int32_t fmt, int32_t group) {
        SessionLayer layer;
        layer.path = media / file;
        layer.startTime = start;
        layer.duration = duration;
        layer.fmt = fmt;
        layer.group = group;
        return layer;
    }

    // Mono, stereo, 5.1 and four-channel sources on their own tracks, and a
    // fill of three chunks (crossfades of 4800 frames) made from the mono
    // source, rendered by the engine.
    void RenderMixedSession() {
        SessionLayer pair = Layer("pair.wav", 1.25f, 1.5f, 1, 0);
        pair.sourceOffset = 0.5f;  // a head handle of 0.25 s inside the file
        RenderSession({Layer("mono.wav", 0.5f, 1.0f, 0, 0), pair,
                       Layer("six.wav", 2.0f, 1.0f, 1, 1), Layer("quad.wav", 0.0f, 2.0f, 1, 1),
                       Layer("mono.wav", 3.0f, 3.0f, 0, 2)},
                      document, engine);
        Result& fill = document.results[4];
        fill.procMode = 1;
        fill.fillChunks = {{0, 51200, 0}, {96000, 51200, 4800}, {48000, 51200, 4800}};
        fill.hasIntGain = true;
        LayerCurve<256>::Points ramp;
        for (int i = 0; i < 256; ++i) ramp[i] = static_cast<float>(i) / 255.0f;
        fill.intGain.Set(ramp);
        for (size_t i = 0; i < document.results.size(); ++i) document.results[i].groupTrack = static_cast<int32_t>(i % 2);
        RebuildCache(engine, document, false);
    }

    AafExportOptions Options() {
        AafExportOptions options;
        options.outputFolder = (out.path() / "Deliveries" / "Reel1").string();
        options.sessionName = "Reel1";
        options.blocks = &document.results.Items();
        options.engine = &engine;
        options.sampleRate = kRate;
        options.busNames = {"FX A", "FX B", "Fill"};
        options.handles = true;
        options.handleSeconds = 0.25f;
        options.frameRate = 25.0f;
        options.events = &document.events.Items();
        options.startTimecode = 3600.0f;
        options.sessionDuration = document.totalDuration;
        options.appVersion = "1.0";
        return options;
    }

    fs::path SessionFolder() const { return out.path() / "Deliveries" / "Reel1" / "Reel1"; }

    // The session's Tracks WAV export, what the monitor plays: every track's
    // file read back. Empty, with a failure, when the export failed.
    std::vector<std::vector<std::vector<float>>> TracksFiles() {
        document.trackLayout.busCount = std::max(document.trackLayout.busCount, 1);
        RecountGroupTracks(document.trackLayout, document.results.Items());
        WavExportRequest request;
        request.kind = WavExportKind::Tracks;
        request.exportName = "Session";
        const std::string wavFolder = (out.path() / "Wav").string();
        std::vector<std::vector<std::vector<float>>> tracks;
        if (ExportWav(wavFolder, document.results.Items(), engine, int32_t(kRate), document.trackLayout,
                      document.totalDuration, request, -1.0f, -1.0f) <= 0) {
            ADD_FAILURE() << gExportFailureReason;
            return tracks;
        }
        for (const auto& entry : fs::directory_iterator(fs::path(wavFolder) / "Tracks"))
            tracks.push_back(ReadSoundChannels(entry.path()));
        return tracks;
    }

    // The same by the tracks' channel counts.
    std::map<size_t, std::vector<std::vector<float>>> TracksByWidth() {
        std::map<size_t, std::vector<std::vector<float>>> tracks;
        for (std::vector<std::vector<float>>& channels : TracksFiles()) tracks[channels.size()] = std::move(channels);
        return tracks;
    }

    // The shipped demo project beside the program, loaded at 48 kHz: "" when
    // it was, else why not (a project that does not load is a failure too).
    std::string LoadDemoProject() {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return "the program's own path cannot be read";
        const fs::path demo = fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "DemoContent";
        const fs::path project = demo / "Projects" / "Quillfen Demo" / "Quillfen Demo.qfproj";
        if (!fs::exists(project)) return "no demo project beside the program at " + demo.string() + " (the build makes it)";
        gUIState.project.projectSampleRate = int32_t(kRate);
        const ProjectLoadResult loaded = LoadProject(project.string(), document);
        if (loaded.ok) return "";
        ADD_FAILURE() << loaded.error;
        return "the demo project does not load";
    }

    // The session's AAF delivery with `options`, opened by the independent
    // reader with no error line and read back by ours; false, with a
    // failure, when a step fails.
    bool DeliverAndReadBack(const AafExportOptions& options, AafImportSession& session) {
        fs::remove_all(out.path() / "Deliveries");
        if (!ExportAafSession(options)) {
            ADD_FAILURE() << gExportFailureReason;
            return false;
        }
        const std::string aaf = (SessionFolder() / "Reel1.aaf").string();
        std::string report;
        std::vector<AafCheckClip> rows;
        if (RunAafCheck(aaf, report, rows) != 0) {
            ADD_FAILURE() << report;
            return false;
        }
        if (!ImportAafSession(aaf, "", session)) {
            ADD_FAILURE() << "our reader refuses " << aaf;
            return false;
        }
        return true;
    }

    // Defined beside the measure it prints.
    ClipMeasure DeliverAndMeasure(AafExportOptions options, const std::vector<std::vector<std::vector<float>>>& tracks,
                                  const char* label);

    ScopedTempDir media{"qf-aaf-media"};
    ScopedTempDir out{"qf-aaf-out"};
    Document document;
    AudioEngine engine;
};

TEST_F(AafExportTest, DeliversARenderedSession) {
    RenderMixedSession();
    ASSERT_EQ(engine.blocks.size(), 5u);
    AafExportResult result;
    ASSERT_TRUE(ExportAafSession(Options(), &result)) << gExportFailureReason;
    const fs::path aaf = SessionFolder() / "Reel1.aaf";
    EXPECT_EQ(result.aafPath, aaf.string());
    ASSERT_TRUE(fs::exists(aaf));

    // Essences: mono 24-bit, named by the pattern, one originator reference.
    const std::regex pattern("^(FX A|FX B|Fill)[12]_00[0-4]_(src_)?layer[0-4] ~QF[0-9A-Z]{8}-t[0-9]{9,}(\\.(L|R))?\\.wav$");
    std::set<std::string> references;
    size_t essences = 0;
    for (const auto& entry : fs::directory_iterator(SessionFolder() / "Audio Files")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
        references.insert(OriginatorReference(entry.path().string()));
        ++essences;
        if (HaveProgram("ffprobe")) {
            std::string probe;
            ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,channels", "-of",
                                             "default=noprint_wrappers=1", entry.path().string()},
                                 probe),
                      0);
            const auto values = ParseKeyValues(probe, '=');
            EXPECT_EQ(values.at("codec_name"), "pcm_s24le") << name;
            EXPECT_EQ(values.at("channels"), "1") << name;
        }
    }
    // mono 1, stereo 2, the 5.1 and four-channel layers as stereo 2 each, the fill's one source.
    EXPECT_EQ(essences, 8u);
    EXPECT_EQ(result.essencePaths.size(), 8u);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(*references.begin(), result.identity.printToken);
    for (const auto& entry : fs::recursive_directory_iterator(out.path()))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();

    // The composition: timecode at 01:00:00:00 on a 25 fps slot.
    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead(aaf.string(), file, why), kAafOk) << why;
    const AafObject* composition = AafGetMobs(*file, AafMobKind::Composition)[0];
    const AafObject* tcSlot = AafGetSlots(composition)[0];
    AafRational tcRate;
    ASSERT_TRUE(AafGetEditRate(tcSlot, tcRate));
    EXPECT_EQ(tcRate, (AafRational{25, 1}));
    AafTimecodeValue tc;
    ASSERT_TRUE(AafGetTimecode(AafGetSegment(tcSlot), tc));
    EXPECT_EQ(tc.startFrame, 90000);
    EXPECT_EQ(tc.fps, 25);
    // The content's EssenceData set is written, empty: every essence is a
    // file in Audio Files.
    const AafProperty* essenceData = AafFindProperty(AafGetContentStorage(*file), kPidContentStorageEssenceData);
    ASSERT_NE(essenceData, nullptr);
    EXPECT_TRUE(essenceData->objects.empty());

    // Every clip where the timeline has it, with its block's gain.
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(aaf.string(), "", session));
    EXPECT_DOUBLE_EQ(session.startSeconds, 3600.0);
    ASSERT_EQ(session.clips.size(), 1u + 2u + 2u + 2u + 3u);  // the fill: three chunks of one source
    std::map<int, int> fillChunks;
    for (const ReturnedClip& clip : session.clips) {
        const std::smatch m = [&] {
            std::smatch match;
            std::regex_search(clip.sourceName, match, std::regex("_00([0-4])_"));
            return match;
        }();
        ASSERT_FALSE(m.empty()) << clip.sourceName;
        const int block = std::stoi(m[1]);
        const Result& layer = document.results[static_cast<size_t>(block)];
        const CacheBlock* rendered = FindRenderedBlock(Options(), block);
        ASSERT_NE(rendered, nullptr);
        const double gain = double(rendered->gain) * rendered->loudnessGain * rendered->eventGain;
        EXPECT_NEAR(clip.gain, gain, 1e-7) << clip.sourceName;
        const int64_t timeline = static_cast<int64_t>((double(layer.startTime) + layer.deconOffset) * kRate);
        if (layer.procMode == 1) {
            // Each chunk starts 4800 samples before the end of the one before.
            const int64_t expected = timeline + (fillChunks[block] == 0 ? 0 : fillChunks[block] * (51200 - 4800));
            EXPECT_EQ(clip.position - kHour, expected) << clip.sourceName;
            ++fillChunks[block];
        } else {
            EXPECT_EQ(clip.position - kHour, timeline) << clip.sourceName;
            // The essence's time reference is its in-point's place on the timeline.
            EXPECT_EQ(TimeReference(clip.mediaPath), clip.position - clip.sourceOffset) << clip.sourceName;
            if (block == 1) {
                EXPECT_EQ(clip.sourceOffset, 12000) << clip.sourceName;
            }
        }
    }
    EXPECT_EQ(fillChunks[4], 3);
    std::string report;
    if (HaveOlefile()) {
        EXPECT_EQ(RunTestTool("aaf_check.py", {aaf.string()}, report), 0) << report;
    }
    EXPECT_FALSE(DeliveredNames(gDeliveredNames).empty());
}

// The timecode slot, every clip's position and every essence's bext time
// reference agree to the sample at film, PAL and NTSC rates, with a start
// on the hour and one 12 frames past it.
TEST_F(AafExportTest, TimecodePositionsAndTimeReferencesAgreeAtEveryRate) {
    SessionLayer pair = Layer("pair.wav", 1.25f, 1.5f, 1, 0);
    pair.sourceOffset = 0.5f;
    RenderSession({Layer("mono.wav", 0.5f, 1.0f, 0, 0), pair}, document, engine);
    const struct {
        float fps;
        double start;  // as the project keeps it: the label's seconds plus frames over the rate
        int64_t samples;
    } cases[] = {{23.976f, 3600.0, 172972800},          {24.0f, 3600.0, 172800000},
                 {25.0f, 3600.0, 172800000},            {29.97f, 3600.0, 172972800},
                 {23.976f, 3600.0 + 12 / 23.976, 172996824}, {24.0f, 3600.5, 172824000},
                 {25.0f, 3600.48, 172823040},           {29.97f, 3600.0 + 12 / 29.97, 172992019}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, start " << c.start);
        fs::remove_all(out.path() / "Deliveries");
        AafExportOptions options = Options();
        options.frameRate = c.fps;
        options.startTimecode = c.start;
        options.markers = false;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        const std::string aaf = (SessionFolder() / "Reel1.aaf").string();
        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead(aaf, file, why), kAafOk) << why;
        const AafObject* tcSlot = AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0])[0];
        AafRational rate;
        AafTimecodeValue tc;
        ASSERT_TRUE(AafGetEditRate(tcSlot, rate));
        ASSERT_TRUE(AafGetTimecode(AafGetSegment(tcSlot), tc));
        // The slot's start frame at the slot's rate, in samples.
        const __int128 scaled = static_cast<__int128>(tc.startFrame) * kRate * rate.denominator;
        EXPECT_EQ(static_cast<int64_t>((scaled + rate.numerator / 2) / rate.numerator), c.samples);
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(aaf, "", session));
        EXPECT_EQ(std::llround(session.startSeconds * kRate), c.samples);
        ASSERT_EQ(session.clips.size(), 3u);
        for (const ReturnedClip& clip : session.clips) {
            const bool stereo = clip.sourceName.find("_001_") != std::string::npos;
            const Result& layer = document.results[stereo ? 1 : 0];
            EXPECT_EQ(clip.position - c.samples, static_cast<int64_t>(double(layer.startTime) * kRate)) << clip.sourceName;
            EXPECT_EQ(TimeReference(clip.mediaPath), clip.position - clip.sourceOffset) << clip.sourceName;
        }
    }
}

// The independent open-source reader (../shared/tools/aaf-check) opens the
// delivery the way it opens a workstation's file and lists every clip on
// the slot, at the position, with the length and source start the program
// planned (as our own reader reads them back).
TEST_F(AafExportTest, AnIndependentReaderListsEveryClipAsPlanned) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    RenderMixedSession();
    const ReverbParams reverb;
    AafExportOptions options = Options();
    options.frameRate = 29.97f;
    options.reverbStem = true;
    options.reverb = &reverb;
    for (const bool multichannel : {false, true}) {
        SCOPED_TRACE(multichannel);
        fs::remove_all(out.path() / "Deliveries");
        options.multichannelTracks = multichannel;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        const std::string aaf = (SessionFolder() / "Reel1.aaf").string();
        std::string report;
        std::vector<AafCheckClip> rows;
        ASSERT_EQ(RunAafCheck(aaf, report, rows), 0) << report;
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(aaf, "", session));
        const int64_t zero = std::llround(session.startSeconds * kRate);
        using Row = std::tuple<std::string, int64_t, int64_t, std::string, int64_t>;
        std::vector<Row> independent, ours;
        for (const AafCheckClip& row : rows) {
            EXPECT_EQ(row.editRate, "48000") << row.mobName;
            independent.emplace_back(row.slotName, row.position, row.length, row.mobName, row.start);
        }
        for (const ReturnedClip& clip : session.clips)
            ours.emplace_back(clip.trackName, clip.position - zero, clip.length, clip.sourceName, clip.sourceOffset);
        std::sort(independent.begin(), independent.end());
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(independent, ours) << report;
        EXPECT_EQ(rows.size(), 1u + 2u + 2u + 2u + 3u + 2u);  // the layers' clips and the reverb's two
    }
}

std::vector<std::string> EssenceNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every essence file under folder with what differs between two deliveries
// blanked (DeliveredFilesUnder), named without the print reference that
// each delivery mints afresh.
std::map<std::string, std::vector<uint8_t>> EssencesWithoutPrint(const fs::path& folder) {
    static const std::regex print(" [^ ]+(-t[0-9]{9})");
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& [name, bytes] : DeliveredFilesUnder(folder.string()))
        out[std::regex_replace(name, print, " #$1")] = std::move(bytes);
    return out;
}

// Every kind of essence made slice by slice (the source's range with
// handles or the whole source, the block's rendered audio, the source's
// own 5.1 and 7.1 channels, a fill's fan-out and its virtual source, a
// layer spread on a declared 5.1 track, a fold comp with handles) is the
// file the whole-buffer path writes, byte for byte, with slices so small
// that their boundaries fall inside the handles; the AAF still opens in the
// independent reader with the same clips. A comp's samples are let go
// after the fit and made again for its essences, bit for bit.
TEST_F(AafExportTest, SlicedEssencesAreTheWholeBufferOnesByteForByte) {
    const bool checker = !SharedDataMissing("tools/aaf-check/check.py");
    SoundFixtureSpec eight;
    eight.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    eight.channels = 8;
    eight.frames = 4 * 48000;
    eight.frequencyHz = 180.0;
    eight.channelMap = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,      SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT,  SF_CHANNEL_MAP_REAR_RIGHT,
                        SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(media / "eight.wav", eight));
    ScopedSliceSeams seams;
    gExportSliceFrames = 1;

    TrackLayout fiveOne;
    fiveOne.busCount = 1;
    fiveOne.busOrder[0] = 0;
    fiveOne.groups[0].slotCount = 1;
    fiveOne.groups[0].slots[0] = TrackSlot{1, 2, {}};
    fiveOne.groups[0].tracksInUse = 1;
    SessionLayer pair = Layer("pair.wav", 1.25f, 1.5f, 1, 0);
    pair.sourceOffset = 0.5f;
    const std::vector<SessionLayer> plain = {Layer("mono.wav", 0.5f, 1.0f, 0, 0), pair};
    // Two mono layers that sound together on a bus declaring one mono
    // track: the fit folds them into a comp.
    const std::vector<SessionLayer> folded = {Layer("mono.wav", 0.5f, 1.5f, 0, 0), Layer("pair.wav", 1.0f, 1.5f, 0, 0)};
    enum class Session { Plain, Mixed, Surround, Folded };
    const struct {
        const char* name;
        Session session;
        std::function<void(AafExportOptions&)> set;
    } cases[] = {
        {"source with handles", Session::Plain, [](AafExportOptions&) {}},
        {"whole-source handles", Session::Plain, [](AafExportOptions& o) { o.handleSeconds = -1.0f; }},
        {"rendered, no handles", Session::Plain, [](AafExportOptions& o) { o.handles = false; }},
        {"source channels 5.1 and 7.1", Session::Surround,
         [](AafExportOptions& o) {
             o.keepSourceChannels = true;
             o.multichannelTracks = true;
         }},
        {"fill fan-out", Session::Mixed, [](AafExportOptions& o) { o.keepSourceChannels = true; }},
        {"virtual fill", Session::Mixed, [](AafExportOptions&) {}},
        {"conformed 5.1 from the source", Session::Plain, [&](AafExportOptions& o) { o.declaredLayout = &fiveOne; }},
        {"conformed 5.1 rendered", Session::Plain,
         [&](AafExportOptions& o) {
             o.declaredLayout = &fiveOne;
             o.handles = false;
         }},
        {"fold comp with handles", Session::Folded, [](AafExportOptions& o) { o.handleSeconds = 0.5f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.session) {
        case Session::Plain: RenderSession(plain, document, engine); break;
        case Session::Mixed: RenderMixedSession(); break;
        case Session::Surround:
            RenderSession({Layer("six.wav", 0.5f, 1.0f, 1, 0), Layer("eight.wav", 1.0f, 2.0f, 1, 1)}, document, engine);
            break;
        case Session::Folded:
            RenderSession(folded, document, engine);
            document.trackLayout.busCount = 1;
            document.trackLayout.groups[0].slotCount = 1;
            document.trackLayout.groups[0].slots[0] = TrackSlot{1, 0, {}};
            break;
        }
        std::map<std::string, std::vector<uint8_t>> files[2];
        std::vector<AafCheckClip> rows[2];
        for (int sliced = 0; sliced < 2; ++sliced) {
            gExportWholeBuffers = sliced == 0;
            AafExportOptions options = Options();
            c.set(options);
            DeliveryFit fit;
            if (c.session == Session::Folded) {
                DeliveryFitOptions fitOptions;
                fitOptions.renderComps = true;
                fitOptions.keepCompAudio = sliced == 0;
                FitDelivery(fit, document.results.Items(), document.events.Items(), document.trackLayout, engine, int32_t(kRate),
                            fitOptions);
                ASSERT_EQ(fit.blocks.size(), 1u) << fit.report;
                options.blocks = &fit.results;
                options.foldComps = &fit.blocks;
                options.compFit = &fit;
                options.busNames = fit.groupNames;
                options.declaredLayout = &fit.layout;
                if (sliced) {
                    // The fit holds no comp's samples, only what places it.
                    const CacheBlock& comp = fit.blocks[0];
                    EXPECT_TRUE(comp.left.empty() && comp.right.empty() && comp.sourceChannels.empty());
                    EXPECT_GT(comp.frames, 0);
                    // Made again, it is the comp the fit made, bit for bit.
                    DeliveryFit kept;
                    fitOptions.keepCompAudio = true;
                    FitDelivery(kept, document.results.Items(), document.events.Items(), document.trackLayout, engine,
                                int32_t(kRate), fitOptions);
                    CacheBlock again;
                    ASSERT_TRUE(MakeCompAgain(fit, 0, engine, again));
                    ASSERT_EQ(kept.blocks.size(), 1u);
                    EXPECT_EQ(again.frames, kept.blocks[0].frames);
                    EXPECT_EQ(again.gain, kept.blocks[0].gain);
                    EXPECT_EQ(again.resultIndex, kept.blocks[0].resultIndex);
                    ASSERT_EQ(again.left.size(), kept.blocks[0].left.size());
                    EXPECT_EQ(std::memcmp(again.left.data(), kept.blocks[0].left.data(), again.left.size() * sizeof(float)), 0);
                }
            }
            fs::remove_all(out.path() / "Deliveries");
            ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
            files[sliced] = EssencesWithoutPrint(SessionFolder() / "Audio Files");
            if (checker) {
                std::string report;
                ASSERT_EQ(RunAafCheck((SessionFolder() / "Reel1.aaf").string(), report, rows[sliced]), 0) << report;
            }
        }
        ASSERT_FALSE(files[0].empty());
        ASSERT_EQ(files[0].size(), files[1].size());
        for (const auto& [name, whole] : files[0]) {
            const auto sliced = files[1].find(name);
            ASSERT_NE(sliced, files[1].end()) << name << " is missing from the sliced delivery";
            ASSERT_EQ(whole.size(), sliced->second.size()) << name;
            const auto differs = std::mismatch(whole.begin(), whole.end(), sliced->second.begin());
            EXPECT_TRUE(differs.first == whole.end()) << name << ": first changed byte at " << (differs.first - whole.begin());
        }
        ASSERT_EQ(rows[0].size(), rows[1].size());
        for (size_t i = 0; i < rows[0].size(); ++i) {
            EXPECT_EQ(rows[0][i].slotId, rows[1][i].slotId);
            EXPECT_EQ(rows[0][i].position, rows[1][i].position);
            EXPECT_EQ(rows[0][i].length, rows[1][i].length);
            EXPECT_EQ(rows[0][i].start, rows[1][i].start);
        }
    }
}

// A fold comp whose samples the fit let go is made again from its members'
// render as its essences are written; when that render changed in between
// (a member moved), the comp cannot be made again: the AAF is delivered
// without it and says which comp it left out, and the export's status line
// says so too.
TEST_F(AafExportTest, AFoldCompThatCannotBeMadeAgainIsNamed) {
    RenderSession({Layer("mono.wav", 0.5f, 1.5f, 0, 0), Layer("pair.wav", 1.0f, 1.5f, 0, 0),
                   Layer("mono.wav", 3.0f, 0.5f, 0, 0)},
                  document, engine);
    document.trackLayout.busCount = 1;
    document.trackLayout.groups[0].slotCount = 1;
    document.trackLayout.groups[0].slots[0] = TrackSlot{1, 0, {}};
    DeliveryFitOptions fitOptions;
    fitOptions.renderComps = true;
    fitOptions.keepCompAudio = false;
    DeliveryFit fit;
    FitDelivery(fit, document.results.Items(), document.events.Items(), document.trackLayout, engine, int32_t(kRate),
                fitOptions);
    ASSERT_EQ(fit.blocks.size(), 1u) << fit.report;
    const std::string compName = fit.results[size_t(fit.blocks[0].resultIndex)].name.str();
    AafExportOptions options = Options();
    options.blocks = &fit.results;
    options.foldComps = &fit.blocks;
    options.compFit = &fit;
    options.busNames = fit.groupNames;
    options.declaredLayout = &fit.layout;
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "a member moved after the fit" : "as fitted");
        if (moved)
            for (CacheBlock& block : engine.blocks)
                if (block.resultIndex == 1) block.start += 0.25f;
        fs::remove_all(out.path() / "Deliveries");
        AafExportResult result;
        ASSERT_TRUE(ExportAafSession(options, &result)) << gExportFailureReason;
        if (!moved) {
            EXPECT_TRUE(result.compsLeftOut.empty());
            EXPECT_EQ(result.clipCount, 2u);  // the comp and the layer after it
            continue;
        }
        EXPECT_EQ(result.clipCount, 1u);
        EXPECT_EQ(result.compsLeftOut, std::vector<std::string>{compName});
    }
    ExportSummary summary;
    summary.fileCount = 3;
    summary.compsLeftOut = 1;
    EXPECT_EQ(ExportFinalStatus(summary), "Export finished - 3 files, 1 FOLD COMP LEFT OUT OF THE AAF");
}

// The source's own channels: a 5.1 file becomes one six-channel track under
// the channel combiner, whether its surround pair is the side pair (mask
// 0x60F) or the back pair (0x3F); a four-channel file four mono tracks.
TEST_F(AafExportTest, KeptSourceChannelsCombineFiveOne) {
    SoundFixtureSpec back;
    back.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    back.channels = 6;
    back.frames = 4 * 48000;
    back.frequencyHz = 220.0;
    back.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(media / "six-back.wav", back));
    for (const char* six : {"six.wav", "six-back.wav"}) {
        SCOPED_TRACE(six);
        fs::remove_all(out.path() / "Deliveries");
        RenderSession({Layer(six, 0.5f, 1.0f, 1, 0), Layer("quad.wav", 1.0f, 1.0f, 1, 1)}, document, engine);
        AafExportOptions options = Options();
        options.keepSourceChannels = true;
        options.multichannelTracks = true;
        options.markers = false;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        const std::vector<std::string> names = EssenceNames(SessionFolder() / "Audio Files");
        ASSERT_EQ(names.size(), 10u);
        size_t surround = 0;
        for (const std::string& name : names)
            for (const char* suffix : {".L.wav", ".R.wav", ".C.wav", ".LFE.wav", ".Ls.wav", ".Rs.wav"})
                if (name.find("_000_") != std::string::npos && name.size() > strlen(suffix) &&
                    name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
                    ++surround;
        EXPECT_EQ(surround, 6u);

        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead((SessionFolder() / "Reel1.aaf").string(), file, why), kAafOk) << why;
        const std::vector<AafObject*>& slots = AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0]);
        ASSERT_EQ(slots.size(), 1u + 1u + 4u);
        EXPECT_EQ(AafGetName(slots[1]), u"FX A 1");
        const AafObject* sequence = AafGetSegment(slots[1]);
        const AafObject* item = nullptr;
        for (uint32_t i = 0; i < AafCountComponents(sequence) && !item; ++i)
            if (AafIsA(AafGetComponentAt(sequence, i), kAafClassOperationGroup)) item = AafGetComponentAt(sequence, i);
        // Inside the gain groups, the combiner with six channels in film
        // order (L C R Ls Rs LFE).
        while (item && AafIsA(item, kAafClassOperationGroup)) {
            AafAuid op;
            AafGetOperationDefId(item, op);
            if (op == kAafOpAudioChannelCombiner) break;
            item = AafGetInputSegmentAt(item, 0);
        }
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(AafCountSourceSegments(item), 6u);
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
        std::vector<std::string> order;
        for (const ReturnedClip& clip : session.clips)
            if (clip.sourceName.find("_000_") != std::string::npos) {
                const std::string stem = fs::path(clip.sourceName).stem().string();
                order.push_back(stem.substr(stem.rfind('.')));
            }
        EXPECT_EQ(order, (std::vector<std::string>{".L", ".C", ".R", ".Ls", ".Rs", ".LFE"}));
        std::string report;
        if (HaveOlefile()) {
            EXPECT_EQ(RunTestTool("aaf_check.py", {(SessionFolder() / "Reel1.aaf").string()}, report), 0) << report;
        }
    }
}

// A stereo layer on a track the bus declares 5.1 is spread over six mono
// essences, one per channel of the layout.
TEST_F(AafExportTest, DeclaredFiveOneTrackGetsSixChannels) {
    RenderSession({Layer("pair.wav", 0.5f, 1.0f, 1, 0)}, document, engine);
    TrackLayout layout;
    layout.busCount = 1;
    layout.busOrder[0] = 0;
    std::snprintf(layout.groups[0].name, sizeof layout.groups[0].name, "Surround");
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0] = TrackSlot{1, 2, {}};
    layout.groups[0].tracksInUse = 1;
    AafExportOptions options = Options();
    options.declaredLayout = &layout;
    options.markers = false;
    const struct {
        bool multichannel;
        size_t slots;
    } cases[] = {{false, 1u + 6u}, {true, 1u + 1u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multichannel);
        options.multichannelTracks = c.multichannel;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        std::vector<std::string> suffixes;
        for (const std::string& name : EssenceNames(SessionFolder() / "Audio Files")) {
            const size_t dot = name.rfind('.', name.size() - 5);
            suffixes.push_back(name.substr(dot, name.size() - 4 - dot));
        }
        std::sort(suffixes.begin(), suffixes.end());
        EXPECT_EQ(suffixes, (std::vector<std::string>{".C", ".L", ".LFE", ".Ls", ".R", ".Rs"}));
        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead((SessionFolder() / "Reel1.aaf").string(), file, why), kAafOk) << why;
        EXPECT_EQ(AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0]).size(), c.slots);
        fs::remove_all(SessionFolder());
    }
}

// A declared 7.1 track: mono sources placed by hand at 30 degrees (front
// left), 110 (side left) and 150 (rear left) each land in the channel file
// named for that speaker, ".L", ".Ls" and ".Lrs", as the 7.1 WAV puts them
// under its mask's labels.
TEST_F(AafExportTest, ADeclaredSevenOneTrackNamesEachPlacedSourcesChannel) {
    const struct {
        double degrees;
        const char* suffix;
    } sources[] = {{30.0, ".L"}, {110.0, ".Ls"}, {150.0, ".Lrs"}};
    std::vector<SessionLayer> layers;
    for (size_t i = 0; i < 3; ++i) {
        SessionLayer layer = Layer("mono.wav", 0.5f + 1.5f * static_cast<float>(i), 1.0f, 0, 0);
        layer.manualPan = true;
        const double a = sources[i].degrees * 3.14159265358979 / 180.0;
        layer.panX = static_cast<float>(-std::sin(a));  // azimuth = atan2(-panX, panY)
        layer.panY = static_cast<float>(std::cos(a));
        layers.push_back(layer);
    }
    RenderSession(layers, document, engine);
    for (Result& layer : document.results) layer.track = 0;
    TrackLayout layout;
    layout.busCount = 1;
    layout.busOrder[0] = 0;
    std::snprintf(layout.groups[0].name, sizeof layout.groups[0].name, "Surround");
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0] = TrackSlot{1, 3, {}};
    layout.groups[0].tracksInUse = 1;
    AafExportOptions options = Options();
    options.declaredLayout = &layout;
    options.markers = false;
    options.handles = false;
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    double own[3] = {}, total[3] = {};
    size_t files = 0;
    for (const std::string& name : EssenceNames(SessionFolder() / "Audio Files")) {
        const size_t dot = name.rfind('.', name.size() - 5);
        const std::string suffix = name.substr(dot, name.size() - 4 - dot);
        SF_INFO info{};
        SNDFILE* file = sf_open((SessionFolder() / "Audio Files" / name).string().c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << name;
        std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        double energy = 0.0;
        for (float v : samples) energy += double(v) * v;
        for (size_t i = 0; i < 3; ++i) {
            if (name.find("_00" + std::to_string(i) + "_") == std::string::npos) continue;
            ++files;
            total[i] += energy;
            if (suffix == sources[i].suffix) own[i] += energy;
        }
    }
    EXPECT_EQ(files, 3u * 8u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GT(total[i], 1.0) << sources[i].suffix;
        EXPECT_GT(own[i], 0.99 * total[i]) << sources[i].suffix;
    }
    // The independent reader finds every channel file on the track of the
    // same speaker.
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    std::string report;
    std::vector<AafCheckClip> rows;
    ASSERT_EQ(RunAafCheck((SessionFolder() / "Reel1.aaf").string(), report, rows), 0) << report;
    size_t placed = 0;
    for (const AafCheckClip& row : rows) {
        const size_t dot = row.locator.rfind('.', row.locator.size() - 5);
        if (row.locator.size() < 5 || dot == std::string::npos) continue;
        const std::string suffix = row.locator.substr(dot, row.locator.size() - 4 - dot);
        ++placed;
        EXPECT_TRUE(row.slotName.size() >= suffix.size() &&
                    row.slotName.compare(row.slotName.size() - suffix.size(), suffix.size(), suffix) == 0)
            << row.slotName << " holds " << row.locator;
    }
    EXPECT_EQ(placed, 3u * 8u) << report;
}

// One marker per event, and the wet reverb as its own track (two mono
// tracks after the layers', or one two-channel track).
TEST_F(AafExportTest, MarkersAndReverbTrack) {
    RenderMixedSession();
    document.events[1].shape = ShapeType::Bloom;
    document.events[1].duration = 2.5f;
    std::snprintf(document.events[1].keywords, sizeof document.events[1].keywords, "door wood");
    const ReverbParams reverb;
    AafExportOptions options = Options();
    options.reverbStem = true;
    options.reverb = &reverb;
    AafExportRun run;
    run.in = &options;
    const std::vector<AafMarker> markers = BuildAafMarkers(options, run);
    ASSERT_EQ(markers.size(), 5u);
    EXPECT_EQ(markers[0].comment, "Spot,1.0");
    EXPECT_EQ(markers[0].position, 24000);
    EXPECT_EQ(markers[1].comment, "Bloom,2.5,door wood");
    const struct {
        bool multichannel;
        std::vector<std::u16string> reverbTracks;
    } cases[] = {{false, {u"Reverb.L", u"Reverb.R"}}, {true, {u"Reverb"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multichannel);
        options.multichannelTracks = c.multichannel;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        EXPECT_TRUE(fs::exists(SessionFolder() / "Audio Files" / "Reverb.L.wav"));
        EXPECT_TRUE(fs::exists(SessionFolder() / "Audio Files" / "Reverb.R.wav"));
        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead((SessionFolder() / "Reel1.aaf").string(), file, why), kAafOk) << why;
        const std::vector<AafObject*>& slots = AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0]);
        ASSERT_GE(slots.size(), 2u + c.reverbTracks.size());
        // The reverb after the layers' tracks, then the markers.
        for (size_t i = 0; i < c.reverbTracks.size(); ++i)
            EXPECT_EQ(AafGetName(slots[slots.size() - 1 - c.reverbTracks.size() + i]), c.reverbTracks[i]);
        const AafObject* markerSequence = AafGetSegment(slots.back());
        ASSERT_EQ(AafCountComponents(markerSequence), 5u);
        std::u16string comment;
        AafGetString(AafGetComponentAt(markerSequence, 2), kPidEventComment, comment);  // by position
        EXPECT_EQ(comment, u"Bloom,2.5,door wood");
        fs::remove_all(SessionFolder());
    }
}

// A layer whose energy sits in the lowest band feeds the LFE of a declared
// 5.1 track at -10 dB; any other layer leaves it silent (but written).
TEST_F(AafExportTest, ALowLayerFeedsTheLfe) {
    TrackLayout layout;
    layout.busCount = 1;
    layout.busOrder[0] = 0;
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0] = TrackSlot{1, 2, {}};
    layout.groups[0].tracksInUse = 1;
    for (const bool low : {false, true}) {
        SCOPED_TRACE(low);
        RenderSession({Layer("mono.wav", 0.5f, 1.0f, 0, 0)}, document, engine);
        if (low) {
            document.results[0].bandShares[0] = 0.9f;
            document.results[0].bandShares[1] = 0.1f;
        }
        AafExportOptions options = Options();
        options.declaredLayout = &layout;
        options.markers = false;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        float peak = -1.0f;
        for (const auto& entry : fs::directory_iterator(SessionFolder() / "Audio Files")) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 8 || name.compare(name.size() - 8, 8, ".LFE.wav") != 0) continue;
            SF_INFO info{};
            SNDFILE* file = sf_open(entry.path().c_str(), SFM_READ, &info);
            ASSERT_NE(file, nullptr);
            std::vector<float> samples(static_cast<size_t>(info.frames));
            sf_readf_float(file, samples.data(), info.frames);
            sf_close(file);
            peak = 0.0f;
            for (float v : samples) peak = std::max(peak, std::fabs(v));
        }
        ASSERT_GE(peak, 0.0f) << "no LFE essence";
        if (low) {
            EXPECT_GT(peak, 0.05f);
        } else {
            EXPECT_EQ(peak, 0.0f);
        }
        fs::remove_all(SessionFolder());
    }
}

// Stands in for the essence writer: fails the fourth essence as a full
// disk would, after three were written.
int gWritesLeft = 0;
bool FailAfterThree(const std::string& path, const float* samples, int64_t frames, int32_t rate, double start,
                    const char* description) {
    if (gWritesLeft-- <= 0) {
        NoteExportFailure("disk full (3 MB free)");
        return false;
    }
    return kRealWriter(path, samples, frames, rate, start, description);
}

// Fails the third essence once, without a reason: the fill's fan-out over
// the source's channels breaks half-way.
int gWriteCount = 0;
bool FailThirdOnce(const std::string& path, const float* samples, int64_t frames, int32_t rate, double start,
                   const char* description) {
    if (++gWriteCount == 3) return false;
    return kRealWriter(path, samples, frames, rate, start, description);
}

TEST_F(AafExportTest, AFanOutThatFailsTakesBackItsFiles) {
    RenderSession({Layer("quad.wav", 0.5f, 2.0f, 1, 0)}, document, engine);
    Result& fill = document.results[0];
    fill.procMode = 1;
    fill.fillChunks = {{0, 51200, 0}, {96000, 51200, 4800}};
    RebuildCache(engine, document, false);
    ASSERT_EQ(engine.blocks[0].fillChunkCount, 2);
    AafExportOptions options = Options();
    options.keepSourceChannels = true;
    options.markers = false;
    gWriteCount = 0;
    gAafEssenceWriter = FailThirdOnce;
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    // The two channel files the fan-out wrote are gone; the fill went the
    // stereo way instead (one .L and one .R of the whole source).
    const std::vector<std::string> names = EssenceNames(SessionFolder() / "Audio Files");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("_000_src_"), std::string::npos);
    EXPECT_NE(names[0].find(".L.wav"), std::string::npos);
    EXPECT_NE(names[1].find(".R.wav"), std::string::npos);
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
    EXPECT_EQ(session.clips.size(), 4u);  // two chunks on each of two channels
}

// A 5.1 fill that keeps its source's channels and that deconfliction moved
// sits where the plan puts it (its start plus its offset) on each of the
// six channels: the first chunk's row and every essence's time reference.
TEST_F(AafExportTest, AKeptSourceFillWithAnOffsetSitsWhereThePlanPutsIt) {
    RenderSession({Layer("six.wav", 0.5f, 2.0f, 1, 0)}, document, engine);
    Result& fill = document.results[0];
    fill.procMode = 1;
    fill.fillChunks = {{0, 51200, 0}, {96000, 51200, 4800}};
    fill.deconOffset = 0.00994f;
    RebuildCache(engine, document, false);
    ASSERT_EQ(engine.blocks[0].fillChunkCount, 2);
    AafExportOptions options = Options();
    options.keepSourceChannels = true;
    options.markers = false;
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    ASSERT_EQ(EssenceNames(SessionFolder() / "Audio Files").size(), 6u);
    const int64_t planned = static_cast<int64_t>((double(fill.startTime) + double(fill.deconOffset)) * kRate);
    ASSERT_EQ(planned, 24477);
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
    ASSERT_EQ(session.clips.size(), 12u);  // two chunks on each of six channels
    std::set<std::string> files;
    for (const ReturnedClip& clip : session.clips) {
        ASSERT_NE(clip.sourceName.find("_src_"), std::string::npos) << clip.sourceName;
        EXPECT_EQ(TimeReference(clip.mediaPath), kHour + planned) << clip.sourceName;
        if (clip.sourceOffset == 0) {
            EXPECT_EQ(clip.position - kHour, planned) << clip.sourceName;
            files.insert(clip.mediaPath);
        }
    }
    EXPECT_EQ(files.size(), 6u);
    std::string report;
    if (HaveOlefile()) {
        EXPECT_EQ(RunTestTool("aaf_check.py", {(SessionFolder() / "Reel1.aaf").string()}, report), 0) << report;
    }
}

// A mono layer on a track that also holds a stereo layer is delivered as it
// is heard: its one file on both channels, each at the monitor's centre
// gain, whether the track is one two-channel track or two mono ones, in the
// plain and the shared-media forms. The independent reader lists both
// channels from one source at one start; no channel of it is a Filler; and
// what the AAF's channels play equals the Tracks WAV of that track over the
// clip's body.
TEST_F(AafExportTest, AMonoLayerOnAStereoTrackPlaysOnBothChannelsAsTheMonitorDoes) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    RenderSession({Layer("mono.wav", 0.5f, 1.0f, 0, 0), Layer("pair.wav", 2.0f, 1.0f, 1, 0)}, document, engine);
    for (Result& layer : document.results) layer.track = 0;
    RebuildCache(engine, document, false);
    const CacheBlock* mono = FindRenderedBlock(Options(), 0);
    ASSERT_NE(mono, nullptr);
    const double blockGain = double(mono->gain) * mono->loudnessGain * mono->eventGain;

    // The Tracks WAV of the one track: what the monitor plays.
    std::map<size_t, std::vector<std::vector<float>>> tracks = TracksByWidth();
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks.count(2), 1u);
    const std::vector<std::vector<float>>& heard = tracks[2];

    for (const bool multichannel : {false, true}) {
        for (const bool handles : {false, true}) {
            SCOPED_TRACE(testing::Message() << "multichannel " << multichannel << ", handles " << handles);
            fs::remove_all(out.path() / "Deliveries");
            AafExportOptions options = Options();
            options.multichannelTracks = multichannel;
            options.handles = handles;
            options.markers = false;
            ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
            const std::string aaf = (SessionFolder() / "Reel1.aaf").string();

            std::string report;
            std::vector<AafCheckClip> rows;
            ASSERT_EQ(RunAafCheck(aaf, report, rows), 0) << report;
            std::vector<AafCheckClip> monoRows;
            for (const AafCheckClip& row : rows)
                if (row.mobName.find("_000_") != std::string::npos) monoRows.push_back(row);
            ASSERT_EQ(monoRows.size(), 2u) << report;
            EXPECT_EQ(monoRows[0].mobName, monoRows[1].mobName);
            EXPECT_EQ(monoRows[0].start, monoRows[1].start);
            EXPECT_EQ(monoRows[0].position, monoRows[1].position);
            EXPECT_EQ(monoRows[0].length, monoRows[1].length);
            EXPECT_EQ(monoRows[0].slotId == monoRows[1].slotId, multichannel) << report;

            // No Filler under any channel combiner.
            AafFilePtr file;
            std::string why;
            ASSERT_EQ(AafFileOpenExistingRead(aaf, file, why), kAafOk) << why;
            EXPECT_EQ(AafGetMobs(*file, AafMobKind::Master).size(), 3u);  // mono, left, right
            int combiners = 0;
            std::function<void(const AafObject*)> visit = [&](const AafObject* segment) {
                if (!segment) return;
                AafAuid op;
                const bool combiner = AafIsA(segment, kAafClassOperationGroup) && AafGetOperationDefId(segment, op) &&
                                      op == kAafOpAudioChannelCombiner;
                combiners += combiner ? 1 : 0;
                for (uint32_t i = 0; i < AafCountSourceSegments(segment); ++i) {
                    EXPECT_FALSE(combiner && AafIsA(AafGetInputSegmentAt(segment, i), kAafClassFiller));
                    visit(AafGetInputSegmentAt(segment, i));
                }
                for (uint32_t i = 0; i < AafCountComponents(segment); ++i) visit(AafGetComponentAt(segment, i));
            };
            for (const AafObject* slot : AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0]))
                visit(AafGetSegment(slot));
            EXPECT_EQ(combiners, multichannel ? 2 : 0);
            file.reset();

            // Each channel of the mono clip: its file from its start, at its
            // gain, where the Tracks WAV has it.
            AafImportSession session;
            ASSERT_TRUE(ImportAafSession(aaf, "", session));
            const int64_t zero = std::llround(session.startSeconds * kRate);
            int sides = 0;
            for (const ReturnedClip& clip : session.clips) {
                if (clip.sourceName.find("_000_") == std::string::npos) continue;
                const int side = multichannel ? clip.channelIndex : (clip.trackName.find(".R") != std::string::npos);
                ASSERT_GE(side, 0);
                ++sides;
                EXPECT_NEAR(clip.gain, blockGain * 0.70710677, 1e-6);
                const std::vector<std::vector<float>> essence = ReadSoundChannels(clip.mediaPath);
                ASSERT_EQ(essence.size(), 1u);
                // The body of the clip: the monitor's edge fades are the
                // AAF's transitions, not its gain.
                double error = 0.0, peak = 0.0;
                for (int64_t k = clip.length / 4; k < clip.length * 3 / 4; ++k) {
                    const size_t at = static_cast<size_t>(clip.position - zero + k);
                    const size_t from = static_cast<size_t>(clip.sourceOffset + k);
                    ASSERT_LT(at, heard[size_t(side)].size());
                    ASSERT_LT(from, essence[0].size());
                    const double aafSample = clip.gain * essence[0][from];
                    error = std::max(error, std::fabs(aafSample - heard[size_t(side)][at]));
                    peak = std::max(peak, std::fabs(double(heard[size_t(side)][at])));
                }
                EXPECT_GT(peak, 0.05);
                EXPECT_LT(20.0 * std::log10(error / peak + 1e-12), -80.0) << "side " << side;
            }
            EXPECT_EQ(sides, 2);
        }
    }
}

// Every clip of the AAF starts on the sample where the Tracks WAV sounds
// its layer: starts between two samples, on either side of the half, with
// and without a deconfliction offset, mono layers on a stereo track and on
// a mono one. Each channel of each clip, read from its essence at its
// in-point, matches the Tracks file from the clip's position on, sample for
// sample, and a sample earlier or later does not.
TEST_F(AafExportTest, EveryClipStartsOnTheSampleTheTracksFileSoundsIt) {
    // Fractions of a sample past the start, and deconfliction offsets.
    const struct {
        double fraction;
        float deconOffset;
    } starts[] = {{0.1, 0.0f}, {0.3, 0.0f}, {0.45, 0.0f}, {0.55, 0.0f}, {0.7, 0.0f}, {0.9, 0.0f},
                  {0.2, 0.0371f}, {0.8, 0.0211f}, {0.62, -0.0137f}};
    std::vector<SessionLayer> layers;
    for (size_t n = 0; n < 2 * std::size(starts); ++n) {
        const size_t i = n % std::size(starts);
        layers.push_back(Layer("mono.wav", float(0.25 + 0.3 * double(n) + starts[i].fraction / kRate), 0.2f, 0, 0));
    }
    // A stereo layer makes the first track stereo; the second stays mono.
    layers.push_back(Layer("pair.wav", 3.0f, 0.2f, 1, 0));
    RenderSession(layers, document, engine);
    for (size_t i = 0; i < document.results.size(); ++i) {
        Result& layer = document.results[i];
        layer.track = i < std::size(starts) || i + 1 == document.results.size() ? 0 : 1;
        layer.groupTrack = layer.track;
        if (i + 1 < document.results.size()) layer.deconOffset = starts[i % std::size(starts)].deconOffset;
    }
    RebuildCache(engine, document, false);

    // The Tracks files: the stereo track and the mono one.
    std::map<size_t, std::vector<std::vector<float>>> heard = TracksByWidth();
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_TRUE(heard.count(1) && heard.count(2));

    const struct {
        bool multichannel, handles;
    } forms[] = {{false, true}, {true, false}};
    for (const auto& form : forms) {
        SCOPED_TRACE(testing::Message() << "multichannel " << form.multichannel << ", handles " << form.handles);
        fs::remove_all(out.path() / "Deliveries");
        AafExportOptions options = Options();
        options.multichannelTracks = form.multichannel;
        options.handles = form.handles;
        options.markers = false;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
        const int64_t zero = std::llround(session.startSeconds * kRate);
        size_t checked = 0;
        for (const ReturnedClip& clip : session.clips) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(clip.sourceName, match, std::regex("_layer([0-9]+) "))) << clip.sourceName;
            const size_t index = std::stoul(match[1]);
            if (index + 1 == document.results.size()) continue;  // the stereo layer
            const bool stereoTrack = document.results[index].track == 0;
            const std::vector<std::vector<float>>& tracks = heard[stereoTrack ? 2 : 1];
            const size_t side = !stereoTrack ? 0
                                : form.multichannel ? static_cast<size_t>(std::max(clip.channelIndex, 0))
                                                    : clip.trackName.find(".R") != std::string::npos;
            ASSERT_LT(side, tracks.size());
            const std::vector<std::vector<float>> essence = ReadSoundChannels(clip.mediaPath);
            ASSERT_EQ(essence.size(), 1u);
            // Over the clip's body (its edges are the monitor's fades), the
            // largest difference at the clip's place and a sample either side.
            double peak = 0.0;
            auto error = [&](int64_t lag) {
                double worst = 0.0;
                for (int64_t k = clip.length / 4; k < clip.length * 3 / 4; ++k) {
                    const int64_t at = clip.position - zero + k + lag;
                    const int64_t from = clip.sourceOffset + k;
                    if (at < 0 || at >= int64_t(tracks[side].size()) || from >= int64_t(essence[0].size())) return 1.0e9;
                    worst = std::max(worst, std::fabs(clip.gain * essence[0][size_t(from)] - tracks[side][size_t(at)]));
                    peak = std::max(peak, std::fabs(double(tracks[side][size_t(at)])));
                }
                return worst;
            };
            const double here = error(0), early = error(-1), late = error(1);
            EXPECT_GT(peak, 0.01) << clip.sourceName;
            EXPECT_LT(here, peak * 1e-3) << clip.sourceName << " side " << side << ": a sample early "
                                         << early << ", late " << late;
            EXPECT_GT(std::min(early, late), peak * 1e-2) << clip.sourceName << " side " << side;
            ++checked;
        }
        // Every mono layer: two channels on the stereo track, one on the mono track.
        EXPECT_EQ(checked, 3 * std::size(starts));
    }
}

// Every sample the Tracks WAV sounds, the AAF plays on the same frame and
// as loud, for layers the delivery's zero cuts and for the ends of looped
// fills: a plain layer whose deconfliction offset takes it before zero, a
// fill, a mono layer on a stereo track and a layer with handles, each
// starting before zero; and fills whose last copy is shorter than, as long
// as and a little longer than the cross-fade it starts with. The AAF's
// clips, rendered from their essences, in-points, gains and fades, equal
// the Tracks file sample for sample after the layer's fade-in (what lay
// before zero is gone from the clip's head and its fade-in); a fill's last
// half second, where the last copy is folded into the one before or its
// cross-fade gives way to the fade-out, keeps the Tracks file's level; and
// nothing sounds past the layer's end.
TEST_F(AafExportTest, EveryLayerPlaysInTheAafWhereAndAsLoudAsInTheTracksFile) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    ASSERT_TRUE(WriteNoise(media / "hiss.wav", 1.0, 1, int(kRate), 11));
    constexpr float kFadeIn = 0.04f, kFadeOut = 0.1f;
    // A loop of the one-second hiss crosses each copy into the next over a
    // quarter second: copies start every 0.75 s.
    constexpr int64_t kCrossFade = kRate / 4;
    enum class Copy { None, Shorter, Equal, Longer };
    const struct {
        const char* name;
        const char* file;
        float start, deconOffset, duration, sourceOffset;
        bool fill, handles, stereoTrack;
        Copy last;  // a fill's last copy beside the cross-fade
    } cases[] = {
        {"plain layer before zero", "mono.wav", 0.002f, -0.01075f, 1.0f, 0.0f, false, false, false, Copy::None},
        {"fill before zero", "hiss.wav", -0.3f, 0.0f, 1.9f, 0.0f, true, false, false, Copy::None},
        {"mono layer on a stereo track before zero", "mono.wav", -0.005f, 0.0f, 1.0f, 0.0f, false, false, true,
         Copy::None},
        {"layer with handles before zero", "mono.wav", -0.01f, 0.0f, 1.0f, 0.5f, false, true, false, Copy::None},
        {"fill whose last copy is shorter than the cross-fade", "hiss.wav", 0.5f, 0.0f, 1.625f, 0.0f, true, false,
         false, Copy::Shorter},
        {"fill whose last copy is as long as the cross-fade", "hiss.wav", 0.5f, 0.0f, 1.75f, 0.0f, true, false, false,
         Copy::Equal},
        {"fill whose last copy is a little longer than the cross-fade", "hiss.wav", 0.5f, 0.0f, 1.775f, 0.0f, true,
         false, false, Copy::Longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLayer layer = Layer(c.file, c.start, c.duration, 0, 0);
        layer.sourceOffset = c.sourceOffset;
        std::vector<SessionLayer> layers = {layer};
        if (c.stereoTrack) layers.push_back(Layer("pair.wav", 1.5f, 0.5f, 1, 0));
        RenderSession(layers, document, engine);
        for (Result& r : document.results) {
            r.track = 0;
            r.groupTrack = 0;
        }
        Result& placed = document.results[0];
        placed.deconOffset = c.deconOffset;
        placed.fadeIn = kFadeIn;
        placed.fadeOut = kFadeOut;
        if (c.fill) {
            placed.procMode = 1;
            placed.fillLoop = true;
        }
        RebuildCache(engine, document, false);
        const CacheBlock* block = FindRenderedBlock(Options(), 0);
        ASSERT_NE(block, nullptr);
        if (c.last != Copy::None) {
            ASSERT_EQ(block->fillChunkCount, 3);
            const FillChunk& last = block->fillChunks[2];
            ASSERT_EQ(block->fillChunks[1].x, kCrossFade);
            switch (c.last) {
                case Copy::Shorter: ASSERT_LT(last.l, kCrossFade); break;
                case Copy::Equal: ASSERT_EQ(last.l, kCrossFade); break;
                default:  // longer, by less than the fade-out
                    ASSERT_GT(last.l, kCrossFade);
                    ASSERT_LT(last.l - kCrossFade, int64_t(kFadeOut * kRate));
            }
        }
        const int64_t first = LayerFirstFrame(placed.startTime, placed.deconOffset, int32_t(kRate));
        ASSERT_EQ(first < 0, c.start + c.deconOffset < 0.0f);
        const int64_t end = first + block->frames;

        std::map<size_t, std::vector<std::vector<float>>> tracks = TracksByWidth();
        ASSERT_EQ(tracks.size(), 1u);
        const std::vector<std::vector<float>>& heard = tracks.begin()->second;
        ASSERT_EQ(heard.size(), c.stereoTrack ? 2u : 1u);

        AafExportOptions options = Options();
        options.handles = c.handles;
        options.multichannelTracks = true;
        options.markers = false;
        AafImportSession session;
        ASSERT_TRUE(DeliverAndReadBack(options, session));
        const int64_t frames = static_cast<int64_t>(heard[0].size());
        const std::vector<std::vector<float>> played = RenderAafClips(session, int32_t(kRate), heard.size(), frames);

        // Sample for sample from the end of the fade-in on: to the layer's
        // end, or, for a fill, to its last half second.
        const int64_t exactFrom = std::max<int64_t>(0, first + std::llround(kFadeIn * kRate) + 2);
        const int64_t exactTo = c.fill ? end - kRate / 2 : end;
        ASSERT_LT(exactFrom + kRate / 4, exactTo);
        for (size_t side = 0; side < heard.size(); ++side) {
            SCOPED_TRACE(testing::Message() << "channel " << side);
            double peak = 0.0, error = 0.0;
            int64_t worstAt = -1;
            for (int64_t i = exactFrom; i < exactTo; ++i) {
                const double h = heard[side][size_t(i)], p = played[side][size_t(i)];
                peak = std::max(peak, std::fabs(h));
                if (std::fabs(p - h) > error) {
                    error = std::fabs(p - h);
                    worstAt = i;
                }
            }
            ASSERT_GT(peak, 0.05);
            EXPECT_LT(error, 2e-3 * peak) << "worst at frame " << worstAt << " (layer from " << first << " to " << end
                                          << ")";
            // Before that, the AAF's shortened fade-in never plays louder.
            int64_t louder = -1;
            for (int64_t i = exactFrom - 1; i >= 0; --i)
                if (std::fabs(played[side][size_t(i)]) > std::fabs(heard[side][size_t(i)]) * 1.001 + 1e-4) louder = i;
            EXPECT_EQ(louder, -1) << "the AAF plays louder than the Tracks file in the fade-in";
            // A fill's last half second keeps the Tracks file's level, 20 ms
            // by 20 ms, as closely as the rest of the fill does.
            if (c.fill) {
                const double rest = LevelGapDb(played[side], heard[side], std::max<int64_t>(first, 0), exactTo, kRate / 50);
                const double tail = LevelGapDb(played[side], heard[side], exactTo, end, kRate / 50);
                EXPECT_LT(rest, 0.1);
                EXPECT_LT(tail, rest + 1.5) << "the last half second against the rest of the fill";
            }
            // Nothing sounds past the layer's end.
            double after = 0.0;
            for (int64_t i = end; i < std::min(frames, end + kRate / 10); ++i)
                after = std::max(after, double(std::fabs(played[side][size_t(i)])));
            EXPECT_LT(after, 1e-4) << "past the layer's end at " << end;
        }
    }
}

namespace {

// `seconds` of noise that decays from full level by e every `decay`
// seconds: where a loop's copy starts, the sound is loud again, so a copy
// played on from the one before it is heard for what it is.
bool WriteDecayingNoise(const std::string& path, double seconds, double decay, uint32_t seed, int rate = int(kRate)) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    uint32_t state = seed;
    for (size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / double(1u << 24)) * 2.0 - 1.0;
        samples[i] = static_cast<float>(0.5 * noise * std::exp(-static_cast<double>(i) / rate / decay));
    }
    const bool ok = sf_writef_float(file, samples.data(), sf_count_t(samples.size())) == sf_count_t(samples.size());
    sf_close(file);
    return ok;
}

// 10 log10 of the power of (played - heard) over the power of heard in
// [from, to); +inf when heard is silent there.
double NullDb(const std::vector<float>& played, const std::vector<float>& heard, int64_t from, int64_t to) {
    double difference = 0.0, power = 0.0;
    for (int64_t i = std::max<int64_t>(from, 0); i < to && i < int64_t(heard.size()); ++i) {
        const double h = heard[size_t(i)], p = played[size_t(i)];
        difference += (p - h) * (p - h);
        power += h * h;
    }
    return power > 0.0 ? 10.0 * std::log10(std::max(difference, 1e-30) / power) : HUGE_VAL;
}

// The level (dB of mean square) of [from, to); -160 dB when empty or silent.
double LevelDbOver(const std::vector<float>& samples, int64_t from, int64_t to) {
    double sum = 0.0;
    int64_t n = 0;
    for (int64_t i = std::max<int64_t>(from, 0); i < to && i < int64_t(samples.size()); ++i, ++n)
        sum += double(samples[size_t(i)]) * samples[size_t(i)];
    return n > 0 && sum > 0.0 ? std::max(-160.0, 10.0 * std::log10(sum / double(n))) : -160.0;
}

}  // namespace

// A project laid out like the shipped demo (FX A, FX B and FX C, whose
// Fills and Beds follow their events' intensity), with decaying sources:
// every layer's AAF clips, each rendered from its source span at its clip
// gain and its moving gain with its fades, play the layer's span of the
// Tracks WAV of the same export over the layer's body (past its fade-in, up
// to its fade-out) to -55 dB or better, with fades of the same level within
// 1 dB and nothing past the layer's end, on every bus and for every kind:
// plain, a Clip with handles, a Bed, a texture fill, looped fills whose last
// copy is shorter than, as long as and a little longer than the cross-fade,
// a layer before zero, a mono layer on a stereo track, a long sound on a
// Spot event whose source runs past the layer's end, pitched layers and
// fills an octave up and down, fills at intensity 0, 0.5 and 1 and along a
// moving curve, a Bed at a low intensity (its clip gain a few hundredths,
// measured however quiet), a 44.1 kHz source in a 48 kHz project, and two
// layers on one track that overlap by 10 ms (each whole, with its own
// fades, as the Tracks file sums them); delivered with
// and without handles, and with the source's channels kept (fills through
// the source fan-out).
TEST_F(AafExportTest, EveryClipOnEveryBusPlaysItsSpanOfTheTracksFile) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    ASSERT_TRUE(WriteDecayingNoise(media / "decay.wav", 1.0, 2.0, 7));
    ASSERT_TRUE(WriteDecayingNoise(media / "long.wav", 3.0, 0.8, 9));
    ASSERT_TRUE(WriteDecayingNoise(media / "decay44.wav", 1.0, 2.0, 13, 44100));
    constexpr float kFadeIn = 0.04f, kFadeOut = 0.1f;
    enum Bus : int32_t { kFxA = 0, kFxB = 1, kFxC = 2 };
    // A looped fill's last copy beside its cross-fade (a quarter second:
    // copies of the one-second source start every 0.75 s).
    enum class Copy { None, Shorter, Equal, Longer };
    constexpr int64_t kCrossFade = kRate / 4;
    constexpr float kMoving = -1.0f;  // an intensity that moves along the event
    const struct Case {
        const char* name;
        const char* file;
        float start, duration;
        int32_t bus;
        ShapeType shape;
        int32_t fmt;
        bool fill, loop;
        float intensity;  // the event's flat intensity (a Fill or Bed), or kMoving
        Copy last = Copy::None;
        float pitch = 0.0f;       // semitones
        float sourceMore = 0.0f;  // seconds of source past the layer's end (a long sound)
        bool quiet = false;       // measured however quiet it plays
    } cases[] = {
        {"plain layer before zero", "decay.wav", -0.05f, 0.9f, kFxB, ShapeType::Spot, 0, false, false, 0.0f},
        {"plain layer", "decay.wav", 1.0f, 1.0f, kFxA, ShapeType::Spot, 0, false, false, 0.0f},
        {"room tone fill whose last copy is shorter than the cross-fade", "decay.wav", 2.5f, 1.625f, kFxA,
         ShapeType::Fill, 0, true, true, 0.8f, Copy::Shorter},
        {"mono layer on a stereo track", "decay.wav", 4.5f, 0.9f, kFxB, ShapeType::Spot, 0, false, false, 0.0f},
        {"stereo layer", "pair.wav", 6.0f, 0.6f, kFxB, ShapeType::Spot, 1, false, false, 0.0f},
        {"Bed whose last copy is as long as the cross-fade", "decay.wav", 7.0f, 1.75f, kFxC, ShapeType::Bed, 0, true,
         true, 0.5f, Copy::Equal},
        {"fill whose last copy is a little longer than the cross-fade", "decay.wav", 9.25f, 1.775f, kFxC,
         ShapeType::Fill, 0, true, true, 0.5f, Copy::Longer},
        {"texture fill", "long.wav", 11.5f, 0.8f, kFxC, ShapeType::Fill, 0, true, false, 0.5f},
        {"Clip with handles", "long.wav", 12.8f, 0.8f, kFxB, ShapeType::Clip, 0, false, false, 0.0f},
        {"long sound on a Spot event", "long.wav", 14.0f, 0.8f, kFxA, ShapeType::Spot, 0, false, false, 0.0f,
         Copy::None, 0.0f, 0.9f},
        {"long sound on a Spot event on a stereo track", "long.wav", 15.4f, 0.7f, kFxB, ShapeType::Spot, 0, false,
         false, 0.0f, Copy::None, 0.0f, 1.2f},
        {"plain layer an octave up", "decay.wav", 17.0f, 0.45f, kFxA, ShapeType::Spot, 0, false, false, 0.0f,
         Copy::None, 12.0f},
        {"plain layer an octave down", "decay.wav", 18.0f, 0.9f, kFxB, ShapeType::Spot, 0, false, false, 0.0f,
         Copy::None, -12.0f},
        {"looped fill an octave up", "decay.wav", 19.5f, 1.6f, kFxC, ShapeType::Fill, 0, true, true, 0.5f,
         Copy::None, 12.0f},
        {"looped fill 9.6 semitones down", "decay.wav", 21.6f, 2.4f, kFxC, ShapeType::Fill, 0, true, true, 0.5f,
         Copy::None, -9.6f},
        {"texture fill 5.6 semitones up", "long.wav", 24.5f, 1.2f, kFxC, ShapeType::Fill, 0, true, false, 0.5f,
         Copy::None, 5.6f},
        {"texture fill an octave down", "long.wav", 26.2f, 1.2f, kFxC, ShapeType::Fill, 0, true, false, 0.5f,
         Copy::None, -12.0f},
        {"pitched Bed", "decay.wav", 27.9f, 1.6f, kFxC, ShapeType::Bed, 0, true, true, 1.0f, Copy::None, 5.0f},
        {"fill at intensity 0", "decay.wav", 30.0f, 1.6f, kFxC, ShapeType::Fill, 0, true, true, 0.0f},
        {"fill at intensity 1", "decay.wav", 32.1f, 1.6f, kFxC, ShapeType::Fill, 0, true, true, 1.0f},
        {"fill along a moving intensity", "decay.wav", 34.2f, 2.4f, kFxC, ShapeType::Fill, 0, true, true, kMoving},
        {"Bed along a moving intensity", "decay.wav", 37.1f, 2.4f, kFxC, ShapeType::Bed, 0, true, true, kMoving},
        {"layer from a 44.1 kHz source", "decay44.wav", 40.0f, 0.8f, kFxA, ShapeType::Spot, 0, false, false, 0.0f},
        {"looped fill from a 44.1 kHz source", "decay44.wav", 41.3f, 1.6f, kFxC, ShapeType::Fill, 0, true, true,
         0.5f},
        {"Bed at a low intensity", "decay.wav", 43.3f, 1.6f, kFxC, ShapeType::Bed, 0, true, true, 0.0234f, Copy::None,
         0.0f, 0.0f, true},
        {"plain layer the next one on its track overlaps by 10 ms", "decay.wav", 45.5f, 0.8f, kFxA, ShapeType::Spot, 0,
         false, false, 0.0f},
        {"plain layer that overlaps the one before it by 10 ms", "long.wav", 46.29f, 0.8f, kFxA, ShapeType::Spot, 0,
         false, false, 0.0f},
    };
    std::vector<SessionLayer> layers;
    for (const Case& c : cases) {
        SessionLayer layer = Layer(c.file, c.start, c.duration, c.fmt, c.bus);
        if (c.shape == ShapeType::Clip) layer.sourceOffset = 0.6f;
        layer.pitchShift = c.pitch;
        layers.push_back(layer);
    }
    RenderSession(layers, document, engine);
    AddDefaultFxBusses(document.trackLayout);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        TimelineEvent& event = document.events[i];
        event.shape = c.shape;
        for (size_t k = 0; k < std::size(event.intensity); ++k)
            event.intensity[k] = c.intensity != kMoving ? c.intensity
                                                        : 0.5f + 0.45f * static_cast<float>(std::sin(
                                                                             2.0 * std::numbers::pi * double(k) / 255.0));
        Result& r = document.results[i];
        r.track = c.bus;  // one track per bus
        r.groupTrack = 0;
        r.fadeIn = kFadeIn;
        r.fadeOut = kFadeOut;
        r.sourceDuration += c.sourceMore;
        if (c.fill) {
            r.procMode = 1;
            r.fillLoop = c.loop;
        }
    }
    RebuildCache(engine, document, false);
    {
        // The last two layers overlap on their track, as the render placed them.
        const size_t a = std::size(cases) - 2, b = a + 1;
        const Result& ra = document.results[a];
        const Result& rb = document.results[b];
        const int64_t aEnd = LayerFirstFrame(ra.startTime, ra.deconOffset, int32_t(kRate)) +
                             std::llround(double(ra.duration) * kRate);
        const int64_t bFirst = LayerFirstFrame(rb.startTime, rb.deconOffset, int32_t(kRate));
        ASSERT_GT(aEnd - bFirst, kRate / 200) << "the two layers overlap";
        ASSERT_LT(aEnd - bFirst, kRate / 40);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CacheBlock* block = FindRenderedBlock(Options(), int32_t(i));
        ASSERT_NE(block, nullptr);
        // A long sound's render runs past the layer's end, where it is not heard.
        if (cases[i].sourceMore > 0.0f) {
            ASSERT_GT(block->frames, BlockPlayableFrames(*block, int32_t(kRate)) + kRate / 2);
        }
        if (cases[i].last == Copy::None) continue;
        ASSERT_EQ(block->fillChunkCount, 3);
        ASSERT_EQ(block->fillChunks[1].x, kCrossFade);
        const int64_t last = block->fillChunks[2].l;
        switch (cases[i].last) {
            case Copy::Shorter: ASSERT_LT(last, kCrossFade); break;
            case Copy::Equal: ASSERT_EQ(last, kCrossFade); break;
            default:  // longer, by less than the fade-out
                ASSERT_GT(last, kCrossFade);
                ASSERT_LT(last - kCrossFade, int64_t(kFadeOut * kRate));
        }
    }

    // What the monitor plays, by channel: the mono tracks and the stereo
    // track's left on channel 0, the stereo track's right on channel 1 (the
    // layers never meet in time).
    document.trackLayout.busCount = 3;
    RecountGroupTracks(document.trackLayout, document.results.Items());
    WavExportRequest request;
    request.kind = WavExportKind::Tracks;
    request.exportName = "Session";
    const std::string wavFolder = (out.path() / "Wav").string();
    ASSERT_GT(ExportWav(wavFolder, document.results.Items(), engine, int32_t(kRate), document.trackLayout,
                        document.totalDuration, request, -1.0f, -1.0f),
              0)
        << gExportFailureReason;
    std::vector<std::vector<float>> heard(2);
    for (const auto& entry : fs::directory_iterator(fs::path(wavFolder) / "Tracks")) {
        const std::vector<std::vector<float>> channels = ReadSoundChannels(entry.path());
        for (size_t side = 0; side < channels.size() && side < 2; ++side) {
            if (heard[side].size() < channels[side].size()) heard[side].resize(channels[side].size(), 0.0f);
            for (size_t i = 0; i < channels[side].size(); ++i) heard[side][i] += channels[side][i];
        }
    }
    ASSERT_FALSE(heard[1].empty()) << "FX B's track is stereo";
    const int64_t frames = static_cast<int64_t>(heard[0].size());

    const struct Delivery {
        const char* name;
        bool handles, keepSourceChannels;
    } deliveries[] = {
        {"with handles", true, false},
        {"without handles", false, false},
        {"keeping the source's channels", true, true},
    };
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.name);
        AafExportOptions options = Options();
        options.busNames = {"FX A", "FX B", "FX C"};
        options.handles = d.handles;
        options.keepSourceChannels = d.keepSourceChannels;
        options.multichannelTracks = true;
        options.markers = false;
        AafImportSession session;
        ASSERT_TRUE(DeliverAndReadBack(options, session));
        const std::vector<std::vector<float>> played = RenderAafClips(session, int32_t(kRate), 2, frames);

        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const Result& r = document.results[i];
            const CacheBlock* block = FindRenderedBlock(options, int32_t(i));
            ASSERT_NE(block, nullptr);
            const int64_t first = LayerFirstFrame(r.startTime, r.deconOffset, int32_t(kRate));
            // The layer ends at its duration, wherever its render ends.
            const int64_t end = first + BlockPlayableFrames(*block, int32_t(kRate));
            // The body: past the fade-in, up to the fade-out.
            const int64_t from = std::max<int64_t>(0, first + std::llround(kFadeIn * kRate) + 2);
            const int64_t to = end - std::llround(kFadeOut * kRate) - 2;
            for (size_t side = 0; side < (c.bus == kFxB ? 2u : 1u); ++side) {
                SCOPED_TRACE(testing::Message() << "channel " << side);
                if (LevelDbOver(heard[side], from, to) < (c.quiet ? -120.0 : -60.0)) {
                    // Silent in the Tracks file (a Bed at intensity 0): silent in the AAF.
                    EXPECT_LT(LevelDbOver(played[side], from, to), -60.0);
                    continue;
                }
                EXPECT_LT(NullDb(played[side], heard[side], from, to), -55.0)
                    << "from " << from << " to " << to << " of " << first << ".." << end;
                // The fades: the AAF's and the render's curves meet the same
                // level 10 ms by 10 ms while they are above -30 dB.
                EXPECT_LT(LevelGapDb(played[side], heard[side], std::max<int64_t>(first, 0) + kRate / 200, from,
                                     kRate / 200),
                          1.0)
                    << "in the fade-in";
                EXPECT_LT(LevelGapDb(played[side], heard[side], to, end - std::llround(0.04 * kRate), kRate / 100),
                          1.0)
                    << "in the fade-out";
                // Nothing past the layer's end that the Tracks file does not
                // play (a layer after it may).
                double after = 0.0;
                for (int64_t k = end; k < std::min(frames, end + kRate / 5); ++k)
                    after = std::max(after, double(std::fabs(played[side][size_t(k)] - heard[side][size_t(k)])));
                EXPECT_LT(after, 2e-3) << "past the layer's end at " << end;
            }
        }
    }
}

// The shipped demo project's "Forest Morning 03" bed, a fill of nine chunks
// that deconfliction moved to start 420 samples before zero: with every
// other layer muted, each of its AAF clip channels lines up with its Tracks
// WAV on the same sample (the clips carry the layer's curves as gain
// automation, which the rendition leaves out, so the match is by
// correlation, not sample values), and its last half second keeps the
// level the rest of the bed keeps beside the Tracks file.
TEST_F(AafExportTest, TheDemoProjectsForestBedSitsOnItsTracksFile) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    if (const std::string why = LoadDemoProject(); !why.empty()) GTEST_SKIP() << why;
    int32_t forest = -1;
    for (size_t i = 0; i < document.results.size(); ++i) {
        Result& layer = document.results[i];
        if (layer.name.str().find("Forest Morning 03") != std::string::npos && layer.procMode == 1)
            forest = static_cast<int32_t>(i);
        else
            layer.muted = 1;
    }
    ASSERT_GE(forest, 0) << "the demo's forest bed";
    const Result& bed = document.results[size_t(forest)];
    const int64_t first = LayerFirstFrame(bed.startTime, bed.deconOffset, int32_t(kRate));
    ASSERT_LT(first, 0) << "the bed starts before zero";
    RebuildCache(engine, document, false);
    const CacheBlock* block = FindRenderedBlock(Options(), forest);
    ASSERT_NE(block, nullptr);
    ASSERT_GE(block->fillChunkCount, 2);
    const int64_t end = first + block->frames;

    std::map<size_t, std::vector<std::vector<float>>> tracks = TracksByWidth();
    ASSERT_EQ(tracks.size(), 1u);
    const std::vector<std::vector<float>>& heard = tracks.begin()->second;
    AafExportOptions options = Options();
    options.multichannelTracks = true;
    options.markers = false;
    AafImportSession session;
    ASSERT_TRUE(DeliverAndReadBack(options, session));
    const int64_t zero = std::llround(session.startSeconds * kRate);
    const int64_t frames = static_cast<int64_t>(heard[0].size());

    // Each clip channel: the lag at which its essence best matches the
    // Tracks file over the middle of its body.
    size_t checked = 0;
    for (const ReturnedClip& clip : session.clips) {
        const size_t side = static_cast<size_t>(std::max(clip.channelIndex, 0));
        ASSERT_LT(side, heard.size());
        const std::vector<std::vector<float>> essence = ReadSoundChannels(clip.mediaPath);
        ASSERT_EQ(essence.size(), 1u);
        constexpr int64_t kSpan = 4096, kSearch = 600;
        const int64_t middle = clip.position - zero + clip.length / 2 - kSpan / 2;
        auto match = [&](int64_t lag) {
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (int64_t k = 0; k < kSpan; ++k) {
                const int64_t at = middle + k + lag, from = clip.sourceOffset + (middle - (clip.position - zero)) + k;
                if (at < 0 || at >= frames || from < 0 || from >= int64_t(essence[0].size())) return -1.0;
                const double a = heard[side][size_t(at)], e = essence[0][size_t(from)];
                ab += a * e;
                aa += a * a;
                bb += e * e;
            }
            return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : -1.0;
        };
        int64_t best = -kSearch - 1;
        double bestMatch = -2.0;
        for (int64_t lag = -kSearch; lag <= kSearch; ++lag)
            if (const double m = match(lag); m > bestMatch) {
                bestMatch = m;
                best = lag;
            }
        EXPECT_EQ(best, 0) << clip.sourceName << " at " << clip.position - zero << ", channel " << side;
        EXPECT_GT(bestMatch, 0.999) << clip.sourceName;
        ++checked;
    }
    EXPECT_EQ(checked, 2u * static_cast<size_t>(block->fillChunkCount));

    // The last half second beside the Tracks file, as the rest of the bed.
    const std::vector<std::vector<float>> played = RenderAafClips(session, int32_t(kRate), heard.size(), frames);
    const int64_t tailFrom = end - kRate / 2;
    for (size_t side = 0; side < heard.size(); ++side) {
        const double rest = LevelGapDb(played[side], heard[side], kRate / 10, tailFrom, kRate / 50);
        const double tail = LevelGapDb(played[side], heard[side], tailFrom, end, kRate / 50);
        EXPECT_LT(tail, rest + 1.5) << "channel " << side << ": the last half second against the rest";
    }
}

// What one AAF clip channel does against its span of the Tracks file.
struct ClipMeasure {
    size_t checked = 0, silent = 0;
    double worstNull = -HUGE_VAL, worstLevel = 0.0;
    std::string worstName;
    size_t overlapTracks = 0;  // "<track> overlaps" tracks read
};

// The track a clip's AAF track plays for: its own name less " overlaps ..."
// (where the composition puts a layer that overlaps another on its track).
std::string PlayedTrackName(const std::string& name) {
    const size_t at = name.find(kAafOverlapTrackSuffix);
    return at == std::string::npos ? name : name.substr(0, at);
}

// Every clip channel of `session` against the Tracks files of the same
// export: the clips of each track (with those of its overlap tracks)
// rendered together, set beside the Tracks file (of as many channels) they
// null best against, and each clip's body (its span less its fades)
// measured there: the null and the level difference. A body the Tracks file
// plays below -60 dBFS counts as silent.
ClipMeasure MeasureClipChannels(const AafImportSession& session,
                                const std::vector<std::vector<std::vector<float>>>& tracks, int32_t rate) {
    ClipMeasure m;
    const int64_t zero = std::llround(session.startSeconds * rate);
    std::map<std::string, std::vector<ReturnedClip>> byTrack;
    for (const ReturnedClip& clip : session.clips) byTrack[PlayedTrackName(clip.trackName)].push_back(clip);
    for (const std::string& name : session.trackNames) m.overlapTracks += PlayedTrackName(name) != name ? 1 : 0;
    for (const auto& [track, clips] : byTrack) {
        size_t width = 1;
        for (const ReturnedClip& clip : clips) width = std::max(width, size_t(std::max(clip.channelIndex, 0)) + 1);
        AafImportSession one = session;
        one.clips = clips;
        const std::vector<std::vector<float>>* heardPtr = nullptr;
        std::vector<std::vector<float>> played;
        double bestNull = HUGE_VAL;
        for (const std::vector<std::vector<float>>& candidate : tracks) {
            if (candidate.size() != width) continue;
            std::vector<std::vector<float>> p = RenderAafClips(one, rate, width, int64_t(candidate[0].size()));
            double sum = 0.0;
            for (size_t c = 0; c < width; ++c) sum += NullDb(p[c], candidate[c], 0, int64_t(candidate[c].size()));
            if (sum < bestNull) {
                bestNull = sum;
                heardPtr = &candidate;
                played = std::move(p);
            }
        }
        if (!heardPtr) continue;
        const std::vector<std::vector<float>>& heard = *heardPtr;
        for (const ReturnedClip& clip : clips) {
            const size_t c = size_t(std::max(clip.channelIndex, 0));
            const int64_t from = clip.position - zero + clip.fadeIn + 2;
            const int64_t to = clip.position - zero + clip.length - clip.fadeOut - 2;
            if (to - from < rate / 100) continue;
            ++m.checked;
            if (LevelDbOver(heard[c], from, to) < -60.0) {
                ++m.silent;
                continue;
            }
            const double null = NullDb(played[c], heard[c], from, to);
            const double level = LevelDbOver(played[c], from, to) - LevelDbOver(heard[c], from, to);
            if (null > m.worstNull) m.worstNull = null, m.worstName = clip.sourceName;
            if (std::fabs(level) > std::fabs(m.worstLevel)) m.worstLevel = level;
        }
    }
    return m;
}

// The session delivered with `options` (multichannel tracks, no markers),
// read back, and every clip channel measured against `tracks`; the figures
// printed under `label`. Nothing checked when the delivery failed.
ClipMeasure AafExportTest::DeliverAndMeasure(AafExportOptions options,
                                             const std::vector<std::vector<std::vector<float>>>& tracks,
                                             const char* label) {
    options.multichannelTracks = true;
    options.markers = false;
    AafImportSession session;
    if (!DeliverAndReadBack(options, session)) return {};
    const ClipMeasure m = MeasureClipChannels(session, tracks, int32_t(kRate));
    std::printf("[%s] %zu clip channels checked (%zu below -60 dBFS), worst body null %.1f dB (%s), worst level "
                "%+.2f dB; %zu overlap track(s)\n",
                label, m.checked, m.silent, m.worstNull, m.worstName.c_str(), m.worstLevel, m.overlapTracks);
    return m;
}

// The shipped demo project delivered as it is: every AAF clip channel,
// rendered with the other clips of its track, plays its span of that
// track's Tracks WAV to -45 dB or better over its body, at the same level
// (among them the "Room Tone 02" layers, long sounds on Spot events whose
// render runs past the layer's end) and the "Deep Boom 02" layer the
// deconfliction moved into the next layer on its track: it goes whole to
// an overlap track, each layer with its own fades, as the Tracks file sums
// them.
TEST_F(AafExportTest, EveryClipOfTheDemoProjectPlaysItsSpanOfItsTracksFile) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    if (const std::string why = LoadDemoProject(); !why.empty()) GTEST_SKIP() << why;
    RebuildCache(engine, document, false);
    bool roomTone = false;
    for (const Result& layer : document.results)
        roomTone = roomTone || (layer.name.str().find("Room Tone 02") != std::string::npos && layer.procMode == 2);
    EXPECT_TRUE(roomTone) << "the demo's Room Tone 02 long sounds";

    const std::vector<std::vector<std::vector<float>>> tracks = TracksFiles();
    ASSERT_FALSE(tracks.empty());

    AafExportOptions options = Options();
    options.busNames.clear();
    for (int32_t g = 0; g < document.trackLayout.busCount; ++g) options.busNames.emplace_back(document.trackLayout.groups[g].name);
    const ClipMeasure m = DeliverAndMeasure(options, tracks, "demo");
    EXPECT_GE(m.checked, 100u);
    EXPECT_GE(m.overlapTracks, 1u) << "the layer moved into its neighbour";
    EXPECT_LT(m.worstNull, -45.0) << m.worstName;
    EXPECT_LT(std::fabs(m.worstLevel), 0.5);
}

// 150 events of every kind on three busses, each layer pitched somewhere
// between 9.6 semitones down and 5.6 up (an event's pitch variation), two
// tracks a bus: every AAF clip channel, rendered with the other clips of
// its track, plays its span of that track's Tracks WAV to -45 dB or better
// over its body, at the same level, through the layers' own essences and
// through the source fan-out alike. The figures are printed.
TEST_F(AafExportTest, EveryClipOfAPitchVariedProjectPlaysItsSpanOfItsTracksFile) {
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    ASSERT_TRUE(WriteDecayingNoise(media / "decay.wav", 1.0, 2.0, 7));
    ASSERT_TRUE(WriteDecayingNoise(media / "long.wav", 3.0, 0.8, 9));
    ASSERT_TRUE(WriteDecayingNoise(media / "decay44.wav", 1.0, 2.0, 13, 44100));
    enum Kind { kPlain, kLong, kLooped, kTexture, kBed, kStereo, kKinds };
    const struct {
        const char* file;
        int32_t bus, fmt;
        ShapeType shape;
        float duration, sourceMore;
    } kinds[kKinds] = {
        {"decay44.wav", 0, 0, ShapeType::Spot, 0.7f, 0.0f}, {"long.wav", 0, 0, ShapeType::Spot, 0.8f, 0.8f},
        {"decay.wav", 2, 0, ShapeType::Fill, 2.0f, 0.0f},   {"long.wav", 2, 0, ShapeType::Fill, 1.0f, 0.0f},
        {"decay.wav", 2, 0, ShapeType::Bed, 1.8f, 0.0f},    {"pair.wav", 1, 1, ShapeType::Spot, 0.6f, 0.0f},
    };
    constexpr size_t kEvents = 150;
    uint32_t state = 2026;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / float(1u << 24);
    };
    std::vector<SessionLayer> layers;
    std::vector<Kind> kindOf;
    std::vector<int32_t> trackOf;
    float cursor[3] = {0.1f, 0.1f, 0.1f};
    float trackEnd[6] = {};
    for (size_t i = 0; i < kEvents; ++i) {
        const auto kind = static_cast<Kind>(i % kKinds);
        const auto& k = kinds[kind];
        // Two tracks a bus: each layer on the track that is free first,
        // starting once the one before it on the bus is under way.
        const int32_t track = trackEnd[k.bus * 2] <= trackEnd[k.bus * 2 + 1] ? k.bus * 2 : k.bus * 2 + 1;
        const float start = std::max(cursor[k.bus], trackEnd[track] + 0.05f);
        SessionLayer layer = Layer(k.file, start, k.duration, k.fmt, k.bus);
        layer.pitchShift = -9.6f + 15.2f * next();
        layers.push_back(layer);
        kindOf.push_back(kind);
        trackOf.push_back(track);
        // A pitched sound that is not a fill plays its whole range at its
        // pitch: longer than the layer when pitched down.
        const bool fill = k.shape == ShapeType::Fill || k.shape == ShapeType::Bed;
        trackEnd[track] = start + (fill ? k.duration
                                        : (k.duration + k.sourceMore) / std::pow(2.0f, layer.pitchShift / 12.0f));
        cursor[k.bus] = start + 0.4f * k.duration;
    }
    RenderSession(layers, document, engine);
    AddDefaultFxBusses(document.trackLayout);
    for (size_t i = 0; i < kEvents; ++i) {
        const auto& k = kinds[kindOf[i]];
        TimelineEvent& event = document.events[i];
        event.shape = k.shape;
        const float flat = next();
        for (size_t p = 0; p < std::size(event.intensity); ++p)
            event.intensity[p] = i % 4 == 0 ? 0.5f + 0.45f * static_cast<float>(std::sin(6.28318 * double(p) / 255.0))
                                            : flat;
        Result& r = document.results[i];
        r.track = trackOf[i];
        r.groupTrack = trackOf[i] % 2;
        r.fadeIn = 0.04f;
        r.fadeOut = 0.1f;
        r.sourceDuration += k.sourceMore;
        if (k.shape == ShapeType::Fill || k.shape == ShapeType::Bed) {
            r.procMode = 1;
            r.fillLoop = kindOf[i] != kTexture;
        }
    }
    RebuildCache(engine, document, false);
    document.trackLayout.busCount = 3;
    const std::vector<std::vector<std::vector<float>>> tracks = TracksFiles();
    ASSERT_FALSE(tracks.empty());
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping the source's channels" : "own essences");
        AafExportOptions options = Options();
        options.busNames = {"FX A", "FX B", "FX C"};
        options.keepSourceChannels = keep;
        const ClipMeasure m =
            DeliverAndMeasure(options, tracks, keep ? "150 events, source channels kept" : "150 events, own essences");
        EXPECT_GE(m.checked, kEvents);
        EXPECT_LT(m.worstNull, -45.0) << m.worstName;
        EXPECT_LT(std::fabs(m.worstLevel), 0.5);
    }
}

// A fill made from its source's channels plays them from a chunk well into
// the file: every channel file is stamped where its first sample would sit
// on the timeline (the first chunk's place less its in-point), as libsndfile
// and ffprobe read it; a file played from its first sample is stamped at its
// clip. So is the stereo fill's one pair of files.
TEST_F(AafExportTest, FillFilesAreStampedWhereTheirFirstSampleSits) {
    const struct {
        const char* file;
        bool keepSource;
        size_t files;
    } cases[] = {{"six.wav", true, 6}, {"pair.wav", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RenderSession({Layer(c.file, 3.0f, 2.0f, 1, 0)}, document, engine);
        Result& fill = document.results[0];
        fill.procMode = 1;
        fill.fillChunks = {{119400, 51200, 0}, {156, 51200, 4800}};
        RebuildCache(engine, document, false);
        ASSERT_EQ(engine.blocks[0].fillChunkCount, 2);
        fs::remove_all(out.path() / "Deliveries");
        AafExportOptions options = Options();
        options.keepSourceChannels = c.keepSource;
        options.virtualFill = true;
        options.markers = false;
        ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
        ASSERT_EQ(EssenceNames(SessionFolder() / "Audio Files").size(), c.files);
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
        ASSERT_EQ(session.clips.size(), 2 * c.files);
        std::set<std::string> stamped;
        for (const ReturnedClip& clip : session.clips) {
            if (clip.sourceOffset != 119400) continue;  // the first chunk
            EXPECT_EQ(clip.position, kHour + 3 * int64_t{kRate});
            const int64_t expected = clip.position - clip.sourceOffset;
            EXPECT_EQ(TimeReference(clip.mediaPath), expected) << clip.sourceName;
            if (HaveProgram("ffprobe")) {
                std::string probe;
                ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-show_entries", "format_tags=time_reference", "-of",
                                                 "default=noprint_wrappers=1", clip.mediaPath},
                                     probe),
                          0);
                EXPECT_EQ(ParseKeyValues(probe, '=').at("TAG:time_reference"), std::to_string(expected)) << probe;
            }
            stamped.insert(clip.mediaPath);
        }
        EXPECT_EQ(stamped.size(), c.files);
    }
}

// A fill of many short chunks (a long Bed of a short sound) is delivered
// as the render plays it: a clip on each channel for every one of its 80
// chunks, the last from the last chunk's place in the source, and the
// independent reader opens it. (Without a fade-out, no short last row is
// folded into the one before.)
TEST_F(AafExportTest, AFillOfManyChunksIsDeliveredChunkForChunk) {
    RenderSession({Layer("pair.wav", 3.0f, 2.0f, 1, 0)}, document, engine);
    Result& fill = document.results[0];
    fill.procMode = 1;
    fill.fadeOut = 0.0f;
    fill.fillChunks = {{0, 1200, 0}};
    for (int32_t k = 1; k < 80; ++k) fill.fillChunks.push_back({(k * 997) % 40000, 1500, 300});
    RebuildCache(engine, document, false);
    ASSERT_EQ(engine.blocks[0].fillChunkCount, 80);
    AafExportOptions options = Options();
    options.virtualFill = true;
    options.markers = false;
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession((SessionFolder() / "Reel1.aaf").string(), "", session));
    ASSERT_EQ(session.clips.size(), 2u * 80u);
    int64_t lastPosition = 0, lastOffset = -1;
    for (const ReturnedClip& clip : session.clips)
        if (clip.position >= lastPosition) {
            lastPosition = clip.position;
            lastOffset = clip.sourceOffset;
        }
    EXPECT_EQ(lastOffset, (79 * 997) % 40000);
    std::string report;
    if (HaveOlefile()) {
        EXPECT_EQ(RunTestTool("aaf_check.py", {(SessionFolder() / "Reel1.aaf").string()}, report), 0) << report;
    }
}

TEST_F(AafExportTest, AFailedReExportLeavesTheEarlierDelivery) {
    RenderMixedSession();
    ASSERT_TRUE(ExportAafSession(Options())) << gExportFailureReason;
    const auto before = FolderContents(out.path());
    ASSERT_GT(before.size(), 4u);

    // The same session again, moved by a second: new names, and a writer
    // that gives out after three essences.
    for (Result& layer : document.results) layer.startTime += 1.0f;
    RebuildCache(engine, document, false);
    ClearExportFailure();
    gWritesLeft = 3;
    gAafEssenceWriter = FailAfterThree;
    EXPECT_FALSE(ExportAafSession(Options()));
    EXPECT_EQ(gExportFailureReason, "disk full (3 MB free)");
    EXPECT_EQ(FolderContents(out.path()), before);
    EXPECT_TRUE(DeliveredNames(gDeliveredNames).empty());
}

TEST_F(AafExportTest, AFailedFirstExportLeavesNothing) {
    RenderMixedSession();
    gWritesLeft = 3;
    gAafEssenceWriter = FailAfterThree;
    EXPECT_FALSE(ExportAafSession(Options()));
    EXPECT_FALSE(fs::exists(out.path() / "Deliveries"));
}

TEST_F(AafExportTest, NothingInRangeIsAFailureThatLeavesNoFolders) {
    RenderMixedSession();
    AafExportOptions options = Options();
    options.inPoint = 100.0f;
    options.outPoint = 110.0f;
    EXPECT_FALSE(ExportAafSession(options));
    EXPECT_EQ(gExportFailureReason, "no clips were written - nothing in range, or every essence write failed");
    EXPECT_FALSE(fs::exists(out.path() / "Deliveries"));
}

// A volume with 50 MiB available, as a full disk reports it; the folder
// asked about is kept.
std::string gVolumeAsked;
int FiftyMebibytesFree(const char* path, struct statvfs* out) {
    gVolumeAsked = path;
    *out = {};
    out->f_frsize = 4096;
    out->f_bsize = 4096;
    out->f_bavail = (50u << 20) / 4096;
    out->f_blocks = 1u << 30;
    return 0;
}

// Too little room on the session folder's volume: the export is refused
// before any essence is written, and the folders it made are gone again.
TEST_F(AafExportTest, TooLittleDiskSpaceRefusesBeforeWritingAnything) {
    RenderMixedSession();
    gExportVolumeQuery = FiftyMebibytesFree;
    gVolumeAsked.clear();
    const bool ok = ExportAafSession(Options());
    gExportVolumeQuery = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(gExportFailureReason, "disk full (50 MB free) - AAF export refused before writing anything");
    EXPECT_EQ(fs::path(gVolumeAsked), SessionFolder());
    EXPECT_FALSE(fs::exists(out.path() / "Deliveries"));
    EXPECT_TRUE(DeliveredNames(gDeliveredNames).empty());
}

TEST_F(AafExportTest, AFolderThatCannotBeMadeIsAReason) {
    RenderMixedSession();
    { std::ofstream(out / "Deliveries") << "a file"; }
    bool ok = true;
    EXPECT_NO_THROW(ok = ExportAafSession(Options()));
    EXPECT_FALSE(ok);
    EXPECT_NE(gExportFailureReason.find("could not create the folder"), std::string::npos) << gExportFailureReason;
}

TEST_F(AafExportTest, HostileNamesStayInsideTheSessionFolder) {
    RenderSession({Layer("pair.wav", 0.5f, 1.0f, 1, 0), Layer("mono.wav", 1.0f, 1.0f, 0, 1)}, document, engine);
    document.results[0].name = "../../x:y\\z caf\xC3\xA9 " + std::string(400, 'n');
    document.results[1].name = "C:\\Temp\\a b";
    AafExportOptions options = Options();
    options.busNames = {"../bus/", std::string(300, 'b')};
    options.sessionName = "../Reel1";
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    std::set<std::string> names;
    const fs::path folder = out.path() / "Deliveries" / "Reel1";
    for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
        if (entry.path() == folder || entry.path() == folder.parent_path()) continue;
        const fs::path relative = fs::relative(entry.path(), folder);
        EXPECT_NE(relative.string().substr(0, 2), "..") << entry.path();
        const std::string name = entry.path().filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        if (entry.is_regular_file() && entry.path().extension() == ".wav") {
            names.insert(name);
            EXPECT_NE(name.find(" ~QF"), std::string::npos) << name;
        }
    }
    // The long name was shortened, not its channel suffixes: two files.
    size_t stereoPair = 0;
    for (const std::string& name : names)
        if (name.find("_000_") != std::string::npos) ++stereoPair;
    EXPECT_EQ(stereoPair, 2u);
    EXPECT_EQ(names.size(), 3u);
    // The locators are percent-encoded and the reader finds every essence.
    AafImportSession session;
    // "../Reel1" names a folder inside the output folder, not beside it.
    const std::string aaf = (folder / "_Reel1" / "_Reel1.aaf").string();
    ASSERT_TRUE(ImportAafSession(aaf, "", session));
    ASSERT_EQ(session.clips.size(), 3u);
    for (const ReturnedClip& clip : session.clips) EXPECT_TRUE(fs::exists(clip.mediaPath)) << clip.sourceName;
}

// Sample deliveries for checking in independent AAF readers and in
// workstations, outside CI: scripts/sample-deliveries.sh sets
// QF_SAMPLE_DELIVERIES to the folder to fill and runs this disabled test.
TEST_F(AafExportTest, DISABLED_SampleDeliveries) {
    const char* target = std::getenv("QF_SAMPLE_DELIVERIES");
    if (!target || !*target) GTEST_SKIP() << "QF_SAMPLE_DELIVERIES is not set";
    RenderMixedSession();
    TrackLayout layout;
    layout.busCount = 3;
    for (int32_t g = 0; g < 3; ++g) layout.busOrder[g] = g;
    layout.groups[1].slotCount = 1;
    layout.groups[1].slots[0] = TrackSlot{2, 2, {}};
    RecountGroupTracks(layout, document.results);
    struct Case {
        const char* name;
        float frameRate;
        bool keepSource, multichannel, declared;
    };
    const Case cases[] = {
        {"Conformed 25fps", 25.0f, false, false, false},
        {"Conformed 23.976fps", 23.976f, false, false, false},
        {"Conformed 29.97fps", 29.97f, false, false, false},
        {"Source channels multichannel tracks", 25.0f, true, true, false},
        {"Source channels mono tracks", 25.0f, true, false, false},
        {"Declared 5.1 multichannel tracks", 25.0f, false, true, true},
        {"Declared 5.1 mono tracks", 25.0f, false, false, true},
    };
    for (const Case& c : cases) {
        AafExportOptions options = Options();
        options.outputFolder = std::string(target) + "/" + c.name;
        options.sessionName = "Sample";
        options.frameRate = c.frameRate;
        options.keepSourceChannels = c.keepSource;
        options.multichannelTracks = c.multichannel;
        if (c.declared) options.declaredLayout = &layout;
        ClearExportFailure();
        EXPECT_TRUE(ExportAafSession(options)) << c.name << ": " << gExportFailureReason;
    }
    // Names a shared project may carry: accents, separators, a drive path.
    document.results[0].name = "Porte caf\xC3\xA9 C:\\Temp\\a b";
    document.results[1].name = "slam/1 <x>";
    AafExportOptions options = Options();
    options.outputFolder = std::string(target) + "/Hostile names";
    options.sessionName = "Sample \xC3\xA9";
    EXPECT_TRUE(ExportAafSession(options)) << gExportFailureReason;
}

} // namespace
