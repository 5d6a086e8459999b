// Shared pieces of the provenance blocks embedded in a delivered file's
// iXML: the version text, the base64 size cap, and the search for a block's
// payload between its tags. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The program's version, stored as "app_version" in the blocks and as
// "appVersion" / "savedBy" in print records.
inline constexpr const char* kLedgerAppVersion = "2026.9.1";

// No block is made whose base64 text would exceed this many bytes.
inline constexpr size_t kProvenanceBase64Cap = 900000;

// Trims " \t\r\n" from both ends.
std::string_view TrimProvenanceSpace(std::string_view text);

struct JsonValue;

// True when the events (with their nested bounce sources, at every depth)
// and the layers that a parsed block or record would make fit the memory
// budget that project files get: a few bytes of text such as "{}" stand
// for a whole event of several KB, so a crafted block could otherwise ask
// for gigabytes. jsonBytes is the size of the parsed text.
bool ProvenanceRecordsFit(const JsonValue& events, const JsonValue& results, size_t jsonBytes);
