#include "platform/Shell.h"
#include "platform/AsciiCase.h"
#include "platform/CodePage.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return std::string();
}

// A desktop entry holds UTF-8 text on one line per key; tab and line breaks
// have escapes, other control characters have none.
bool Representable(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return ValidUtf8(s);
}

// The escapes of a string value: "\\", "\n", "\t", "\r", and "\s" for the
// blanks at either end, which readers would otherwise trim.
std::string EscapeValue(std::string_view s) {
    size_t lead = 0, trail = s.size();
    while (lead < s.size() && s[lead] == ' ')
        ++lead;
    while (trail > lead && s[trail - 1] == ' ')
        --trail;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += (i < lead || i >= trail) ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

// One argument of an Exec key: quoted, with the four characters that stay
// special inside quotes escaped; "%" doubled so that no field code is
// expanded; then the string-value escapes on top, which double every
// backslash once more (a literal "\" in a path ends up as four).
std::string ExecArgument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EscapeValue(quoted);
}

bool WriteWhole(const std::string& file, const std::string& data) {
    std::string temp = file + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

std::string GetShellFolderPath(int folder) {
    if (folder != CSIDL_PROGRAMS)
        return std::string();
    std::string data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
        data = x;
    } else {
        std::string home = HomeFolder();
        if (home.empty())
            return std::string();
        data = home + "/.local/share";
    }
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    return data + "/applications/";
}

std::string DesktopEntryFileName(const std::string& linkFile) {
    if (EndsWithNoCase(linkFile, ".lnk"))
        return linkFile.substr(0, linkFile.size() - 4) + ".desktop";
    return linkFile;
}

std::string DesktopEntryText(const std::string& target, const std::string& description) {
    if (target.empty() || !Representable(target) || !Representable(description))
        return std::string();
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n";
    text += "Name=" + EscapeValue(description) + "\n";
    text += "Comment=" + EscapeValue(description) + "\n";
    // GLib looks for the program before it undoes "%%", and so refuses to
    // load an entry whose program path holds a "%": such a path is handed
    // to env, whose own path GLib finds.
    const bool percent = target.find('%') != std::string::npos;
    text += "Exec=" + std::string(percent ? "/usr/bin/env " : "") + ExecArgument(target) + "\n";
    text += "Terminal=false\n";
    // The package's icon and the menu's games section; where the package is
    // not installed, a desktop shows its default icon.
    text += "Icon=kelvora-installer\n";
    text += "Categories=Game;\n";
    return text;
}

bool CreateShellLink(const std::string& target, const std::string& description, const std::string& linkFile) {
    std::string text = DesktopEntryText(target, description);
    if (text.empty())
        return false;
    return WriteWhole(DesktopEntryFileName(linkFile), text);
}
