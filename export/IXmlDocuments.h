// iXML documents: the host XML text of a delivered file's iXML chunk, as a
// recipe document (a USER block with the description, then the recipe block
// of the events that made the file) or as a stem document (a USER block with
// Universal Category System values, for variation files). The manifest block
// is added afterwards (ManifestInjection.h). Every value comes from the user
// or from shared projects, so each is escaped and cleaned: a document is
// well-formed XML whatever the names hold. Pure; any thread.
#pragma once

#include "model/TimelineEvent.h"

#include <string>
#include <string_view>
#include <vector>

// "<?xml ...?>", <BWFXML>, IXML_VERSION 1.5, PROJECT Quillfen, a USER block
// with the escaped description and Designer Quillfen, then the recipe block
// of the events on a line of its own, then </BWFXML>; line feeds only, two
// blanks per level. "" when the events give no recipe block (none, or too
// large to embed): the caller then writes no recipe document.
std::string BuildRecipeIXml(const std::vector<TimelineEvent>& events, std::string_view description);

// The same frame with a USER block of Description (always), then Keywords,
// CatID, Category and SubCategory when not empty (the last two upper-cased
// in ASCII before escaping), then Designer. Never empty.
std::string BuildStemIXml(std::string_view description, std::string_view keywords, std::string_view catId,
                          std::string_view category, std::string_view subCategory);

// The value as XML character data: & < > " ' as the five entities; tab, line
// feed and carriage return kept; other control characters (and DEL) dropped;
// each byte that does not start a valid UTF-8 sequence (a stray continuation
// byte, an overlong form, a surrogate, a value past U+10FFFF, a sequence cut
// short) replaced by U+FFFD; U+FFFE and U+FFFF replaced too, as XML forbids
// them.
std::string XmlEscape(std::string_view value);

// a-z to A-Z; every other byte, non-ASCII bytes included, unchanged.
std::string ToUpperAscii(std::string_view value);
