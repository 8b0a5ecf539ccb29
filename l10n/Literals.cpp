#include "l10n/Literals.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "platform/AsciiCase.h"
#include "platform/CasePath.h"
#include "platform/CodePage.h"

namespace {

// Each id (lower-cased) with the text of its first line, so that a look-up
// costs the same whatever the table's length: the engine asks for texts on
// every progress step.
std::unordered_map<std::string, std::string>& Table() {
    static std::unordered_map<std::string, std::string> table;
    return table;
}

std::string& Folder() {
    static std::string folder;
    return folder;
}

bool IsRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadWholeFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path + "\"");
    std::string bytes;
    char buf[16384];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        bytes.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                int err = errno ? errno : EIO;
                std::fclose(f);
                throw std::system_error(err, std::generic_category(), "Cannot read file \"" + path + "\"");
            }
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

// A NUL byte ends the text. Tables are read as the form files are: UTF-8
// when the bytes are valid UTF-8, else the Latin-1 of older tables. Lines
// end with CR LF, LF or CR; a line break at the very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view bytes) {
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    const std::string decoded = Utf8OrLatin1(bytes);
    std::string_view text = decoded;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

} // namespace

void SetLiteralsFolder(const std::string& folder) {
    Folder() = folder;
    if (!Folder().empty() && Folder().back() != '/')
        Folder() += '/';
}

const std::string& GetLiteralsFolder() {
    return Folder();
}

void LoadLiterals(int langId) {
    // The translations arrive through the update, whose site lists names in
    // lower case: find the file as a case-ignoring file system would.
    std::string path = ResolveCasePath(Folder() + std::to_string(langId) + "/Literals.tln");
    if (!IsRegularFile(path))
        return;
    Table().clear();
    for (const std::string& line : SplitLines(ReadWholeFile(path))) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            Table().emplace(LowerAscii(line.substr(0, eq)), line.substr(eq + 1));  // the first wins
    }
}

std::string GetLiteral(const std::string& id, const std::string& defaultText) {
    auto it = Table().find(LowerAscii(id));
    return it == Table().end() || it->second.empty() ? defaultText : it->second;
}
