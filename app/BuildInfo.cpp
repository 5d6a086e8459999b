// The build's identity (see BuildInfo.h).
#include "app/BuildInfo.h"

#include "documents/ProjectWriter.h"

// CMake hands the configuration to this file alone.
#ifndef QF_BUILD_TYPE
#define QF_BUILD_TYPE ""
#endif

const char* BuildType() { return QF_BUILD_TYPE[0] ? QF_BUILD_TYPE : "unknown"; }

std::string VersionLine() { return std::string("Quillfen ") + kAppVersionText + " (" + BuildType() + " build)"; }
