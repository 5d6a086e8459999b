// The real program under a private Xvfb on the null audio device, driven by
// xdotool: a reel is built and exported with every kind but the reverb stem,
// and while "Exporting…" shows the shape toolbar's Spot button is clicked
// eight times and a Clip is placed through the "+" menu, its file dialog
// answered by a stand-in zenity. Nothing crashes; the clicks are refused on
// the status line, drawn in the footer beside the export's line, and the
// chosen file waits; every print lists exactly the
// exported events and the mix holds nothing that was added; once the export
// has ended the chosen file is placed. The export is held at its start
// (QF_TEST_HOLD_EXPORT) until the clicks are checked, so a fast build does
// not end it first.
#include "documents/Json.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ExportFixtures.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The largest sample of a WAV file's first `seconds`, over its channels.
float PeakOfStart(const std::string& path, double seconds) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1.0f;
    const sf_count_t frames = std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(seconds * info.samplerate));
    std::vector<float> samples(static_cast<size_t>(frames * info.channels));
    sf_readf_float(file, samples.data(), frames);
    sf_close(file);
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

class ExportDoorXvfbTest : public XdoWindowTest {
protected:
    ExportDoorXvfbTest() : XdoWindowTest("qf-export-door") {}
};

} // namespace

TEST_F(ExportDoorXvfbTest, SpotClicksAndAPlacedClipWaitForTheExport) {
    const std::string library = home / "Sounds";
    fs::create_directories(library);
    const struct {
        const char* name;
        double seconds, hz;
    } sounds[] = {{"impact_low", 2.0, 90.0}, {"impact_bright", 1.5, 2400.0}, {"whoosh_wide", 2.5, 600.0},
                  {"tone_rise", 2.0, 440.0}, {"rumble_bed", 2.5, 60.0}, {"tick_short", 1.0, 1200.0}};
    for (const auto& s : sounds) ASSERT_TRUE(WriteSine(library + "/" + s.name + ".wav", s.seconds, 1, 48000, s.hz));
    const std::string tone = home / "chosen/tone_300.wav";
    fs::create_directories(home / "chosen");
    ASSERT_TRUE(WriteSine(tone, 2.0, 2, 48000, 300.0));
    // The stand-in zenity answers the Place Audio File dialog with the tone.
    const std::string bin = home / "bin";
    fs::create_directories(bin);
    {
        std::ofstream zenity(bin + "/zenity");
        zenity << "#!/bin/sh\necho '" << tone << "'\n";
    }
    ASSERT_EQ(::chmod((bin + "/zenity").c_str(), 0755), 0);

    // A reel long enough for the export to run while the clicks come: its
    // events start at 6 s, what would be added lands at the playhead, 0 s.
    ProjectFixture project;
    project.doc.totalDuration = 60.0f;
    const int events = 24;
    for (int i = 0; i < events; ++i) AddEvent(project.doc, 6.0f + 2.0f * static_cast<float>(i), ShapeType::Spot, 0.3f);
    const std::string projectPath = home / "Reel/reel.qfproj";
    fs::create_directories(home / "Reel");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string out = home / "Delivery", report = home / "report.txt";
    const std::string refused = home / "refused.png";
    fs::create_directories(out);
    JobHoldFile hold(home / "hold-export");
    std::vector<std::string> environment = ProgramEnvironment(home.str(), *server, bin);
    environment.push_back(hold.Variable("QF_TEST_HOLD_EXPORT"));
    int rc = -1;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--build-when-ready",
                          "--export-when-built", out, "--export-kinds", "aaf,mix,stems,tracks,clips",
                          "--report-timeline", report, "--capture-frame", home / "done.png", "--capture-after", "30",
                          "--script-timeout", "500"},
                         environment, output, 560);
    });
    JoinAtExit join(program, server->display(), &hold);
    WindowDriver drive(server->display(), report);
    ASSERT_TRUE(drive.WaitReady());
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "exporting") == 1.0f; }, 300.0))
        << "the export never started";

    // Eight Spot clicks, then "+", Clip, and the dialog's answer.
    float x = 0.0f, y = 0.0f;
    ASSERT_TRUE(drive.WaitWidget("shape0", x, y));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(drive.Click(x, y));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportText(r, "status") == "Editing resumes when the export finishes";
    })) << ReportText(drive.last(), "status");
    const WindowReport afterClicks = drive.last();
    // The door's word stands in the footer beside the export's own line.
    EXPECT_NE(ReportText(afterClicks, "footer").find("Exporting"), std::string::npos) << ReportText(afterClicks, "footer");
    EXPECT_NE(ReportText(afterClicks, "footer").find("Editing resumes when the export finishes"), std::string::npos)
        << "the refusal is not drawn: " << ReportText(afterClicks, "footer");
    ASSERT_TRUE(drive.ClickListed("widgets", "placeMaterial"));
    ASSERT_TRUE(drive.WaitWidget("placeClip", x, y));
    ASSERT_TRUE(drive.Click(x, y));
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "waitingFiles") == 1.0f; }, 60.0))
        << ReportText(drive.last(), "status");
    const WindowReport waiting = drive.last();
    ASSERT_TRUE(drive.Settle());
    const bool shot = Screenshot(refused);
    const WindowReport whileShot = drive.Read();
    KeepCapture(refused, "export-door-refused.png");

    // Refused and waiting while the export ran.
    EXPECT_EQ(ReportNumber(afterClicks, "exporting"), 1.0f);
    EXPECT_EQ(ReportNumber(afterClicks, "events"), static_cast<float>(events));
    EXPECT_EQ(ReportNumber(waiting, "exporting"), 1.0f) << "the export ended before the clip was chosen";
    EXPECT_EQ(ReportNumber(waiting, "events"), static_cast<float>(events));
    EXPECT_EQ(ReportText(waiting, "status"), "1 dropped file will be placed when the export finishes");
    EXPECT_TRUE(shot);
    EXPECT_EQ(ReportNumber(whileShot, "exporting"), 1.0f) << "the frame was taken after the export";
    hold.Release();

    // Placed once the export has ended.
    EXPECT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return ReportNumber(r, "exporting") == 0.0f && ReportNumber(r, "waitingFiles") == 0.0f &&
               ReportNumber(r, "events") == static_cast<float>(events + 1);
    }, 500.0)) << ReportText(drive.last(), "status");
    program.join();
    ASSERT_EQ(rc, 0) << output;
    const std::regex finished(R"(\[Script\] export finished: Export complete - (\d+) files)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, finished)) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;

    // Every print lists exactly the exported events; the mix is silent where
    // the refused Spots and the chosen tone would have sounded.
    int records = 0;
    for (const JsonValue& record : ReadPrintRecords(home / "appdata/Quillfen")) {
        ++records;
        EXPECT_EQ(record["events"].elements().size(), static_cast<size_t>(events)) << GetJsonString(record, "operation");
    }
    EXPECT_EQ(static_cast<size_t>(records), PrintedFilesUnder(out));
    EXPECT_GE(std::stoi(m[1]), records) << "the status counts every delivered file";
    std::string mix;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.path().filename() == "Quillfen.wav" && entry.path().parent_path().filename() != "Tracks")
            mix = entry.path().string();
    ASSERT_FALSE(mix.empty()) << output;
    EXPECT_LT(PeakOfStart(mix, 4.0), 1e-4f) << "something added at the playhead reached the mix";
    EXPECT_GE(PeakOfStart(mix, 10.0), 1e-3f) << "the built events are in the mix";
}
