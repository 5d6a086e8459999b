// Escaping of fields in TAB-separated files (library index and ledger rows):
// backslash, TAB, LF and CR become "\\", "\t", "\n", "\r". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

std::string TsvEscape(std::string_view text);

// Appends the escaped text to out, for writers that build long files row by
// row without a temporary per field.
void AppendTsvEscaped(std::string& out, std::string_view text);

// Undoes TsvEscape. An unknown pair such as "\q" is kept as written, and a
// lone backslash at the end is kept, so hand-edited rows still read.
std::string TsvUnescape(std::string_view text);
