#pragma once
// The directory server's site list: lines of name=value ("Count", then
// "Desc<i>" and "URL<i>" for each site).
#include <string>
#include <vector>

// The answer's lines, split at CR LF, LF or CR.
std::vector<std::string> SplitSiteListLines(const std::string& answer);

// The value of the first line whose name (the text before its first "=")
// equals `name` ignoring ASCII case; empty when there is none.
std::string SiteListValue(const std::vector<std::string>& lines, const std::string& name);

// "Count" as a decimal integer; raises std::runtime_error when it is missing
// or not a number.
int SiteListCount(const std::vector<std::string>& lines);
