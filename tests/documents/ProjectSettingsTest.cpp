// Project settings block: defaults, clamps, scenes, reverb sends, and what a
// project written by the program reads back as.
#include "documents/ProjectSettings.h"

#include "documents/ProjectWriter.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Puts the text in a fresh folder and reads it back by path, so inline cases go through the same
// entry point as a real project. The settings come back by value and so outlive the folder object,
// which is local to this call.
ProjectSettings ReadText(const std::string& text) {
    ScopedTempDir dir;
    std::string path = dir / "P.qfproj";
    WriteTextFile(path, text);
    return ReadProjectSettings(path);
}

// Four inputs must end in the same settings: a path with no file, a root that is an array, an
// empty file and an empty object. None of them may fail or leave a field unset.
TEST(ProjectSettings, DefaultsWhenTheFileIsMissingOrNotAnObject) {
    ScopedTempDir dir;
    // The reference is good for the whole loop body, because the braced list of four results lives
    // until the loop ends.
    for (const ProjectSettings& s :
         {ReadProjectSettings(dir / "missing.qfproj"), ReadText("[1, 2, 3]"), ReadText(""), ReadText("{}")}) {
        EXPECT_TRUE(s.exportWithHandles);
        EXPECT_EQ(s.exportSettings.handleDuration, 1.0f);
        EXPECT_TRUE(s.snapToFrames);
        EXPECT_FALSE(s.exportFillVirtual);
        EXPECT_TRUE(s.exportSettings.exportReverbStem);
        // A project without these keys keeps its own defaults, not a first
        // run's preferences.
        EXPECT_FALSE(s.exportSettings.handleFullSource);
        EXPECT_TRUE(s.exportSettings.exportAAFSourceChannels);
        EXPECT_TRUE(s.exportSettings.exportFormatWAV);
        EXPECT_EQ(s.workAreaIn, -1.0f);
        EXPECT_EQ(s.workAreaOut, -1.0f);
        EXPECT_TRUE(s.scenes.empty());
        EXPECT_EQ(s.masterGain, 1.0f);
        for (float g : s.groupGains) EXPECT_EQ(g, 1.0f);
        EXPECT_EQ(s.reverb.size, 0.5f);
        EXPECT_EQ(s.reverb.damping, 0.3f);
        EXPECT_EQ(s.reverb.preDelay, 0.015f);
        EXPECT_TRUE(s.reverb.enabled);
        for (float send : s.reverb.groupSends) EXPECT_EQ(send, 0.2f);
        EXPECT_EQ(s.reverb.width, 0.65f);
    }
}

TEST(ProjectSettings, GainsAreClampedAndMistypedValuesKeepTheirDefault) {
    // Numbers outside 0 to 100 move to the nearer bound: 250 becomes 100, -1 becomes 0 and 101
    // becomes 100, while 0.5 stays. Strings and booleans are not converted, so "2" leaves the
    // master gain at 1. In the last row 1e400 is too large for a double and ends at the upper
    // bound, whereas -nan leaves the default.
    struct Case {
        const char* json;
        float master, ref, gain0, gain3;
    } cases[] = {
        {R"({"masterGain": 250, "refGain": -1, "groupGain0": 0.5, "groupGain3": 101})", 100.0f, 0.0f, 0.5f, 100.0f},
        {R"({"masterGain": "2", "refGain": "0.5", "groupGain0": true})", 1.0f, 1.0f, 1.0f, 1.0f},
        {R"({"refGain": 1e400, "masterGain": -nan})", 1.0f, 100.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ProjectSettings s = ReadText(c.json);
        EXPECT_EQ(s.masterGain, c.master) << c.json;
        EXPECT_EQ(s.refGain, c.ref) << c.json;
        EXPECT_EQ(s.groupGains[0], c.gain0) << c.json;
        EXPECT_EQ(s.groupGains[3], c.gain3) << c.json;
    }
}

// A scene is kept if its out time is greater than its in time, so 4 to 4 and 5 to 3 are dropped,
// as is the scene with no times. "Late" has no in time, which counts as 0, and 9 is after 0.
TEST(ProjectSettings, ScenesNeedAnOutTimeAfterTheirInTime) {
    std::string longName(100, 'n');
    ProjectSettings s = ReadText(R"({"scenes": [
        {"name": ")" + longName + R"(", "inTime": 1, "outTime": 2, "keywords": "rain"},
        {"name": "Same", "inTime": 4, "outTime": 4},
        {"name": "Backwards", "inTime": 5, "outTime": 3},
        {"name": "NoTimes"},
        {"name": "Late", "outTime": 9}]})");
    // Stops the test on a wrong count, since the lines below index both scenes.
    ASSERT_EQ(s.scenes.size(), 2u);
    // A name that is too long is cut to its first 63 characters; the scene itself is kept.
    EXPECT_EQ(FixedText(s.scenes[0].name), longName.substr(0, 63));
    EXPECT_EQ(FixedText(s.scenes[0].keywords), "rain");
    EXPECT_EQ(FixedText(s.scenes[1].name), "Late");
    EXPECT_EQ(s.scenes[1].inTime, 0.0f);
}

// Sends are matched by position. An entry of the wrong type keeps the default for its own place
// without shifting the next ones: [0.4, "x", 0.6] gives 0.4, 0.2, 0.6.
TEST(ProjectSettings, ReverbReadsEverySendStored) {
    struct Case {
        const char* json;
        std::vector<float> sends;  // expected first sends; the rest stay 0.2
    } cases[] = {
        {R"({"reverb": {"groupSends": [0.1, 0.3, 0.5, 0.7, 0.9]}})", {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}},
        {R"({"reverb": {"groupSends": [0.9]}})", {0.9f}},
        {R"({"reverb": {"groupSends": [0.4, "x", 0.6]}})", {0.4f, 0.2f, 0.6f}},
        {R"({"reverb": {"groupSends": 0.4}})", {}},
    };
    for (const Case& c : cases) {
        ProjectSettings s = ReadText(c.json);
        // Runs over every send, not just the stored ones, so places past the end of a short array
        // are checked for 0.2 too.
        for (int i = 0; i < kReverbSendCount; ++i) {
            float expected = size_t(i) < c.sends.size() ? c.sends[size_t(i)] : 0.2f;
            EXPECT_FLOAT_EQ(s.reverb.groupSends[i], expected) << c.json << " send " << i;
        }
    }
    // The mistyped size must keep its default without stopping the sends after it from being read.
    std::string seventeen = R"({"reverb": {"enabled": false, "size": "big", "groupSends": [)";
    // Entries run from 0.00 to 0.16, so index 15 holds 0.15 and one more entry follows it. The
    // comma goes before each entry but the first, which keeps the array valid JSON.
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::to_string(i * 0.01);
    ProjectSettings s = ReadText(seventeen + "]}}");
    EXPECT_FALSE(s.reverb.enabled);
    EXPECT_EQ(s.reverb.size, 0.5f);
    EXPECT_FLOAT_EQ(s.reverb.groupSends[15], 0.15f);
    EXPECT_EQ(s.reverb.width, 0.65f);
}

TEST(ProjectSettings, ProjectSavedByTheProgramReadsBack) {
    ScopedTempDir dir;
    auto f = std::make_unique<ProjectFixture>();
    // Gains and sends are stored for as many busses as the layout has, so gain 15 and the last
    // sends need all 16 to reach the file.
    f->doc.trackLayout.busCount = 16;
    for (int i = 0; i < kReverbSendCount; ++i) f->reverb.groupSends[i] = 0.01f * float(i);
    f->exportSettings.exportWavStems = true;
    f->exportSettings.handleDuration = 0.5f;
    f->workAreaIn = 2.0f;
    f->groupGains[15] = 3.0f;
    Scene scene;
    SetFixedText(scene.name, "Only");
    // Without an out time after the in time the scene would be dropped on reading.
    scene.outTime = 8.0f;
    f->doc.scenes = {scene};
    std::string path = dir / "P/P.qfproj";
    ASSERT_TRUE(SaveProject(path, f->Context()));

    ProjectSettings s = ReadProjectSettings(path);
    // The three fixed values of the save command.
    EXPECT_TRUE(s.exportWithHandles);
    EXPECT_FALSE(s.snapToFrames);
    EXPECT_TRUE(s.exportFillVirtual);
    EXPECT_TRUE(s.exportSettings.exportWavStems);
    EXPECT_EQ(s.exportSettings.handleDuration, 0.5f);
    EXPECT_EQ(s.workAreaIn, 2.0f);
    EXPECT_EQ(s.workAreaOut, -1.0f);
    EXPECT_EQ(s.groupGains[15], 3.0f);
    ASSERT_EQ(s.scenes.size(), 1u);
    // Every bus's reverb send survives the save and the open.
    for (int i = 0; i < kReverbSendCount; ++i) EXPECT_FLOAT_EQ(s.reverb.groupSends[i], 0.01f * float(i)) << i;
}

TEST(ProjectSettings, ThreeBusLayoutStoresThreeGains) {
    ScopedTempDir dir;
    auto f = std::make_unique<ProjectFixture>();
    // Every gain is set to 2, but the fixture's layout has three busses, so gains from index 3 on
    // are not stored and read back as the default 1.
    for (int i = 0; i < kMaxBusses; ++i) f->groupGains[i] = 2.0f;
    std::string path = dir / "P/P.qfproj";
    ASSERT_TRUE(SaveProject(path, f->Context()));
    ProjectSettings s = ReadProjectSettings(path);
    for (int i = 0; i < kMaxBusses; ++i) EXPECT_EQ(s.groupGains[i], i < 3 ? 2.0f : 1.0f) << i;
}

}  // namespace
