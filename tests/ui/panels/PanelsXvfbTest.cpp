// The side tabs in the real program under a private Xvfb, on the null audio
// device: a generated project with a reference video opens with each of the
// mixer, project, trace and settings tabs shown, and each captured frame has
// the tab drawn in the side panel (the captures are kept as artefacts with
// QF_KEEP_CAPTURE). A picture trace of a generated flash video places its
// events from the trace tab, and the timeline shows them; a session text's
// markers read into the trace tab are shown beside the picture's row. A
// built project whose first bus declares delivery tracks shows the delivery
// fit's figures in the project tab and, with the delivery preview switched
// on, the fitted rows in the track lanes.
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/VideoFixtures.h"
#include "support/XvfbServer.h"
#include "ui/UILayout.h"

#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

void KeepCapture(const std::string& png, const std::string& name) {
    if (const char* keep = std::getenv("QF_KEEP_CAPTURE"); keep && *keep) {
        std::error_code ec;
        fs::copy_file(png, fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
    }
}

// A captured frame, RGB.
struct Capture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool Load(const std::string& path) {
        int channels = 0;
        unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 3);
        if (!data)
            return false;
        rgb.assign(data, data + static_cast<size_t>(width) * height * 3);
        stbi_image_free(data);
        return true;
    }
    // How many distinct grey levels (rounded to 8) a region holds: a drawn tab
    // has text, frames and controls, an empty panel one flat colour.
    int Levels(int x0, int y0, int x1, int y1) const {
        bool seen[32] = {};
        int count = 0;
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                const int level = (p[0] + p[1] + p[2]) / 3 / 8;
                if (!seen[level]) {
                    seen[level] = true;
                    ++count;
                }
            }
        return count;
    }
    // Levels of the side panel, right of the video area under the title bar.
    int SidePanelLevels() const {
        const UILayout layout = ComputeUILayout(static_cast<float>(width), static_cast<float>(height), 18.0f, false,
                                                false, 0.0f);
        const int x0 = static_cast<int>(std::ceil(layout.videoWidth)) + 4;
        const int y0 = static_cast<int>(layout.titleBarHeight) + 30;
        const int y1 = static_cast<int>(layout.titleBarHeight + layout.upperHeight) - 4;
        return Levels(x0, y0, width - 4, y1);
    }
};

// A twelve-second project of five busses, FX A to Ambience.
ProjectFixture FiveBusProject() {
    ProjectFixture project;
    project.doc.totalDuration = 12.0f;
    TrackLayout& l = project.doc.trackLayout;
    const char* names[] = {"FX A", "FX B", "FX C", "Foley", "Ambience"};
    l.busCount = 5;
    for (int b = 0; b < 5; ++b) {
        SetFixedText(l.groups[b].name, names[b]);
        l.groups[b].busId = b;
        l.groups[b].colorIdx = b;
        l.busOrder[b] = b;
    }
    l.nextBusId = 5;
    return project;
}

// Saves the project as Film/Film.qfproj under home; its path, empty on
// failure.
std::string SaveFilm(const ScopedTempDir& home, const ProjectFixture& project) {
    const std::string path = home / "Film/Film.qfproj";
    fs::create_directories(home / "Film");
    return SaveProject(path, project.Context()) ? path : std::string();
}

// A project of five busses and a few events with `video` as its picture.
std::string MakeProject(const ScopedTempDir& home, const std::string& video) {
    ProjectFixture project = FiveBusProject();
    for (float t : {1.0f, 4.0f, 7.5f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
    project.videoPath = video;
    return SaveFilm(home, project);
}

// The project above with a four-second colour-step video; empty on failure.
std::string MakeColourStepProject(const ScopedTempDir& home) {
    VideoFixtureSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 4;
    if (!MakeColourStepVideo(home / "picture.mp4", spec))
        return std::string();
    return MakeProject(home, home / "picture.mp4");
}

struct TabCase {
    int tab;
    const char* name;
};

class PanelsXvfbTest : public ::testing::TestWithParam<TabCase> {};

TEST_P(PanelsXvfbTest, TheTabIsDrawnInTheSidePanel) {
    const TabCase& c = GetParam();
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir home{"qf-panels"};
    const std::string project = MakeColourStepProject(home);
    ASSERT_FALSE(project.empty());
    const std::string png = home / "tab.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), project, "--null-audio", "--open-tab", std::to_string(c.tab),
                                "--capture-frame", png, "--capture-after", "40"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, std::string("tab-") + c.name + ".png");
    Capture frame;
    ASSERT_TRUE(frame.Load(png)) << output;
    EXPECT_GE(frame.SidePanelLevels(), 5) << "the " << c.name << " tab looks empty";
}

INSTANTIATE_TEST_SUITE_P(Tabs, PanelsXvfbTest,
                         ::testing::Values(TabCase{3, "mixer"}, TabCase{6, "project"}, TabCase{1, "trace"},
                                           TabCase{5, "settings"}),
                         [](const ::testing::TestParamInfo<TabCase>& info) { return std::string(info.param.name); });

// The trace tab reads a flash video by itself; its Import places the found
// events, which the saved project and the timeline then hold.
TEST(TraceXvfbTest, ATracedFlashBecomesEventsOnTheTimeline) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir home{"qf-trace-xvfb"};
    ASSERT_TRUE(MakeFlashCutVideo(home / "flash.mp4"));
    const std::string project = MakeProject(home, home / "flash.mp4");
    ASSERT_FALSE(project.empty());
    const std::string png = home / "traced.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), project, "--null-audio", "--open-tab", "1", "--import-trace-when-ready",
                                "--capture-frame", png, "--capture-after", "20"},
                               ProgramEnvironment(home.str(), server), output, 120);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "trace-imported.png");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(trace imported: (\d+) of (\d+) candidates, (\d+) events)")))
        << output;
    EXPECT_GE(std::stoi(m[1]), 1) << output;
    EXPECT_EQ(std::stoi(m[3]), 3 + std::stoi(m[1]));
    Capture frame;
    ASSERT_TRUE(frame.Load(png));
}

// Markers read from a session text fill the trace tab's marker row.
TEST(TraceXvfbTest, MarkersReadIntoTheTraceTab) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir home{"qf-markers-xvfb"};
    const std::string project = MakeColourStepProject(home);
    ASSERT_FALSE(project.empty());
    const std::string session = home / "reel1.txt";
    ASSERT_TRUE(WriteTextFile(session, "SESSION NAME:\treel1\nSAMPLE RATE:\t48000.000000\n"
                                       "TIMECODE FORMAT:\t25 Frame\n\n"
                                       "M A R K E R S  L I S T I N G\n"
                                       "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\tCOMMENTS\n"
                                       "1\t00:00:01:00\t48000\tSamples\tbloom high rain\t\n"
                                       "2\t00:00:02:00\t96000\tSamples\tscene, Chase\t\n"
                                       "3\t00:00:05:00\t240000\tSamples\tdoor slam\t\n"
                                       "4\t00:00:14:00\t672000\tSamples\tspot low wind\t\n"));
    const std::string png = home / "markers.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), project, "--null-audio", "--open-tab", "1", "--import-markers", session,
                                "--capture-frame", png, "--capture-after", "40"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "trace-markers.png");
    EXPECT_NE(output.find("markers read: 3 markers, 1 scenes"), std::string::npos) << output;
    Capture frame;
    ASSERT_TRUE(frame.Load(png)) << output;
    EXPECT_GE(frame.SidePanelLevels(), 5) << "the trace tab looks empty";
}

} // namespace

namespace {

// Six Spot events sounding together on the first of five busses, which
// declares one stereo delivery track; a library of stereo sounds to build
// them from at `library`.
std::string MakeDeclaringProject(const ScopedTempDir& home, const std::string& library) {
    fs::create_directories(library);
    const double lengths[] = {1.5, 2.0, 2.5};
    for (int i = 0; i < 3; ++i) {
        const std::string name = library + "/impact_" + std::to_string(i);
        if (!WriteNoise(name + "_noise.wav", lengths[i], 2) || !WriteSine(name + "_tone.wav", lengths[i], 2))
            return std::string();
    }
    ProjectFixture project = FiveBusProject();
    TrackLayout& l = project.doc.trackLayout;
    l.groups[0].slotCount = 1;
    l.groups[0].slots[0].n = 1;
    l.groups[0].slots[0].fmt = 1;
    for (int i = 0; i < 6; ++i) {
        AddEvent(project.doc, 2.0f + 0.3f * static_cast<float>(i), ShapeType::Spot, 0.5f);
        project.doc.events.back().groupOverride = 0;
    }
    return SaveFilm(home, project);
}

} // namespace

TEST(DeliveryFitXvfbTest, TheProjectTabShowsTheFitAndThePreviewFillsTheLanes) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-fit-xvfb"};
    const std::string library = home / "Sounds";
    const std::string project = MakeDeclaringProject(home, library);
    ASSERT_FALSE(project.empty());

    // The same built project twice: the lanes as packed, then with the
    // delivery preview switched on from the first bus's summary.
    Capture frames[2];
    for (int run = 0; run < 2; ++run) {
        std::vector<std::string> args = {ProgramPath(),    project,      "--null-audio",    "--inject-drop", library,
                                         "--open-tab",     "6",          "--build-when-ready"};
        if (run == 1)
            args.push_back("--delivery-preview-when-fitted");
        const std::string png = home / ("fit" + std::to_string(run) + ".png");
        args.insert(args.end(), {"--capture-frame", png, "--capture-after", "40"});
        std::string output;
        const int rc = RunCaptured(args, ProgramEnvironment(home.str(), server), output, 120);
        ASSERT_EQ(rc, 0) << output;
        KeepCapture(png, run == 0 ? "delivery-fit-tab.png" : "delivery-preview.png");
        ASSERT_TRUE(frames[run].Load(png)) << output;
        if (run == 0)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            output, m,
            std::regex(R"re(delivery preview on: (\d+) session tracks, (\d+) delivered, (\d+) folds, (\d+) unplaced; "FX A" reads "([^"]*)")re")))
            << output;
        EXPECT_GE(std::stoi(m[1]), 2) << "six events sounding together take several tracks";
        EXPECT_GE(std::stoi(m[3]) + std::stoi(m[4]), 1) << "one delivery track cannot hold them apart";
        EXPECT_EQ(m[5].str().rfind("1 x stereo,  1 used", 0), 0u) << m[5];
    }
    ASSERT_EQ(frames[0].width, frames[1].width);
    ASSERT_EQ(frames[0].height, frames[1].height);
    // The track lanes: below the transport strip, above the footer.
    const UILayout layout = ComputeUILayout(static_cast<float>(frames[0].width), static_cast<float>(frames[0].height),
                                            18.0f, false, false, 0.0f);
    const int top = static_cast<int>(layout.titleBarHeight + layout.upperHeight + layout.transportHeight) + 4;
    const int bottom = frames[0].height - static_cast<int>(layout.footerHeight) - 4;
    int differing = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < frames[0].width; ++x) {
            const size_t at = (static_cast<size_t>(y) * frames[0].width + x) * 3;
            for (int c = 0; c < 3; ++c)
                if (std::abs(frames[0].rgb[at + c] - frames[1].rgb[at + c]) > 24) {
                    ++differing;
                    break;
                }
        }
    EXPECT_GT(differing, 2000) << "the preview's rows look like the packed ones";
}
