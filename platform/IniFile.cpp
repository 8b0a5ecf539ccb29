/*
 * Loads a whole INI file at construction into ordered sections of key/value pairs and answers
 * every lookup from memory. UTF-16 text with a byte order mark is turned into UTF-8 first. Section
 * and key names compare ignoring ASCII case and the first match wins, so a repeated section or key
 * is shadowed by its first occurrence. Integers and booleans are parsed by ParseInteger from the
 * stored string.
 */
#include "platform/IniFile.h"
#include "platform/AsciiCase.h"
#include "platform/CodePage.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// A file saved as "Unicode" on Windows is UTF-16 after a byte order mark,
// which the profile functions read; it is read here as the same text in
// UTF-8. A lone surrogate becomes U+FFFD. Other files stay as they are,
// less a UTF-8 byte order mark.
std::string AsUtf8(std::string data) {
    const bool little = data.compare(0, 2, "\xFF\xFE") == 0;
    const bool big = data.compare(0, 2, "\xFE\xFF") == 0;
    if (!little && !big) {
        if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
            data.erase(0, 3);
        return data;
    }
    std::u16string units;
    units.reserve(data.size() / 2);
    // An odd byte left after the last full pair is dropped.
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
        const auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
        units += static_cast<char16_t>(little ? a | (b << 8) : (a << 8) | b);
    }
    return Utf16ToUtf8(units);
}

} // namespace

TIniFile::TIniFile(const std::string& fileName) : fileName_(fileName) {
    std::ifstream file(fileName, std::ios::binary);
    // A file that cannot be opened leaves an object with no sections, so every read returns its
    // default.
    if (!file)
        return;
    std::istringstream in(AsUtf8(std::string(std::istreambuf_iterator<char>(file), {})));
    std::string line;
    Section* current = nullptr;
    while (std::getline(in, line)) {
        std::string t = TrimBlanks(line);
        // Only ";" starts a comment line.
        if (t.empty() || t[0] == ';')
            continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // A header without "]" takes the rest of the line as its name.
            std::string name = TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            sections_.push_back(Section{name, {}});
            // current always points at the newest section; lines before the first header have none
            // and are dropped at the check below.
            current = &sections_.back();
            continue;
        }
        size_t eq = t.find('=');
        if (!current || eq == std::string::npos)
            continue;
        std::string key = TrimBlanks(t.substr(0, eq));
        std::string value = TrimBlanks(t.substr(eq + 1));
        // Only a matching pair of quotes is stripped: 'x' gives x, while 'x stays as it is.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key.empty())
            continue;
        current->values.emplace_back(std::move(key), std::move(value));
    }
}

const TIniFile::Section* TIniFile::Find(const std::string& section) const {
    for (auto& s : sections_)
        if (EqualsNoCase(s.name, section))
            return &s;
    return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const { return Find(section) != nullptr; }

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    if (const Section* s = Find(section))
        for (auto& kv : s->values)
            if (EqualsNoCase(kv.first, key))
                return true;
    return false;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    if (const Section* s = Find(section))
        for (auto& kv : s->values)
            if (EqualsNoCase(kv.first, key))
                return kv.second;
    return def;
}

bool TIniFile::ParseInteger(const std::string& text, int32_t& value) {
    std::string t = TrimBlanks(text);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < t.size() && t[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= t.size())
        return false;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checked after each digit, so v stays within 32 bits before the next multiply and the
        // 64-bit value cannot overflow.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (hex) {
        // Hexadecimal covers the full 32 bits: $FFFFFFFF is -1.
        uint32_t u = static_cast<uint32_t>(v);
        if (neg)
            u = 0u - u;
        value = static_cast<int32_t>(u);
        return true;
    }
    // Decimal keeps the int32 range: "-2147483648" is accepted, "2147483648" is rejected.
    if (neg ? v > 2147483648ull : v > 2147483647ull)
        return false;
    value = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    int32_t v;
    return ParseInteger(ReadString(section, key, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    int32_t v;
    // Only numbers count: "0" gives false, "5" true, and text such as "true" or an empty value
    // gives def.
    return ParseInteger(ReadString(section, key, ""), v) ? v != 0 : def;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> keys;
    if (const Section* s = Find(section))
        for (auto& kv : s->values)
            keys.push_back(kv.first);
    return keys;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section) const {
    if (const Section* s = Find(section))
        return s->values;
    return {};
}
