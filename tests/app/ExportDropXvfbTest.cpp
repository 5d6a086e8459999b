// The real program under a private Xvfb on the null audio device: a
// session is built and exported with every kind but the reverb stem, and
// two sound files are dropped on the timeline while "Exporting…" shows. The
// status line says they wait, the delivery is the project the export found
// (the mix carries what its tracks carry, every print lists the exported
// events, the AAF's print its essences) and the files are placed once the
// export has ended.
#include "documents/Json.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A WAV file's frames, interleaved, with its channel count.
struct Wav {
    std::vector<float> samples;
    int channels = 0;
    int64_t frames = 0;
};
Wav ReadWav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return w;
    w.channels = info.channels;
    w.frames = info.frames;
    w.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, w.samples.data(), info.frames);
    sf_close(file);
    return w;
}

} // namespace

TEST(ExportDropXvfbTest, FilesDroppedWhileExportingWaitAndTheDeliveryStaysWhole) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-export-drop"};
    const std::string library = home / "Sounds";
    fs::create_directories(library);
    const struct {
        const char* name;
        double seconds, hz;
    } sounds[] = {{"impact_low", 3.0, 90.0}, {"impact_bright", 2.0, 2400.0}, {"whoosh_wide", 4.0, 600.0},
                  {"tone_rise", 3.0, 440.0}, {"rumble_bed", 4.0, 60.0}, {"tick_short", 1.0, 1200.0}};
    for (const auto& s : sounds) ASSERT_TRUE(WriteSine(library + "/" + s.name + ".wav", s.seconds, 1, 48000, s.hz));
    fs::create_directories(home / "drops");
    const std::string toneA = home / "drops/tone_a.wav", toneB = home / "drops/tone_b.wav";
    ASSERT_TRUE(WriteSine(toneA, 2.0, 2, 48000, 1000.0));
    ASSERT_TRUE(WriteSine(toneB, 2.0, 2, 48000, 1500.0));

    // A reel long enough for the export to run a while; its events start
    // at 6 s and the drops land at the playhead, 0 s.
    ProjectFixture project;
    project.doc.totalDuration = 30.0f;
    const std::vector<float> times = {6.0f, 10.0f, 14.0f, 18.0f, 22.0f, 26.0f};
    for (float t : times) AddEvent(project.doc, t, ShapeType::Spot, 0.3f);
    const std::string projectPath = home / "Scene/scene.qfproj";
    fs::create_directories(home / "Scene");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string out = home / "Delivery", exporting = home / "exporting.png";
    fs::create_directories(out);
    std::string output;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library,
                                "--build-when-ready", "--export-when-built", out, "--export-kinds",
                                "aaf,mix,stems,tracks,clips", "--inject-drop-while-exporting", toneA,
                                "--inject-drop-while-exporting", toneB, "--capture-while-exporting", exporting,
                                "--capture-frame", home / "done.png", "--capture-after", "5", "--script-timeout", "150"},
                               ProgramEnvironment(home.str(), server), output, 240);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(exporting, "export-drop-exporting.png");
    KeepCapture(home / "done.png", "export-drop-done.png");

    // The drop came while the export ran, and the status line said the
    // files wait for it.
    EXPECT_NE(output.find("[Script] dropped while exporting: 6 events"), std::string::npos) << output;
    std::smatch m;
    const std::regex told(R"(\[Script\] status while exporting \((\w+)\): ([^\n]*))");
    ASSERT_TRUE(std::regex_search(output, m, told)) << output;
    EXPECT_EQ(m[1], "running") << output;
    EXPECT_NE(m[2].str().find("Exporting"), std::string::npos) << m[2];
    EXPECT_NE(m[2].str().find("2 dropped files will be placed when the export finishes"), std::string::npos) << m[2];
    EXPECT_NE(output.find("[Script] captured " + exporting + ": yes"), std::string::npos) << output;
    const std::regex finished(R"(\[Script\] export finished: Export complete - (\d+) files)");
    ASSERT_TRUE(std::regex_search(output, m, finished)) << output;
    const int files = std::stoi(m[1]);
    // ... and were placed once it had ended.
    const size_t endAt = output.find("[Script] export finished");
    const size_t placedAt = output.find("[Script] placed after the export: 8 events");
    EXPECT_NE(placedAt, std::string::npos) << output;
    EXPECT_GT(placedAt, endAt);

    // The mix carries what the tracks carry and nothing else: every tenth
    // of a second where a track sounds, the mix sounds, and the mix sounds
    // only where a track sounded up to 4 s before (the reverb's tail); the
    // dropped tones at 0 s are in neither. The AAF's essences, the clips
    // and the AAF's print are the same clips.
    Wav mix;
    std::vector<Wav> tracks;
    int wavs = 0, essences = 0, clips = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().extension() != ".wav") continue;
        const std::string folder = entry.path().parent_path().filename().string();
        essences += folder == "Audio Files";
        if (folder == "Audio Files") continue;
        ++wavs;
        clips += folder == "Clips";
        if (folder == "Tracks")
            tracks.push_back(ReadWav(entry.path().string()));
        else if (entry.path().filename() == "Quillfen.wav")
            mix = ReadWav(entry.path().string());
    }
    EXPECT_EQ(wavs + 1 + essences, files) << "every delivered WAV, the AAF and its clip files";
    ASSERT_GT(mix.frames, 0) << output;
    ASSERT_FALSE(tracks.empty());
    const int64_t window = 4800;
    const auto peaks = [&](const Wav& w) {
        std::vector<float> p(static_cast<size_t>((w.frames + window - 1) / window), 0.0f);
        for (int64_t f = 0; f < w.frames; ++f)
            for (int c = 0; c < w.channels; ++c)
                p[static_cast<size_t>(f / window)] = std::max(p[static_cast<size_t>(f / window)],
                                                              std::fabs(w.samples[static_cast<size_t>(f * w.channels + c)]));
        return p;
    };
    const std::vector<float> mixPeaks = peaks(mix);
    std::vector<float> trackPeaks(mixPeaks.size(), 0.0f);
    for (const Wav& t : tracks) {
        ASSERT_EQ(t.frames, mix.frames);
        const std::vector<float> p = peaks(t);
        for (size_t i = 0; i < p.size(); ++i) trackPeaks[i] = std::max(trackPeaks[i], p[i]);
    }
    int sounding = 0;
    double trackAlone = -1.0, mixAlone = -1.0;  // the first tenth of a second where one sounds alone
    for (size_t i = 0; i < mixPeaks.size(); ++i) {
        sounding += trackPeaks[i] > 1e-3f;
        if (trackPeaks[i] > 1e-3f && mixPeaks[i] <= 1e-4f && trackAlone < 0.0)
            trackAlone = static_cast<double>(i) * 0.1;
        bool before = false;
        for (size_t j = i >= 40 ? i - 40 : 0; j <= i; ++j) before = before || trackPeaks[j] > 1e-3f;
        if (mixPeaks[i] > 1e-3f && !before && mixAlone < 0.0)
            mixAlone = static_cast<double>(i) * 0.1;
    }
    EXPECT_LT(trackAlone, 0.0) << "a track sounds without the mix at " << trackAlone << " s";
    EXPECT_LT(mixAlone, 0.0) << "the mix sounds without any track at " << mixAlone << " s";
    EXPECT_GT(sounding, 10);
    EXPECT_LT(*std::max_element(mixPeaks.begin(), mixPeaks.begin() + 50), 1e-4f) << "a dropped tone reached the mix";
    EXPECT_GT(essences, 0);
    EXPECT_EQ(clips, essences);

    // Every print lists the six exported events; the AAF's lists six clips.
    int records = 0, aafClips = 0;
    for (const JsonValue& record : ReadPrintRecords(home / "appdata/Quillfen")) {
        ++records;
        EXPECT_EQ(record["events"].elements().size(), times.size()) << GetJsonString(record, "operation");
        if (GetJsonString(record, "operation") == "export_aaf")
            aafClips += static_cast<int>(record["deliveredClips"].elements().size());
    }
    EXPECT_EQ(records, wavs + 1) << "a print for every delivered WAV and the AAF";
    EXPECT_EQ(aafClips, essences);
}
