// A workstation's track names as the project's bus layout: tracks whose names
// differ only by a number or a channel suffix become one bus, and each bus's
// channel format comes from the names ("FX (5.1)", "Amb.L"/"Amb.R",
// "Bed_Mono"). Reads session text (its track listing) or a plain list, one
// name per line (a tab and a format word may follow). UI thread.
#pragma once

#include "model/Document.h"

#include <cstdint>
#include <string>
#include <vector>

struct TrackListEntry {
    std::string name;
    std::string label;
    int32_t channel = -1;  // index of a channel suffix (".L" 0 ... ".Rrs" 7), -1 none
    int32_t fmt = -1;      // 0 mono, 1 stereo, 2 5.1, 3 7.1; -1 unknown
};

struct TrackListBus {
    std::string name;
    std::vector<TrackSlot> slots;  // at most 8
};

// The busses of the file; found is true exactly when there is one.
void ImportProToolsTrackLayout(std::vector<TrackListBus>& busses, const std::string& path, bool& found);

// Index just past "track name:" at the start of line (after blanks and tabs,
// any case), else -1.
int FindTrackNameKey(const std::string& line);
// Only the letters of line, upper-cased.
std::string LettersUpper(const std::string& line);
// "FX (5.1)" -> "FX" with fmt 2; other text trimmed, fmt unchanged.
std::string SplitTrackFormatSuffix(const std::string& text, int32_t& fmt);
// "Amb.L" -> "Amb" with channel 0; trailing digits and separators removed.
std::string SplitChannelSuffix(const std::string& name, int32_t& channel);

// Applies the busses to gDocument's layout; the caller's edit takes the undo
// step (the layout template named templateName, homes: Spot, Scatter, Clip on the first bus,
// Bloom and Contour on the second, Fill and Bed on the last). False, and
// nothing changed, for no busses or more than 16. pinsReflowed: events whose
// explicit bus was not in the new layout.
bool ApplyTrackListLayout(const std::vector<TrackListBus>& busses, const std::string& templateName, int32_t& pinsReflowed);
