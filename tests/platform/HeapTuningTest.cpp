// The start under the program's heap settings: the settings are added to
// whatever the user set (a choice of their own about large pages stands),
// the process restarts itself once with them in force, and the restarted
// process puts its environment back for the programs it starts.
#include "platform/HeapTuning.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kReportVariable = "QF_TEST_HEAP_TUNING_REPORT";

} // namespace

TEST(HeapTuningTest, SettingsAreAddedToTheUsersOwn) {
    const std::string ours = "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";
    struct Case {
        const char* current;
        std::string want;
    };
    const Case cases[] = {
        {nullptr, ours},
        {"", ours},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:" + ours},
        {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", ""},  // the user said no large pages
        {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TunablesWithLargePageHeap(c.current), c.want) << (c.current ? c.current : "(unset)");
}

// The restarted process's half of the test below: it reports how it was
// started and what its environment holds once the start is done. Run on
// its own it has nothing to report.
TEST(HeapTuningTest, RestartedProcessReports) {
    const char* report = std::getenv(kReportVariable);
    if (!report) return;
    const char* given = std::getenv("GLIBC_TUNABLES");
    const std::string startedWith = given ? given : "-";
    char* none[] = {nullptr};
    StartWithLargePageHeap(none);  // as the program's main does first
    const char* now = std::getenv("GLIBC_TUNABLES");
    std::ofstream(report) << startedWith << "\n"
                          << (now ? now : "-") << "\n"
                          << (std::getenv("QF_GLIBC_TUNABLES_BEFORE") ? "marker left" : "-") << "\n";
}

TEST(HeapTuningTest, TheProcessRestartsOnceUnderTheSettingsAndPutsItsEnvironmentBack) {
    ScopedTempDir dir;
    const std::string report = dir / "report.txt";
    struct Case {
        const char* userTunables;
        std::string startedWith, environmentAfter;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1", "-"},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1",
         "glibc.malloc.check=3"},
    };
    for (const Case& c : cases) {
        std::remove(report.c_str());
        const int status = InChild([&] {
            setenv(kReportVariable, report.c_str(), 1);
            if (c.userTunables)
                setenv("GLIBC_TUNABLES", c.userTunables, 1);
            else
                unsetenv("GLIBC_TUNABLES");
            std::string self = "/proc/self/exe", filter = "--gtest_filter=HeapTuningTest.RestartedProcessReports";
            char* argv[] = {self.data(), filter.data(), nullptr};
            StartWithLargePageHeap(argv);
            return 99;  // only when the restart could not be made
        });
        ASSERT_EQ(status, 0) << "the restarted process did not run its half";
        std::ifstream in(report);
        std::string startedWith, after, marker;
        std::getline(in, startedWith);
        std::getline(in, after);
        std::getline(in, marker);
        EXPECT_EQ(startedWith, c.startedWith);
        EXPECT_EQ(after, c.environmentAfter);
        EXPECT_EQ(marker, "-");
    }
}
