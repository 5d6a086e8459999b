// The iXML chunk of a sound file, and the base name that a delivered file's
// name carries.
#pragma once

#include <sndfile.h>

#include <string>
#include <string_view>

// Largest iXML chunk that is read; a bigger one is refused with a line on
// standard output (its provenance stays in the file, unread).
constexpr unsigned kIXmlReadCap = 1048576;

// The text of the file's first "iXML" chunk, up to its first NUL (libsndfile
// pads the chunk to a multiple of 4 bytes with NULs). Empty when the file has
// none, when its size is 0 or cannot be read, and when it is over the cap.
std::string ReadIXMLChunk(SNDFILE* file);

// The name a delivered file was derived from: up to the end of the last
// "-t" followed by at least 6 digits; else, when the last "~QF" is followed by
// 8 letters or digits, up to the end of those; else empty.
std::string DeliveredBaseName(std::string_view name);
