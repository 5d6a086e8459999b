// The scripted run under a private Xvfb on the null audio device: generated
// sounds are dropped, the session is built and exported with every kind
// ticked through the export tab's own start, and the run ends with the
// export's completion line; the delivered files are then checked.
#include "documents/ProjectWriter.h"
#include "interchange/AafFile.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

// One blocking run of the program does all the work, and the checks then draw on two sources: the
// text it printed and the files under the delivery folder. The count in the completion line ties
// the two together, since it must equal the number of files found on disk, leaving out the
// ledger's sidecars. The AAF is then opened to follow its locators, and the WAVs are probed for
// their sample format.
TEST(ExportXvfbTest, DropBuildAndExportEveryKind) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-export-run"};
    const std::string library = home / "Sounds";
    fs::create_directories(library);
    const struct {
        const char* name;
        double seconds, hz;
    } sounds[] = {{"impact_low", 0.6, 90.0}, {"impact_bright", 0.4, 2400.0}, {"whoosh_wide", 1.5, 600.0},
                  {"tone_rise", 1.0, 440.0}, {"rumble_bed", 2.0, 60.0}, {"tick_short", 0.2, 1200.0}};
    for (const auto& s : sounds) ASSERT_TRUE(WriteSine(library + "/" + s.name + ".wav", s.seconds, 1, 48000, s.hz));
    // This file lies outside the library folder, so it needs an --inject-drop of its own: the run
    // takes both a dropped folder and a dropped single file.
    const std::string drop = home / "drops/door_slam.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(WriteNoise(drop, 0.8, 2, 48000, 7));

    ProjectFixture project;
    project.doc.totalDuration = 8.0f;
    for (float t : {0.5f, 2.0f, 3.5f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.3f);
    const std::string projectPath = home / "Scene/scene.qfproj";
    fs::create_directories(home / "Scene");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string out = home / "Delivery";
    fs::create_directories(out);
    std::string output;
    // The folder named relative to where the program starts.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process and the child inherits it, so "Delivery/"
    // below means the same folder as the absolute path in out.
    fs::current_path(home.str());
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--inject-drop",
                                drop, "--build-when-ready", "--export-when-built", "Delivery/", "--capture-frame",
                                home / "done.png", "--capture-after", "5"},
                               ProgramEnvironment(home.str(), server), output, 120);
    // Restored before the first assertion on the run, because a failing ASSERT returns from the
    // test at once and would leave later tests in the temporary folder.
    fs::current_path(cwd);
    ASSERT_EQ(rc, 0) << output;
    // For a look at the frame by eye: QF_KEEP_CAPTURE=folder keeps a copy.
    if (const char* keep = std::getenv("QF_KEEP_CAPTURE"); keep && *keep) {
        std::error_code ec;
        // With the error code passed in, a failed copy neither throws nor fails the test.
        fs::copy_file(home / "done.png", fs::path(keep) / "export-run.png", fs::copy_options::overwrite_existing, ec);
    }
    EXPECT_NE(output.find("[Script] export started"), std::string::npos) << output;
    std::smatch m;
    const std::regex finished(R"(\[Script\] export finished: Export complete - (\d+) files)");
    // The matches point into output, so output must stay unchanged until the count has been read
    // from m[1].
    ASSERT_TRUE(std::regex_search(output, m, finished)) << output;
    const int files = std::stoi(m[1]);

    // An AAF session, a mixdown, stems, tracks and clips, each a 24-bit file.
    std::set<std::string> extensions;
    int audio = 0, delivered = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        extensions.insert(entry.path().extension().string());
        // The comparison adds 0 or 1. WAVs in "Audio Files" belong to the AAF and are left to the
        // delivered count alone.
        audio += entry.path().extension() == ".wav" && entry.path().parent_path().filename() != "Audio Files";
        delivered += !entry.path().filename().string().ends_with(".qfprints.json");  // the ledger's sidecar
    }
    EXPECT_TRUE(extensions.count(".aaf")) << output;
    // Every essence locator names its file by an absolute path.
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().extension() != ".aaf") continue;
        AafFilePtr file;
        std::string why;
        ASSERT_EQ(AafFileOpenExistingRead(entry.path().string(), file, why), kAafOk) << why;
        int locators = 0;
        for (const AafObject* mob : AafGetMobs(*file, AafMobKind::Source)) {
            const AafObject* descriptor = AafGetEssenceDescriptor(mob);
            // Source mobs without an essence descriptor have no locators to check.
            if (!descriptor) continue;
            for (const AafObject* locator : AafGetLocators(descriptor)) {
                std::u16string url;
                ASSERT_TRUE(AafGetLocatorPath(locator, url));
                // Each UTF-16 unit becomes one char, which is exact only for ASCII, so the
                // comparison relies on a plain ASCII temporary path.
                const std::string text(url.begin(), url.end());
                EXPECT_EQ(text.rfind("file://" + out + "/", 0), 0u) << text;
                ++locators;
            }
        }
        // Without this, an AAF with no locators would pass, as the loop above would have checked
        // nothing.
        EXPECT_GT(locators, 0);
    }
    EXPECT_EQ(delivered, files) << "every delivered file counted: the WAVs, the AAF and its clip files";
    // For example, 12 WAVs outside "Audio Files", one AAF and 3 clip files give 16 delivered
    // against 13; with no clip files both sides would be 13 and the check would fail.
    EXPECT_GT(delivered, audio + 1) << "the AAF's clip files are delivered files too";
    for (const char* folder : {"Clips", "Tracks"}) EXPECT_TRUE(fs::exists(out + "/" + folder)) << folder;
    // On a machine without ffprobe the sample format goes unchecked and the test can still pass.
    if (HaveProgram("ffprobe")) {
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            // Unlike the audio count above, this takes in the WAVs in "Audio Files", so the AAF's
            // clip files must be 24-bit too.
            if (entry.path().extension() != ".wav") continue;
            std::string probe;
            ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-show_streams", entry.path().string()}, probe, false), 0);
            EXPECT_EQ(ParseKeyValues(probe, '=').at("codec_name"), "pcm_s24le") << entry.path();
        }
    }
}
