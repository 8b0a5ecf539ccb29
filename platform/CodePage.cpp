/*
 * Converts text between UTF-8 and Windows-1252, Latin-1 and UTF-16. Utf8ToAnsi decodes only input
 * that ValidUtf8 accepts and passes anything else through unchanged. AnsiOrUtf8ToUtf8 and
 * Utf8OrLatin1 keep accepted input and read the rest as 8-bit text. Windows-1252 is treated as
 * Latin-1 except for bytes 0x80 to 0x9F, so HighControls maps those in both directions and every
 * other byte is its own code point.
 */
#include "platform/CodePage.h"

#include <cstdint>

namespace {

// Bytes 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr char16_t HighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char AnsiOf(uint32_t cp) {
    // Code points below 0x80 and from 0xA0 to 0xFF are their own byte. Any other code point is
    // searched among the 32 table entries, and one that is not found becomes '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<char>(cp);
    for (unsigned k = 0; k < 32; ++k)
        if (HighControls[k] == cp)
            return static_cast<char>(0x80 + k);
    return '?';
}

// Emits 1 to 4 bytes depending on the range. For example, 0xE9 is below 0x800, so it gives 0xC0|3
// = 0xC3 and then 0x80|0x29 = 0xA9.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the length (0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4). A stray continuation byte or a 5-byte lead gives 0 and is rejected, as
        // is a sequence cut off by the end of the input.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            // Every following byte must have the form 10xxxxxx, and it contributes 6 bits.
            if ((cc >> 6) != 0x2)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::string Utf8ToAnsi(std::string_view s) {
    // Input that is not valid UTF-8 is taken to be 8-bit text already and is returned unchanged.
    if (!ValidUtf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The input was validated above, so a plain comparison on the lead byte is enough to find
        // the length.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out += AnsiOf(cp);
        i += len;
    }
    return out;
}

std::string AnsiToUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Only bytes 0x80 to 0x9F go through the table; every other byte is encoded as its own
        // code point.
        PutUtf8(out, c >= 0x80 && c < 0xA0 ? HighControls[c - 0x80] : c);
    }
    return out;
}

std::string AnsiOrUtf8ToUtf8(std::string_view s) { return ValidUtf8(s) ? std::string(s) : AnsiToUtf8(s); }

std::string Utf8OrLatin1(std::string_view bytes) {
    if (ValidUtf8(bytes))
        return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            text += ch;
        } else {
            // Each Latin-1 byte of 0x80 or more becomes two bytes: 0xE9 becomes 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string Utf16ToUtf8(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t c = w[i];
        // A high surrogate followed by a low one combines into a single code point. For example,
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            PutUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            PutUtf8(out, 0xFFFD);
        } else {
            PutUtf8(out, c);
        }
    }
    return out;
}
