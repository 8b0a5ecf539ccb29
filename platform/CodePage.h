#pragma once
// The Windows ANSI code page (Windows-1252) of peers that speak 8-bit text,
// against the program's own 8-bit text, which is UTF-8.
#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF). Plain ASCII is.
bool ValidUtf8(std::string_view s);

// UTF-8 text as Windows-1252 bytes; a character the code page lacks becomes
// "?". Bytes that are not valid UTF-8 are 8-bit text already and go as they
// are.
std::string Utf8ToAnsi(std::string_view s);

// Windows-1252 bytes as UTF-8. The five bytes the code page leaves undefined
// become the control characters of the same number, as Windows maps them.
std::string AnsiToUtf8(std::string_view s);

// Text read from such a peer: kept when it is valid UTF-8 (a peer that
// already speaks it), else read as Windows-1252.
std::string AnsiOrUtf8ToUtf8(std::string_view s);

// Text files written on older systems arrive in a single-byte code page:
// `bytes` as UTF-8, unchanged when they are valid UTF-8, else read as
// Latin-1 (each byte the code point of its value).
std::string Utf8OrLatin1(std::string_view bytes);

// UTF-16 text (Windows' wide strings, files saved as "Unicode") as UTF-8;
// a surrogate without its other half becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view w);
