/*
 * Keeps three process-wide lists of name/value lines (files, wildcards, folders), and every
 * function reads or rewrites them under the recursive EngineLock. AddExcludedFile appends lines
 * named regexcept<n>, which survive each LoadExclusions. That call drops every other line and
 * refills the lists from exclude.ini through SetValue. Each check puts the path in backslash form
 * and tests it against one list: files and folders by substring of the upper-cased path, wildcards
 * by file mask.
 */
#include "engine/Exclusions.h"
#include "platform/AsciiCase.h"

#include "platform/CasePath.h"
#include "platform/FileMask.h"
#include "platform/IniFile.h"

namespace {

using TLines = std::vector<std::pair<std::string, std::string>>;

TLines gFiles, gWildcards, gFolders;
// Numbers registered lines and is never reset, so regexcept names stay unique across
// InitExclusions calls.
int gCounter = 0;

// The string list's Values[name] := value: replace the value of the line of
// that name (ignoring case), append a new line, or delete it for an empty value.
void SetValue(TLines& lines, const std::string& name, const std::string& value) {
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (EqualsNoCase(it->first, name)) {
            if (value.empty())
                lines.erase(it);
            else
                it->second = value;
            return;
        }
    if (!value.empty())
        lines.emplace_back(name, value);
}

void DropLoaded(TLines& lines) {
    // Walks backward so that each erase shifts only lines already visited.
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].first.find("regexcept") == std::string::npos)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
}

bool ContainsValue(const TLines& lines, const std::string& path) {
    std::string subject = UpperAscii(ToWindowsSeparators(path));
    // Empty values are skipped because an empty string is found in every path.
    for (auto& l : lines)
        if (!l.second.empty() && subject.find(l.second) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::recursive_mutex& EngineLock() {
    static std::recursive_mutex lock;
    return lock;
}

void InitExclusions() {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    gFiles.clear();
    gWildcards.clear();
    gFolders.clear();
}

void DoneExclusions() { InitExclusions(); }

void AddExcludedFile(const std::string& FileName) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    // Post-increment: the first call yields the name "regexcept0".
    gFiles.emplace_back("regexcept" + std::to_string(gCounter++), UpperAscii(FileName));
}

void LoadExclusions(const std::string& Folder) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    TIniFile ini(ResolveCasePath(Folder, "exclude.ini"));
    // Dropping first means a key removed from exclude.ini no longer lingers from the previous
    // load.
    DropLoaded(gFiles);
    DropLoaded(gWildcards);
    DropLoaded(gFolders);
    const std::pair<const char*, TLines*> sections[] = {
        {"wildcards", &gWildcards}, {"directories", &gFolders}, {"files", &gFiles}};
    for (auto& [section, lines] : sections)
        for (auto& key : ini.ReadSection(section))
            SetValue(*lines, key, ini.ReadString(section, key, ""));
}

bool IsExcludedFile(const std::string& Path) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    return ContainsValue(gFiles, Path);
}

bool MatchesWildcard(const std::string& Path) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    // Unlike the substring checks, the path keeps its case here.
    std::string subject = ToWindowsSeparators(Path);
    for (auto& l : gWildcards)
        if (!l.second.empty() && TMask(l.second).Matches(subject))
            return true;
    return false;
}

bool IsExcludedFolder(const std::string& Path) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    return ContainsValue(gFolders, Path);
}

std::vector<std::pair<std::string, std::string>> ExclusionLines(TExclusionList list) {
    std::lock_guard<std::recursive_mutex> lk(EngineLock());
    switch (list) {
    case TExclusionList::Files: return gFiles;
    case TExclusionList::Wildcards: return gWildcards;
    case TExclusionList::Folders: return gFolders;
    }
    // Reached only for a value outside the enum's three cases.
    return {};
}
