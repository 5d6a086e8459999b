// The WAV export on a project the real build engine builds from generated
// tones and the real render engine renders into a private engine (no
// device): clips, tracks, stems and mixdown written into a temporary folder
// and read back with ffprobe, the tests' RIFF walker, ffmpeg's ebur128
// filter and libebur128; clip names; the rollback and the replacement of an
// earlier delivery, for real, in a forked child under RLIMIT_FSIZE; the
// disk-space pre-check through the volume hook; a folder that cannot be
// created; and a table of hostile names.
#include "export/WavExport.h"

#include "builder/BuildPass.h"
#include "builder/BuildRandom.h"
#include "builder/SourceRegion.h"
#include "engine/Eviction.h"
#include "engine/Loudness.h"
#include "engine/RenderPass.h"
#include "engine/SampleBuffer.h"
#include "engine/SourceReading.h"
#include "engine/SpeakerLayout.h"
#include "export/BextStamp.h"
#include "export/DeliveryCommit.h"
#include "export/DeliveryFit.h"
#include "export/ExportFailure.h"
#include "ledger/PcmHash.h"
#include "library/SoundFile.h"
#include "model/BusChannels.h"
#include "model/EventCreation.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "support/ChildProcess.h"
#include "support/ExportFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/SliceSeams.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>

#include <cerrno>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;
constexpr double kStartTimecode = 3600.0;

uint32_t FixedSeed() { return 20260214u; }

// Every regular file under folder, by path relative to it.
std::map<std::string, std::vector<uint8_t>> FilesUnder(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadBytes(entry.path().string());
    return files;
}

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> Riff(const std::string& path) {
    std::string out;
    RunProgram(PythonProgram(), {TestToolPath("riff_walk.py"), path}, out);
    return ParseKeyValues(out, ' ');
}

std::map<std::string, std::string> Ffprobe(const std::string& path) {
    std::string out;
    RunProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "flat", path}, out, false);
    return ParseKeyValues(out, '=');
}

// ffmpeg's integrated loudness of a file ("I: -16.0 LUFS" in its summary).
double FfmpegIntegratedLoudness(const std::string& path) {
    std::string out;
    RunProgram("ffmpeg", {"-nostats", "-hide_banner", "-i", path, "-af", "ebur128", "-f", "null", "-"}, out);
    double value = 0.0;
    bool found = false;
    for (size_t at = out.find("I:"); at != std::string::npos; at = out.find("I:", at + 2)) {
        value = std::strtod(out.c_str() + at + 2, nullptr);
        found = true;
    }
    return found ? value : 1000.0;
}

// A disk with 50 MiB available.
int FiftyMebibytesFree(const char*, struct statvfs* out) {
    *out = {};
    out->f_frsize = 4096;
    out->f_bsize = 4096;
    out->f_bavail = (50u << 20) / 4096;
    out->f_blocks = 1u << 30;
    return 0;
}

// A tmpfs volume of `bytes` mounted on `folder` for the scope: a volume of
// a chosen size, without root's loop devices. mounted() is false where the
// system refuses the mount (no CAP_SYS_ADMIN); why() says so.
class ScopedVolume {
public:
    ScopedVolume(const std::string& folder, uint64_t bytes) : folder_(folder) {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    ~ScopedVolume() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ScopedVolume(const ScopedVolume&) = delete;
    ScopedVolume& operator=(const ScopedVolume&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_, why_;
    bool mounted_ = false;
};

// The bytes files take on a tmpfs: whole pages.
uint64_t PagesOf(const std::map<std::string, std::vector<uint8_t>>& files) {
    uint64_t bytes = 0;
    for (const auto& [name, content] : files) bytes += (content.size() + 4095) / 4096 * 4096;
    return bytes;
}

// Names under folder that only a delivery in progress has: staged files and
// the made-blocks file's moment of a name.
std::vector<std::string> HiddenDeliveryNamesUnder(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".qf-export-", 0) == 0 || name.rfind(kDeliveryScratchPrefix, 0) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

class WavExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetBuildSeedSource(FixedSeed);
        ClearSourceAnalysisCaches();
        ClearDecodedAudioCache();
        ClearExportFailure();
        gUIState.project.projectSampleRate = kRate;
        gUIState.project.spatialAmount = 0.0f;
        // Tones of the library: mono and stereo, a few lengths and pitches.
        std::vector<AnalysedSound> sounds;
        const struct {
            const char* name;
            double seconds;
            int channels;
            double hz;
        } tones[] = {{"door_tone", 3.0, 1, 220.0}, {"door_ring", 4.0, 2, 330.0}, {"metal_hum", 5.0, 1, 440.0},
                     {"glass_ping", 2.5, 2, 660.0}, {"wind_hum", 6.0, 2, 150.0}, {"fire_tone", 3.5, 1, 550.0}};
        for (const auto& t : tones) {
            const std::string path = dir_ / (std::string(t.name) + ".wav");
            ASSERT_TRUE(WriteSine(path, t.seconds, t.channels, kRate, t.hz));
            AnalysedSound sound;
            ASSERT_TRUE(AnalyseFile(path, sound, nullptr));
            sounds.push_back(sound);
        }
        SfxLibrary library;
        library.name = "Tones";
        library.folder = dir_.str();
        library.files = sounds;
        std::vector<SfxLibrary> libs;
        libs.push_back(std::move(library));
        SetLibraries(library_, std::move(libs));
    }
    void TearDown() override {
        SetBuildSeedSource(nullptr);
        gExportVolumeQuery = nullptr;
    }

    // Builds two Spot events on FX A and a Bloom on FX B with the real build
    // and renders them with the real cache rebuild.
    void BuildAndRender() {
        doc_.totalDuration = 10.0f;
        for (float t : {0.5f, 3.0f}) {
            const int32_t e = AddEvent(doc_, t, ShapeType::Spot, 0.4f);
            std::fill(std::begin(doc_.events[size_t(e)].intensity), std::end(doc_.events[size_t(e)].intensity), 0.6f);
        }
        const int32_t bloom = AddEvent(doc_, 5.0f, ShapeType::Bloom, 0.5f);
        std::fill(std::begin(doc_.events[size_t(bloom)].intensity), std::end(doc_.events[size_t(bloom)].intensity), 0.7f);
        BuildEventLayers(doc_, library_, -1, -1.0f, -1.0f, false, false, 0);
        ASSERT_GE(doc_.results.size(), 4u);
        RepackAllTracks(doc_);
        RebuildCache(engine_, doc_, false);
        ASSERT_TRUE(engine_.cacheReady.load());
        ASSERT_EQ(engine_.blocks.size(), doc_.results.size());
    }

    // The bus declares its tracks, {count, format} per slot (0 mono, 1
    // stereo, 2 5.1).
    void Declare(int32_t bus, std::initializer_list<std::pair<int32_t, int32_t>> slots) {
        TrackGroup& group = doc_.trackLayout.groups[bus];
        group.slotCount = 0;
        for (const auto& [n, fmt] : slots) {
            group.slots[group.slotCount].n = n;
            group.slots[group.slotCount].fmt = fmt;
            ++group.slotCount;
        }
    }

    // Fits the session to its declared tracks, with comps rendered.
    void Fit() {
        DeliveryFitOptions options;
        options.renderComps = true;
        FitDelivery(fit_, doc_.results, doc_.events, doc_.trackLayout, engine_, kRate, options);
        ASSERT_EQ(fit_.conformed, 1);
    }

    WavExportRequest Request(WavExportKind kind, std::vector<WrittenFileRecord>* written) const {
        WavExportRequest r;
        r.kind = kind;
        r.exportName = "Session";
        r.startTimecode = kStartTimecode;
        r.writtenFiles = written;
        r.appVersion = "test";
        r.fitActive = fit_.conformed != 0;
        return r;
    }

    int32_t Export(const std::string& folder, const WavExportRequest& request) {
        const std::vector<Result>& layers = fit_.results.empty() ? doc_.results.Items() : fit_.results;
        const TrackLayout& layout = fit_.results.empty() ? doc_.trackLayout : fit_.layout;
        return ExportWav(folder, layers, engine_, kRate, layout, doc_.totalDuration, request, -1.0f, -1.0f);
    }

    // Lets the samples of every block starting after 1 s go; how many did.
    size_t EvictBlocksAfterOneSecond() {
        size_t evicted = 0;
        std::lock_guard<std::recursive_mutex> lock(*engine_.mutex);
        for (CacheBlock& block : engine_.blocks)
            if (block.start > 1.0f) {
                EvictBlockAudioLocked(engine_, block);
                ++evicted;
            }
        return evicted;
    }

    // The delivery from the evicted cache holds the same files with the same
    // audio, sample for sample, and leaves every evicted block without it.
    void ExpectDeliveredAsResident(const std::map<std::string, std::vector<uint8_t>>& resident,
                                   const std::map<std::string, std::vector<uint8_t>>& fromEvicted, size_t evicted) {
        EXPECT_GT(resident.size(), 12u);
        EXPECT_EQ(resident.size(), fromEvicted.size());
        for (const auto& [name, bytes] : resident) {
            const auto it = fromEvicted.find(name);
            if (it == fromEvicted.end()) {
                ADD_FAILURE() << name << " is missing from the delivery of an evicted cache";
                continue;
            }
            const std::vector<uint8_t> was = RiffChunkBytes(bytes, "data"), is = RiffChunkBytes(it->second, "data");
            EXPECT_FALSE(was.empty()) << name;
            EXPECT_TRUE(was == is) << name << ": its audio differs from an evicted cache";
        }
        size_t stillEvicted = 0;
        for (const CacheBlock& block : engine_.blocks) stillEvicted += block.evicted && block.left.empty();
        EXPECT_EQ(stillEvicted, evicted) << "a delivery holds a block's audio only while it writes it";
    }

    ScopedTempDir dir_{"qf-wavexport"};
    LibraryManager library_;
    Document doc_;
    AudioEngine engine_;
    DeliveryFit fit_;
};

} // namespace

TEST_F(WavExportTest, AWholeDeliveryOfABuiltProject) {
    BuildAndRender();
    // Clip names from the layers: the rule and the uniqueness; a Clip or Bed
    // layer named after its file keeps one extension.
    const char* names[] = {"door", "door.wav", "door_2", "a/b:c"};
    for (size_t i = 0; i < 4; ++i) doc_.results[i].name = names[i];
    // FX A declares two stereo tracks and four mono ones.
    Declare(0, {{2, 1}, {4, 0}});
    ASSERT_NO_FATAL_FAILURE(Fit());

    const std::string out = dir_ / "Delivery";
    std::vector<WrittenFileRecord> written;
    for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
        WavExportRequest request = Request(kind, &written);
        if (kind == WavExportKind::Mixdown) {
            request.normaliseLoudness = true;
            request.targetLufs = -16.0f;
        }
        EXPECT_GT(Export(out, request), 0) << static_cast<int>(kind) << " " << gExportFailureReason;
    }
    EXPECT_TRUE(gExportFailureReason.empty()) << gExportFailureReason;

    // Clips: one per block, names by the rule, stereo, placed at the start
    // timecode plus the block's start.
    const std::set<std::string> clips = NamesIn(out + "/Clips");
    EXPECT_EQ(clips.size(), engine_.blocks.size());
    for (const char* expected : {"Session - door.wav", "Session - door_2.wav", "Session - door_2_2.wav", "Session - a_b_c.wav"})
        EXPECT_TRUE(clips.count(expected)) << expected;
    for (const CacheBlock& block : engine_.blocks) {
        if (block.resultIndex != 2) continue;
        const std::string path = out + "/Clips/Session - door_2_2.wav";
        const auto riff = Riff(path);
        EXPECT_EQ(riff.at("channels"), "2");
        EXPECT_EQ(riff.at("bits"), "24");
        EXPECT_EQ(riff.at("time_reference"), std::to_string(BwfTimeReference(kStartTimecode + block.start, kRate)));
        if (HaveProgram("ffprobe")) {
            const auto probe = Ffprobe(path);
            EXPECT_EQ(probe.at("streams.stream.0.channels"), "2");
            EXPECT_EQ(probe.at("streams.stream.0.sample_rate"), "\"48000\"");
        }
    }

    // Tracks: one per delivered track that has content or is declared; the
    // declared layout decides the channels.
    const TrackLayout& layout = fit_.layout;
    std::set<std::string> expectedTracks;
    for (int32_t g = 0; g < layout.busCount; ++g) {
        for (int32_t t = 0; t < BusWidth(layout, g); ++t) {
            const int32_t T = GroupFirstTrack(layout, g) + t;
            bool content = false;
            for (const CacheBlock& b : engine_.blocks)
                content |= !b.muted && fit_.results[size_t(b.resultIndex)].track == T &&
                           fit_.results[size_t(b.resultIndex)].deliveryFoldState != kFoldUnplaced;
            if (!content && layout.groups[g].slotCount < 1) continue;
            char name[64];
            DeclaredTrackName(layout.groups[g], uint32_t(t), name, sizeof name);
            const std::string file = std::string("Session - ") + name + ".wav";
            expectedTracks.insert(file);
            int32_t code = 1;
            if (DeclaredChannelToSubTrack(layout.groups[g], t, code)) {
                EXPECT_EQ(Riff(out + "/Tracks/" + file).at("channels"), std::to_string(ChannelCountForLayout(code))) << file;
            }
        }
    }
    EXPECT_EQ(NamesIn(out + "/Tracks"), expectedTracks);
    EXPECT_TRUE(expectedTracks.count("Session - FX A 06.wav"));  // declared, written silent if empty

    // Stems: one per bus with layers; the mixdown at the start timecode.
    const std::set<std::string> top = NamesIn(out);
    EXPECT_TRUE(top.count("Session - FX A.wav"));
    EXPECT_TRUE(top.count("Session - FX B.wav"));
    EXPECT_FALSE(top.count("Session - FX C.wav"));
    EXPECT_TRUE(top.count("Session.wav"));
    for (const std::string& name : top) EXPECT_EQ(name.find(".qf-export"), std::string::npos) << name;
    const auto mix = Riff(out + "/Session.wav");
    EXPECT_EQ(mix.at("channels"), "2");
    EXPECT_EQ(mix.at("time_reference"), std::to_string(BwfTimeReference(kStartTimecode, kRate)));
    if (HaveProgram("ffmpeg")) {
        EXPECT_NEAR(FfmpegIntegratedLoudness(out + "/Session.wav"), -16.0, 0.5);
    }

    // Every file is in the written-file list once, with its final path and
    // the fingerprint its writer took (the mono tracks' too), so the print
    // never reads a delivered file back for it.
    std::set<std::string> listed;
    for (const WrittenFileRecord& r : written) {
        EXPECT_TRUE(fs::exists(r.path)) << r.path;
        EXPECT_TRUE(listed.insert(r.path).second) << r.path;
        EXPECT_NE(r.pcmHash, 0u) << r.path;
        EXPECT_EQ(r.pcmHash, ComputePcmHash(r.path)) << r.path;
    }
    EXPECT_EQ(listed.size(), FilesUnder(out).size());
}

// The project's start timecode places every file as the AAF timecode does:
// whole frames at the true rate (01:00:00:00 at 23.976 is 3603.6 s), exact
// to the sample whatever the start's frames (the AAF delivery's test walks
// every rate).
TEST_F(WavExportTest, FilesSitWhereTheStartTimecodeSays) {
    BuildAndRender();
    const struct {
        double fps;
        double start;  // as the project keeps it: the label's seconds plus frames over the rate
        int64_t samples;
    } cases[] = {{23.976, 3600.0, 172972800}, {24.0, 3600.5, 172824000}, {29.97, 3600.0 + 12 / 29.97, 172992019}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, start " << c.start);
        const std::string out = dir_ / "Start";
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        std::vector<WrittenFileRecord> written;
        WavExportRequest request = Request(WavExportKind::Clips, &written);
        request.startTimecode = c.start;
        request.frameRate = c.fps;
        ASSERT_GT(Export(out, request), 0) << gExportFailureReason;
        for (const WrittenFileRecord& file : written) {
            const auto riff = Riff(file.path);
            // Each clip at its own start past the project's.
            const int64_t expected = c.samples + std::llround(file.start * kRate);
            EXPECT_NEAR(std::stoll(riff.at("time_reference")), expected, 1) << file.path;
        }
    }
}

TEST_F(WavExportTest, AFiveOneMixdownIsNormalisedOnItsWeightedLoudness) {
    BuildAndRender();
    const std::string out = dir_ / "Surround";
    WavExportRequest request = Request(WavExportKind::Mixdown, nullptr);
    request.layout = 1;
    request.normaliseLoudness = true;
    request.targetLufs = -23.0f;
    request.spatialAmount = 1.0f;
    ASSERT_EQ(Export(out, request), 1) << gExportFailureReason;
    SF_INFO info;
    const auto channels = ReadSoundChannels(out + "/Session.wav", &info);
    ASSERT_EQ(info.channels, 6);
    ebur128_state* st = ebur128_init(6, kRate, EBUR128_MODE_I);
    const int map[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                        EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < 6; ++c) ebur128_set_channel(st, c, map[c]);
    std::vector<float> interleaved(size_t(info.frames) * 6);
    for (int64_t f = 0; f < info.frames; ++f)
        for (int c = 0; c < 6; ++c) interleaved[size_t(f * 6 + c)] = channels[size_t(c)][size_t(f)];
    ebur128_add_frames_float(st, interleaved.data(), size_t(info.frames));
    double loudness = 0.0;
    ebur128_loudness_global(st, &loudness);
    ebur128_destroy(&st);
    EXPECT_NEAR(loudness, -23.0, 0.2);
    if (HaveProgram("ffmpeg")) {
        EXPECT_GT(FfmpegIntegratedLoudness(out + "/Session.wav"), -90.0);
    }
}

// A surround delivery's whole-session buffers come from the engine's sample
// memory, where a longer, louder mixdown has just left its own full of
// sound: the smaller delivery's silence stays silence, its files bit for bit
// those it writes on memory fresh from the system (channels and diffuse pair
// alike, for the mixdown and the stems).
TEST_F(WavExportTest, ASurroundDeliveryAfterALargerOneStartsFromSilence) {
    BuildAndRender();
    auto deliver = [&](WavExportKind kind, const std::string& folder) {
        WavExportRequest request = Request(kind, nullptr);
        request.layout = 1;
        request.spatialAmount = 1.0f;
        request.spatialDiffuse = 0.5f;
        EXPECT_GT(Export(folder, request), 0) << gExportFailureReason;
        return DeliveredFilesUnder(folder);
    };
    // Only the first layer sounds in the smaller delivery.
    auto quiet = [&](bool on) {
        doc_.totalDuration = on ? 10.0f : 11.0f;
        for (size_t i = 1; i < engine_.blocks.size(); ++i) engine_.blocks[i].muted = on ? 1 : 0;
    };
    for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems}) {
        const std::string tag = kind == WavExportKind::Mixdown ? "mixdown" : "stems";
        SCOPED_TRACE(tag);
        ReturnIdleSampleMemory();
        quiet(false);
        deliver(WavExportKind::Mixdown, dir_ / ("loud-" + tag));
        quiet(true);
        const size_t freshBefore = SampleMemoryNow().freshTaken;
        const auto after = deliver(kind, dir_ / ("after-" + tag));
        EXPECT_EQ(SampleMemoryNow().freshTaken, freshBefore) << "the delivery did not run on the larger one's memory";

        ReturnIdleSampleMemory();
        const auto fresh = deliver(kind, dir_ / ("fresh-" + tag));
        ASSERT_FALSE(fresh.empty());
        ASSERT_EQ(after.size(), fresh.size());
        for (const auto& [name, bytes] : fresh) {
            ASSERT_TRUE(after.count(name)) << name;
            EXPECT_TRUE(after.at(name) == bytes) << name << " differs from the delivery on fresh memory";
        }
    }
}

// The four kinds run side by side give the files the calls give one after
// another, byte for byte (the bext stamp's print and clock aside), and the
// same written-file list in the same order: for a stereo and a 5.1 delivery,
// with declared stereo, mono and 5.1 tracks and the reverb stem.
TEST_F(WavExportTest, KindsWrittenSideBySideMatchTheKindsWrittenOneByOne) {
    BuildAndRender();
    Declare(0, {{1, 1}, {2, 0}});
    Declare(1, {{1, 2}});
    ASSERT_NO_FATAL_FAILURE(Fit());
    ReverbParams reverb;

    for (int32_t speakerLayout : {0, 1}) {
        SCOPED_TRACE(speakerLayout == 0 ? "stereo" : "5.1");
        const std::string tag = std::to_string(speakerLayout);
        std::vector<WavExportRequest> requests;
        for (WavExportKind kind :
             {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
            WavExportRequest request = Request(kind, nullptr);
            request.layout = speakerLayout;
            request.reverb = &reverb;
            request.reverbStem = kind == WavExportKind::Stems;
            request.normaliseLoudness = kind == WavExportKind::Mixdown;
            requests.push_back(request);
        }

        std::vector<WrittenFileRecord> serialList, sideList;
        const std::string serial = dir_ / ("serial" + tag);
        int32_t serialCount = 0;
        for (WavExportRequest request : requests) {
            request.writtenFiles = &serialList;
            serialCount += Export(serial, request);
        }
        for (WavExportRequest& request : requests) request.writtenFiles = &sideList;
        const std::string side = dir_ / ("side" + tag);
        std::vector<size_t> started;
        std::mutex startedMutex;
        const std::vector<int32_t> counts =
            ExportWavKinds(side, fit_.results, engine_, kRate, fit_.layout, doc_.totalDuration, requests, -1.0f,
                           -1.0f, 4, [&](size_t k) {
                               std::lock_guard<std::mutex> lock(startedMutex);
                               started.push_back(k);
                           });
        EXPECT_TRUE(gExportFailureReason.empty()) << gExportFailureReason;
        ASSERT_EQ(counts.size(), 4u);
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), serialCount);
        for (int32_t n : counts) EXPECT_GT(n, 0);
        EXPECT_EQ(started.size(), 4u) << "every call announced its start";

        const auto serialFiles = DeliveredFilesUnder(serial), sideFiles = DeliveredFilesUnder(side);
        EXPECT_GT(serialFiles.size(), 6u);
        ASSERT_EQ(serialFiles.size(), sideFiles.size());
        for (const auto& [name, bytes] : serialFiles) {
            const auto it = sideFiles.find(name);
            ASSERT_NE(it, sideFiles.end()) << name;
            EXPECT_TRUE(it->second == bytes) << name << " differs";
        }
        ASSERT_EQ(serialList.size(), sideList.size());
        for (size_t i = 0; i < serialList.size(); ++i)
            EXPECT_EQ(fs::relative(serialList[i].path, serial), fs::relative(sideList[i].path, side)) << i;
        // Each file carries its own print, never one armed on another thread.
        for (const WrittenFileRecord& record : sideList) {
            const auto riff = Riff(record.path);
            ASSERT_TRUE(riff.count("originator_reference")) << record.path;
            EXPECT_EQ(riff.at("originator_reference"), record.identity.printToken) << record.path;
            EXPECT_NE(riff.at("coding_history").find(record.kind + " " + record.identity.printRef), std::string::npos)
                << record.path << ": " << riff.at("coding_history");
        }
    }
}

// A cache whose blocks far from the playhead gave up their samples delivers
// what the same cache with every block resident delivers, sample for
// sample: every kind, in stereo and 5.1, declared stereo, mono and 5.1
// tracks, the reverb stem and the room in the mixdown. The writers make an
// evicted block's audio again as they take it and leave the block evicted.
TEST_F(WavExportTest, AnEvictedCacheDeliversWhatAResidentOneDelivers) {
    BuildAndRender();
    Declare(0, {{1, 1}, {2, 0}});
    Declare(1, {{1, 2}});
    ReverbParams reverb;
    reverb.enabled = true;
    const auto deliver = [&](const std::string& folder) {
        fit_ = DeliveryFit();
        Fit();
        for (int32_t speakerLayout : {0, 1})
            for (WavExportKind kind :
                 {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
                WavExportRequest request = Request(kind, nullptr);
                request.layout = speakerLayout;
                request.reverb = &reverb;
                request.reverbStem = kind == WavExportKind::Stems;
                EXPECT_GT(Export(folder + "/" + std::to_string(speakerLayout), request), 0) << gExportFailureReason;
            }
        return DeliveredFilesUnder(folder);
    };
    const auto resident = deliver(dir_ / "Resident");
    const size_t evicted = EvictBlocksAfterOneSecond();
    ASSERT_GE(evicted, 3u);
    ExpectDeliveredAsResident(resident, deliver(dir_ / "Evicted"), evicted);
}

// A delivery of every kind (the reverb stem too), one kind after another or
// side by side, makes each evicted block's audio once for all its kinds,
// and delivers what a resident cache delivers, sample for sample.
TEST_F(WavExportTest, ADeliveryMakesEachEvictedBlockOnceForAllItsKinds) {
    BuildAndRender();
    Declare(0, {{1, 1}, {2, 0}});
    Declare(1, {{1, 2}});
    Fit();
    ReverbParams reverb;
    reverb.enabled = true;
    const struct {
        int32_t speakerLayout, lanes;
    } deliveries[] = {{0, 1}, {1, 4}};
    std::vector<uint64_t> made;  // per delivery
    const auto deliver = [&](const std::string& folder) {
        for (const auto& d : deliveries) {
            std::vector<WavExportRequest> requests;
            for (WavExportKind kind :
                 {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips}) {
                requests.push_back(Request(kind, nullptr));
                requests.back().layout = d.speakerLayout;
                requests.back().reverb = &reverb;
                requests.back().reverbStem = kind == WavExportKind::Stems;
            }
            const uint64_t before = engine_.deliveryRemakes.load();
            const std::vector<int32_t> counts =
                ExportWavKinds(folder + "/" + std::to_string(d.speakerLayout), fit_.results, engine_, kRate, fit_.layout,
                               doc_.totalDuration, requests, -1.0f, -1.0f, d.lanes);
            for (int32_t n : counts) EXPECT_GT(n, 0) << gExportFailureReason;
            made.push_back(engine_.deliveryRemakes.load() - before);
        }
        return DeliveredFilesUnder(folder);
    };
    const auto resident = deliver(dir_ / "Resident");
    EXPECT_EQ(made, (std::vector<uint64_t>{0, 0})) << "nothing to make while every block holds its audio";
    made.clear();
    const size_t evicted = EvictBlocksAfterOneSecond();
    ASSERT_GE(evicted, 3u);
    ExpectDeliveredAsResident(resident, deliver(dir_ / "Evicted"), evicted);
    // Every evicted block sounds in the mixdown, so each is made: once.
    EXPECT_EQ(made, (std::vector<uint64_t>{evicted, evicted}))
        << "each evicted block made once per delivery, not once per kind";
    EXPECT_EQ(engine_.delivery, nullptr) << "the delivery's made audio goes with it";
}

// Where the made audio cannot be kept (no file can be made where the
// delivery goes, or no room for it), every take makes its block again and
// the delivery is still the resident one's, sample for sample.
TEST_F(WavExportTest, ADeliveryWithNowhereToKeepItsBlocksMakesThemAtEachTake) {
    BuildAndRender();
    std::vector<WavExportRequest> requests;
    for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips})
        requests.push_back(Request(kind, nullptr));
    const auto deliver = [&](const std::string& folder) {
        const std::vector<int32_t> counts = ExportWavKinds(folder, doc_.results, engine_, kRate, doc_.trackLayout,
                                                           doc_.totalDuration, requests, -1.0f, -1.0f, 1);
        for (int32_t n : counts) EXPECT_GT(n, 0) << gExportFailureReason;
        return DeliveredFilesUnder(folder);
    };
    const auto resident = deliver(dir_ / "Resident");
    const size_t evicted = EvictBlocksAfterOneSecond();
    ASSERT_GE(evicted, 3u);
    const uint64_t before = engine_.deliveryRemakes.load();
    std::map<std::string, std::vector<uint8_t>> made;
    {
        // No file can be made under /proc: the delivery keeps nothing.
        DeliveryAudio nowhere(engine_, doc_.results, "/proc/quillfen-nowhere", 0.0, doc_.totalDuration,
                              DeliveryAudio::DefaultHelpers(), 0);
        made = deliver(dir_ / "Nowhere");
    }
    ExpectDeliveredAsResident(resident, made, evicted);
    EXPECT_GT(engine_.deliveryRemakes.load() - before, static_cast<uint64_t>(evicted))
        << "with nowhere to keep them, blocks are made at each take";
    EXPECT_EQ(engine_.delivery, nullptr);
}

// The made-blocks file never takes the room the delivery needs: on a volume
// just big enough for a delivery (its files and the pre-check's free floor),
// the delivery from an evicted cache completes as the resident one does,
// also where the volume has no unnamed files; on one too small it fails as
// "disk full" and leaves nothing; on a roomy one the file still keeps every
// made block, so each is made once. No hidden name stays.
TEST_F(WavExportTest, ADeliveryScratchNeverTakesTheRoomTheDeliveryNeeds) {
    BuildAndRender();
    // The stems go first (the most to hold) and take every block; the
    // mixdown's pre-check and writes come after the made blocks are kept.
    std::vector<WavExportRequest> requests;
    for (WavExportKind kind : {WavExportKind::Stems, WavExportKind::Mixdown}) requests.push_back(Request(kind, nullptr));
    const auto deliver = [&](const std::string& folder) {
        ClearExportFailure();
        const std::vector<int32_t> counts = ExportWavKinds(folder, doc_.results, engine_, kRate, doc_.trackLayout,
                                                           doc_.totalDuration, requests, -1.0f, -1.0f, 1);
        return std::accumulate(counts.begin(), counts.end(), 0);
    };
    const int32_t residentCount = deliver(dir_ / "Resident");
    ASSERT_GT(residentCount, 2) << gExportFailureReason;
    const auto resident = DeliveredFilesUnder(dir_ / "Resident");
    const uint64_t delivery = PagesOf(resident);
    uint64_t evictedAudio = 0;
    for (const CacheBlock& b : engine_.blocks)
        if (b.start > 1.0f) evictedAudio += (b.left.size() + b.right.size()) * sizeof(float);
    const size_t evicted = EvictBlocksAfterOneSecond();
    ASSERT_GE(evicted, 3u);
    SCOPED_TRACE("delivery " + std::to_string(delivery) + " bytes, evicted audio " + std::to_string(evictedAudio));

    const uint64_t justBigEnough = kExportFreeFloorBytes + delivery + (uint64_t(512) << 10);
    const uint64_t roomy = 2 * kExportFreeFloorBytes + 8 * (delivery + evictedAudio) + (uint64_t(16) << 20);
    const struct {
        const char* name;
        uint64_t volume;
        bool namedScratchOnly;
        bool delivers;
        bool madeOnce;  // room to keep every made block: each is made once
    } rows[] = {
        {"roomy", roomy, false, true, true},
        {"roomy, no unnamed files", roomy, true, true, true},
        {"just big enough", justBigEnough, false, true, false},
        {"just big enough, no unnamed files", justBigEnough, true, true, false},
        {"too small", kExportFreeFloorBytes + delivery / 3, false, false, false},
        {"too small, no unnamed files", kExportFreeFloorBytes + delivery / 3, true, false, false},
    };
    int32_t n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string mountPoint = dir_ / ("volume-" + std::to_string(n++));
        const ScopedVolume volume(mountPoint, row.volume);
        if (!volume.mounted()) GTEST_SKIP() << volume.why();
        gDeliveryNamedScratchOnly = row.namedScratchOnly;
        const uint64_t madeBefore = engine_.deliveryRemakes.load();
        const int32_t count = deliver(mountPoint + "/Out");
        gDeliveryNamedScratchOnly = false;
        if (row.madeOnce) {
            EXPECT_EQ(engine_.deliveryRemakes.load() - madeBefore, evicted) << "made blocks not kept";
        }
        EXPECT_TRUE(HiddenDeliveryNamesUnder(mountPoint).empty()) << HiddenDeliveryNamesUnder(mountPoint).front();
        if (row.delivers) {
            EXPECT_EQ(count, residentCount) << gExportFailureReason;
            EXPECT_EQ(gExportFailureReason, "");
            const auto made = DeliveredFilesUnder(mountPoint + "/Out");
            ASSERT_EQ(made.size(), resident.size());
            for (const auto& [name, bytes] : resident) {
                const auto it = made.find(name);
                ASSERT_NE(it, made.end()) << name;
                EXPECT_TRUE(RiffChunkBytes(bytes, "data") == RiffChunkBytes(it->second, "data")) << name;
            }
        } else {
            EXPECT_LT(count, residentCount);
            EXPECT_EQ(gExportFailureReason.rfind("disk full", 0), 0u) << gExportFailureReason;
        }
    }
    EXPECT_EQ(engine_.delivery, nullptr);
}

// One kind that fails takes nothing of the others with it; when every kind
// fails, the output folder made for them is gone again.
TEST_F(WavExportTest, KindsSideBySideFailOneByOne) {
    BuildAndRender();
    std::vector<WavExportRequest> requests;
    std::vector<WrittenFileRecord> written;
    for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Tracks, WavExportKind::Clips})
        requests.push_back(Request(kind, &written));

    // A plain file where the Tracks folder would go.
    const std::string out = dir_ / "Blocked";
    fs::create_directories(out);
    ASSERT_TRUE(WriteBytes(out + "/Tracks", {1, 2, 3}));
    const std::vector<int32_t> counts =
        ExportWavKinds(out, doc_.results, engine_, kRate, doc_.trackLayout, doc_.totalDuration, requests, -1.0f, -1.0f, 4);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(gExportFailureReason, "the output folder could not be created");
    EXPECT_EQ(counts[0], 1);
    EXPECT_GT(counts[1], 0);
    EXPECT_EQ(counts[3], static_cast<int32_t>(engine_.blocks.size()));
    EXPECT_EQ(written.size(), static_cast<size_t>(counts[0] + counts[1] + counts[3]));
    for (const WrittenFileRecord& record : written) EXPECT_TRUE(fs::exists(record.path)) << record.path;
    EXPECT_EQ(ReadBytes(out + "/Tracks"), (std::vector<uint8_t>{1, 2, 3}));

    // Every kind refused by the pre-check: nothing written, no folder left.
    ClearExportFailure();
    gExportVolumeQuery = FiftyMebibytesFree;
    written.clear();
    const std::vector<int32_t> none = ExportWavKinds(dir_ / "made/for/all", doc_.results, engine_, kRate,
                                                     doc_.trackLayout, doc_.totalDuration, requests, -1.0f, -1.0f, 4);
    EXPECT_EQ(none, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(gExportFailureReason, "disk full (50 MB free) - WAV export refused before writing anything");
    EXPECT_FALSE(fs::exists(dir_ / "made"));
    EXPECT_TRUE(written.empty());
}

TEST_F(WavExportTest, AFailedCallRemovesItsFilesAndLeavesAnEarlierDeliveryAsItWas) {
    // Clips of 1 s, 1 s and 3 s: under a file-size limit of 500 kB the third
    // one cannot be written.
    const std::string tone = dir_ / "clip.wav";
    ASSERT_TRUE(WriteSine(tone, 4.0, 2, kRate, 440.0));
    std::vector<SessionLayer> layers(3);
    const float starts[] = {0.5f, 2.0f, 3.5f}, lengths[] = {1.0f, 1.0f, 3.0f};
    for (size_t i = 0; i < 3; ++i) {
        layers[i].path = tone;
        layers[i].startTime = starts[i];
        layers[i].duration = lengths[i];
        layers[i].fmt = 1;
    }
    RenderSession(layers, doc_, engine_);
    const rlim_t limit = 500000;

    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier delivery" : "into a new folder");
        const std::string out = dir_ / (earlier ? "again" : "fresh") + "/Delivery";
        std::map<std::string, std::vector<uint8_t>> before;
        if (earlier) {
            // A good delivery first, with no limit.
            ASSERT_EQ(Export(out, Request(WavExportKind::Clips, nullptr)), 3);
            before = FilesUnder(out);
            ASSERT_EQ(before.size(), 3u);
        }
        const int status = InChild([&] {
            ScopedFileSizeLimit small(limit);
            if (!small.ok()) return 90;
            std::vector<WrittenFileRecord> written;
            const int32_t count = Export(out, Request(WavExportKind::Clips, &written));
            if (count != 0) return 91;
            if (!written.empty()) return 92;
            if (gExportFailureReason.empty()) return 93;
            return 0;
        });
        ASSERT_EQ(status, 0);
        // Nothing of the failed call is left: no clip, no staged file, and the
        // folders it made are gone; an earlier delivery is byte for byte intact.
        EXPECT_EQ(FilesUnder(out), before);
        EXPECT_EQ(fs::exists(out), earlier);
        EXPECT_EQ(fs::exists(dir_ / "fresh"), false);
    }
}

// The log says a file was written only once it is in place: a mixdown
// handed to a delivery that another part of the export then failed (the AAF)
// is removed with the delivery and never claimed; one committed with it, or
// written without a delivery, is.
TEST_F(WavExportTest, TheWrittenLineWaitsForTheCommit) {
    const std::string tone = dir_ / "mix.wav";
    ASSERT_TRUE(WriteSine(tone, 2.0, 2, kRate, 440.0));
    std::vector<SessionLayer> layers(1);
    layers[0].path = tone;
    layers[0].startTime = 0.5f;
    layers[0].duration = 1.0f;
    layers[0].fmt = 1;
    RenderSession(layers, doc_, engine_);
    enum class Delivery { None, RolledBack, Committed };
    const struct {
        const char* name;
        Delivery delivery;
        bool inPlace;
    } cases[] = {{"no delivery", Delivery::None, true},
                 {"delivery rolled back", Delivery::RolledBack, false},
                 {"delivery committed", Delivery::Committed, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_ / c.name;
        std::vector<WrittenFileRecord> written;
        testing::internal::CaptureStdout();
        std::string beforeCommit;
        {
            std::optional<DeliveryTransaction> delivery;
            WavExportRequest request = Request(WavExportKind::Mixdown, &written);
            if (c.delivery != Delivery::None) {
                delivery.emplace(out);
                request.delivery = &*delivery;
            }
            EXPECT_EQ(Export(out, request), 1);
            if (delivery) {
                beforeCommit = testing::internal::GetCapturedStdout();
                testing::internal::CaptureStdout();
                if (c.delivery == Delivery::Committed) {
                    EXPECT_TRUE(delivery->Commit());
                }
            }
        }
        const std::string log = beforeCommit + testing::internal::GetCapturedStdout();
        EXPECT_EQ(beforeCommit.find("written to"), std::string::npos) << beforeCommit;
        ASSERT_EQ(written.size(), 1u);
        const std::string path = written[0].path;
        EXPECT_EQ(fs::exists(path), c.inPlace) << path;
        const std::string line = "[ExportWAV] Mixdown written to " + path + "\n";
        EXPECT_EQ(log.find(line) != std::string::npos, c.inPlace) << log;
        if (c.delivery == Delivery::RolledBack) {
            EXPECT_NE(log.find("[Export] delivery not committed: removed 1 staged file\n"), std::string::npos) << log;
        }
    }
}

// Clips are written two at a time: when the second one fails, the third is
// already being written, and it goes with the rest (no staged file is left
// behind, nothing reaches the list).
TEST_F(WavExportTest, AFailureWithAnotherFileInFlightLeavesNothing) {
    const std::string tone = dir_ / "clip.wav";
    ASSERT_TRUE(WriteSine(tone, 4.0, 2, kRate, 440.0));
    std::vector<SessionLayer> layers(4);
    const float starts[] = {0.5f, 2.0f, 5.5f, 7.0f}, lengths[] = {1.0f, 3.0f, 1.0f, 1.0f};
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i].path = tone;
        layers[i].startTime = starts[i];
        layers[i].duration = lengths[i];
        layers[i].fmt = 1;
    }
    RenderSession(layers, doc_, engine_);
    const std::string out = dir_ / "fresh/Delivery";
    const int status = InChild([&] {
        ScopedFileSizeLimit small(500000);  // a 1 s clip needs 0.3 MB, the 3 s one 0.9 MB
        if (!small.ok()) return 90;
        std::vector<WrittenFileRecord> written;
        if (Export(out, Request(WavExportKind::Clips, &written)) != 0) return 91;
        if (!written.empty()) return 92;
        if (gExportFailureReason.empty()) return 93;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(FilesUnder(dir_ / "fresh").empty());
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
}

TEST_F(WavExportTest, TheDiskSpacePreCheckRefusesBeforeWritingAnything) {
    BuildAndRender();
    gExportVolumeQuery = FiftyMebibytesFree;
    const std::string out = dir_ / "made/by/the/call";
    std::vector<WrittenFileRecord> written;
    EXPECT_EQ(Export(out, Request(WavExportKind::Mixdown, &written)), 0);
    EXPECT_EQ(gExportFailureReason, "disk full (50 MB free) - WAV export refused before writing anything");
    EXPECT_FALSE(fs::exists(dir_ / "made"));
    EXPECT_TRUE(written.empty());
}

TEST_F(WavExportTest, AFolderThatCannotBeCreatedIsAReasonNotAnException) {
    BuildAndRender();
    ASSERT_TRUE(WriteBytes(dir_ / "plain-file", {1, 2, 3}));
    EXPECT_EQ(Export(dir_ / "plain-file/Delivery", Request(WavExportKind::Mixdown, nullptr)), 0);
    EXPECT_EQ(gExportFailureReason, "the output folder could not be created");
}

TEST_F(WavExportTest, HostileNamesGiveFilesInsideTheOutputFolderOnly) {
    BuildAndRender();
    struct Case {
        const char* what;
        std::string busName;
        std::string layerName;
        std::string exportName;
        std::string expectedStem;  // a file the output folder must hold
    };
    const std::string longName(300, 'x');
    const Case cases[] = {
        {"a slash in a bus", "FX/A", "door", "Session", "Session - FX_A.wav"},
        {"a parent folder as bus", "..", "door", "Session", "Session - bus.wav"},
        {"a tab in a bus", "FX\tA", "door", "Session", "Session - FX_A.wav"},
        {"a 300-byte layer name", "FX A", longName, "Session", "Session - FX A.wav"},
        {"a parent folder as export name", "FX A", "door", "..", "Delivery - FX A.wav"},
        {"a path as export name", "FX A", "door", "../../escape", ".._.._escape - FX A.wav"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = dir_ / ("case" + std::to_string(n++));
        const std::string out = parent + "/Delivery";
        std::snprintf(doc_.trackLayout.groups[0].name, sizeof doc_.trackLayout.groups[0].name, "%s", c.busName.c_str());
        for (Result& r : doc_.results) r.name = c.layerName;
        for (WavExportKind kind : {WavExportKind::Stems, WavExportKind::Clips, WavExportKind::Tracks}) {
            WavExportRequest request = Request(kind, nullptr);
            request.exportName = c.exportName;
            EXPECT_GT(Export(out, request), 0) << gExportFailureReason;
        }
        // Everything lies inside the output folder, and every name fits.
        EXPECT_EQ(NamesIn(parent), (std::set<std::string>{"Delivery"}));
        for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_LE(entry.path().filename().string().size(), 255u);
        EXPECT_TRUE(NamesIn(out).count(c.expectedStem)) << c.expectedStem;
        EXPECT_EQ(NamesIn(out + "/Clips").size(), engine_.blocks.size());
    }
}

TEST_F(WavExportTest, ALayerWhoseSourceVanishedIsAReason) {
    BuildAndRender();
    // The block was evicted and its source has gone since the build: the
    // respawn before an export cannot bring it back.
    const std::string source = dir_ / "gone.wav";
    ASSERT_TRUE(WriteSine(source, 2.0, 1, kRate, 440.0));
    doc_.results[1].filepath = source;
    doc_.results[1].name = "gone";
    fs::remove(source);
    size_t victim = 0;
    while (engine_.blocks[victim].resultIndex != 1) ++victim;
    EvictBlockAudioLocked(engine_, engine_.blocks[victim]);
    RespawnEvictedBlocks(engine_, doc_.results);
    const std::string out = dir_ / "Delivery";
    EXPECT_EQ(Export(out, Request(WavExportKind::Mixdown, nullptr)), 0);
    EXPECT_EQ(gExportFailureReason, "the audio of layer \"gone\" is missing - its source " + source + " could not be read");
    EXPECT_FALSE(fs::exists(out));
}

// A 7.1 track carries mask 0x63F, whose channels are FL FR FC LFE BL BR SL
// SR. Three mono sources placed by hand, each alone in its own second, at
// 30 degrees (front left), 110 (side left) and 150 (rear left) must each
// come out under that label for a reader that follows the mask: the RIFF
// mask, mediainfo's channel list, and ffmpeg taking the channels out by
// name.
TEST_F(WavExportTest, ASevenOneTrackPutsEachSourceUnderItsOwnLabel) {
    ASSERT_TRUE(WriteSine(dir_ / "beep.wav", 2.0, 1, kRate, 700.0));
    const struct {
        double degrees;
        const char* label;  // ffmpeg's name of the channel
        const char* mediainfo;
    } sources[] = {{30.0, "FL", "L"}, {110.0, "SL", "Ls"}, {150.0, "BL", "Lb"}};
    std::vector<SessionLayer> layers;
    for (size_t i = 0; i < 3; ++i) {
        SessionLayer layer;
        layer.path = dir_ / "beep.wav";
        layer.startTime = 0.5f + 1.5f * static_cast<float>(i);
        layer.duration = 1.0f;
        layer.manualPan = true;
        const double a = sources[i].degrees * 3.14159265358979 / 180.0;
        layer.panX = static_cast<float>(-std::sin(a));  // azimuth = atan2(-panX, panY)
        layer.panY = static_cast<float>(std::cos(a));
        layers.push_back(layer);
    }
    RenderSession(layers, doc_, engine_);
    ASSERT_EQ(engine_.blocks.size(), 3u);
    for (Result& layer : doc_.results) layer.track = 0;
    doc_.trackLayout.busCount = std::max(doc_.trackLayout.busCount, 1);
    Declare(0, {{1, 3}});
    std::snprintf(doc_.trackLayout.groups[0].name, sizeof doc_.trackLayout.groups[0].name, "%s", "FX");

    const std::string out = dir_ / "SevenOne";
    ASSERT_GT(Export(out, Request(WavExportKind::Tracks, nullptr)), 0) << gExportFailureReason;
    std::string path;
    for (const auto& entry : fs::directory_iterator(out + "/Tracks")) path = entry.path().string();
    ASSERT_FALSE(path.empty());
    const auto riff = Riff(path);
    EXPECT_EQ(riff.at("channels"), "8");
    EXPECT_EQ(riff.at("mask"), "0x63f");

    // Each source's second, and how loud the file is there on every channel.
    SF_INFO info{};
    const std::vector<std::vector<float>> channels = ReadSoundChannels(path, &info);
    ASSERT_EQ(channels.size(), 8u);
    auto energyIn = [&](const std::vector<float>& channel, size_t i) {
        const size_t from = static_cast<size_t>((0.6 + 1.5 * i) * kRate), to = static_cast<size_t>((1.4 + 1.5 * i) * kRate);
        double e = 0.0;
        for (size_t k = from; k < to && k < channel.size(); ++k) e += double(channel[k]) * channel[k];
        return e;
    };
    // In the file's own order: FL is channel 0, BL channel 4, SL channel 6.
    const size_t byMask[3] = {0, 6, 4};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sources[i].label);
        double total = 0.0;
        for (const auto& channel : channels) total += energyIn(channel, i);
        ASSERT_GT(total, 1.0);
        EXPECT_GT(energyIn(channels[byMask[i]], i), 0.99 * total);
    }

    if (HaveProgram("mediainfo")) {
        std::string layout;
        RunProgram("mediainfo", {"--Inform=Audio;%ChannelLayout%", path}, layout, false);
        std::printf("[7.1] mediainfo channel layout: %s", layout.c_str());
        std::vector<std::string> labels;
        std::istringstream words(layout);
        for (std::string w; words >> w;) labels.push_back(w);
        ASSERT_EQ(labels.size(), 8u) << layout;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(labels[byMask[i]], sources[i].mediainfo) << sources[i].label;
    } else {
        std::printf("[7.1] mediainfo not found: its channel list is not checked\n");
    }
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) {
        GTEST_SKIP() << "ffmpeg/ffprobe not found: the channels by name are not checked";
    }
    EXPECT_EQ(Ffprobe(path).at("streams.stream.0.channel_layout"), "\"7.1\"");
    // Every labelled channel taken out by its name; only each source's own
    // label carries its second.
    double own[3] = {}, others[3] = {};
    for (const char* label : {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}) {
        std::string raw;
        ASSERT_EQ(RunProgram("ffmpeg", {"-v", "error", "-i", path, "-af", std::string("pan=mono|c0=") + label, "-f",
                                        "f32le", "-"},
                             raw, false),
                  0)
            << label;
        std::vector<float> samples(raw.size() / sizeof(float));
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
        for (size_t i = 0; i < 3; ++i) (std::strcmp(label, sources[i].label) == 0 ? own : others)[i] += energyIn(samples, i);
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GT(own[i], 1.0) << sources[i].label;
        EXPECT_LT(others[i], 0.01 * own[i]) << sources[i].label;
    }
}

// Every kind in every layout, made slice by slice with slices of 2048
// frames (every fade of the film crosses a slice boundary, and the limiter,
// set to work on every block, carries its envelope across them), delivers
// the samples the whole-buffer peer delivers, byte for byte: the data chunk
// of every file and the fingerprint its print records. With and without
// loudness normalisation (measured in a pass of its own), with the room in
// the mixdown and the reverb stem, from a cache whose blocks were evicted.
TEST_F(WavExportTest, ASlicedDeliveryWritesTheSamplesOfTheWholeBufferOne) {
    BuildAndRender();
    Declare(0, {{1, 1}, {2, 0}});
    Declare(1, {{1, 2}});
    ASSERT_NO_FATAL_FAILURE(Fit());
    ASSERT_GT(EvictBlocksAfterOneSecond(), 0u);
    engine_.limiterThreshold = 0.05f;
    ReverbParams reverb;
    ScopedSliceSeams seams;
    gExportSliceFrames = 2048;

    const struct {
        WavExportKind kind;
        const char* name;
    } kinds[] = {{WavExportKind::Mixdown, "mixdown"},
                 {WavExportKind::Stems, "stems"},
                 {WavExportKind::Tracks, "tracks"},
                 {WavExportKind::Clips, "clips"}};
    const struct {
        int32_t layout;
        const char* name;
    } layouts[] = {{0, "stereo"}, {1, "5.1"}, {2, "7.1.4"}};
    int cases = 0;
    for (const auto& kind : kinds)
        for (const auto& layout : layouts)
            for (bool normalise : {false, true}) {
                // Only the mixdown is normalised; tracks and clips are the
                // same in every layout.
                if (normalise && kind.kind != WavExportKind::Mixdown) continue;
                if ((kind.kind == WavExportKind::Tracks || kind.kind == WavExportKind::Clips) && layout.layout != 0)
                    continue;
                const std::string tag = std::string(kind.name) + " " + layout.name + (normalise ? " normalised" : "");
                SCOPED_TRACE(tag);
                WavExportRequest request = Request(kind.kind, nullptr);
                request.layout = layout.layout;
                request.reverb = &reverb;
                request.reverbStem = kind.kind == WavExportKind::Stems;
                request.normaliseLoudness = normalise;
                request.spatialDiffuse = layout.layout != 0 ? 0.5f : 0.0f;

                std::vector<WrittenFileRecord> wholeList, slicedList;
                gExportWholeBuffers = true;
                request.writtenFiles = &wholeList;
                const std::string whole = dir_ / ("whole " + tag);
                ASSERT_GT(Export(whole, request), 0) << gExportFailureReason;
                gExportWholeBuffers = false;
                request.writtenFiles = &slicedList;
                const std::string sliced = dir_ / ("sliced " + tag);
                ASSERT_GT(Export(sliced, request), 0) << gExportFailureReason;

                ASSERT_EQ(wholeList.size(), slicedList.size());
                for (size_t i = 0; i < wholeList.size(); ++i) {
                    EXPECT_EQ(fs::relative(wholeList[i].path, whole).string(),
                              fs::relative(slicedList[i].path, sliced).string());
                    EXPECT_EQ(wholeList[i].pcmHash, slicedList[i].pcmHash) << wholeList[i].path;
                    const std::vector<uint8_t> was = RiffChunkBytes(ReadBytes(wholeList[i].path), "data");
                    const std::vector<uint8_t> is = RiffChunkBytes(ReadBytes(slicedList[i].path), "data");
                    ASSERT_FALSE(was.empty()) << wholeList[i].path;
                    ASSERT_EQ(was.size(), is.size()) << slicedList[i].path;
                    const auto differs = std::mismatch(was.begin(), was.end(), is.begin());
                    EXPECT_TRUE(differs.first == was.end())
                        << slicedList[i].path << ": first changed byte at " << (differs.first - was.begin());
                }
                ++cases;
            }
    EXPECT_EQ(cases, 11);
}

// A stop (the program ending, Esc) reaches a file made slice by slice at its
// next slice: a long mixdown is given up within a slice, not at its end.
TEST(SlicedFillStop, AStopGivesTheFileUpAtItsNextSlice) {
    const int64_t savedSlice = gExportSliceFrames;
    gExportSliceFrames = 2048;
    ClearExportStop();
    ClearExportFailure();
    const int64_t slice = ExportSliceFrames();
    const int64_t frames = 10 * slice;
    int made = 0;
    SlicedFill fill(1, frames, [&](OutputSpan, float* const*) {
        if (++made == 2) RequestExportStop();
        return true;
    });
    std::vector<float> out(static_cast<size_t>(frames));
    float* channels[] = {out.data()};
    EXPECT_FALSE(fill(0, frames, channels)) << "the file was made to its end after the stop";
    EXPECT_EQ(made, 2);
    EXPECT_EQ(gExportFailureReason, kExportStoppedReason);
    ClearExportStop();
    ClearExportFailure();
    gExportSliceFrames = savedSlice;
}
