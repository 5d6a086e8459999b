// Confining a sidecar's record to the folders the program reads (see
// SidecarConfine.h).
#include "ledger/SidecarConfine.h"

#include "documents/JsonWriter.h"
#include "library/FileIdRegistry.h"
#include "model/NumberText.h"
#include "model/TextEncoding.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace {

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
    return ConfineLexicalPath(path) == path ? path : resolved;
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
    const std::string normal = ConfineLexicalPath(value.bytes());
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
            behindLink |= key.path == "filepath" && PathBelowFoldersByText(written, c);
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

JsonValue ConfineRecordJson(const JsonValue& record, ConfineFolders& folders) { return Confined(record, folders); }

std::string JsonObjectText(const JsonValue& object) {
    JsonWriter w;
    BeginJsonDocument(w);
    WriteMembers(w, object.members());
    EndJsonDocument(w);
    return std::move(w.out);
}
