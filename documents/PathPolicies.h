// How the event and layer serialisers treat paths: as they stand (manifests,
// recipes, print records) or mapped to and from the project folder (the
// project file). Internal to documents/.
#pragma once

#include "documents/FileRefs.h"
#include "model/EventRecipe.h"

#include <string>

struct PlainPathsOut {
    std::string operator()(const std::string& path) const { return path; }
};
struct ProjectPathsOut {
    const ProjectPaths& paths;
    std::string operator()(const std::string& path) const { return MapProjectPath(paths, path); }
};
struct PlainPathsIn {
    std::string operator()(const std::string& text) const { return text; }
};
struct ProjectPathsIn {
    const std::string& folder;
    std::string operator()(const std::string& text) const { return ResolveProjectPath(text, folder); }
};
