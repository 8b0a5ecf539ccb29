/*
 * Builds DOS attribute bits for a local path from its stat mode, its user.DOSATTRIB extended
 * attribute and its name. GetFileAttributes(path) stats the path and hands over to the
 * two-argument form, which uses ParseDosAttrib on the attribute's value and LastComponent on the
 * path.
 */
#include "platform/FileAttributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// Trailing slashes are skipped before the last "/" is sought, so "a/b/" gives "b"; a path made
// only of slashes gives an empty name, which never counts as hidden.
std::string LastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t start = path.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return path.substr(start, end - start);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool ParseDosAttrib(const std::string& value, uint32_t& attributes) {
    if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
        return false;
    uint32_t v = 0;
    size_t i = 2;
    // At most eight hex digits (indices 2 to 9) are read, and the first non-hex character ends the
    // number, so whatever follows the digits, such as the rest of Samba's binary record, is
    // ignored.
    for (; i < value.size() && i < 10; ++i) {
        int d = HexDigit(value[i]);
        if (d < 0)
            break;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    if (i == 2)
        return false;
    attributes = v;
    return true;
}

uint32_t GetFileAttributes(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributes(path, st);
}

uint32_t GetFileAttributes(const std::string& path, const struct stat& st) {
    uint32_t attrs = 0;
    const bool dir = S_ISDIR(st.st_mode);
    if (dir)
        attrs |= FILE_ATTRIBUTE_DIRECTORY;

    char buf[256];
    // getxattr follows symbolic links; a value longer than the buffer makes it fail, and that is
    // handled as if the attribute were absent.
    ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    uint32_t dos = 0;
    if (n > 0 && ParseDosAttrib(std::string(buf, static_cast<size_t>(n)), dos)) {
        // Only these four bits are taken from the stored value, so it can never set the directory
        // flag, which comes from st alone.
        attrs |= dos & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_ARCHIVE);
    } else if (!dir) {
        attrs |= FILE_ATTRIBUTE_ARCHIVE;
    }
    std::string name = LastComponent(path);
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    return attrs;
}
