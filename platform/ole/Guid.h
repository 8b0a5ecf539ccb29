/*
 * Holds a 128-bit identifier in the four fields of the COM layout, compares every field, and
 * parses the braced registry text in constant expressions, so the interface identifiers below are
 * compile-time constants. GuidToString turns an identifier back into that text.
 */
#pragma once
// Interface identifiers as COM writes them: 128 bits, compared whole, and
// written in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
            return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return false;
        return true;
    }
};

namespace guid_detail {
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Throwing during a constant evaluation makes it ill-formed, which is how a bad digit in a
    // constexpr literal stops the build.
    throw std::invalid_argument("bad GUID digit");
}
// Reads count hex digits starting at from, most significant first; "1F" gives 1*16+15 = 31.
constexpr uint64_t Hex(std::string_view s, size_t from, size_t count) {
    uint64_t v = 0;
    for (size_t i = from; i < from + count; ++i)
        v = v * 16 + static_cast<uint64_t>(HexDigit(s[i]));
    return v;
}
} // namespace guid_detail

// Reads "{5BDB3080-7467-11D1-AF26-008029E5CA8C}" (braces required); usable
// in constant expressions, so a malformed literal fails the build.
constexpr GUID GuidFromString(std::string_view s) {
    using guid_detail::Hex;
    // Exactly 38 characters: two braces, 32 digits and four dashes at the fixed positions 9, 14,
    // 19 and 24.
    if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
        s[24] != '-')
        throw std::invalid_argument("bad GUID text");
    GUID g;
    g.Data1 = static_cast<uint32_t>(Hex(s, 1, 8));
    g.Data2 = static_cast<uint16_t>(Hex(s, 10, 4));
    g.Data3 = static_cast<uint16_t>(Hex(s, 15, 4));
    g.Data4[0] = static_cast<uint8_t>(Hex(s, 20, 2));
    g.Data4[1] = static_cast<uint8_t>(Hex(s, 22, 2));
    // The last group of 12 digits starts after the dash at 24 and fills the six remaining bytes.
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(Hex(s, 25 + 2 * static_cast<size_t>(i), 2));
    return g;
}

// The registry form, upper-case hexadecimal digits.
std::string GuidToString(const GUID& g);

inline constexpr GUID IID_NULL{};
inline constexpr GUID IID_IUnknown = GuidFromString("{00000000-0000-0000-C000-000000000046}");
inline constexpr GUID IID_IDispatch = GuidFromString("{00020400-0000-0000-C000-000000000046}");
