// What this program was built as: its version and the configuration CMake
// built it in. No state; any thread.
#pragma once

#include <string>

// The configuration as CMake names it (Debug, Release, RelWithDebInfo, ...);
// "unknown" when the build did not say.
const char* BuildType();

// The line --version prints: "Quillfen <version> (<configuration> build)".
std::string VersionLine();
