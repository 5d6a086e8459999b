// Names that become parts of delivered file paths: the one sanitiser every
// user or template text goes through before it is part of a path (layer
// names, bus names, slot labels, track names, the export's name), and the
// cut that keeps a file name within the file system's 255 bytes with its
// suffixes and extension intact. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest file name (one path component) in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// The text as a safe part of a file name: every slash, backslash, colon,
// asterisk, question mark, double quote, less-than, greater-than, vertical
// bar and control character (below 0x20, and 0x7F) becomes an underscore.
// An empty result, "." or ".." gives the fallback (itself sanitised; "_"
// when that is unusable too), so nothing built from it can leave its folder.
std::string SanitizeExportName(std::string_view text, std::string_view fallback);

// The name without a trailing sound-file extension (".wav", ".aif", ".aiff",
// ".flac" and the like, any case), so a layer named after its file ("door.wav")
// is delivered as "door.wav", not "door.wav.wav". A name that is nothing but
// the extension keeps it.
std::string_view WithoutSoundExtension(std::string_view name);

// head + name + tail cut to at most maxBytes: the name is shortened first
// (never splitting a UTF-8 character), then, when the name alone cannot make
// room, the head; the tail (suffixes and extension) is always kept whole.
std::string FitFileName(std::string_view head, std::string_view name, std::string_view tail,
                        size_t maxBytes = kMaxFileNameBytes);
