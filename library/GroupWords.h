// Group word lists: the words that describe one event (its keywords, else
// the names of its pinned files, else the names of its built layers), and
// over a selection every word used and the words at least two events share.
// Naming of groups, recipes and bounces builds on them. UI thread.
#pragma once

#include "model/Document.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Distinct lower-case words (ASCII letters and digits, at least 2 long) of
// the event: its keywords that are not excluded; else for a Bed the stems of
// its pinned files (its layers never count); else for a Clip with a source
// that file's stem; else, when eventIndex >= 0, the names (or stems of the
// paths) of at most its first 4 unmuted layers, read under the document's
// layer mutex.
std::vector<std::string> CollectEventWords(Document& document, const TimelineEvent& event, int32_t eventIndex);
std::vector<std::string> CollectEventWords(const TimelineEvent& event, int32_t eventIndex);

// Over the selected events with the hero flag (every selected event when
// none has it; indices outside the event list are skipped): allWords every
// word in order of first use; sharedWords those used by at least two of
// them (every word when only one event is used). Both lists are refilled.
void CollectGroupWords(Document& document, const std::set<int32_t>& selection, std::vector<std::string>& allWords,
                       std::vector<std::string>& sharedWords);
void CollectGroupWords(const std::set<int32_t>& selection, std::vector<std::string>& allWords,
                       std::vector<std::string>& sharedWords);
