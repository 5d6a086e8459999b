// UTF-8 <-> wide text for the edges that hand the program wide strings (file
// names from the window system, shell calls), UTF-16 files to UTF-8, and the
// check that stored text is UTF-8. Inside, all text is UTF-8 in
// std::string. Here wchar_t is UTF-32. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

// Decodes UTF-8 up to its first NUL byte. Invalid or truncated sequences,
// overlong forms, surrogates and values above U+10FFFF each become U+FFFD;
// nothing is rejected.
std::wstring Utf8ToWide(std::string_view text);

// Encodes wide text up to its first NUL as UTF-8. Values that are not
// Unicode scalar values (surrogates, above U+10FFFF) become U+FFFD.
std::string ToUtf8(std::wstring_view text);

// Decodes UTF-16 code units (little- or big-endian bytes, no byte order mark)
// as UTF-8. A lone surrogate and an odd last byte each become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian);

// True when text is well-formed UTF-8: no overlong forms, surrogates, values
// above U+10FFFF or cut sequences. NUL bytes count as text.
bool IsValidUtf8(std::string_view text);

// text when it is well-formed UTF-8; otherwise every byte that starts no
// well-formed sequence read as Latin-1 (the metadata of older files: bext
// descriptions, RIFF INFO), so the result is always UTF-8.
std::string Utf8OrLatin1(std::string_view text);

// text as it can be shown: unchanged when it is well-formed UTF-8, else every
// maximal part of a broken sequence made one U+FFFD, the bytes around it kept
// (a Latin-1 "Caf\xE9_Door.wav" shows as "Caf\uFFFD_Door.wav"), so a drawing
// routine that would read a broken sequence further never swallows a
// neighbour. Cut at the first NUL byte.
std::string ShownUtf8(std::string_view text);
