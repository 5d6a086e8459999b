// Search, filters and marks: how well a sound answers one keyword (the
// build engine adds these scores up), whether a library passes an event's
// library filter, renaming an entry of such a filter, a file's own channel
// interpretation (its mark), and the library folder named in the print
// ledger. Pure functions of their arguments except SetFileMark.
#pragma once

#include "library/LibraryManager.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether query matches field as a word, ignoring ASCII case. A leading or
// trailing '*' lets the match run into letters on that side ("door*" matches
// "Doorway", "*door" matches "Backdoor", "*door*" any occurrence); without
// one the neighbouring byte must be no letter (digits, '_' and the field's
// ends count as boundaries: "door" matches "Door_Slam_02"). A query whose
// core (without the stars) is shorter than 2 bytes never matches.
bool MatchWildcard(std::string_view field, std::string_view query);

// 3 when query matches the sound's name, else 2 when it matches its path,
// description or keywords, else 0; 0 for queries shorter than 2 bytes.
int32_t MatchScore(const AnalysedSound& sound, std::string_view query);

// Whether the library called name passes a comma list filter: true for a
// null or empty list, else when an entry (blanks around it removed) equals
// name exactly. A list of only commas and blanks lets nothing pass.
bool LibraryFilterMatches(const std::string& name, const char* list);

// Rewrites the comma list in buffer (size bytes, NUL-terminated) with every
// entry equal to oldName replaced by newName, entries trimmed of blanks and
// joined by "," ("Foley, Impacts ,Wind" -> "Foley,Hits,Wind"). The result is
// cut to fit the buffer. An empty buffer is left alone.
void ReplaceInCommaList(char* buffer, size_t size, std::string_view oldName, std::string_view newName);

// Gives every sound whose path equals path the mark mode (0 none, 1
// Surround, 2 Discrete, 3 Ambisonic), saves each changed library's index
// and republishes the palette modes. False, with nothing written, when no
// sound changed. UI thread.
bool SetFileMark(LibraryManager& manager, const std::string& path, int32_t mode);

// The last element of the longest non-empty folder that path begins with
// (bytewise, no separator check: the first of equally long ones), or "".
std::string LedgerLibraryName(const std::string& path, const std::vector<std::string>& folders);
