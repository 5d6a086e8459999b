// Telling the user about a per-user store (preferences, bus templates,
// picture traces, recipes, chains) that could not be read whole or could not
// be written: the damaged file's bytes kept beside it under a ".bad" name,
// and one message on standard output and on the status line. No state of
// its own.
#pragma once

#include <string>
#include <string_view>

// Writes text (the damaged file's bytes as read) to the first free name of
// "<path>.bad", "<path>.bad2" ... "<path>.bad9", never over an existing one:
// an earlier copy may hold the only good version. True with the copy's path
// in copyPath; false when no copy could be made. Any thread.
bool KeepDamagedCopy(const std::string& path, std::string_view text, std::string& copyPath);

// Prints "[<tag>] <text>" and shows text on the status line for six
// seconds. UI thread.
void TellStoreProblem(const char* tag, const std::string& text);
