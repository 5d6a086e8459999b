// The ".qftrace" file: every finished picture trace as JSON text with a fixed
// layout and fixed number formats (written by hand, not through the shared
// JSON writer), and the reader that loads one back into a TraceResult.
#pragma once

#include "model/TraceRecords.h"

#include <cstdint>
#include <string>

// Where a trace came from, recorded in its "source" block.
struct TraceSourceInfo {
    std::string videoPath;
    std::string appVersion;
    float sourceFps = 0.0f;  // picture frames per second of the project
    float tcStartSec = 0.0f; // timecode of the video's first frame, seconds
    int32_t width = 0;
    int32_t height = 0;
};

// Dropped trace files larger than this are refused before anything is read.
inline constexpr uint64_t kMaxTraceFileBytes = 64ull * 1024 * 1024;

// The whole file text for a result.
std::string FormatTrace(const TraceResult& result, const TraceParams& params, const TraceSourceInfo& source);

// Writes the file atomically. False when it could not be written (the old
// file, if any, is kept), with the system's reason in why ("No space left on
// device", ...).
bool SaveTrace(const char* path, const TraceResult& result, const TraceParams& params, const TraceSourceInfo& source);
bool SaveTrace(const char* path, const TraceResult& result, const TraceParams& params, const TraceSourceInfo& source,
               std::string& why);

// Appends text as a JSON string: '"' and '\' are escaped, line feed becomes
// \n and every other byte below 0x20 becomes \u00XX, so the file is always
// valid JSON whatever a file name holds.
void AppendTraceJsonString(std::string& out, const std::string& text);

// Reads a trace file into result. True when it held frames or events; on
// false result is left exactly as it was and *error (when given) says why.
// A file that does not read to its end (cut short, a damaged byte) is
// refused, never loaded as the part before the damage, and a copy of it is
// kept as "<path>.bad", since the next trace of the video writes over it.
bool LoadTrace(const char* path, TraceResult& result, std::string* error = nullptr);

// LoadTrace's reading of a file's text, without the copy: true when it held
// frames or events (result replaced); on false result is untouched, error
// says why and damaged tells a text that did not read to its end.
bool ParseTraceText(const std::string& text, TraceResult& result, std::string& error, bool& damaged);

// Empties a result (valid off, no frames or events, no composite maximum).
void ClearTraceResult(TraceResult& result);
