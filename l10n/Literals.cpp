#include "l10n/Literals.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "platform/CasePath.h"
#include "platform/CodePage.h"

namespace {

// One line per entry, each kept exactly as read (neither sorted nor trimmed).
std::vector<std::string>& Table() {
    static std::vector<std::string> table;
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

// Ids are ASCII; other characters compare exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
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
    Table() = SplitLines(ReadWholeFile(path));
}

std::string GetLiteral(const std::string& id, const std::string& defaultText) {
    for (const std::string& line : Table()) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (EqualIgnoringCase(std::string_view(line).substr(0, eq), id)) {
            std::string text = line.substr(eq + 1);
            return text.empty() ? defaultText : text;
        }
    }
    return defaultText;
}
