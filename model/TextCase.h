// ASCII-only case folding, case-insensitive search and ordering. Bytes 0x80
// and above never change case, so UTF-8 text passes through intact. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// First position at or after start where pattern occurs in text ignoring
// ASCII case; std::string::npos when pattern is empty, does not fit after
// start, or is not found.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t start = 0);

// Lexicographic order on lower-cased bytes; a prefix orders first; texts that
// differ only in case order neither way.
bool LessNoCase(std::string_view a, std::string_view b);

// Lower-cases every ASCII letter. The two names are one operation; both take
// the text by value so a caller can move it in.
std::string ToLowerCopy(std::string text);
std::string ToLowerMove(std::string text);

// The line without the spaces, tabs and line ends around it.
std::string TrimLine(const std::string& line);

// First byte upper-case, the rest lower-case (ASCII); "" stays "".
std::string TitleCase(std::string text);
