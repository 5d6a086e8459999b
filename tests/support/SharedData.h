// The data folder that sits beside the project's own checkout (sample
// workstation exports, the category list), named by QF_SHARED_DIR. A clone of
// the project alone has none: a test that reads it skips and says what is
// missing, so `make test` on such a clone stays green and shows the skip. CI
// sets QF_REQUIRE_SHARED_DIR=1, under which a missing folder is a failure, so
// a lost folder never turns those tests into silent skips there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where rel lies inside the shared folder.
std::filesystem::path SharedDataPath(const std::string& rel);

// Empty when rel exists inside the shared folder; otherwise the reason it
// cannot be read, which the caller hands to GTEST_SKIP():
//     if (auto why = SharedDataMissing("data/x")) GTEST_SKIP() << *why;
// Under QF_REQUIRE_SHARED_DIR=1 a missing file also records a failure.
std::optional<std::string> SharedDataMissing(const std::string& rel);
