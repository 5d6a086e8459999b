// A clean application for tests of the project commands (new, open, save,
// autosave): the document, undo history, application state, library list and
// hook tables reset before and after each test, recorders in every project
// hook, and a temporary folder for the project files.
#pragma once

#include "documents/ProjectHooks.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class ProjectCommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A small project in gDocument: `events` Spot events one second apart,
    // each with one layer, and `scenes` scenes.
    static void MakeProject(int events, int scenes = 0);

    ScopedTempDir dir{"qf-projcmd"};
    std::vector<std::string> calls;  // hook calls in order
    ProjectMix mix;                  // the engine's mixer as the hooks see it
    int32_t streamRate = 0;          // 0: no stream
    bool refuseRates = false;
    std::string deviceMessage;
    std::string pickedVideo;
};

// Runs fn in a child process that is then killed; waits for it. The child's
// pid is returned (it names no process any more).
int RunInKilledChild(void (*fn)(const std::string&), const std::string& argument);
