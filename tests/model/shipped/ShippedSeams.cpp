// The tests' switches as the shipped program has them: this file compiles
// the seams' reader (model/TestSeams.cpp) and the job hold that waits on
// them (model/JobHold.cpp) without QF_TEST_SEAMS, as `make run` builds them,
// and finds that every variable set is ignored: nothing is read and no job
// waits. It builds apart from every other test, whose program reads them.
// A scan of the sources then finds no file that names a seam and reads the
// environment itself, around the one reader. Skipped, visibly, without the
// source tree (QF_SOURCE_DIR).
#include "model/JobHold.cpp"
#include "model/TestSeams.cpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef QF_TEST_SEAMS
#error "this check stands for the program as shipped: it must compile without QF_TEST_SEAMS"
#endif

namespace fs = std::filesystem;

namespace {

// A file that exists, for the holds to wait on.
std::string HoldFile() {
    const fs::path path = fs::temp_directory_path() / ("qf-shipped-seams-" + std::to_string(::getpid()));
    std::ofstream(path) << "hold\n";
    return path.string();
}

}  // namespace

TEST(ShippedSeamsTest, EveryVariableSetIsIgnored) {
    const std::string hold = HoldFile();
    const char* seams[] = {kHoldExportVariable, kHoldTaskVariable, kHoldTaskLabelVariable, kStallExportWriteVariable,
                           kHoldEndVariable, kHoldCleanupVariable, kHoldLibraryReadVariable, kHoldAbandonVariable,
                           "QF_TEST_SLOW_DELIVERY_RENAMES", "QF_TEST_SLOW_DEMO_COPY",
                           "QF_TEST_UPDATE_MANIFEST_URL", "QF_TEST_UPDATE_CA_FILE"};
    for (const char* seam : seams) ::setenv(seam, hold.c_str(), 1);
    EXPECT_FALSE(TestSeamsBuiltIn());
    for (const char* seam : seams) {
        SCOPED_TRACE(seam);
        ASSERT_NE(std::getenv(seam), nullptr);
        EXPECT_EQ(TestSeamValue(seam), nullptr);
    }
    ::unsetenv(kHoldTaskLabelVariable);  // every busy task would wait, whatever its label
    // A job and the end at their holds: each goes on at once; a hold that
    // took effect would keep it until the watch below gives up on it.
    for (const char* seam :
         {kHoldExportVariable, kHoldTaskVariable, kStallExportWriteVariable, kHoldEndVariable, kHoldCleanupVariable,
          kHoldLibraryReadVariable, kHoldAbandonVariable}) {
        SCOPED_TRACE(seam);
        std::atomic<bool> cancel{false}, returned{false};
        std::thread job([&] {
            WaitWhileTestHolds(seam, &cancel, seam == kHoldTaskVariable ? "Loading clip" : nullptr);
            returned = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool held = !returned;
        cancel = true;
        job.join();
        EXPECT_FALSE(held) << "the job waited on " << seam;
    }
    std::error_code ec;
    fs::remove(hold, ec);
}

TEST(ShippedSeamsTest, NoOtherFileReadsASeam) {
    const char* source = std::getenv("QF_SOURCE_DIR");
    if (source == nullptr || !fs::is_directory(source)) GTEST_SKIP() << "QF_SOURCE_DIR does not name the sources";
    int scanned = 0;
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (it->is_directory() && (name == "tests" || name == "out" || name == ".git" || name.rfind("out", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = path.extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        if (path.parent_path().filename() == "model" && path.stem() == "TestSeams") continue;
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        ++scanned;
        if (text.find("QF_TEST_") == std::string::npos) continue;
        EXPECT_EQ(text.find("getenv"), std::string::npos)
            << path << " names a test seam and reads the environment itself, not through TestSeamValue";
    }
    EXPECT_GT(scanned, 100);
}
