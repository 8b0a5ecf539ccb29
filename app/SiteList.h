#pragma once
// The directory server's site list: lines of name=value ("Count", then
// "Desc<i>" and "URL<i>" for each site).
#include <string>
#include <unordered_map>
#include <vector>

// The answer's lines, split at CR LF, LF or CR.
std::vector<std::string> SplitSiteListLines(const std::string& answer);

// The value of the first line whose name (the text before its first "=")
// equals `name` ignoring ASCII case; empty when there is none.
std::string SiteListValue(const std::vector<std::string>& lines, const std::string& name);

// The list's values by name, as SiteListValue finds them (ASCII case
// ignored, the first line of a name winning), read in one pass: a list of
// many lines costs no pass over all of them for each site.
class TSiteListValues {
public:
    explicit TSiteListValues(const std::vector<std::string>& lines);
    std::string Value(const std::string& name) const;
    // The sites the list describes at most: its "Desc..." or its "URL..."
    // lines, whichever are more.
    size_t Sites() const { return sites_; }

private:
    std::unordered_map<std::string, std::string> values_;  // by lower-case name
    size_t sites_ = 0;
};

// "Count" as a decimal integer; raises std::runtime_error when it is missing
// or not a number.
int SiteListCount(const std::vector<std::string>& lines);
