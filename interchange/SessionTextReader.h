// Reading a workstation's session-text export ("session info as text") into
// an AafImportSession, so the re-conform treats it like a returned AAF: one
// track per "TRACK NAME:" block of the track listing, one clip per row of its
// clip table. Also the small pieces the marker and track-list imports share.
//
// The file, as read here: lines end with LF (a CR before it is dropped);
// fields are separated by tabs; header fields ("SESSION NAME:", "SAMPLE
// RATE:", "TIMECODE FORMAT:", "SESSION START TIMECODE:") start in column 0;
// section titles are capitals, spaced out ("T R A C K  L I S T I N G") or
// plain. A clip row holds channel, event, clip name, start, end, duration.
//
// Times: the start timecode and every row are converted when the file ends,
// with the final frame rate and sample rate (the header lists the start
// before the rate). Rows may be in timecode or in samples, min:sec or
// feet+frames (SessionTime.h); the latter count from the session start.
// Positions are absolute samples (from timecode zero), like the AAF reader's.
// A row whose times cannot be read, and a clip whose name ends the listing
// early, leave a diagnostic.
#pragma once

#include "interchange/ReturnedSession.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// True when the file opened and held a "SESSION NAME:" line. When it is
// false, the reader's first diagnostic says why the file was refused.
bool ReadProToolsSessionText(const std::string& path, AafImportSession& session);

// True when line starts with key (case-sensitive, column 0); value is the
// text after it, from the first tab after the key when there is one, trimmed.
bool MatchHeaderField(const std::string& line, const char* key, std::string& value);
// The line cut at every tab (n tabs give n + 1 fields), each field trimmed.
std::vector<std::string> SplitTabFields(const std::string& line);
// Timecode "h:m:s:f" (':' or ';') to seconds at fps (24 when not above 0),
// drop-frame and NTSC rates counted as the workstation counts them; -1.0
// when it cannot be read.
double SmpteToSeconds(const std::string& text, double fps);
// "(" first, at least two characters, "fade" somewhere (any case).
bool IsFadeClipName(const std::string& name);
// Without leading and trailing blanks, tabs, CR and LF.
std::string TrimBlanks(const std::string& text);
// Lower-cased byte by byte.
std::string LowerAscii(std::string text);

// The largest session text read; real exports are kilobytes.
inline constexpr size_t kSessionTextCapBytes = size_t{64} << 20;

// Calls lineFn with each line of a session-text file (LF-separated, one
// trailing CR dropped) until it returns false. The file is read once, whole,
// and only when path names a regular file of at most kSessionTextCapBytes (a
// FIFO or device is refused without blocking). A UTF-8 byte order mark is
// dropped; UTF-16 (little- or big-endian, with its mark or without, as a
// workstation writes it) is read as UTF-8. False when it cannot be read or
// is empty, with the reason in why (when given).
bool ForEachSessionTextLine(const std::string& path, const std::function<bool(const std::string&)>& lineFn,
                            std::string* why = nullptr);
// Session text bytes as UTF-8: a UTF-8 mark dropped, UTF-16 decoded.
std::string SessionTextAsUtf8(std::string bytes);
