// File references and project paths.
#include "documents/FileRefs.h"

#include "library/FileIdRegistry.h"
#include "model/HexId.h"


namespace {

// Both instances share this; mapPath is the identity for the plain one.
template <class MapPath>
void WriteFileRefs(JsonWriter& w, const char* key, const FileIdSet& ids, MapPath mapPath) {
    if (ids.empty()) return;
    FileIdRegistry& registry = GetFileIdRegistry();
    w.Key(key);
    w.BeginArray();
    for (const std::string& id : ids) {
        FileIdRecord identity;
        bool known = LookupFileIdentity(registry, id, identity);
        w.BeginObject();
        JsonString(w, "id", id);
        if (known && identity.hash != 0) {
            JsonString(w, "hash", HexId64(identity.hash));
        }
        if (known && identity.size != 0) JsonString(w, "size", std::to_string(identity.size));
        JsonString(w, "path", known ? mapPath(identity.path) : std::string());
        w.EndObject();
    }
    w.EndArray();
}

}  // namespace

std::string MapProjectPath(const ProjectPaths& paths, const std::string& path) {
    if (path.empty()) return std::string();
    auto it = paths.find(path);
    return it != paths.end() ? it->second : path;
}

void NoteCollectedSource(CollectedSources& collected, const std::string& path, const std::string& fileId) {
    if (path.empty()) return;
    collected.sources.insert(path);
    if (!fileId.empty()) collected.fileIds[path] = fileId;
}

void WriteFileRefsJson(JsonWriter& w, const char* key, const FileIdSet& ids) {
    WriteFileRefs(w, key, ids, [](const std::string& path) { return path; });
}

template <>
void WriteFileRefsJson<ProjectPaths>(JsonWriter& w, const char* key, const FileIdSet& ids, const ProjectPaths& paths) {
    WriteFileRefs(w, key, ids, [&paths](const std::string& path) { return MapProjectPath(paths, path); });
}
