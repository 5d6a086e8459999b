// Search, filters and marks (see LibrarySearch.h).
#include "library/LibrarySearch.h"

#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "library/PaletteModes.h"
#include "model/TextCase.h"

#include <cstring>

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) {
    const char f = FoldCase(c);
    return f >= 'a' && f <= 'z';
}
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The result views the caller's characters, so it must not outlive them. Text made only of blanks
// comes back empty.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
    while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
    return text;
}

} // namespace

bool MatchWildcard(std::string_view field, std::string_view query) {
    if (query.empty()) return false;
    const bool leadingStar = query.front() == '*';
    if (leadingStar) query.remove_prefix(1);
    const bool trailingStar = !query.empty() && query.back() == '*';
    if (trailingStar) query.remove_suffix(1);
    // The length is tested after both stars are gone, so "*a*" and a lone "*" are refused although
    // the raw query may be longer than one byte.
    if (query.size() < 2) return false;
    if (leadingStar && trailingStar) return FindNoCase(field, query) != std::string_view::npos;
    // A hit that fails the boundary test does not end the search. For "door" in "Backdoor Door"
    // the hit at 4 has the letter 'k' before it, so the search resumes at 5 and accepts the hit at
    // 9.
    for (size_t at = FindNoCase(field, query); at != std::string_view::npos; at = FindNoCase(field, query, at + 1)) {
        const size_t after = at + query.size();
        // Testing at == 0 first keeps field[at - 1] inside the field, as the size test on the next
        // line does for field[after].
        const bool startOk = leadingStar || at == 0 || !IsLetter(field[at - 1]);
        const bool endOk = trailingStar || after == field.size() || !IsLetter(field[after]);
        if (startOk && endOk) return true;
    }
    return false;
}

int32_t MatchScore(const AnalysedSound& sound, std::string_view query) {
    if (query.size() < 2) return 0;
    // The name is tried first because the best field decides alone: a sound matching in both name
    // and path scores 3, not 5.
    if (MatchWildcard(sound.name, query)) return 3;
    if (MatchWildcard(sound.path, query) || MatchWildcard(sound.description, query) ||
        MatchWildcard(sound.keywords, query))
        return 2;
    return 0;
}

bool LibraryFilterMatches(const std::string& name, const char* list) {
    if (!list || !list[0]) return true;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view entry = TrimBlanks(rest.substr(0, comma));
        // Empty entries are skipped, so "Foley,,Wind" does not let through a library whose name is
        // empty.
        if (!entry.empty() && entry == name) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// The new list grows in a separate string because the entries are views into buffer, which must
// stay unchanged until the last one is read.
void ReplaceInCommaList(char* buffer, size_t size, std::string_view oldName, std::string_view newName) {
    if (!buffer || size == 0 || !buffer[0]) return;
    const std::string_view list(buffer, strnlen(buffer, size));
    std::string out;
    out.reserve(list.size() + newName.size());
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string_view entry =
            TrimBlanks(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Testing start rather than out keeps empty entries in place: ",Wind" still begins with
        // its comma.
        if (start > 0) out.push_back(',');
        out.append(entry == oldName ? newName : entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // One byte is kept for the terminator. The size == 0 guard above prevents size - 1 from
    // wrapping round.
    const size_t n = out.size() < size - 1 ? out.size() : size - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
}

// Several libraries may hold the same path, so the search covers all of them. Each changed library
// is saved once, after all its sounds are updated.
bool SetFileMark(LibraryManager& manager, const std::string& path, int32_t mode) {
    bool anyChanged = false;
    for (SfxLibrary& library : manager.libraries) {
        bool changed = false;
        for (AnalysedSound& sound : library.files) {
            if (sound.path == path && sound.mark != mode) {
                sound.mark = mode;
                changed = true;
            }
        }
        if (!changed) continue;
        anyChanged = true;
        // The mark lives only in the index, so it is written at once.
        const std::string indexPath = LibraryIndexPath(manager.librariesFolder, library.name);
        if (!indexPath.empty()) SaveLibraryIndexOrSay(library, indexPath);
    }
    if (!anyChanged) return false;
    // Publishing waits until the loop is done, so it happens once and sees the new mark in every
    // library.
    PublishPaletteModes(manager);
    manager.channelInfoStale = true;
    return true;
}

std::string LedgerLibraryName(const std::string& path, const std::vector<std::string>& folders) {
    const std::string* best = nullptr;
    for (const std::string& folder : folders) {
        if (folder.empty() || path.compare(0, folder.size(), folder) != 0) continue;
        // The deepest folder wins: with "/sfx" and "/sfx/Foley", the path "/sfx/Foley/a.wav" gives
        // "Foley". best points into the caller's vector, so nothing is copied until the return.
        if (!best || folder.size() > best->size()) best = &folder;
    }
    if (!best) return {};
    const size_t separator = best->find_last_of("/\\");
    return separator == std::string::npos ? *best : best->substr(separator + 1);
}
