// A clean application for tests of the project commands (new, open, save,
// autosave) against the real playback engine: the document, undo history,
// application state, library list and engine reset before and after each
// test, per-user folders of its own (so preference saves land there), and a
// temporary folder for the project files. The device is opened on the null
// back-end only by the tests that ask for it.
#pragma once

#include "model/ShapeType.h"
#include "model/TimelineEvent.h"
#include "session/ProjectCommands.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ProjectCommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A small project in gDocument: `events` Spot events one second apart,
    // each with one layer, and `scenes` scenes.
    static void MakeProject(int events, int scenes = 0);
    // A new project of two Spot events, a scene and one layer that no render
    // job has to make (the tables of stored values start from it).
    static void MakeSmallProject();
    // A Clip event pinned to the sound file at `path`, its weight not yet
    // measured (as a Clip saved at once after its placing is).
    static TimelineEvent UnmeasuredClip(const std::string& path, float time, float duration);
    // The playback engine's blocks emptied; one block per layer of gDocument
    // (64 frames, the layer's times, event and serial), as a render leaves
    // them.
    static void ClearEngineBlocks();
    static void RenderLayerBlocks();

    // Opens the output device on the null back-end at `rate`, as the program
    // does without a sound card. With refuseRates set, the device refuses
    // every rate but the one it is open at.
    void OpenNullDevice(int32_t rate);
    // Whether the preferences file was written since the last call.
    bool PrefsSaved();

    ScopedUserFolders user;
    // Children of some tests write here as another user.
    ScopedTempDir dir{"qf-projcmd", TempDirReach::AnyUser};
    std::vector<std::string> calls;  // "pickVideo" when the video picker was asked
    std::string askedVideo;          // the missing video the picker was asked about
    std::string pickedVideo;         // what the video picker answers
    bool refuseRates = false;
};

// A project a Build can fill, in gDocument: `sounds` generated metal hits of
// `frames` frames each, written to `folder` and listed as the only library
// (each sound with a file id when `fileIds`), and one event of each of
// `shapes`, keyworded to find them, `spacing` seconds apart from 1 s, in a
// project of `duration` seconds at 48 kHz. False when the sounds cannot be
// written.
struct HitsProject {
    std::string folder;
    int sounds = 10;
    int32_t frames = 48000;
    std::vector<ShapeType> shapes;
    float spacing = 1.0f;
    float duration = 20.0f;
    bool fileIds = false;
};
bool MakeHitsProject(const HitsProject& project);

// The busy task's frames until it has closed (the window has no backdrop to
// capture here), at most `seconds`. onFrame, when given, runs before each
// frame (a test cancelling part-way, say). True when the task closed.
bool RunBusyTaskToEnd(int seconds = 60, const std::function<void()>& onFrame = nullptr);

// Runs fn in a child process that is then killed; waits for it. The child's
// pid is returned (it names no process any more).
int RunInKilledChild(void (*fn)(const std::string&), const std::string& argument);
