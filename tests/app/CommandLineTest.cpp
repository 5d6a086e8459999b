// The program's command line before any window: --help and -h print the
// usage and --version the version and build, and end well; an unknown
// option is named and refused. None of them loads FFmpeg.
#include "app/BuildInfo.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <string>

TEST(CommandLine, HelpAndVersionAnswerAndUnknownOptionsAreRefused) {
    struct Case {
        const char* argument;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: quillfen"},
        {"-h", 0, "Usage: quillfen"},
        {"--version", 0, "Quillfen 2026.9.1 ("},
        {"--bogus", 1, "unknown option \"--bogus\""},
    };
    for (const Case& c : cases) {
        std::string output;
        // No display: the answer comes before any window is made.
        const int rc = RunCaptured({ProgramPath(), c.argument}, {"DISPLAY", "WAYLAND_DISPLAY"}, output, 30);
        EXPECT_EQ(rc, c.status) << c.argument << "\n" << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << c.argument << "\n" << output;
    }
    // One line, naming the configuration this program was built in.
    std::string output;
    ASSERT_EQ(RunCaptured({ProgramPath(), "--version", "--null-audio"}, {"DISPLAY", "WAYLAND_DISPLAY"}, output, 30), 0)
        << output;
    EXPECT_EQ(output, VersionLine() + "\n");
    EXPECT_STRNE(BuildType(), "unknown");
}

TEST(CommandLine, HelpAndVersionLoadNoVideoLibrary) {
    for (const char* argument : {"--help", "--version"}) {
        std::string output;
        // The dynamic loader names every library it looks for and loads.
        const int rc = RunCaptured({ProgramPath(), argument}, {"DISPLAY", "WAYLAND_DISPLAY", "LD_DEBUG=libs"}, output, 30);
        EXPECT_EQ(rc, 0) << argument << "\n" << output;
        ASSERT_NE(output.find("find library=libc.so.6"), std::string::npos)
            << argument << ": the loader did not report its work\n" << output;
        for (const char* library : {"libavformat", "libavcodec", "libavutil", "libswscale", "libswresample"})
            EXPECT_EQ(output.find(library), std::string::npos) << argument << " loads " << library;
    }
}
