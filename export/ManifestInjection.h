// Manifest injection: puts the print's manifest block (or, for a stem
// document, the recipe block) into an existing iXML text, on a line of its
// own before the last "</BWFXML>", without parsing the XML. The manifest is
// the last step before an iXML text goes to the Broadcast Wave writers; the
// whole text stays within kIxmlBudgetBytes, dropping the recipe block when
// that makes the manifest fit (the manifest carries the same events).
// Neither operation fails: a case that cannot be served returns the host
// unchanged. Pure apart from the "[Manifest]" lines; any thread.
#pragma once

#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest iXML text InjectIxmlManifest makes, in bytes.
inline constexpr size_t kIxmlBudgetBytes = 950000;

// The host used when InjectIxmlManifest is given an empty one: the
// declaration, BWFXML, IXML_VERSION 1.5 and PROJECT Quillfen, no USER block.
extern const char* const kDefaultIxmlHost;

// host with "  <manifest block>\n" inserted before its last "</BWFXML>". The
// arguments after the host go unchanged to BuildManifestBlock. The host is
// returned unchanged when the block is empty, the text has no "</BWFXML>",
// or the block does not fit the budget even after the recipe block was
// stripped (then "[Manifest] will not fit ..." is printed). When host +
// block + 4 passes the budget but fits without the recipe block, the recipe
// block is stripped ("[Manifest] dropping the recipe ...").
std::string InjectIxmlManifest(const std::string& host, const std::vector<TimelineEvent>& events,
                               const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds,
                               float t0, const std::string& printId, const std::vector<int32_t>& eventIndices);

// host with "  <recipe block of the events>\n" inserted before its last
// "</BWFXML>"; unchanged when the block is empty or the host has no such tag.
std::string InsertIxmlBlock(const std::string& host, const std::vector<TimelineEvent>& events);
