/*
 * Turns the directory server's answer into lines and reads them as name=value pairs, comparing
 * names without regard to ASCII case and taking the first line of a repeated name. SiteListCount
 * reads Count strictly as a decimal integer. TSiteListValues indexes every pair once for the
 * per-site Desc and URL look-ups.
 */
#include "app/SiteList.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "platform/AsciiCase.h"

// A CR right before LF is one break, and empty lines between breaks are kept: "a\n\nb" gives "a",
// "", "b". A last line is kept only when it is non-empty, so "a\n" gives just "a".
std::vector<std::string> SplitSiteListLines(const std::string& answer) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < answer.size(); ++i) {
        char c = answer[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n')
                ++i;
        } else
            line += c;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

namespace {
const std::string* FindValue(const std::vector<std::string>& lines, const std::string& name, std::string& out) {
    for (const auto& line : lines) {
        auto eq = line.find('=');
        // The name must fill all the text before "=", so "Count" does not match "Counter=5".
        if (eq == std::string::npos || eq != name.size())
            continue;
        if (strncasecmp(line.c_str(), name.c_str(), eq) == 0) {
            out = line.substr(eq + 1);
            return &line;
        }
    }
    return nullptr;
}
} // namespace

std::string SiteListValue(const std::vector<std::string>& lines, const std::string& name) {
    std::string value;
    FindValue(lines, name, value);
    return value;
}

TSiteListValues::TSiteListValues(const std::vector<std::string>& lines) {
    size_t descs = 0, urls = 0;
    for (const auto& line : lines) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = LowerAscii(line.substr(0, eq));
        // A repeated name keeps its first value and is not counted again.
        if (!values_.emplace(name, line.substr(eq + 1)).second)
            continue;
        descs += name.rfind("desc", 0) == 0;
        urls += name.rfind("url", 0) == 0;
    }
    // With 3 Desc lines and 2 URL lines this gives 3.
    sites_ = descs > urls ? descs : urls;
}

std::string TSiteListValues::Value(const std::string& name) const {
    auto it = values_.find(LowerAscii(name));
    return it == values_.end() ? std::string() : it->second;
}

int SiteListCount(const std::vector<std::string>& lines) {
    std::string text;
    if (!FindValue(lines, "Count", text))
        throw std::runtime_error("the site list has no Count");
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(begin, &end, 10);
    // Refuses "12x" (end stops at 'x'), " 12" (leading blank) and values beyond a 32-bit int.
    if (text.empty() || *end != '\0' || errno == ERANGE || n < -2147483647L - 1 || n > 2147483647L ||
        text.find_first_of(" \t") == 0)
        throw std::runtime_error("the site list's Count is no number: " + text);
    return static_cast<int>(n);
}
