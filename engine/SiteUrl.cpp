/*
 * Turns relative names into URL paths and back, byte by byte. EscapeUrlPath keeps unreserved
 * bytes, makes either separator "/" and writes every other byte as %XX in upper-case hex; SiteUrl
 * appends that result to the base unchanged. UnescapeUrlName decodes leniently for display, while
 * UnescapeUrlPath refuses a broken escape and any decoded separator or control byte.
 */
#include "engine/SiteUrl.h"

namespace {

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string EscapeUrlPath(const std::string& rel) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(rel.size());
    for (unsigned char c : rel) {
        if (c == '\\' || c == '/') {
            out += '/';
        } else if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // c is unsigned, so both halves index 0..15: a blank (0x20) gives "%20", and the UTF-8
            // byte 0xC3 gives "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string SiteUrl(const std::string& base, const std::string& rel) { return base + EscapeUrlPath(rel); }

std::string UnescapeUrlName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        int hi, lo;
        // Decodes only when two hex digits follow; a trailing "%4" or "%zz" is copied as it
        // stands.
        if (name[i] == '%' && i + 2 < name.size() && (hi = HexValue(name[i + 1])) >= 0 &&
            (lo = HexValue(name[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool UnescapeUrlPath(const std::string& path, std::string& rel) {
    rel.clear();
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            rel += path[i];
            continue;
        }
        const int hi = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
        const int lo = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        const unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
        rel += static_cast<char>(c);
        i += 2;
    }
    return true;
}
