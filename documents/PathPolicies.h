// How the event and layer serialisers treat paths: as they stand (manifests,
// recipes, print records) or mapped to and from the project folder (the
// project file). Internal to documents/.
#pragma once

#include "documents/FileRefs.h"
#include "documents/Json.h"
#include "model/EventRecipe.h"
#include "model/Paths.h"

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

// A stored path through a path policy, byte for byte (GetJsonPath): a name
// that is not UTF-8 was written with its bytes escaped. Another tool may
// escape characters the same way (\u00e9 for a UTF-8 "é"), so when only that
// reading names an existing file, it is the path.
template <class PathIn>
std::string ReadStoredPath(const JsonValue& node, const PathIn& pathIn) {
    std::string bytes = pathIn(GetJsonPath(node));
    if (!node.HasByteEscapes() || FileExists(bytes)) return bytes;
    std::string text = pathIn(GetJsonString(node));
    return FileExists(text) ? text : bytes;
}
