#pragma once
// Text files written on older systems arrive in a single-byte code page,
// newer ones in UTF-8; the program holds its texts in UTF-8.
#include <string>
#include <string_view>

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool ValidUtf8(std::string_view s);

// `bytes` as UTF-8 text: unchanged when they are valid UTF-8, else read as
// Latin-1 (each byte the code point of its value).
std::string Utf8OrLatin1(std::string_view bytes);
