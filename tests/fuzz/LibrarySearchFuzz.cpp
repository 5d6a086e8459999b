// Fuzzes the search and filter readers: MatchWildcard (field and query split
// at the first line feed; checked against a plain reading of its rule), MatchScore,
// LibraryFilterMatches, ReplaceInCommaList and LedgerLibraryName.
#include "library/LibrarySearch.h"

#include "FuzzScratch.h"

#include <cstring>

namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return Fold(c) >= 'a' && Fold(c) <= 'z'; }

// Tries each offset in turn. A star at either end lifts the rule that no letter may touch the
// match on that side: "rain" is found in "Rain_L" but not in "Train", while "*rain" is found in
// both.
bool SlowMatch(std::string_view field, std::string_view query) {
    if (query.empty()) return false;
    const bool lead = query.front() == '*';
    if (lead) query.remove_prefix(1);
    // A lone "*" is empty by now, and back() on an empty view is undefined.
    const bool trail = !query.empty() && query.back() == '*';
    if (trail) query.remove_suffix(1);
    // Counted without the stars, so "*a*" matches nothing.
    if (query.size() < 2) return false;
    // Adding on the left avoids the unsigned wrap that field.size() - query.size() would give for
    // a query longer than the field.
    for (size_t at = 0; at + query.size() <= field.size(); ++at) {
        bool equal = true;
        for (size_t k = 0; k < query.size() && equal; ++k) equal = Fold(field[at + k]) == Fold(query[k]);
        if (!equal) continue;
        const size_t after = at + query.size();
        if ((lead || at == 0 || !IsLetter(field[at - 1])) && (trail || after == field.size() || !IsLetter(field[after])))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [field, query] = SplitFuzzInput(data, size);
    FUZZ_CHECK(MatchWildcard(field, query) == SlowMatch(field, query));

    AnalysedSound sound;
    sound.name = std::string(field.substr(0, field.size() / 2));
    sound.path = std::string(field);
    sound.keywords = std::string(query);
    const int32_t score = MatchScore(sound, query);
    FUZZ_CHECK(score == 0 || score == 2 || score == 3);

    const std::string list(query);
    const std::string name(field);
    LibraryFilterMatches(name, list.c_str());
    // A null filter must be accepted as well as an empty one.
    LibraryFilterMatches(name, nullptr);

    char buffer[64];
    // Keeps one byte for the terminator: a 100-byte list is cut to 63.
    const size_t n = std::min(list.size(), sizeof buffer - 1);
    std::memcpy(buffer, list.data(), n);
    buffer[n] = '\0';
    // substr throws when its start lies past the end, so the start is capped for fields under 8
    // bytes.
    ReplaceInCommaList(buffer, sizeof buffer, field.substr(0, 8), field.substr(std::min<size_t>(8, field.size()), 20));
    FUZZ_CHECK(std::memchr(buffer, '\0', sizeof buffer) != nullptr);
    // A capacity of 1 has room for the terminator alone.
    ReplaceInCommaList(buffer, 1, "a", "b");

    std::vector<std::string> folders;
    // "a,,b" gives an empty middle folder, but a trailing comma adds none.
    for (size_t start = 0; start < query.size() && folders.size() < 8;) {
        size_t end = query.find(',', start);
        if (end == std::string_view::npos) end = query.size();
        folders.emplace_back(query.substr(start, end - start));
        start = end + 1;
    }
    const std::string library = LedgerLibraryName(name, folders);
    FUZZ_CHECK(library.size() <= name.size());
    return 0;
}
