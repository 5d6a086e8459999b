// The shared start of the window tests that drive the real program with
// xdotool: a private home, a private Xvfb, and skips (not failures) where
// xdotool or the X server cannot be had.
#pragma once

#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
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

    ScopedTempDir home;
    std::unique_ptr<XvfbServer> server;
};
