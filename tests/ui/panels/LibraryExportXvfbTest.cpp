// The library and export tabs in the real program under a private Xvfb, on
// the null audio device: generated libraries in the per-user libraries
// folder (scanned folders, a saved palette, one whose folder is gone) and a
// project whose layer lost its source open with each tab shown; the
// captured frame has the tab drawn (kept as an artefact with
// QF_KEEP_CAPTURE).
#include "documents/ProjectWriter.h"
#include "library/LibraryIndex.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "ui/UILayout.h"

#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The libraries the program finds at start: folder libraries of a few
// sizes, a saved palette, and one whose folder does not exist.
bool WriteLibraries(const ScopedTempDir& home) {
    const std::string folder = home / "appdata/Quillfen";
    fs::create_directories(folder);
    struct Spec {
        const char* name;
        size_t files;
        bool palette, present;
    };
    const Spec specs[] = {{"Doors", 40, false, true},    {"ambience", 1500, false, true},
                          {"Rain + Wind", 12, true, true}, {"Whooshes", 999, false, true},
                          {"Old Drive", 25, false, false}};
    uint32_t seed = 1;
    for (const Spec& s : specs) {
        SfxLibrary library = MakeSyntheticLibrary(s.name, s.files, seed++);
        library.name = s.name;
        library.savedPalette = s.palette;
        if (!s.palette) {
            library.folder = home / (std::string("sfx/") + s.name);
            if (s.present)
                fs::create_directories(library.folder);
            // Rows outside their folder would mark the index damaged and
            // queue a rescan.
            for (AnalysedSound& sound : library.files)
                sound.path = library.folder + "/" + sound.name + ".wav";
        }
        if (!SaveLibraryIndex(library, LibraryIndexPath(folder, s.name)))
            return false;
    }
    return true;
}

// `withLayer`: one built layer whose sound has vanished, for the missing
// sources panel; opening such a project starts "Loading audio…".
std::string WriteProject(const ScopedTempDir& home, bool withLayer) {
    ProjectFixture project;
    project.doc.totalDuration = 12.0f;
    AddEvent(project.doc, 1.0f, ShapeType::Spot, 0.5f);
    Result layer;
    layer.filepath = home / "gone/rain_01.wav";
    layer.fileId = "0123456789abcdef";
    layer.eventIdx = 0;
    layer.duration = 1.0f;
    if (withLayer)
        project.doc.results.push_back(layer);
    const std::string path = home / "Film/Film.qfproj";
    fs::create_directories(home / "Film");
    return SaveProject(path, project.Context()) ? path : std::string();
}

// Runs the program with the libraries and the project above and side tab
// `tab` open; the number of grey levels in the captured side panel, -1 when
// the run failed.
int CaptureSidePanel(const XvfbServer& server, int tab, const char* keepAs, bool withLayer) {
    ScopedTempDir home{"qf-sidetab"};
    EXPECT_TRUE(WriteLibraries(home));
    const std::string project = WriteProject(home, withLayer);
    EXPECT_FALSE(project.empty());
    const std::string png = home / "tab.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), project, "--null-audio", "--open-tab", std::to_string(tab),
                                "--capture-frame", png, "--capture-after", "150"},
                               ProgramEnvironment(home.str(), server), output, 90);
    EXPECT_EQ(rc, 0) << output;
    KeepCapture(png, keepAs);
    int width = 0, height = 0, channels = 0;
    unsigned char* data = stbi_load(png.c_str(), &width, &height, &channels, 3);
    if (rc != 0 || !data) {
        ADD_FAILURE() << "no capture: " << output;
        return -1;
    }
    // The side panel holds controls, bars and text: many grey levels, where
    // an empty panel is one flat colour.
    const UILayout layout =
        ComputeUILayout(static_cast<float>(width), static_cast<float>(height), 18.0f, false, false, 0.0f);
    bool seen[32] = {};
    int levels = 0;
    for (int y = static_cast<int>(layout.titleBarHeight) + 30;
         y < static_cast<int>(layout.titleBarHeight + layout.upperHeight) - 4; ++y)
        for (int x = static_cast<int>(std::ceil(layout.videoWidth)) + 4; x < width - 4; ++x) {
            const unsigned char* p = &data[(static_cast<size_t>(y) * width + x) * 3];
            const int level = (p[0] + p[1] + p[2]) / 3 / 8;
            levels += seen[level] ? 0 : 1;
            seen[level] = true;
        }
    stbi_image_free(data);
    return levels;
}

TEST(SideTabsXvfbTest, TheLibraryTabShowsTheGeneratedLibraries) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    EXPECT_GE(CaptureSidePanel(server, 2, "tab-library.png", true), 6) << "the library tab looks empty";
}

TEST(SideTabsXvfbTest, TheExportTabShowsTheDeliveryOptions) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    EXPECT_GE(CaptureSidePanel(server, 4, "tab-export.png", false), 5) << "the export tab looks empty";
}

} // namespace
