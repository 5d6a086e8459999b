// Two tiny accessors the exports share: an optional text as a C string, and
// appending a name to a list of names. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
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
