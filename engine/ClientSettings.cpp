/*
 * Reads values of the client's settings key through TRegistry and turns their text into a count of
 * connections, a rate and a language id. Each reader opens the key read-only and answers a default
 * (an empty string, kDefaultConnections or 0) for anything it cannot read. The parsers report
 * success by their return value and leave the output untouched when they fail; "" is the one case
 * where ParseLanguageId writes without parsing, setting 0.
 */
#include "engine/ClientSettings.h"

#include <charconv>
#include <exception>
#include <system_error>

#include "engine/RateLimit.h"
#include "engine/SyncTasks.h"
#include "platform/SettingsStore.h"

std::string ReadClientSetting(const std::string& name, const std::string& settingsKey) {
    // Any std::exception from opening or reading gives "", the same answer as a missing key or
    // value.
    try {
        TRegistry reg;
        if (reg.OpenKeyReadOnly(settingsKey))
            return reg.ReadString(name);
    } catch (const std::exception&) {
    }
    return std::string();
}

bool ParseConnections(const std::string& text, int& connections) {
    // Two digits at most: "064" has always been refused.
    if (text.empty() || text.size() > 2)
        return false;
    int n = 0;
    const char* end = text.data() + text.size();
    auto [rest, ec] = std::from_chars(text.data(), end, n);
    // from_chars takes no '+' or blanks, and rest must reach the end: "07" gives 7, " 6" and "6x"
    // fail, and "-1" parses but fails the range.
    if (ec != std::errc() || rest != end || n < 1 || n > 64)
        return false;
    connections = n;
    return true;
}

int ReadConnectionsSetting(const std::string& settingsKey) {
    try {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly(settingsKey) || !reg.ValueExists("Connections"))
            return kDefaultConnections;
        int n = 0;
        try {
            if (!ParseConnections(reg.ReadString("Connections"), n))
                n = 0;
        } catch (const std::exception&) {
            // Not text: a DWORD.
            n = reg.ReadInteger("Connections");
        }
        // The integer read has the same 1 to 64 range as the text: a DWORD of 0 or 100 gives
        // kDefaultConnections.
        return n >= 1 && n <= 64 ? n : kDefaultConnections;
    } catch (...) {
        return kDefaultConnections;
    }
}

int64_t ReadLimitRateSetting(const std::string& settingsKey) {
    int64_t rate = 0;
    if (ParseRate(ReadClientSetting("LimitRate", settingsKey), rate))
        return rate;
    return 0;
}

bool ParseLanguageId(const std::string& text, int& langId) {
    if (text.empty()) {
        langId = 0;
        return true;
    }
    // As strtol reads it: leading white space, then an optional sign.
    size_t start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string::npos)
        return false;
    const char* p = text.data() + start;
    const char* end = text.data() + text.size();
    // from_chars takes no '+', so it is stepped over here and must be followed by a digit: "+-3"
    // fails, while "-5" is left to from_chars and gives -5.
    if (*p == '+') {
        ++p;
        if (p == end || *p < '0' || *p > '9')
            return false;
    }
    int id = 0;
    auto [rest, ec] = std::from_chars(p, end, id);
    if (ec != std::errc() || rest != end)
        return false;
    langId = id;
    return true;
}
