// Confining a sidecar's record to the folders the program reads (see
// SidecarConfine.h).
#include "ledger/SidecarConfine.h"

#include "documents/JsonWriter.h"
#include "library/FileIdRegistry.h"
#include "model/NumberText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Links followed on the way below the folders before a path is refused.
constexpr int kMaxLinkHops = 16;

// The absolute path made normal by its text alone, without a trailing
// slash; "" for a relative path.
std::string LexicalPath(std::string_view path) {
    // A zero byte would end the name the system is given short of the one judged.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool InsideFolders(const std::string& path, ConfineFolders& c, int hops);

// Whether the part (a path below a folder) leads no further than the
// folders: nothing there, no link, or a link whose text leads inside.
bool PartLeadsInside(const std::string& part, ConfineFolders& c, int hops) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (hops >= kMaxLinkHops) return false;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(part.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/') next = part.substr(0, part.rfind('/') + 1) + next;
    // A link may lead to one of the folders itself.
    if (std::find(c.folders.begin(), c.folders.end(), LexicalPath(next)) != c.folders.end()) return true;
    return InsideFolders(next, c, hops + 1);
}

bool InsideFolders(const std::string& path, ConfineFolders& c, int hops) {
    const std::string normal = LexicalPath(path);
    if (normal.empty()) return false;
    const std::string* folder = nullptr;
    for (const std::string& f : c.folders)
        if (normal.size() > f.size() && normal[f.size()] == '/' && normal.compare(0, f.size(), f) == 0 &&
            (!folder || f.size() > folder->size()))
            folder = &f;
    if (!folder) return false;
    // Each part below the folder, from the top down.
    for (size_t at = folder->size(); at != std::string::npos;) {
        const size_t next = normal.find('/', at + 1);
        std::string part = normal.substr(0, next);
        const auto known = c.below.find(part);
        bool leads = false;
        if (known != c.below.end()) {
            leads = known->second;
        } else {
            leads = PartLeadsInside(part, c, hops);
            c.below.emplace(std::move(part), leads);
        }
        if (!leads) return false;
        at = next;
    }
    return true;
}

// Whether path, by its text alone, lies below one of the folders.
bool BelowFoldersByText(std::string_view path, const ConfineFolders& c) {
    const std::string normal = LexicalPath(path);
    return !normal.empty() && std::any_of(c.folders.begin(), c.folders.end(), [&](const std::string& f) {
        return normal.size() > f.size() && normal[f.size()] == '/' && normal.compare(0, f.size(), f) == 0;
    });
}

// A path key of an object and the keys of the ids beside it.
struct PathKey {
    std::string_view path;
    std::string_view id;
    std::string_view otherId;
};
constexpr PathKey kPathKeys[] = {
    {"filepath", "fileId", ""}, {"pinnedFile", "pinnedFileId", ""}, {"path", "id", "fileId"},
    {"outputPath", "", ""},     {"videoPath", "", ""},
};

bool Outside(const JsonValue& value, ConfineFolders& c) {
    return value.IsString() && !value.bytes().empty() && !PathInsideFolders(value.bytes(), c);
}

// Clears a path that leads outside (true), and writes one inside as it was
// judged: normal by its text, so a ".." after a link below a folder cannot
// lead the system elsewhere than the text did.
bool ClearOutside(JsonValue& value, ConfineFolders& c) {
    if (!value.IsString() || value.bytes().empty()) return false;
    if (!PathInsideFolders(value.bytes(), c)) {
        value.SetText("");
        return true;
    }
    if (std::string normal = LexicalPath(value.bytes()); normal != value.bytes()) value.SetText(std::move(normal));
    return false;
}

// A library root may be one of the folders itself.
bool RootOutside(const JsonValue& value, ConfineFolders& c) {
    const std::string normal = LexicalPath(value.bytes());
    return Outside(value, c) && std::find(c.folders.begin(), c.folders.end(), normal) == c.folders.end();
}

// An id the registry knows at a path outside the folders: a save would
// give the reference that path.
bool IdLeadsOutside(const JsonValue& value, ConfineFolders& c) {
    if (!value.IsString() || !IsValidFileId(value.text())) return false;
    FileIdRecord known;
    return LookupFileIdentity(gFileIdRegistry, value.text(), known) && !known.path.empty() &&
           !PathInsideFolders(known.path, c);
}

void ClearMembers(JsonMembers& members, std::string_view key) {
    if (key.empty()) return;
    for (JsonMember& member : members)
        if (member.first == key) member.second.SetText("");
}

// The object's own references, once its members are confined themselves.
void ConfineObject(JsonMembers& members, ConfineFolders& c) {
    for (const PathKey& key : kPathKeys) {
        bool cleared = false;
        bool behindLink = false;
        for (JsonMember& member : members) {
            if (member.first != key.path) continue;
            const std::string written = member.second.IsString() ? std::string(member.second.bytes()) : std::string();
            if (!ClearOutside(member.second, c)) continue;
            cleared = true;
            behindLink |= key.path == "filepath" && BelowFoldersByText(written, c);
        }
        if (behindLink) {
            members.erase(std::remove_if(members.begin(), members.end(),
                                         [](const JsonMember& m) { return m.first == kSourceBehindLinkKey; }),
                          members.end());
            members.emplace_back(kSourceBehindLinkKey, JsonValue());
            members.back().second.SetBoolean(true);
        }
        if (cleared) {
            ClearMembers(members, key.id);
            ClearMembers(members, key.otherId);
        }
    }
    // The pinned list: an entry and the id at its place.
    std::set<size_t> pinsOut;
    for (JsonMember& member : members) {
        if (member.first != "pinnedFiles" || !member.second.IsArray()) continue;
        JsonElements files = member.second.elements();
        for (size_t i = 0; i < files.size(); ++i)
            if (ClearOutside(files[i], c)) pinsOut.insert(i);
        member.second.SetArray() = std::move(files);
    }
    for (JsonMember& member : members) {
        if (member.first == "libraryRoots" && member.second.IsArray()) {
            JsonElements roots = member.second.elements();
            roots.erase(std::remove_if(roots.begin(), roots.end(),
                                       [&c](const JsonValue& root) { return RootOutside(root, c); }),
                        roots.end());
            member.second.SetArray() = std::move(roots);
        } else if (member.first == "pinnedFileIds" && member.second.IsArray()) {
            JsonElements ids = member.second.elements();
            for (size_t i = 0; i < ids.size(); ++i)
                if (pinsOut.count(i) || IdLeadsOutside(ids[i], c)) ids[i].SetText("");
            member.second.SetArray() = std::move(ids);
        } else if ((member.first == "fileId" || member.first == "pinnedFileId") && IdLeadsOutside(member.second, c)) {
            member.second.SetText("");
        }
    }
}

JsonValue Confined(const JsonValue& value, ConfineFolders& c) {
    JsonValue out;
    if (value.IsObject()) {
        JsonMembers& members = out.SetObject();
        members.reserve(value.members().size());
        for (const JsonMember& member : value.members()) members.emplace_back(member.first, Confined(member.second, c));
        ConfineObject(members, c);
    } else if (value.IsArray()) {
        JsonElements& elements = out.SetArray();
        elements.reserve(value.elements().size());
        for (const JsonValue& element : value.elements()) elements.push_back(Confined(element, c));
    } else {
        out = value;
    }
    return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Writing a parsed object back
//-----------------------------------------------------------------------------

void WriteValue(JsonWriter& w, const JsonValue& value, bool afterKey);

void WriteMembers(JsonWriter& w, const JsonMembers& members) {
    for (const JsonMember& member : members) {
        // Keys from outside may hold anything: escaped as strings are.
        JsonElementLine(w);
        Utf8JsonString(w, member.first);
        w.out.append(": ", 2);
        w.needComma = false;
        WriteValue(w, member.second, true);
    }
}

void AppendScalar(JsonWriter& w, const JsonValue& value) {
    switch (value.kind()) {
    case kJsonString: Utf8JsonString(w, value.bytes()); break;
    case kJsonNumber:
        if (std::isfinite(value.number())) AppendShortestNumber(w.out, value.number());
        else w.out += '0';
        break;
    case kJsonBoolean: w.out += value.boolean() ? "true" : "false"; break;
    default: w.out += "null"; break;
    }
    w.needComma = true;
}

void WriteValue(JsonWriter& w, const JsonValue& value, bool afterKey) {
    if (value.IsObject()) {
        w.BeginObject();
        WriteMembers(w, value.members());
        w.EndObject();
        return;
    }
    if (value.IsArray()) {
        const JsonElements& elements = value.elements();
        const bool numbers = !elements.empty() && std::all_of(elements.begin(), elements.end(),
                                                              [](const JsonValue& e) { return e.IsNumber(); });
        if (!numbers) {
            w.BeginArray();
            for (const JsonValue& element : elements) WriteValue(w, element, false);
            w.EndArray();
            return;
        }
        // A curve or a list of indices stays on one line.
        if (!afterKey) JsonElementLine(w);
        w.out += '[';
        for (size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) w.out += ',';
            AppendScalar(w, elements[i]);
        }
        w.out += ']';
        w.needComma = true;
        return;
    }
    if (!afterKey) JsonElementLine(w);
    AppendScalar(w, value);
}

} // namespace

ConfineFolders MakeConfineFolders(const std::vector<std::string>& given) {
    ConfineFolders c;
    for (const std::string& folder : given) {
        std::string normal = LexicalPath(folder);
        if (normal.size() < 2) continue;  // never the root, nor a relative folder
        if (std::find(c.folders.begin(), c.folders.end(), normal) == c.folders.end())
            c.folders.push_back(std::move(normal));
    }
    return c;
}

bool PathInsideFolders(const std::string& path, ConfineFolders& folders) { return InsideFolders(path, folders, 0); }

JsonValue ConfineRecordJson(const JsonValue& record, ConfineFolders& folders) { return Confined(record, folders); }

std::string JsonObjectText(const JsonValue& object) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteMembers(w, object.members());
    EndJsonDocument(w);
    return std::move(w.out);
}
