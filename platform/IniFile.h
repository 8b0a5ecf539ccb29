#pragma once
// Read-only ini files with the rules of the Windows profile functions
// (GetPrivateProfileString, TIniFile):
//   - "[section]" lines open a section; "key=value" lines belong to it;
//     lines starting with ";" and lines without "=" are ignored;
//   - section and key names compare ignoring ASCII case; the first section of
//     a name and, within it, the first key of a name win;
//   - keys and values are trimmed of blanks; a value enclosed in matching
//     single or double quotes loses them;
//   - integers are decimal or hexadecimal ("0x1F", "$1F"), optionally signed;
//     anything else, or an empty value, gives the caller's default.
// A missing or unreadable file reads as empty.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TIniFile {
public:
    explicit TIniFile(const std::string& fileName);

    const std::string& FileName() const { return fileName_; }

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    // Non-zero integer is true; a value that is no integer gives def.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    // The keys of a section in file order (as written, duplicates included).
    std::vector<std::string> ReadSection(const std::string& section) const;
    // The key=value pairs of a section in file order (duplicates included).
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;

    // Parses an integer as ReadInteger does; false when text is no integer.
    static bool ParseInteger(const std::string& text, int32_t& value);

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const Section* Find(const std::string& section) const;

    std::string fileName_;
    std::vector<Section> sections_;
};
