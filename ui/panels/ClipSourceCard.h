// The Clip source file card: the name of the file a Clip plays, a line with
// its duration, channels, sample rate and bit depth, and the description and
// keywords its metadata or the library hold; and the tool column's button
// that replaces the file. A file is read once, on a worker thread, with the
// library's own reader; until it has been read the card shows the name only.
#pragma once

#include "model/TimelineEvent.h"
#include "session/ClipBedEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <cstdint>
#include <string>

struct SourceFileInfo {
    float duration = 0.0f;
    float sampleRate = 0.0f;
    int32_t channels = 0;
    int32_t bitDepth = 0;
    std::string description;
    std::string keywords;
    bool valid = false;
    std::string note; // why nothing could be shown ("File not found", ...)
};

// The facts of one file read the way the library reads a sound (metadata
// texts included), with control bytes made blanks and invalid UTF-8 made
// "?". Blocking: runs on the card's worker.
SourceFileInfo ReadSourceFileInfo(const std::string& path);

// The facts of path: the library's when it lists the sound, else the
// worker's once it has read the file; null while the read runs.
const SourceFileInfo* SourceFileInfoFor(const std::string& path);
// Waits for every running read (tests).
void WaitForSourceFileReads();

// The format line's parts: "1:15.3", "1:02:05", "2.50s"; "stereo", "5.1",
// "3ch", "mono"; "44.1k", "48k", "800".
std::string ClipDurationText(float seconds);
std::string ClipChannelsText(int32_t channels);
std::string ClipRateText(float rate);
// name shortened in the middle to fit width (measured with the current
// font): the last min(len/2, 12) bytes after "…" and as many leading bytes
// before it as fit; cuts fall on UTF-8 character boundaries.
std::string ShortenNameMiddle(const std::string& name, float width);

// Draws the card's rows from grid.headerBottom; returns the next-row y after it.
float DrawClipSourceCard(TimelineEvent& event, const InspectorGrid& grid);

// The tool column's replace button (asks for the file with the dialog hook).
void DrawClipReplaceButton(int32_t index, const InspectorGrid& grid);
