// Tiny accessors the exports share: an optional text as a C string, and
// appending a name to a list of names (alone or inside a record). Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Null when text is null or empty, so a writer can skip an optional chunk
// with one test; otherwise the text's characters.
inline const char* CStrOrNull(const std::string* text) {
    return (text == nullptr || text->empty()) ? nullptr : text->c_str();
}

// Appends a copy of name at the end of list.
inline void AppendNameToList(std::vector<std::string>& list, std::string_view name) {
    list.emplace_back(name);
}

// The same for a record of two members whose second member is the list of
// names (the export and re-conform records keep their names that way).
template <typename Record>
void AppendNameToList48(Record& record, std::string_view name) {
    auto& [first, names] = record;
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(names)>, std::vector<std::string>>,
                  "the record's second member must be a std::vector<std::string>");
    (void)first;
    AppendNameToList(names, name);
}
