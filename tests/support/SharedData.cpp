/*
 * Locates test data under a folder named by the environment and reports why an item cannot be
 * used. The variables are read again on each call, so a change takes effect at once.
 */
#include "support/SharedData.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

std::string SharedDir() {
    const char* dir = std::getenv("QF_SHARED_DIR");
    return dir ? dir : "";
}

bool SharedDirRequired() {
    const char* required = std::getenv("QF_REQUIRE_SHARED_DIR");
    // Unset, empty and "0" mean not required; other values, even "no", mean required.
    return required && *required && std::string(required) != "0";
}

} // namespace

std::filesystem::path SharedDataPath(const std::string& rel) { return std::filesystem::path(SharedDir()) / rel; }

std::optional<std::string> SharedDataMissing(const std::string& rel) {
    const std::string dir = SharedDir();
    std::string why;
    std::error_code ec;
    // Goes from the broadest cause to the narrowest, so the reason names the first thing to put
    // right.
    if (dir.empty())
        why = "QF_SHARED_DIR is not set (the shared data folder beside the checkout)";
    else if (!std::filesystem::is_directory(dir, ec))
        why = "no shared data folder at " + dir + " (a checkout of the project alone)";
    else if (!std::filesystem::exists(SharedDataPath(rel), ec))
        why = "the shared data folder " + dir + " has no " + rel;
    else
        return std::nullopt;
    if (SharedDirRequired()) ADD_FAILURE() << why << ", and QF_REQUIRE_SHARED_DIR is set";
    return why;
}
