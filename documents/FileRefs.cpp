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
        // An id the registry does not know still gets its object, with only "id" and an empty
        // "path", so the array has one entry for every id.
        bool known = LookupFileIdentity(registry, id, identity);
        w.BeginObject();
        JsonString(w, "id", id);
        // Zero stands for an unknown hash. Leaving the key out loses nothing, because ParseHexU64
        // turns the missing text back into 0.
        if (known && identity.hash != 0) {
            JsonString(w, "hash", HexId64(identity.hash));
        }
        // As a string the size keeps all 64 bits, where a number held as a double would be rounded
        // above 2^53.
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
    // The path is the key, so a later source without an id does not erase one noted earlier.
    if (!fileId.empty()) collected.fileIds[path] = fileId;
}

void WriteFileRefsJson(JsonWriter& w, const char* key, const FileIdSet& ids) {
    WriteFileRefs(w, key, ids, [](const std::string& path) { return path; });
}

template <>
void WriteFileRefsJson<ProjectPaths>(JsonWriter& w, const char* key, const FileIdSet& ids, const ProjectPaths& paths) {
    WriteFileRefs(w, key, ids, [&paths](const std::string& path) { return MapProjectPath(paths, path); });
}

uint64_t ParseHexU64(const std::string& text) {
    // Sixteen digits fill 64 bits exactly; a seventeenth would push the first one out.
    if (text.empty() || text.size() > 16) return 0;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 0;
        // Each digit takes four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | uint64_t(digit);
    }
    return value;
}

FileIdRecord ReadFileRefJson(const JsonValue& ref) {
    FileIdRecord record;
    record.fileId = GetJsonString(ref, "id");
    record.path = GetJsonPath(ref, "path");
    record.hash = ParseHexU64(GetJsonString(ref, "hash"));
    record.size = ParseDecimalU64(GetJsonString(ref, "size"));
    return record;
}

uint64_t ParseDecimalU64(const std::string& text) {
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, because the product itself could wrap. With value
        // 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while a 6 makes
        // the whole text read as 0.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}
