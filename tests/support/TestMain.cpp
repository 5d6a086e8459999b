// Test entry point: every test binary runs with its per-user folders pointed
// at a fresh temporary folder and its update check at a closed loopback
// port, so no test ever touches the real home or the network. A
// binary in which every test passed or was skipped, and at least one was
// skipped, exits with kSkippedExitCode, which ctest reports as skipped
// rather than as a pass; a failure still fails. Every process a test starts
// ends with the binary, however it ends (OwnedProcess.h).
#include <gtest/gtest.h>

#include "support/OwnedProcess.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>

namespace {

class PerUserFoldersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = MakeTempDir("qf-home");
        auto home = root_ / "home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        unsetenv("APPDATA");
        unsetenv("USERPROFILE");
        // No test may reach the real update server: a check that a test does
        // not point at its own loopback server goes to a closed local port.
        setenv("QF_TEST_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/no-update-server", 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

} // namespace

// Matches SKIP_RETURN_CODE in CMakeLists.txt.
constexpr int kSkippedExitCode = 77;

int main(int argc, char** argv) {
    EndOwnedProcessesWithTheTest();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PerUserFoldersEnvironment);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExitCode;
    return result;
}
