// UTF-8 <-> wide text for the edges that hand the program wide strings (file
// names from the window system, shell calls). Inside, all text is UTF-8 in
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
