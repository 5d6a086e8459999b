// FFmpeg loaded on first use: the real libraries load and give every call;
// a library that cannot be loaded, or one without the calls, is named with
// the dynamic loader's text and the packages to install, and leaves no handle
// or call behind; the process's load happens once however
// many threads ask at the same time.
#include "video/FfmpegLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every call of the table, set or not.
std::vector<bool> CallsSet(const FfmpegCalls& calls) {
    std::vector<bool> set;
#define QF_TEST_CALL_SET(name) set.push_back(calls.name != nullptr);
    QF_FFMPEG_CALLS(QF_TEST_CALL_SET)
#undef QF_TEST_CALL_SET
    return set;
}

TEST(FfmpegLibrary, TheLibrariesBuiltAgainstLoadWithEveryCall) {
    const std::vector<std::string> sonames = FfmpegSonames();
    ASSERT_EQ(sonames.size(), 5u);
    EXPECT_EQ(sonames.front(), "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(sonames.back(), "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR));

    FfmpegLibraries libs;
    ASSERT_TRUE(LoadFfmpegLibraries(sonames, libs)) << libs.error;
    EXPECT_TRUE(libs.error.empty());
    EXPECT_EQ(libs.libraries.size(), sonames.size());
    for (bool set : CallsSet(libs.calls))
        EXPECT_TRUE(set);
    // The calls work: a frame made and freed by the library itself.
    AVFrame* frame = libs.calls.av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    libs.calls.av_frame_free(&frame);
    EXPECT_EQ(frame, nullptr);
}

TEST(FfmpegLibrary, AMissingOrWrongLibraryIsNamedWithWhatToInstallAndNoCallIsLeft) {
    const std::vector<std::string> real = FfmpegSonames();
    struct Case {
        const char* what;
        size_t slot;             // which library is replaced
        std::string name;        // by this one
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"the first library missing", 0, "libquillfen-missing-util.so.57",
         {"libquillfen-missing-util.so.57 could not be loaded", "cannot open shared object file",
          "install it: sudo apt install libquillfen-missing-util57"}},
        {"a later library missing, after others loaded", 3, "libquillfen-missing-codec.so.59",
         {"libquillfen-missing-codec.so.59 could not be loaded", "cannot open shared object file",
          "libquillfen-missing-codec59"}},
        {"a library that loads but is not FFmpeg's", 2, "libz.so.1", {"libraries have no sws_", "install it: sudo apt install"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sonames = real;
        sonames[c.slot] = c.name;
        FfmpegLibraries libs;
        EXPECT_FALSE(LoadFfmpegLibraries(sonames, libs)) << c.what;
        EXPECT_FALSE(libs.loaded) << c.what;
        EXPECT_TRUE(libs.libraries.empty()) << c.what;
        for (bool set : CallsSet(libs.calls))
            EXPECT_FALSE(set) << c.what;
        for (const std::string& part : c.said)
            EXPECT_TRUE(Contains(libs.error, part)) << c.what << ": \"" << part << "\" not in: " << libs.error;
        // The real libraries' packages are named beside the replaced one.
        EXPECT_TRUE(Contains(libs.error, "libavformat" + std::to_string(LIBAVFORMAT_VERSION_MAJOR)))
            << c.what << ": " << libs.error;
    }
}

TEST(FfmpegLibrary, TheProcessLoadHappensOnceForThreadsAskingTogether) {
    std::vector<const FfmpegCalls*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = LoadFfmpeg(); });
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr) << FfmpegLoadError();
    for (const FfmpegCalls* calls : seen)
        EXPECT_EQ(calls, seen[0]);
    EXPECT_EQ(&Ffmpeg(), seen[0]);
    EXPECT_TRUE(FfmpegLoadError().empty());
}

} // namespace
