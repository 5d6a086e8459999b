// Suggested names and event labels: the short label the timeline and the
// event lists show for an event, and the names the program proposes for a
// new group of events, a recipe saved from an event, a bounce of the
// selection and the variations export, all made from the sounds' words.
// UI thread (the labels' buffers are used by no other thread).
#pragma once

#include "model/Document.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <set>
#include <string>

// Up to three keyword words of the event, each with its first letter upper
// case ("Glass Impact Debris" for "glass, +metal, impact -wood debris"),
// "+" and "-" words left out, at most 62 characters; the shape's name when
// no word is left. The text lives in one of four rotating buffers and stays
// valid until four further calls.
const char* EventDisplayLabel(const Document& document, const TimelineEvent& event);

// A new group name for the selected events of gDocument, made from their
// words ("Group" when there are none), unique against usedGroupNames by a
// " 2" .. " 999" suffix (the base itself when all are taken).
std::string SuggestGroupName(const std::set<int32_t>& selection, const std::set<std::string>& usedGroupNames);

// A recipe name for event (at eventIndex of gDocument, or -1), unique among
// the saved recipes by a " 2" .. " 999" suffix; written into out, cut to
// outSize - 1 bytes (nothing is written when outSize < 1).
void SuggestName(const TimelineEvent& event, char* out, int32_t outSize, int32_t eventIndex);

// As SuggestName, for a bounce of the selected events of gDocument; without
// words the shape name of the lowest selected event.
void SuggestNameForBounce(const std::set<int32_t>& selection, char* out, int32_t outSize);

// The default name of the variations export of the selection: the category
// name of its words, else the lower-case shape name of the lowest selected
// event. No uniqueness test.
void SuggestNameForMenu(const std::set<int32_t>& selection, char* out, int32_t outSize);
