// Confining a sidecar's record to the folders the program reads (see
// SidecarConfine.h).
#include "ledger/SidecarConfine.h"

#include "documents/JsonWriter.h"
#include "library/FileIdRegistry.h"
#include "model/NumberText.h"
#include "model/TextEncoding.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The absolute path made normal by its text alone, without a trailing
// slash; "" for a relative path.
std::string LexicalPath(std::string_view path) {
    // A zero byte would end the name the system is given short of the one judged.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Links followed on one path before it is refused (the system's own limit).
constexpr int kMaxLinkHops = 40;

bool StrictlyBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}

// An ancestor of folder, or the root ("" here).
bool AboveOrRoot(const std::string& path, const std::string& folder) {
    return path.empty() || StrictlyBelow(folder, path);
}

// The folders as the system resolves them: the user's own folders, so
// resolving them looks at nothing a record named.
void KnowRealFolders(ConfineFolders& c) {
    if (c.real.size() == c.folders.size()) return;
    c.real.clear();
    for (const std::string& folder : c.folders) {
        std::string real;
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
            real = resolved;
            std::free(resolved);
        }
        c.real.push_back(std::move(real));  // "" when it does not resolve
    }
}

// Where a resolved path (no trailing slash, "" for the root) stands.
enum class Place { Outside, Above, AtFolder, Below };
struct Placed {
    Place place = Place::Outside;
    const std::string* real = nullptr;  // AtFolder: the folder as it resolves ("" unknown)
    bool aboveReal = false;             // Above: above a folder as it resolves, so free of links
};

Placed PlaceOf(const std::string& path, const ConfineFolders& c) {
    Placed placed;
    for (size_t i = 0; i < c.folders.size(); ++i) {
        for (const std::string* folder : {&c.folders[i], &c.real[i]}) {
            if (folder->empty()) continue;
            if (path == *folder) {
                placed.place = Place::AtFolder;
                placed.real = &c.real[i];
                return placed;
            }
            if (StrictlyBelow(path, *folder)) {
                placed.place = Place::Below;
                return placed;
            }
            if (AboveOrRoot(path, *folder)) {
                placed.place = Place::Above;
                if (folder == &c.real[i]) placed.aboveReal = true;
            }
        }
    }
    return placed;
}

// What lies at a path below a folder, looked at once.
const ConfinePart& LookAt(const std::string& path, ConfineFolders& c) {
    if (const auto known = c.below.find(path); known != c.below.end()) return known->second;
    ConfinePart part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        part.kind = S_ISLNK(st.st_mode) ? ConfinePart::kLink : ConfinePart::kOther;
        if (part.kind == ConfinePart::kLink) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // A text that cannot be read whole is kept empty, and refused.
            if (n > 0 && static_cast<size_t>(n) < sizeof target) part.target.assign(target, static_cast<size_t>(n));
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        part.kind = ConfinePart::kLink;  // unreadable: refused like a link that cannot be read
    }
    return c.below.emplace(path, std::move(part)).first->second;
}

// Pushes the parts of text on the stack of parts still to walk, the first
// on top.
void PushParts(std::vector<std::string>& pending, std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t slash = text.rfind('/', end - 1);
        const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) pending.emplace_back(text.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

bool InsideFolders(const std::string& path, ConfineFolders& c, std::string* resolvedOut) {
    // A zero byte would end the name the system is given short of the one judged.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    KnowRealFolders(c);
    std::vector<std::string> pending;
    PushParts(pending, path);
    std::string at;          // resolved so far; "" is the root
    bool linkFree = true;    // at is known to hold no link, so ".." from it is its parent
    bool gone = false;       // a part on the way does not exist: the system would go no further
    size_t lookedAt = 0;     // while gone: the length of the last part that was looked at and exists
    bool throughLink = false;
    int hops = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (gone) {
                // Below a part that does not exist nothing was looked at:
                // ".." only takes back what was added there by its text,
                // and from the last part that was looked at the walk goes
                // on looking at every part again.
                at.erase(at.rfind('/'));
                gone = at.size() > lookedAt;
                continue;
            }
            // Above a folder as it is named, a part may be a link of the
            // user's whose parent is elsewhere: not guessed at.
            if (!linkFree) return false;
            if (const size_t slash = at.rfind('/'); slash != std::string::npos) at.erase(slash);
            continue;
        }
        std::string next = at + "/" + name;
        const Placed placed = PlaceOf(next, c);
        switch (placed.place) {
        case Place::Outside: return false;
        case Place::Above:
            at = std::move(next);
            linkFree = linkFree && placed.aboveReal;
            break;
        case Place::AtFolder:
            // From here on, the folder as it resolves: its parent is the real one.
            at = placed.real->empty() ? std::move(next) : *placed.real;
            linkFree = !placed.real->empty();
            break;
        case Place::Below: {
            if (gone) {
                at = std::move(next);
                break;
            }
            const ConfinePart& part = LookAt(next, c);
            if (part.kind != ConfinePart::kLink) {
                gone = part.kind == ConfinePart::kMissing;
                lookedAt = at.size();
                at = std::move(next);
                break;
            }
            if (part.target.empty() || ++hops > kMaxLinkHops) return false;
            throughLink = true;
            // The link's text, taken against the part that holds it.
            if (part.target[0] == '/') {
                at.clear();
                linkFree = true;
            }
            const std::string target = part.target;  // the map may grow below
            PushParts(pending, target);
            break;
        }
        }
    }
    const Placed end = PlaceOf(at, c);
    const bool inside = end.place == Place::Below || (end.place == Place::AtFolder && throughLink);
    if (inside && resolvedOut) *resolvedOut = at;
    return inside;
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

// Where a path from a record leads, as it will be kept: "" when it leads
// outside, or when its bytes are no UTF-8 text (the record is written as
// text, and such bytes would be read back as another name than the one
// judged); the path itself when its text is normal; otherwise the path as
// it resolved, so what is kept leads where it was judged to.
std::string KeptPath(const std::string& path, ConfineFolders& c) {
    std::string resolved;
    if (!IsValidUtf8(path) || !PathInsideFolders(path, c, &resolved) || !IsValidUtf8(resolved)) return {};
    return LexicalPath(path) == path ? path : resolved;
}

bool Outside(const JsonValue& value, ConfineFolders& c) {
    return value.IsString() && !value.bytes().empty() && KeptPath(value.bytes(), c).empty();
}

// Clears a path that leads outside (true), and writes one inside whose text
// is not normal as it resolved.
bool ClearOutside(JsonValue& value, ConfineFolders& c) {
    if (!value.IsString() || value.bytes().empty()) return false;
    std::string kept = KeptPath(value.bytes(), c);
    const bool cleared = kept.empty();
    if (kept != value.bytes()) value.SetText(std::move(kept));
    return cleared;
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

bool PathInsideFolders(const std::string& path, ConfineFolders& folders, std::string* resolved) {
    return InsideFolders(path, folders, resolved);
}

JsonValue ConfineRecordJson(const JsonValue& record, ConfineFolders& folders) { return Confined(record, folders); }

std::string JsonObjectText(const JsonValue& object) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteMembers(w, object.members());
    EndJsonDocument(w);
    return std::move(w.out);
}
