// The shared start of the window tests that drive the real program with
// xdotool: a private home, a private Xvfb, and skips (not failures) where
// xdotool or the X server cannot be had.
#pragma once

#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

class XdoWindowTest : public ::testing::Test {
protected:
    explicit XdoWindowTest(const char* homeName) : home{homeName} {}

    void SetUp() override {
        if (access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "xdotool is not installed";
        server = std::make_unique<XvfbServer>();
        if (server->display().empty())
            GTEST_SKIP() << "no X server for the window test: " << server->error();
    }
    void Xdo(std::vector<std::string> args) { RunXdo(server->display(), std::move(args)); }
    std::vector<std::string> Env() const { return ProgramEnvironment(home.str(), *server, "", firstRun); }
    // The program with args (after its own path) on this test's server and
    // home, in a thread of its own; its exit status and output land in rc
    // and output. The limit is scaled to the machine (RunCaptured).
    std::thread StartProgram(std::vector<std::string> args, int& rc, std::string& output, int timeoutSeconds = 120) {
        args.insert(args.begin(), ProgramPath());
        return std::thread([args, env = Env(), &rc, &output, timeoutSeconds] {
            rc = RunCaptured(args, env, output, timeoutSeconds);
        });
    }
    // The screen now, as png.
    bool Screenshot(const std::string& png) { return CaptureScreen(server->display(), png); }

    ScopedTempDir home;
    std::unique_ptr<XvfbServer> server;
    bool firstRun = false;  // the program meets a new user: the demo content is delivered
};
