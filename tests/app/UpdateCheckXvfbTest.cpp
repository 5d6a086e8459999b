// The update check in the running program, pointed at a loopback HTTPS
// server: an offer found on the first frames reaches the preferences file,
// and a quit while the server hangs ends the program normally with nothing
// written by the check after shutdown.
#include "support/LoopbackHttps.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadPrefs(const ScopedTempDir& home) {
    std::ifstream in(home / "appdata/Quillfen/com.quillfen.prefs");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UpdateCheckXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_.display().empty())
            GTEST_SKIP() << "no X server for the window test: " << server_.error();
        if (!https_.ok())
            GTEST_SKIP() << https_.why();
    }
    // Runs the program on a fresh home until it has drawn frames frames.
    int Run(const std::string& manifestPath, int frames, std::string& output) {
        std::vector<std::string> env = ProgramEnvironment(home_.str(), server_);
        env.push_back("QF_TEST_UPDATE_MANIFEST_URL=" + https_.Url(manifestPath));
        env.push_back("QF_TEST_UPDATE_CA_FILE=" + https_.caFile());
        return RunCaptured({ProgramPath(), "--null-audio", "--capture-frame", home_ / "frame.png", "--capture-after",
                            std::to_string(frames)},
                           env, output, 60);
    }
    XvfbServer server_;
    LoopbackHttps https_;
    ScopedTempDir home_{"qf-update-xvfb"};
};

TEST_F(UpdateCheckXvfbTest, AnOfferFromTheServerIsKeptInThePreferences) {
    https_.PutFile("manifest.json",
                   "{\"schemaVersion\":1,\"releases\":[{\"version\":\"2030.1\",\"date\":\"2030-01-01\","
                   "\"files\":{\"linux\":{\"url\":\"https://quillfen.app/r\"}},"
                   "\"notes\":[\"line one\\nupdateCheckEnabled=0\",\"%n%s\"]}]}");
    std::string output;
    ASSERT_EQ(Run("/files/manifest.json", 60, output), 0) << output;
    const std::string prefs = ReadPrefs(home_);
    EXPECT_NE(prefs.find("updateAvailableVersion=2030.1\n"), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("updateAvailablePageUrl=https://quillfen.app/r\n"), std::string::npos) << prefs;
    // The note's line break is gone: the server adds no preference line.
    EXPECT_NE(prefs.find("updateAvailableNote=line oneupdateCheckEnabled=0\n"), std::string::npos) << prefs;
    EXPECT_EQ(prefs.find("\nupdateCheckEnabled=0"), std::string::npos) << prefs;
    EXPECT_EQ(prefs.find("lastUpdateCheck=0\n"), std::string::npos) << prefs;
}

TEST_F(UpdateCheckXvfbTest, QuittingWhileTheServerHangsEndsNormally) {
    std::string output;
    ASSERT_EQ(Run("/silent", 6, output), 0) << output;
    EXPECT_EQ(output.find("[Update]"), std::string::npos) << output;
    // The cancelled check recorded no answer.
    EXPECT_NE(ReadPrefs(home_).find("lastUpdateCheck=0\n"), std::string::npos);
}

} // namespace
