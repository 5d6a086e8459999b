// The tests that read the shared data folder beside the checkout, run as ctest
// runs them but with that folder missing (a clone of the project alone): each
// is reported skipped with its reason, never failed; under
// QF_REQUIRE_SHARED_DIR=1 (CI) the same absence fails; and with the folder
// present they run.
#include "support/SharedData.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct SharedReader {
    const char* binary;  // beside this test's own executable
    const char* filter;
    const char* data;  // what it reads in the shared folder
};

const SharedReader kReaders[] = {
    {"interchange_SessionTextReaderTest", "SessionTextReader.ReadsTheWorkstationsOwnExports", "data/pt-session-text"},
    {"library_CategoryInferenceTest", "UcsTable.CheckedInTableMatchesGenerator", "data/ucs-8.2.1.json"},
};

// ctest's exit status for a binary whose tests passed or were skipped.
constexpr int kSkipped = 77;

std::filesystem::path TestBinary(const char* name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

int RunWithShared(const SharedReader& reader, const std::string& sharedDir, bool required, std::string& output) {
    std::vector<std::string> args = {"QF_SHARED_DIR=" + sharedDir, std::string("QF_REQUIRE_SHARED_DIR=") + (required ? "1" : "0"),
                                     TestBinary(reader.binary).string(), std::string("--gtest_filter=") + reader.filter};
    return RunProgram("env", args, output);
}

class SharedDataReaders : public ::testing::TestWithParam<SharedReader> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(TestBinary(GetParam().binary)))
            GTEST_SKIP() << GetParam().binary << " is not built beside this test";
    }
};

TEST_P(SharedDataReaders, SkipVisiblyWhenTheFolderIsAbsent) {
    ScopedTempDir dir("qf-no-shared");
    const std::string missing = dir / "shared";  // never created
    std::string output;
    EXPECT_EQ(RunWithShared(GetParam(), missing, false, output), kSkipped) << output;
    EXPECT_NE(output.find("[  SKIPPED ]"), std::string::npos) << output;
    EXPECT_NE(output.find("no shared data folder at " + missing), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;

    // An empty folder of that name is no better: the file it needs is named.
    std::filesystem::create_directories(missing);
    EXPECT_EQ(RunWithShared(GetParam(), missing, false, output), kSkipped) << output;
    EXPECT_NE(output.find(std::string("has no ") + GetParam().data), std::string::npos) << output;
}

TEST_P(SharedDataReaders, FailWhenTheFolderIsRequiredButAbsent) {
    ScopedTempDir dir("qf-no-shared");
    std::string output;
    EXPECT_EQ(RunWithShared(GetParam(), dir / "shared", true, output), 1) << output;
    EXPECT_NE(output.find("QF_REQUIRE_SHARED_DIR is set"), std::string::npos) << output;
}

TEST_P(SharedDataReaders, RunWhenTheFolderIsPresent) {
    if (auto why = SharedDataMissing(GetParam().data)) GTEST_SKIP() << *why;
    std::string output;
    const int status = RunWithShared(GetParam(), SharedDataPath("").string(), true, output);
    // The generator check may still skip for want of python3; the reader runs.
    EXPECT_TRUE(status == 0 || status == kSkipped) << output;
    EXPECT_EQ(output.find("shared data folder"), std::string::npos) << output;
    EXPECT_NE(output.find("[ RUN      ] " + std::string(GetParam().filter)), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Each, SharedDataReaders, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.binary); });

} // namespace
