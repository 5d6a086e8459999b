// Broadcast Wave writers: every speaker layout mixed from blocks the engine
// rendered, written and checked by tools the test runs itself (ffprobe,
// mediainfo, xmllint and tests/tools/riff_walk.py) and read back; the sample
// clamp; time references in double and whole samples; the coding history;
// the 4 GB refusal decided from the frame count alone; the iXML hand-off at
// 49,152 bytes; a path that cannot be created; real failures in a forked
// child under RLIMIT_FSIZE (short writes, a failed append, the first reason
// winning) and the disk-full wording through the volume hook.
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/DeliveryCommit.h"
#include "export/ExportFailure.h"
#include "export/ExportMix.h"
#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "export/RiffChunks.h"

#include "engine/LayerRender.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "engine/SpeakerLayout.h"
#include "ledger/PcmHash.h"
#include "library/IXmlChunk.h"
#include "support/ChildProcess.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int32_t kRate = 48000;

// [SECTION] Reading the files back

struct Walk {
    int status = -1;
    std::string text;
    std::map<std::string, std::string> values;
    std::vector<std::string> chunks;  // identifiers in file order ("fmt_" for "fmt ")
};

Walk RiffWalk(const std::string& path, const std::string& ixmlOut = "") {
    Walk walk;
    std::vector<std::string> args = {TestToolPath("riff_walk.py"), path};
    if (!ixmlOut.empty()) args.insert(args.end(), {"--ixml", ixmlOut});
    walk.status = RunProgram(PythonProgram(), args, walk.text);
    walk.values = ParseKeyValues(walk.text, ' ');
    for (const std::string& chunk : ValuesOf(walk.text, "chunk", ' ')) walk.chunks.push_back(chunk.substr(0, 4));
    return walk;
}

int64_t AsInt(const std::string& text) { return text.empty() ? -1 : std::stoll(text); }

std::map<std::string, std::string> Ffprobe(const std::string& path) {
    std::string out;
    RunProgram("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "flat", path}, out, false);
    std::map<std::string, std::string> values = ParseKeyValues(out, '=');
    for (auto& [key, value] : values)
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return values;
}

// mediainfo's "Name   : value" lines; the first value of each name.
std::map<std::string, std::string> Mediainfo(const std::string& path) {
    std::string out;
    RunProgram("mediainfo", {"--Full", path}, out, false);
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" : ");
        if (at == std::string::npos) continue;
        std::string key = line.substr(0, at);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        values.emplace(key, line.substr(at + 3));
    }
    return values;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every channel of the file as floats, channel by channel.
std::string LibraryIxml(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return "<unreadable>";
    std::string text = ReadIXMLChunk(file);
    sf_close(file);
    return text;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

PrintIdentity TestIdentity(uint8_t first) {
    uint8_t bytes[kPrintIdBytes];
    for (size_t i = 0; i < kPrintIdBytes; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return PrintIdentityFromBytes(bytes);
}

// [SECTION] The rendered session every test writes from

class BwfWritersTest : public testing::Test {
protected:
    void SetUp() override {
        ClearExportFailure();
        ClearBwfOverrides();
        ASSERT_TRUE(WriteSine(dir_ / "mono.wav", 3.0, 1, kRate, 440.0));
        ASSERT_TRUE(WriteSine(dir_ / "stereo.wav", 3.0, 2, kRate, 660.0));
        std::vector<SessionLayer> layers(2);
        layers[0].path = dir_ / "mono.wav";
        layers[0].startTime = 0.5f;
        layers[0].duration = 2.0f;
        layers[1].path = dir_ / "stereo.wav";
        layers[1].startTime = 1.0f;
        layers[1].duration = 2.0f;
        layers[1].fmt = 1;
        layers[1].group = 1;
        layers[1].manualPan = true;
        layers[1].panX = -0.6f;
        layers[1].panY = 0.3f;
        RenderSession(layers, document_, engine_);
        ASSERT_EQ(engine_.blocks.size(), 2u);
    }
    void TearDown() override {
        gPendingMonoIxml = nullptr;
        gExportVolumeQuery = &::statvfs;
        ClearBwfOverrides();
        ClearExportFailure();
    }

    // The layout's mix of every block over `seconds`, through the master chain.
    std::vector<SampleBuffer> MixLayout(const SpeakerLayout& layout, double seconds) {
        const int64_t frames = static_cast<int64_t>(seconds * kRate);
        std::vector<SampleBuffer> out(layout.roles.size(), SampleBuffer(size_t(frames)));
        for (size_t i = 0; i < engine_.blocks.size(); ++i)
            AccumulateLayer(engine_.blocks[i], int32_t(i), engine_, layout, out, frames, kRate, 1.0f, 0.0f, 1.0f,
                            0.0f, nullptr, nullptr);
        ApplyMasterChain(engine_, out, frames);
        return out;
    }

    // The stereo mixdown of every block over `seconds`, through the limiter.
    std::vector<SampleBuffer> MixStereo(double seconds) {
        const int64_t frames = static_cast<int64_t>(seconds * kRate);
        std::vector<SampleBuffer> out(2, SampleBuffer(size_t(frames)));
        for (size_t i = 0; i < engine_.blocks.size(); ++i)
            RenderBounce(engine_.blocks[i], int32_t(i), engine_, out[0].data(), out[1].data(), frames, kRate, 1.0f,
                         0.0f);
        ApplyLimiter(engine_, out[0].data(), out[1].data(), frames);
        return out;
    }

    // The recipe document of the session's events with its manifest; its
    // description is padded to make the text exactly `bytes` long (0: as
    // it comes).
    std::string SessionIxml(const std::string& description, size_t bytes = 0) {
        auto build = [&](const std::string& d) {
            return InjectIxmlManifest(BuildRecipeIXml(document_.events, d), document_.events, document_.results,
                                      document_.bannedFileIds, 0.0f, "", {0, 1});
        };
        std::string text = build(description);
        if (bytes == 0 || text.size() > bytes) return text;
        return build(description + std::string(bytes - text.size(), 'a'));
    }

    ScopedTempDir dir_{"qf-bwf", TempDirReach::AnyUser};  // a child writes here as another user
    Document document_;
    AudioEngine engine_;
};

// [SECTION] Every layout, checked by outside tools

struct LayoutCase {
    const char* name;
    int writer;  // 0 mono, 1 stereo pair, 2 multichannel
    int32_t layoutIndex;
    int channels;
    int formatTag;
    const char* mask;           // riff_walk's value, "" for none
    const char* ffprobeLayout;  // "unknown" when the file names none
    double startSeconds;
    bool longIxml;  // past the libsndfile hand-off: appended after the close
};

TEST_F(BwfWritersTest, EveryLayoutIsACorrectBroadcastWaveFile) {
    for (const char* tool : {"ffprobe", "mediainfo", "xmllint"})
        ASSERT_TRUE(HaveProgram(tool)) << tool << " is missing: scripts/install-deps.sh test installs it";
    const LayoutCase cases[] = {
        {"mono", 0, 0, 1, 1, "", "unknown", 36000.0 + 0.5, false},
        {"stereo pair", 1, 0, 2, 1, "", "unknown", 36000.0, true},
        {"stereo", 2, 0, 2, 0xFFFE, "0x3", "stereo", 3600.0, false},
        {"5.1", 2, 1, 6, 0xFFFE, "0x3f", "5.1", 36000.0 + 5400.1234, false},
        {"7.1", 2, 4, 8, 0xFFFE, "0x63f", "7.1", 36000.0 + 5400.1234, true},
        {"7.1.4", 2, 2, 12, 1, "", "unknown", 7.25, false},
        {"AmbiX", 2, 3, 4, 1, "", "unknown", -4.0, false},
    };
    // mediainfo 23.04 does not look past the audio of a file whose data chunk
    // is close to 1 MB (about 0.95 to 1.05 MB): no mix here is that long.
    const double seconds = 4.0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearExportFailure();
        const SpeakerLayout layout = GetSpeakerLayout(c.layoutIndex);
        std::vector<SampleBuffer> input;
        if (c.writer == 0) {
            // An AAF essence: the block's own rendered samples.
            input = {engine_.blocks[0].left};
        } else if (c.writer == 1) {
            input = MixStereo(seconds);
        } else {
            input = MixLayout(layout, seconds);
        }
        ASSERT_EQ(int(input.size()), c.channels);
        const PrintIdentity identity = TestIdentity(uint8_t(c.channels + 1));
        SetCodingHistory(identity, "mixdown", "2026.9.1", kRate, c.channels);
        const std::string history = gBwfOverrides.codingHistory;
        const std::string ixml = SessionIxml(c.name, c.longIxml ? 60001 : 0);
        ASSERT_EQ(ixml.size() > kIxmlLibsndfileLimit, c.longIxml) << ixml.size();
        const std::string path = dir_ / (std::string("out-") + layout.name + std::to_string(c.writer) + ".wav");

        bool written = false;
        if (c.writer == 0) {
            gPendingMonoIxml = ixml.c_str();
            written = WriteBWFClipMono(path, input[0].data(), int64_t(input[0].size()), kRate, c.startSeconds, "clip");
            gPendingMonoIxml = nullptr;
        } else if (c.writer == 1) {
            written = WriteBWFStereo(path, input[0].data(), input[1].data(), int64_t(input[0].size()), kRate,
                                     c.startSeconds, "mixdown", ixml);
        } else {
            written = WriteBWFMulti(path, input, layout.channelMask, kRate, c.startSeconds, "mixdown", layout.bFormat,
                                    layout.secondFlag, ixml);
        }
        ClearBwfOverrides();
        ASSERT_TRUE(written) << gExportFailureReason;
        EXPECT_EQ(gExportFailureReason, "");
        const uint64_t timeReference = c.startSeconds > 0 ? uint64_t(std::llround(c.startSeconds * kRate)) : 0;

        // Our own RIFF walker.
        const std::string ixmlOut = path + ".ixml";
        const Walk walk = RiffWalk(path, ixmlOut);
        ASSERT_EQ(walk.status, 0) << walk.text;
        EXPECT_EQ(AsInt(walk.values.at("riff_size")), AsInt(walk.values.at("file_length")) - 8);
        EXPECT_EQ(AsInt(walk.values.at("format_tag")), c.formatTag);
        EXPECT_EQ(AsInt(walk.values.at("channels")), c.channels);
        EXPECT_EQ(AsInt(walk.values.at("bits")), 24);
        EXPECT_EQ(walk.values.count("mask") ? walk.values.at("mask") : "", c.mask);
        std::vector<std::string> order = {"fmt_"};
        if (c.formatTag == 0xFFFE) order.push_back("JUNK");  // the renamed "fact"
        order.push_back("bext");
        if (!c.longIxml) order.push_back("iXML");
        order.push_back("data");
        if (c.longIxml) order.push_back("iXML");
        EXPECT_EQ(walk.chunks, order);
        EXPECT_EQ(walk.values.at("bext_version"), "1");
        EXPECT_EQ(walk.values.at("coding_history"), history + "\\r\\n");
        EXPECT_EQ(walk.values.at("coding_history_tail_nul"), "1");
        EXPECT_EQ(walk.values.at("originator"), "Quillfen");
        EXPECT_EQ(walk.values.at("originator_reference"), identity.printToken);
        EXPECT_EQ(uint64_t(AsInt(walk.values.at("time_reference"))), timeReference);
        EXPECT_EQ(ReadText(ixmlOut), ixml);
        if (c.longIxml) {
            EXPECT_EQ(AsInt(walk.values.at("ixml_size")), int64_t(ixml.size()));
        }

        // ffprobe.
        const auto probe = Ffprobe(path);
        EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "pcm_s24le");
        EXPECT_EQ(AsInt(probe.at("streams.stream.0.channels")), c.channels);
        EXPECT_EQ(probe.at("streams.stream.0.channel_layout"), c.ffprobeLayout);
        EXPECT_EQ(uint64_t(AsInt(probe.at("format.tags.time_reference"))), timeReference);
        EXPECT_EQ(probe.at("format.tags.coding_history"), history + "\\r\\n");  // flat output escapes CR LF

        // mediainfo.
        const auto info = Mediainfo(path);
        EXPECT_EQ(info.at("bext_Version"), "1");
        EXPECT_NEAR(std::stod(info.count("Delay") ? info.at("Delay") : "0"), double(timeReference) * 1000.0 / kRate,
                    1e-3);
        std::string details;
        RunProgram("mediainfo", {"--Details=1", path}, details, false);
        EXPECT_NE(details.find("iXML ("), std::string::npos);
        EXPECT_NE(details.find("<PROJECT>Quillfen</PROJECT>"), std::string::npos);

        // xmllint, and the program's own reader.
        std::string lint;
        EXPECT_EQ(RunProgram("xmllint", {"--noout", ixmlOut}, lint), 0) << lint;
        EXPECT_EQ(LibraryIxml(path), ixml);

        // The samples, clamped and at 24 bits.
        SF_INFO info2{};
        const auto back = ReadSoundChannels(path, &info2);
        ASSERT_EQ(int(back.size()), c.channels);
        ASSERT_EQ(info2.frames, int64_t(input[0].size()));
        float worst = 0.0f, loudest = 0.0f;
        for (size_t ch = 0; ch < back.size(); ++ch)
            for (size_t f = 0; f < back[ch].size(); ++f) {
                const float want = std::clamp(input[ch][f], -1.0f, 1.0f);
                worst = std::max(worst, std::fabs(back[ch][f] - want));
                loudest = std::max(loudest, std::fabs(want));
            }
        EXPECT_LT(worst, 3e-7f);
        EXPECT_GT(loudest, 0.01f);  // the mix carries sound
    }
}

// [SECTION] Samples, time references, coding history

TEST_F(BwfWritersTest, ClampsEverySample) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {std::nanf(""), inf, -inf, 1.5f, -3.0f, 1.0f, -1.0f, 0.5f, -0.25f, 0.0f};
    const std::string path = dir_ / "clamp.wav";
    ASSERT_TRUE(WriteBWFClipMono(path, in.data(), int64_t(in.size()), kRate, 0.0, nullptr));
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<int> back(in.size());
    ASSERT_EQ(sf_readf_int(file, back.data(), int64_t(in.size())), int64_t(in.size()));
    sf_close(file);
    for (int& v : back) v >>= 8;  // libsndfile hands 24-bit samples in the top bytes
    const std::vector<int> want = {0, 0, 0, 8388607, -8388607, 8388607, -8388607, 4194304, -2097152, 0};
    EXPECT_EQ(back, want);
    EXPECT_EQ(RiffWalk(path).values.at("bext_version"), "1");
}

// The 24-bit value of one sample, one sample at a time: NaN and infinities
// to 0, the rest clamped to [-1, 1], scaled by 8,388,607 and rounded to
// nearest with ties to even (libsndfile's lrintf rule).
int32_t Pcm24OfSample(float v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int32_t>(std::lrintf(std::clamp(v, -1.0f, 1.0f) * 8388607.0f));
}

// The data chunk of a written file, as bytes.
std::vector<uint8_t> DataChunk(const std::string& path) {
    std::vector<RiffChunk> chunks;
    uint32_t riffSize = 0;
    if (!ListRiffChunks(path, chunks, riffSize)) return {};
    const std::vector<uint8_t> bytes = ReadBytes(path);
    for (const RiffChunk& chunk : chunks)
        if (chunk.id == "data" && chunk.offset + 8 + chunk.size <= bytes.size())
            return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(chunk.offset + 8),
                                        bytes.begin() + std::ptrdiff_t(chunk.offset + 8 + chunk.size));
    return {};
}

// Every writer's PCM is, byte for byte, the one-sample-at-a-time rule over
// the edge values (full scale, just past it, -0.0, NaN, infinities, tiny and
// subnormal values, halfway ties between two steps) and random ones, for
// one to twelve channels, in a file short enough for one stage and in one
// long enough for many, its last stage part-filled.
TEST_F(BwfWritersTest, EverySampleFollowsTheOneSampleRule) {
    const float step = 1.0f / 8388607.0f;
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f),
                           std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f), 1.5f, -3.0f, 1e30f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::nanf(""), -std::nanf(""), 1e-30f, -1e-30f, 1e-40f, -1e-45f,
                           std::numeric_limits<float>::min(), 0.5f * step, -0.5f * step, 1.5f * step, -1.5f * step,
                           2.5f * step, -2.5f * step, 8388606.5f * step, -8388606.5f * step, 0.5f, -0.25f,
                           0.999999f, -0.999999f};
    const size_t edgeCount = sizeof edges / sizeof edges[0];
    struct Case {
        int32_t channels;
        int64_t frames;
    };
    const Case cases[] = {{1, int64_t(edgeCount)}, {2, int64_t(edgeCount)}, {6, 1}, {12, int64_t(edgeCount)},
                          {1, 400007}, {2, 400007}, {6, 400007}, {12, 100003}};
    uint32_t seed = 12345u;
    auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f) * 1.2f;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        std::vector<SampleBuffer> channels(size_t(c.channels), SampleBuffer(size_t(c.frames)));
        for (int32_t ch = 0; ch < c.channels; ++ch)
            for (int64_t f = 0; f < c.frames; ++f)
                channels[size_t(ch)][size_t(f)] = f % 3 == 2 ? random() : edges[size_t(f + ch) % edgeCount];
        std::vector<uint8_t> want;
        want.reserve(size_t(c.frames * c.channels * 3));
        for (int64_t f = 0; f < c.frames; ++f)
            for (int32_t ch = 0; ch < c.channels; ++ch) {
                const auto v = static_cast<uint32_t>(Pcm24OfSample(channels[size_t(ch)][size_t(f)]));
                want.push_back(uint8_t(v));
                want.push_back(uint8_t(v >> 8));
                want.push_back(uint8_t(v >> 16));
            }
        const std::string path = dir_ / ("rule" + std::to_string(c.channels) + "-" + std::to_string(c.frames) + ".wav");
        bool ok = false;
        if (c.channels == 1)
            ok = WriteBWFClipMono(path, channels[0].data(), c.frames, kRate, 0.0, nullptr);
        else if (c.channels == 2)
            ok = WriteBWFStereo(path, channels[0].data(), channels[1].data(), c.frames, kRate, 0.0, nullptr, {});
        else
            ok = WriteBWFMulti(path, channels, 0, kRate, 0.0, nullptr, false, false, {});
        ASSERT_TRUE(ok) << gExportFailureReason;
        const std::vector<uint8_t> got = DataChunk(path);
        ASSERT_EQ(got.size(), want.size());
        size_t firstDifference = 0;
        while (firstDifference < got.size() && got[firstDifference] == want[firstDifference]) ++firstDifference;
        EXPECT_EQ(firstDifference, got.size()) << "sample " << firstDifference / 3;
    }
}

// Noise past full scale with a NaN and infinities, so the fingerprint covers
// the writer's own clamping.
std::vector<float> LoudNoise(int64_t frames, uint32_t seed) {
    std::vector<float> out(static_cast<size_t>(frames));
    uint32_t state = seed;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(state)) * (1.3f / 2147483648.0f);
    }
    if (frames > 10) {
        out[3] = std::nanf("");
        out[7] = std::numeric_limits<float>::infinity();
        out[size_t(frames - 1)] = -std::numeric_limits<float>::infinity();
    }
    return out;
}

// The fingerprint a writer takes while writing is the one a reading of the
// file gives, mono, stereo and multichannel: one frame, one stage written by
// the caller, and a file of many stages converted and hashed on helper
// threads.
TEST_F(BwfWritersTest, TheFingerprintTakenWhileWritingIsTheOneReadBack) {
    for (const int32_t channels : {1, 2, 6}) {
        for (const int64_t frames : {int64_t(1), int64_t(9000), int64_t(11 * kRate + 17)}) {
            SCOPED_TRACE(std::to_string(channels) + " channel(s), " + std::to_string(frames) + " frames");
            std::vector<std::vector<float>> input;
            std::vector<const float*> pointers;
            for (int32_t c = 0; c < channels; ++c) input.push_back(LoudNoise(frames, static_cast<uint32_t>(c + 1)));
            for (const std::vector<float>& channel : input) pointers.push_back(channel.data());
            const std::string path =
                dir_ / ("hash" + std::to_string(channels) + "-" + std::to_string(frames) + ".wav");
            const std::string ixml = SessionIxml("fingerprint");
            uint64_t hash = 0;
            bool ok = false;
            if (channels == 1)
                ok = WriteBWFClipMono(path, pointers[0], frames, kRate, 0.0, nullptr, ixml, &hash);
            else if (channels == 2)
                ok = WriteBWFStereo(path, pointers[0], pointers[1], frames, kRate, 0.0, nullptr, ixml, &hash);
            else
                ok = WriteBWFMulti(path, pointers.data(), channels, frames, 0x3f, kRate, 0.0, nullptr, false, true,
                                   ixml, &hash);
            ASSERT_TRUE(ok) << gExportFailureReason;
            EXPECT_NE(hash, 0u);
            EXPECT_EQ(hash, ComputePcmHash(path));
        }
    }
}

// A process that can start no thread (a process limit, in a child process):
// the writer converts and fingerprints a file of many stages on its own, and
// the file is the same.
TEST_F(BwfWritersTest, WithNoThreadToSpareTheWriterWorksAlone) {
    const int64_t frames = 11 * kRate + 17;
    const std::vector<float> left = LoudNoise(frames, 5), right = LoudNoise(frames, 6);
    uint64_t wanted = 0;
    ASSERT_TRUE(WriteBWFStereo(dir_ / "threads.wav", left.data(), right.data(), frames, kRate, 0.0, nullptr, "",
                               &wanted));
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);  // the child's user writes here
    const std::string path = dir_ / "alone.wav";
    const int status = InChild([&] {
        ScopedNoNewThreads limit;
        if (!limit.ok()) return 77;
        uint64_t hash = 0;
        if (!WriteBWFStereo(path, left.data(), right.data(), frames, kRate, 0.0, nullptr, "", &hash)) return 2;
        return hash == wanted ? 0 : 3;
    });
    if (status == 77) GTEST_SKIP() << "no process limit binds here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ComputePcmHash(path), wanted);
}

// A writer fed while the samples are made. The producer publishes part of
// the file (not on a stage boundary) and holds the rest, filled with a
// marker, until the writer waits for frames past it; only then are the real
// samples put in and published. A writer that read ahead would have written
// markers. The file and its fingerprint are those of the write from finished
// buffers; an abandoned feed leaves no file and notes no failure.
TEST_F(BwfWritersTest, AFedWriterWritesOnlyWhatWasPublished) {
    const int64_t frames = 9 * kRate + 5, held = 3 * kRate + 11;
    const std::vector<float> left = LoudNoise(frames, 3), right = LoudNoise(frames, 4);
    const std::string whole = dir_ / "whole.wav", fed = dir_ / "fed.wav", dropped = dir_ / "dropped.wav";
    uint64_t wholeHash = 0;
    ASSERT_TRUE(WriteBWFStereo(whole, left.data(), right.data(), frames, kRate, 1.0, "feed", "", &wholeHash));

    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon);
        std::vector<float> l(size_t(frames), 0.5f), r(size_t(frames), -0.5f);  // the marker
        std::copy(left.begin(), left.begin() + held, l.begin());
        std::copy(right.begin(), right.begin() + held, r.begin());
        WavFeed feed;
        bool ok = !abandon;
        uint64_t fedHash = 0;
        const std::string& path = abandon ? dropped : fed;
        std::thread writer([&] {
            ok = WriteBWFStereo(path, l.data(), r.data(), frames, kRate, 1.0, "feed", "", &fedHash, &feed);
        });
        feed.Publish(held);
        // A hang guard only: a writer that never waits fails here.
        for (int i = 0; i < 20000 && feed.Awaited() <= held; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool waited = feed.Awaited() > held;
        if (abandon) {
            feed.Abandon();
        } else {
            std::copy(left.begin() + held, left.end(), l.begin() + held);
            std::copy(right.begin() + held, right.end(), r.begin() + held);
            feed.Publish(frames);
        }
        writer.join();
        EXPECT_TRUE(waited) << "the writer waited for frames past the published ones";
        if (abandon) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(std::filesystem::exists(dropped));
            EXPECT_TRUE(gExportFailureReason.empty()) << gExportFailureReason;
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(fedHash, wholeHash);
            EXPECT_EQ(ComputePcmHash(fed), wholeHash);
        }
    }
}

TEST(BwfTimeReference, DoublePrecisionAndWholeSamples) {
    struct Case {
        double seconds;
        int32_t rate;
        uint64_t samples;
    };
    const Case cases[] = {
        {36000.0 + 5400.1234, 48000, uint64_t(std::llround((36000.0 + 5400.1234) * 48000.0))},
        {1728000001.0 / 48000.0, 48000, 1728000001},      // whole samples survive the trip
        {86399.0 + 47999.0 / 48000.0, 48000, 4147199999}, // the last sample of a day
        {36000.0, 96000, 3456000000},
        {-0.5, 48000, 0},  // a start before zero lands at zero
        {std::nan(""), 48000, 0},
        {10.0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(BwfTimeReference(c.seconds, c.rate), c.samples) << c.seconds;
    // Single precision would have landed tens of samples away.
    const float single = float(36000.0f + 5400.1234f) * 48000.0f;
    EXPECT_GT(std::fabs(double(single) - double(cases[0].samples)), 10.0);
}

TEST_F(BwfWritersTest, CodingHistoryAndPrintToken) {
    const PrintIdentity identity = TestIdentity(7);
    SetCodingHistory(identity, nullptr, "2026.9.1", 48000, 2);
    EXPECT_TRUE(gBwfOverrides.armed);
    EXPECT_EQ(gBwfOverrides.codingHistory, "A=PCM,F=48000,W=24,M=stereo,T=Quillfen 2026.9.1 export " + identity.printRef);
    EXPECT_EQ(gBwfOverrides.originatorReference, identity.printToken);
    SetCodingHistory(identity, "stem", nullptr, 96000, 6);
    EXPECT_EQ(gBwfOverrides.codingHistory, "A=PCM,F=96000,W=24,M=stereo,T=Quillfen  stem " + identity.printRef);
    SetCodingHistory(identity, "aaf essence", "2026.9.1", 48000, 1);
    EXPECT_EQ(gBwfOverrides.codingHistory.substr(0, 26), "A=PCM,F=48000,W=24,M=mono,");

    // An identity without a print id never arms: no token, no history.
    SetCodingHistory(PrintIdentity{}, "export", "2026.9.1", 48000, 2);
    EXPECT_FALSE(gBwfOverrides.armed);
    const std::vector<float> samples(4800, 0.1f);
    const std::string path = dir_ / "unarmed.wav";
    ASSERT_TRUE(WriteBWFStereo(path, samples.data(), samples.data(), 4800, kRate, 1.0, nullptr, {}));
    const Walk walk = RiffWalk(path);
    EXPECT_EQ(walk.values.at("coding_history"), "");
    EXPECT_EQ(walk.values.at("coding_history_tail_nul"), "1");
    EXPECT_EQ(walk.values.at("originator_reference"), "");
    EXPECT_EQ(walk.values.at("bext_version"), "1");
}

// Writers on two threads (the kinds of one delivery) each stamp the print
// their own thread armed: another thread arming, writing and clearing in
// between changes nothing here.
TEST_F(BwfWritersTest, EachThreadStampsThePrintItArmed) {
    const PrintIdentity mine = TestIdentity(11), theirs = TestIdentity(12);
    SetCodingHistory(mine, "stem", "2026.9.1", 48000, 2);
    const std::vector<float> samples(4800, 0.1f);
    const std::string theirPath = dir_ / "theirs.wav", myPath = dir_ / "mine.wav";
    bool theirOk = false;
    std::thread other([&] {
        SetCodingHistory(theirs, "clip", "2026.9.1", 48000, 2);
        theirOk = WriteBWFStereo(theirPath, samples.data(), samples.data(), 4800, kRate, 1.0, nullptr, {});
        ClearBwfOverrides();
    });
    other.join();
    ASSERT_TRUE(theirOk);
    ASSERT_TRUE(WriteBWFStereo(myPath, samples.data(), samples.data(), 4800, kRate, 1.0, nullptr, {}));
    ClearBwfOverrides();
    EXPECT_EQ(RiffWalk(myPath).values.at("originator_reference"), mine.printToken);
    EXPECT_EQ(RiffWalk(myPath).values.at("coding_history"),
              "A=PCM,F=48000,W=24,M=stereo,T=Quillfen 2026.9.1 stem " + mine.printRef + "\\r\\n");
    EXPECT_EQ(RiffWalk(theirPath).values.at("originator_reference"), theirs.printToken);
}

TEST_F(BwfWritersTest, DescriptionIsCutOnACharacterBoundary) {
    // 255 ASCII bytes, then a two-byte letter that would end past byte 256.
    const std::string description = std::string(255, 'd') + "\xC3\xA9" + "tail";
    const std::vector<float> samples(480, 0.1f);
    const std::string path = dir_ / "described.wav";
    ASSERT_TRUE(WriteBWFClipMono(path, samples.data(), 480, kRate, 0.0, description.c_str()));
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    SF_BROADCAST_INFO bext{};
    ASSERT_EQ(sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
    sf_close(file);
    EXPECT_EQ(std::string(bext.description, strnlen(bext.description, sizeof bext.description)),
              std::string(255, 'd'));
    EXPECT_EQ(Utf8PrefixLength("ab\xE2\x82\xAC", 4), 2u);  // a euro sign is not split
    EXPECT_EQ(Utf8PrefixLength("ab\xE2\x82\xAC", 5), 5u);
    EXPECT_EQ(Utf8PrefixLength("a\xFF\xFE", 2), 2u);  // invalid bytes count one by one
}

// [SECTION] The 4 GB limit, decided from the frame count alone

TEST_F(BwfWritersTest, FramesPastTheLimitAreRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(WavFrameLimit(1), 1431306240);
    EXPECT_EQ(WavFrameLimit(2), 715653120);
    EXPECT_EQ(WavFrameLimit(6), 238551040);
    EXPECT_EQ(WavFrameLimit(12), 119275520);
    // One float stands for every buffer: a refused writer never reads it.
    const float one = 0.0f;
    const float* twelve[12];
    for (auto& p : twelve) p = &one;
    struct Case {
        int channels;
        const char* reason;
    };
    for (const Case c : {Case{1, "a clip exceeds the WAV 4 GB limit: "},
                         Case{2, "a stereo file exceeds the WAV 4 GB limit: "},
                         Case{6, "a multichannel file exceeds the WAV 4 GB limit: "},
                         Case{12, "a multichannel file exceeds the WAV 4 GB limit: "}}) {
        SCOPED_TRACE(c.channels);
        auto write = [&](const std::string& path, int64_t frames) {
            if (c.channels == 1) return WriteBWFClipMono(path, &one, frames, kRate, 0.0, nullptr);
            if (c.channels == 2) return WriteBWFStereo(path, &one, &one, frames, kRate, 0.0, nullptr, {});
            return WriteBWFMulti(path, twelve, c.channels, frames, 0x3F, kRate, 0.0, nullptr, false, true, {});
        };
        ClearExportFailure();
        const std::string path = dir_ / ("long" + std::to_string(c.channels) + ".wav");
        const int64_t frames = WavFrameLimit(c.channels) + 1;
        EXPECT_FALSE(write(path, frames));
        EXPECT_FALSE(Exists(path));
        const std::string& reason = gExportFailureReason;
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_NE(reason.find("long" + std::to_string(c.channels) + ".wav"), std::string::npos) << reason;
        EXPECT_NE(reason.find("4,293,918,720 bytes"), std::string::npos) << reason;
        EXPECT_NE(reason.find("too long for one WAV file: split the export by reel"), std::string::npos) << reason;

        // Written under its staged name, as a delivery writes every file,
        // the refusal names the mix or stem asked for, not the hidden file.
        ClearExportFailure();
        const std::string asked = "Reel1 Mixdown " + std::to_string(c.channels) + ".wav";
        const std::string staged = StagedExportPath(dir_ / asked);
        EXPECT_FALSE(write(staged, frames));
        EXPECT_FALSE(Exists(staged));
        EXPECT_NE(gExportFailureReason.find(": " + asked + " would hold"), std::string::npos) << gExportFailureReason;
        EXPECT_EQ(gExportFailureReason.find(".qf-export"), std::string::npos) << gExportFailureReason;

        // At exactly the limit the writer goes on to create the file (here in
        // a folder that does not exist, so nothing is read or written).
        ClearExportFailure();
        const std::string nowhere = dir_ / "missing/at-limit.wav";
        EXPECT_FALSE(write(nowhere, frames - 1));
        EXPECT_NE(gExportFailureReason.find("could not be created"), std::string::npos) << gExportFailureReason;
    }
    // A 7.1.4 mixdown reaches the limit after 41.4 minutes at 48 kHz.
    EXPECT_NEAR(double(WavFrameLimit(12)) / 48000.0 / 60.0, 41.4, 0.05);
}

TEST_F(BwfWritersTest, NothingToWriteIsNoFailure) {
    const std::vector<float> none;
    EXPECT_FALSE(WriteBWFClipMono(dir_ / "a.wav", nullptr, 0, kRate, 0.0, nullptr));
    EXPECT_FALSE(WriteBWFStereo(dir_ / "b.wav", nullptr, nullptr, 0, kRate, 0.0, nullptr, {}));
    EXPECT_FALSE(WriteBWFMulti(dir_ / "c.wav", std::vector<SampleBuffer>{}, 0, kRate, 0.0, nullptr, false,
                               false, {}));
    EXPECT_EQ(gExportFailureReason, "");
    EXPECT_FALSE(Exists(dir_ / "a.wav"));
    // Buffers of unequal length would be read past the shorter one's end.
    EXPECT_FALSE(WriteBWFMulti(dir_ / "d.wav", {SampleBuffer(100), SampleBuffer(99)}, 3, kRate, 0.0,
                               nullptr, false, true, {}));
    EXPECT_EQ(gExportFailureReason, "a multichannel file could not be created");
    EXPECT_FALSE(Exists(dir_ / "d.wav"));
}

// [SECTION] The iXML hand-off

TEST_F(BwfWritersTest, IxmlAroundTheHandOffStaysWellFormedAndWhole) {
    ASSERT_TRUE(HaveProgram("xmllint"));
    const SampleBuffer& left = engine_.blocks[0].left;
    for (const size_t bytes : {size_t(49151), size_t(49152), size_t(49153), size_t(49154)}) {
        SCOPED_TRACE(bytes);
        // User text that needs escaping rides in the description.
        const std::string ixml = SessionIxml("R&D <rough> \"take\" 'two'\x01\xFF ", bytes);
        ASSERT_EQ(ixml.size(), bytes);
        const std::string path = dir_ / ("ixml" + std::to_string(bytes) + ".wav");
        ASSERT_TRUE(WriteBWFStereo(path, left.data(), left.data(), int64_t(left.size()), kRate, 0.0, nullptr, ixml))
            << gExportFailureReason;
        const std::string text = path + ".xml";
        const Walk walk = RiffWalk(path, text);
        ASSERT_EQ(walk.status, 0) << walk.text;
        EXPECT_EQ(AsInt(walk.values.at("riff_size")), AsInt(walk.values.at("file_length")) - 8);
        const bool appended = bytes > kIxmlLibsndfileLimit;
        EXPECT_EQ(walk.chunks.back(), appended ? "iXML" : "data");
        // libsndfile pads its chunk to a multiple of 4 with NULs; the appended
        // chunk holds the text exactly (and a pad byte after an odd size).
        EXPECT_EQ(AsInt(walk.values.at("ixml_size")), appended ? int64_t(bytes) : int64_t((bytes + 3) / 4 * 4));
        if (appended) {
            EXPECT_EQ(AsInt(walk.values.at("file_length")) % 2, 0);
        }
        EXPECT_EQ(AsInt(walk.values.at("ixml_text_length")), int64_t(bytes));
        EXPECT_EQ(ReadText(text), ixml);
        EXPECT_EQ(LibraryIxml(path), ixml);
        std::string lint;
        EXPECT_EQ(RunProgram("xmllint", {"--noout", text}, lint), 0) << lint;
    }
}

TEST_F(BwfWritersTest, AnIxmlPastTheChunkLimitIsRefused) {
    const std::string ixml(kIxmlChunkLimit + 1, 'x');
    const std::vector<float> samples(480, 0.1f);
    EXPECT_FALSE(WriteBWFStereo(dir_ / "big.wav", samples.data(), samples.data(), 480, kRate, 0.0, nullptr, ixml));
    EXPECT_FALSE(Exists(dir_ / "big.wav"));
    EXPECT_NE(gExportFailureReason.find("iXML text of 1,000,001 bytes"), std::string::npos) << gExportFailureReason;
}

// [SECTION] Failures: a path that cannot be created, a full disk

TEST_F(BwfWritersTest, APathThatCannotBeCreatedLeavesNoFile) {
    const std::vector<float> samples(480, 0.1f);
    struct Case {
        int writer;
        const char* reason;
    };
    for (const Case c : {Case{0, "an essence file could not be created"}, Case{1, "a stereo file could not be created"},
                         Case{2, "a multichannel file could not be created"}}) {
        const std::string folderName = std::filesystem::path(dir_.str()).filename().string();
        for (const auto& [path, why] : {std::pair<std::string, std::string>{dir_ / "no/such/folder/x.wav",
                                                                            " - x.wav: No such file or directory"},
                                        {dir_.str(), " - " + folderName + ": Is a directory"}}) {
            ClearExportFailure();
            bool ok = true;
            if (c.writer == 0) {
                ok = WriteBWFClipMono(path, samples.data(), 480, kRate, 0.0, nullptr);
            } else if (c.writer == 1) {
                ok = WriteBWFStereo(path, samples.data(), samples.data(), 480, kRate, 0.0, nullptr, {});
            } else {
                ok = WriteBWFMulti(path, std::vector<SampleBuffer>(3, SampleBuffer(samples)), 7, kRate, 0.0, nullptr,
                                   false, true, {});
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(gExportFailureReason, c.reason + why);
        }
        EXPECT_FALSE(Exists(dir_ / "no"));
        EXPECT_TRUE(std::filesystem::is_directory(dir_.path()));  // a folder in the way is left alone
    }
}

// The free space DescribeDiskFull sees, and the folder it asked about.
uint64_t gFakeAvailable = 0;
std::string gAskedFolder;
int FakeVolume(const char* path, struct statvfs* out) {
    gAskedFolder = path;
    *out = {};
    out->f_frsize = 4096;
    out->f_bavail = gFakeAvailable / 4096;
    return 0;
}
int FailingVolume(const char*, struct statvfs*) { return -1; }

TEST_F(BwfWritersTest, DiskFullWordingFollowsTheVolume) {
    gExportVolumeQuery = &FakeVolume;
    gFakeAvailable = uint64_t(100) << 20;
    EXPECT_EQ(DescribeDiskFull("/deliveries/reel1/mix.wav", "fallback"), "disk full (100 MB free)");
    EXPECT_EQ(gAskedFolder, "/deliveries/reel1");
    EXPECT_EQ(DescribeDiskFull("mix.wav", "fallback"), "disk full (100 MB free)");
    EXPECT_EQ(gAskedFolder, ".");
    gFakeAvailable = uint64_t(300) << 20;
    EXPECT_EQ(DescribeDiskFull("/deliveries/mix.wav", "fallback"), "fallback");
    gExportVolumeQuery = &FailingVolume;
    EXPECT_EQ(DescribeDiskFull("/deliveries/mix.wav", "fallback"), "fallback");

    // A mono file that cannot be created on a volume with 100 MiB left, then 300.
    const std::vector<float> samples(480, 0.1f);
    gExportVolumeQuery = &FakeVolume;
    for (const auto& [available, reason] :
         {std::pair<uint64_t, const char*>{uint64_t(100) << 20,
                                           "disk full (100 MB free) - clip.wav: No such file or directory"},
          {uint64_t(300) << 20, "an essence file could not be created - clip.wav: No such file or directory"}}) {
        ClearExportFailure();
        gFakeAvailable = available;
        EXPECT_FALSE(WriteBWFClipMono(dir_ / "gone/clip.wav", samples.data(), 480, kRate, 0.0, nullptr));
        EXPECT_EQ(gExportFailureReason, reason);
    }
}

TEST(ExportFailure, TheFirstReasonWins) {
    ClearExportFailure();
    NoteExportFailure("");
    EXPECT_EQ(gExportFailureReason, "");
    NoteExportFailure("the first");
    NoteExportFailure("the second");
    EXPECT_EQ(gExportFailureReason, "the first");
    ClearExportFailure();
    EXPECT_EQ(gExportFailureReason, "");
}

// What a writer did in a child process whose files may not grow past a
// limit (RLIMIT_FSIZE, with SIGXFSZ ignored so the write itself fails).
struct ChildOutcome {
    bool exited = false;
    bool returned = true;
    bool fileLeft = true;
    std::string reason;
};

template <class Body>
ChildOutcome RunUnderFileSizeLimit(rlim_t limitBytes, const std::string& path, Body body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit limit {limitBytes, limitBytes};
        std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool returned = body();
        const std::string report = std::string(returned ? "1" : "0") + (Exists(path) ? "1" : "0") + gExportFailureReason;
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildOutcome outcome;
    outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.size() >= 2;
    if (outcome.exited) {
        outcome.returned = report[0] == '1';
        outcome.fileLeft = report[1] == '1';
        outcome.reason = report.substr(2);
    }
    return outcome;
}

TEST_F(BwfWritersTest, ShortWritesDeleteTheFileAndRecordTheirReason) {
    const SampleBuffer mix = std::move(MixStereo(2.0)[0]);  // 96,000 frames of rendered sound
    const SpeakerLayout surround = GetSpeakerLayout(1);
    const std::vector<SampleBuffer> six = MixLayout(surround, 1.0);
    const std::string bigIxml = SessionIxml("appended", 60000);
    struct Case {
        const char* name;
        rlim_t limit;
        std::function<bool(const std::string&)> write;
        const char* reason;
    };
    const Case cases[] = {
        {"mono", 256 << 10,
         [&](const std::string& p) { return WriteBWFClipMono(p, mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr); },
         "an essence file was cut short mid-write"},
        {"stereo", 256 << 10,
         [&](const std::string& p) {
             return WriteBWFStereo(p, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, {});
         },
         "a stereo file was cut short mid-write"},
        {"5.1", 256 << 10,
         [&](const std::string& p) { return WriteBWFMulti(p, six, 0x3F, kRate, 1.0, nullptr, false, true, {}); },
         "a multichannel file was cut short mid-write"},
        {"header", 64,
         [&](const std::string& p) {
             return WriteBWFStereo(p, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, {});
         },
         "a stereo file was cut short mid-write"},
        // The audio fits; the iXML appended after it does not.
        {"append", 96000 * 6 + 4096,
         [&](const std::string& p) {
             return WriteBWFStereo(p, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, bigIxml);
         },
         "a stereo file's iXML chunk could not be written"},
        // A reason recorded earlier in the export stays the reason.
        {"first wins", 256 << 10,
         [&](const std::string& p) {
             NoteExportFailure("an earlier step failed");
             return WriteBWFStereo(p, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, {});
         },
         "an earlier step failed"},
        // The same short write on a nearly full volume.
        {"disk full", 256 << 10,
         [&](const std::string& p) {
             gExportVolumeQuery = &FakeVolume;
             gFakeAvailable = uint64_t(100) << 20;
             return WriteBWFStereo(p, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, {});
         },
         "disk full (100 MB free)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("limited-") + c.name + ".wav";
        const std::string path = dir_ / name;
        const ChildOutcome outcome = RunUnderFileSizeLimit(c.limit, path, [&] { return c.write(path); });
        ASSERT_TRUE(outcome.exited);
        EXPECT_FALSE(outcome.returned);
        EXPECT_FALSE(outcome.fileLeft);
        EXPECT_FALSE(Exists(path));
        // The file and the system's reason are named, after the kind of failure.
        const bool own = std::string(c.name) != "first wins";
        EXPECT_EQ(outcome.reason, std::string(c.reason) + (own ? " - " + name + ": File too large" : ""));
    }
    // A staged file of a delivery is named as it is delivered.
    const std::string staged = StagedExportPath(dir_ / "Reel 3.wav");
    const ChildOutcome outcome = RunUnderFileSizeLimit(256 << 10, staged, [&] {
        return WriteBWFStereo(staged, mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr, {});
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.reason, "a stereo file was cut short mid-write - Reel 3.wav: File too large");
    // Without the limit the same writes succeed.
    EXPECT_TRUE(WriteBWFStereo(dir_ / "free.wav", mix.data(), mix.data(), int64_t(mix.size()), kRate, 1.0, nullptr,
                               bigIxml));
}

} // namespace
