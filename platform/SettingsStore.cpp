/*
 * Keeps a settings store as a REGEDIT4-style text file and gives TRegistry key and value reads and
 * writes over it. Each read loads and parses the whole file into a Document of sections and items.
 * Lines it does not understand stay as raw text, so a rewrite gives them back unchanged. Every
 * change goes through Update: it takes an exclusive flock on a ".lock" file beside the store,
 * rereads and parses the file, lets a callback edit the Document, serialises it and, only when the
 * text differs, replaces the file through a temporary and a rename. Between calls TRegistry keeps
 * only the open key's path and its read-only flag, so OpenKey or OpenKeyReadOnly must come before
 * any value read or write.
 */
#include "platform/SettingsStore.h"
#include "platform/AsciiCase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The file as a document: sections of lines, each line either a value we
// understood or text we keep as it is.

enum class Kind {
    // Serialise writes Raw items back from their raw text, and FindValue, SetValue and
    // GetValueNames skip them.
    Raw,         // not a value line (blank, comment, garbage): kept, never read
    // Unreadable items still count as values: FindValue returns them, so reading one throws a type
    // error, and SetValue overwrites them.
    Unreadable,  // a value whose name parsed but whose data did not
    String,
    Dword,
    Binary,      // any other hex data: kept and listed, not readable as text or number
};

// One value line (with its joined continuation lines) or one other line of a section. An item read
// from the file is written back from raw; one built here has an empty raw and is formatted from
// name, kind, text and dword.
struct Item {
    Kind kind = Kind::Raw;
    std::string raw;   // the text as read (continuation lines joined by "\n"); empty when made here
    // Empty for the default value "@", and also for a quoted empty name; compared ignoring ASCII
    // case.
    std::string name;
    std::string text;
    uint32_t dword = 0;
    bool cutOff = false;  // the file's last value, unreadable because the file ends inside it
};

// The same root and key may head several sections, and every lookup goes through all of them in
// file order.
struct Section {
    // Only sections[0] has this set, and Serialise writes no header for it.
    bool preamble = false;
    bool valid = false;  // the header parsed; lines under a broken header are never read
    std::string header;  // the header line as read; empty when made here
    std::string root;
    std::string key;     // components joined by "\", original spelling
    std::vector<Item> items;
};

struct Document {
    std::vector<Section> sections;  // [0] is what comes before the first header
};

// Blanks and tabs go from both ends; a carriage return goes only from the end, so CRLF line ends
// parse like LF ones.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// "a\\b\\\\c\\" -> "a\b\c": empty components dropped.
std::string NormaliseKey(std::string_view path) {
    std::string out;
    size_t i = 0;
    // The loop runs up to i == size, so a last component without a trailing backslash is still
    // taken; after a trailing backslash i becomes size + 1, which ends the loop.
    while (i <= path.size()) {
        size_t j = path.find('\\', i);
        if (j == std::string_view::npos)
            j = path.size();
        if (j > i) {
            if (!out.empty())
                out += '\\';
            out.append(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

// Gives 0 to 15 for a hex digit of either case, else -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads a quoted string at pos, where a backslash makes the next character literal, appends its
// text to out and leaves pos after the closing quote. Returns false when there is no opening
// quote, no closing quote, or a backslash at the end; out may then hold part of the text.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '\\') {
            if (pos + 1 >= s.size())
                return false;
            out += s[pos + 1];
            pos += 2;
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out += c;
            ++pos;
        }
    }
    return false;
}

// Reads comma-separated two-digit hex bytes with blanks around each: "ab, 0c" gives two bytes. An
// empty or all-blank list is valid and gives none; a trailing comma, a single digit or "abc"
// fails.
bool ParseHexBytes(std::string_view s, std::string& bytes) {
    size_t pos = 0;
    auto skipSpace = [&] { while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos; };
    skipSpace();
    if (pos == s.size())
        return true;
    for (;;) {
        skipSpace();
        if (pos + 2 > s.size())
            return false;
        int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
        pos += 2;
        skipSpace();
        if (pos == s.size())
            return true;
        if (s[pos] != ',')
            return false;
        ++pos;
    }
}

// Fills item from the data after "=" (continuations already joined).
void ParseData(std::string_view data, Item& item) {
    // Every early return below leaves the item Unreadable: it is found by name, but its data
    // cannot be read.
    item.kind = Kind::Unreadable;
    data = Trim(data);
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string text;
        // Only blanks may follow the closing quote, so a line like "a" x stays Unreadable.
        if (ParseQuoted(data, pos, text) && Trim(data.substr(pos)).empty()) {
            item.kind = Kind::String;
            item.text = std::move(text);
        }
        return;
    }
    if (StartsWithNoCase(data, "dword:")) {
        std::string_view digits = Trim(data.substr(6));
        // One to eight hex digits with no sign, so the value always fits 32 bits: "dword:ff" gives
        // 255, and nine digits give Unreadable.
        if (digits.empty() || digits.size() > 8)
            return;
        uint32_t v = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        item.kind = Kind::Dword;
        item.dword = v;
        return;
    }
    if (StartsWithNoCase(data, "hex")) {
        size_t pos = 3;
        unsigned type = 3;  // plain "hex:" is binary
        if (pos < data.size() && data[pos] == '(') {
            size_t close = data.find(')', pos);
            // The type in "hex(T):" must be one to eight hex digits; "()" or a missing ")" leaves
            // the item Unreadable.
            if (close == std::string_view::npos || close == pos + 1 || close - pos > 9)
                return;
            type = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                int d = HexDigit(data[i]);
                if (d < 0)
                    return;
                type = type * 16 + static_cast<unsigned>(d);
            }
            pos = close + 1;
        }
        if (pos >= data.size() || data[pos] != ':')
            return;
        std::string bytes;
        if (!ParseHexBytes(data.substr(pos + 1), bytes))
            return;
        // The text ends at the first zero byte, so the "00" terminator FormatItem writes is
        // dropped on reading; a list without a zero byte is text in full.
        if (type == 1 || type == 2) {  // REG_SZ, REG_EXPAND_SZ: text up to its terminator
            item.kind = Kind::String;
            item.text = bytes.substr(0, bytes.find('\0'));
        } else if (type == 4 && bytes.size() == 4) {  // REG_DWORD, little-endian
            item.kind = Kind::Dword;
            item.dword = 0;
            for (int i = 3; i >= 0; --i)
                item.dword = item.dword * 256 + static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
        } else {
            // Every other type is Binary, including plain "hex:" and a type 4 value whose length
            // is not four bytes.
            item.kind = Kind::Binary;
        }
    }
}

// Splits on "\n" only. A text ending in "\n" gives no empty last line, and "a\n\nb" gives "a", "",
// "b".
std::vector<std::string_view> SplitLines(std::string_view data) {
    std::vector<std::string_view> lines;
    size_t i = 0;
    while (i < data.size()) {
        size_t j = data.find('\n', i);
        if (j == std::string_view::npos) {
            lines.push_back(data.substr(i));  // a last line without its end: a cut-off file
            break;
        }
        lines.push_back(data.substr(i, j - i));
        i = j + 1;
    }
    return lines;
}

Document Parse(std::string_view text) {
    // True when the text does not end with a line feed, so its last line may have been cut short.
    const bool cutOff = !text.empty() && text.back() != '\n';
    Document doc;
    // Section 0 collects the lines before the first header; Serialise reads it without checking
    // that it exists.
    doc.sections.emplace_back();
    doc.sections.back().preamble = true;
    std::vector<std::string_view> lines = SplitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        std::string_view t = Trim(line);
        // Any line starting with "[" opens a new section, even a broken one, so the lines under it
        // are never read as values of the section above.
        if (!t.empty() && t[0] == '[') {
            Section s;
            s.header = std::string(line);
            // A header starting "[-" or lacking its closing "]" stays invalid: it is written back,
            // but never matched.
            if (t.size() >= 2 && t.back() == ']' && t[1] != '-') {
                std::string_view inner = t.substr(1, t.size() - 2);
                size_t slash = inner.find('\\');
                s.root = std::string(inner.substr(0, slash));
                // A header without a backslash names the root with an empty key; "[R\a\\b\]" gives
                // root "R" and key "a\b".
                s.key = slash == std::string_view::npos ? std::string() : NormaliseKey(inner.substr(slash + 1));
                s.valid = !s.root.empty() && s.root.find('[') == std::string::npos;
            }
            doc.sections.push_back(std::move(s));
            continue;
        }
        Item item;
        item.raw = std::string(line);
        size_t pos = 0;
        bool named = false;
        // "@" opens the default value and a quote opens a quoted name; any other line, such as a
        // comment or a blank line, stays Raw.
        if (!t.empty() && t[0] == '@') {
            pos = 1;
            named = true;
        } else if (!t.empty() && t[0] == '"') {
            named = ParseQuoted(t, pos, item.name);
        }
        if (named) {
            while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t'))
                ++pos;
            // Blanks may sit between the name and "="; a line without "=" stays Raw even though
            // its name parsed.
            named = pos < t.size() && t[pos] == '=';
        }
        if (named) {
            std::string data(Trim(t.substr(pos + 1)));
            bool complete = true;
            // Hex data may go on over further lines, each but the last ending with "\".
            if (StartsWithNoCase(data, "hex")) {
                // The trailing backslash is dropped and the next line is trimmed and joined on;
                // "hex:01,\" followed by "  02" gives "hex:01,02". raw keeps both lines, so the
                // item is written back over the same lines.
                while (!data.empty() && data.back() == '\\') {
                    data.pop_back();
                    // Running out of lines while a backslash still asks for more leaves the value
                    // incomplete.
                    if (n + 1 >= lines.size()) {
                        complete = false;
                        break;
                    }
                    ++n;
                    item.raw += '\n';
                    item.raw += lines[n];
                    data += Trim(lines[n]);
                }
            }
            if (complete) {
                ParseData(data, item);
            } else {
                // The bytes go on past the end of the file: cut off while
                // written, and kept they would take in whatever a write puts
                // after them.
                item.kind = Kind::Unreadable;
                item.cutOff = true;
            }
            // A last line without its line end may have been cut off while it
            // was written: a quoted string shows that by its missing quote,
            // but a shortened number or byte list would still parse.
            if (cutOff && n + 1 == lines.size()) {
                // On an unterminated last line, only a dword with all eight digits or a quoted
                // string (whose closing quote shows where it ends) survives. "dword:1f" or any hex
                // form there becomes Unreadable and cutOff, and Serialise drops it.
                bool isHex = StartsWithNoCase(data, "hex");
                bool wholeDword = item.kind == Kind::Dword && !isHex &&
                                  Trim(std::string_view(data).substr(6)).size() == 8;
                bool quoted = item.kind == Kind::String && !isHex;
                if (!wholeDword && !quoted) {
                    item.kind = Kind::Unreadable;
                    item.cutOff = true;
                }
            }
        }
        // Value lines, raw lines and Unreadable ones all go into the latest section, whether its
        // header is valid or not.
        doc.sections.back().items.push_back(std::move(item));
    }
    return doc;
}

// Puts a backslash before each backslash and each quote, so ParseQuoted reads back the same text.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// True for any byte below 0x20 and for 0x7f; bytes of 0x80 and up count as text.
bool HasControl(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Formats only items built here, which are String or Dword. Dwords get eight digits (255 gives
// "dword:000000ff"), so Parse keeps them even as an unterminated last line.
std::string FormatItem(const Item& item) {
    std::string out = item.name.empty() ? std::string("@") : "\"" + Escape(item.name) + "\"";
    out += '=';
    char buf[16];
    if (item.kind == Kind::Dword) {
        std::snprintf(buf, sizeof buf, "dword:%08x", item.dword);
        out += buf;
    } else if (!HasControl(item.text)) {
        out += "\"" + Escape(item.text) + "\"";
    } else {
        // A quoted REGEDIT4 string cannot hold a line break; REG_SZ in hex can.
        out += "hex(1):";
        // Each byte is written as two hex digits and a comma, then a zero terminator follows:
        // "a\nb" gives hex(1):61,0a,62,00, which ParseData reads back as "a\nb".
        for (unsigned char c : item.text) {
            std::snprintf(buf, sizeof buf, "%02x,", c);
            out += buf;
        }
        out += "00";
    }
    return out;
}

std::string Serialise(const Document& doc) {
    std::string out;
    const Section& pre = doc.sections.front();
    // The header line is added only when the first line of the preamble, trimmed and compared
    // ignoring case, is not already it.
    std::string_view first = pre.items.empty() ? std::string_view() : Trim(pre.items.front().raw);
    // These three bytes, when they open the line, are skipped before the comparison.
    if (first.size() >= 3 && first.substr(0, 3) == "\xEF\xBB\xBF")
        first.remove_prefix(3);
    if (!EqualsNoCase(first, "REGEDIT4"))
        out += "REGEDIT4\n\n";
    for (const Section& s : doc.sections) {
        if (!s.preamble) {
            // A header read from the file goes back as it was. One made by AddSection is
            // formatted, with a blank line before it unless the output already ends with one.
            if (!s.header.empty()) {
                out += s.header;
            } else {
                if (!out.empty() && out.compare(out.size() - std::min<size_t>(out.size(), 2), 2, "\n\n") != 0)
                    out += '\n';
                out += "[" + s.root + (s.key.empty() ? "" : "\\" + s.key) + "]";
            }
            out += '\n';
        }
        for (const Item& item : s.items) {
            // Given its line end, a cut-off number would read as another one.
            if (item.cutOff)
                continue;
            // An item read from the file keeps its raw text even when its kind parsed; only items
            // with an empty raw, put in by SetValue, are formatted.
            out += (item.kind == Kind::Raw || !item.raw.empty()) ? item.raw : FormatItem(item);
            out += '\n';
        }
    }
    return out;
}

// Keys compare whole and ignoring ASCII case; both sides are normalised, so "a\b" matches "A\B".
bool SectionIs(const Section& s, const std::string& root, const std::string& key) {
    return s.valid && EqualsNoCase(s.root, root) && EqualsNoCase(s.key, key);
}

// A key exists when a valid section names it or any key below it. With a section for "a\b\c", the
// keys "a", "a\b" and "a\b\c" all exist, but "a\bx" does not. The empty key exists even in an
// empty file.
bool KeyIn(const Document& doc, const std::string& root, const std::string& key) {
    if (key.empty())
        return true;
    for (const Section& s : doc.sections) {
        if (!s.valid || !EqualsNoCase(s.root, root))
            continue;
        if (EqualsNoCase(s.key, key) || (s.key.size() > key.size() && s.key[key.size()] == '\\' &&
                                     EqualsNoCase(std::string_view(s.key).substr(0, key.size()), key)))
            return true;
    }
    return false;
}

// The value as the store sees it: the last one of that name in the key wins,
// as it would when such a file is imported.
const Item* FindValue(const Document& doc, const std::string& root, const std::string& key,
                      const std::string& name) {
    // Walks every matching section to its end, so a later duplicate, even in a repeated section
    // further down, replaces an earlier one. The pointer points into doc and is valid only while
    // doc lives.
    const Item* found = nullptr;
    for (const Section& s : doc.sections)
        if (SectionIs(s, root, key))
            for (const Item& item : s.items)
                if (item.kind != Kind::Raw && EqualsNoCase(item.name, name))
                    found = &item;
    return found;
}

// Appends a valid section with an empty header, which Serialise formats. The reference points into
// doc.sections and is invalidated by the next push_back.
Section& AddSection(Document& doc, const std::string& root, const std::string& key) {
    Section s;
    s.valid = true;
    s.root = root;
    s.key = key;
    doc.sections.push_back(std::move(s));
    return doc.sections.back();
}

// Overwrites the last value of that name across the matching sections, the same one FindValue
// returns; otherwise appends it to the last matching section, making a new section at the end of
// the file when there is none.
void SetValue(Document& doc, const std::string& root, const std::string& key, Item value) {
    Item* found = nullptr;
    Section* last = nullptr;
    for (Section& s : doc.sections)
        if (SectionIs(s, root, key)) {
            last = &s;
            for (Item& item : s.items)
                if (item.kind != Kind::Raw && EqualsNoCase(item.name, value.name))
                    found = &item;
        }
    if (found) {
        value.name = found->name;  // an overwritten value keeps the spelling of its name
        *found = std::move(value);
        return;
    }
    if (!last)
        last = &AddSection(doc, root, key);
    // Before the blank lines that separate this section from the next one.
    size_t at = last->items.size();
    // Trailing blank Raw lines are stepped over: with items "x", "", "" the new value goes in at
    // index 1.
    while (at > 0 && last->items[at - 1].kind == Kind::Raw && Trim(last->items[at - 1].raw).empty())
        --at;
    last->items.insert(last->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
}

// ---------------------------------------------------------------------------
// The file itself.

std::string ErrnoText(int e) { return std::strerror(e); }

// Owns one descriptor and closes it on destruction; release hands it back, so a caller can close
// it itself and check the result.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
private:
    int fd_;
};

// Returns false when the file does not exist.
bool ReadAll(const std::string& file, std::string& data) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file, or a missing folder on its path, reads as no file; any other open error,
        // such as EACCES, throws.
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw ERegistryException("Cannot read the settings store " + file + ": " + ErrnoText(errno));
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ERegistryException("Cannot read the settings store " + file + ": " + ErrnoText(errno));
        }
        if (n == 0)
            return true;
        // Data are appended, so callers pass an empty string.
        data.append(buf, static_cast<size_t>(n));
    }
}

// Whether the file existed does not matter here: a missing store parses as an empty document with
// only its preamble.
Document Load(const std::string& file) {
    std::string data;
    ReadAll(file, data);
    return Parse(data);
}

// Gives the text before the last slash: "/a/b" gives "/a", "/a" gives "/", and "b" gives ".".
std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Who the store's files belong to. Run as root (a command under sudo that
// keeps the player's home), the store is still the player's: its files, and
// the folders made for it, go to the owner of the store or of the nearest
// folder above it that exists, so that the player's own runs can still
// read, lock and write it.
struct Owner {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Best effort: the store stays usable by root when it fails.
    bool Give(int fd) const { return !change || ::fchown(fd, uid, gid) == 0; }
};

// The owner above, and the folders of the store's path that do not exist
// yet, the deepest first.
Owner StoreOwner(const std::string& file, std::vector<std::string>& missingFolders) {
    Owner o;
    struct stat st {};
    // Walks up from the file until stat succeeds. For a new store at /h/.config/x/r.reg where only
    // /h/.config exists, missingFolders gets "/h/.config/x", and the owner is that of /h/.config.
    for (std::string path = file; ::stat(path.c_str(), &st) != 0; path = FolderOf(path)) {
        // Reaching "/" or "." without a successful stat gives an owner that changes nothing.
        if (path == "/" || path == ".")
            return o;
        if (path != file)
            missingFolders.push_back(path);
    }
    // Ownership changes only when running as root, and only toward an owner other than root.
    o.change = ::geteuid() == 0 && st.st_uid != 0;
    o.uid = st.st_uid;
    o.gid = st.st_gid;
    return o;
}

// A store that is a symbolic link (kept on another disk, or shared) is
// written where the link leads: replacing the link would leave its target
// with the old values.
std::string StoreTarget(const std::string& file) {
    struct stat st {};
    // realpath resolves the whole chain of links into an absolute path; when it fails, for example
    // for a link whose target is missing, the link's own path is used.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return file;
    char* real = ::realpath(file.c_str(), nullptr);
    if (!real)
        return file;
    std::string target = real;
    std::free(real);
    return target;
}

// Writes data to a new temporary file beside the store, flushes it and renames it over the store,
// so readers see either the old file or the new one, never a partial one.
void WriteAtomically(const std::string& file, const std::string& data, const Owner& owner) {
    auto fail = [&](const std::string& what, int e) {
        throw ERegistryException("Cannot write the settings store " + file + ": " + what + ": " + ErrnoText(e));
    };
    struct stat st {};
    bool existed = ::stat(file.c_str(), &st) == 0;
    // A new file gets 0644, narrowed by the umask at open; an existing one keeps its permission
    // bits.
    mode_t mode = existed ? (st.st_mode & 07777) : 0644;

    std::string temp;
    Fd fd;
    for (unsigned attempt = 0; fd.get() < 0; ++attempt) {
        // Names run file.tmp.<pid>.<attempt>. O_EXCL moves an existing name on to the next
        // attempt, and an EEXIST on attempt 101 gives up.
        temp = file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f >= 0)
            fd.reset(f);
        else if (errno != EEXIST || attempt > 100)
            fail("creating " + temp, errno);
    }
    // Removes the temporary when anything below throws; the path is cleared once the rename has
    // moved the file into place.
    struct Cleanup {
        std::string path;
        ~Cleanup() { if (!path.empty()) ::unlink(path.c_str()); }
    } cleanup{temp};

    if (existed)
        ::fchmod(fd.get(), mode);  // the umask may have narrowed it
    owner.Give(fd.get());
    size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("writing", errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data reach the disk before the rename, so the store's name never points at a file whose
    // contents may still be lost.
    if (::fsync(fd.get()) != 0)
        fail("flushing", errno);
    // release makes close's own error visible and keeps Fd from closing the descriptor a second
    // time.
    if (::close(fd.release()) != 0)
        fail("closing", errno);
    if (::rename(temp.c_str(), file.c_str()) != 0)
        fail("replacing", errno);
    cleanup.path.clear();
    // The rename itself must reach the disk too, or a crash may bring back the old file.
    Fd dir(::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// Temporary files are made only under the lock, so one found by the lock's
// holder was left by a writer that died before its rename.
void RemoveStaleTemporaries(const std::string& file) {
    std::string folder = FolderOf(file);
    // Temporaries are named after the store's base name followed by ".tmp.", the same prefix
    // WriteAtomically uses.
    std::string prefix = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1) + ".tmp.";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        // Every entry with the prefix is removed, whatever pid its name carries; unlink errors are
        // ignored.
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

// Read-modify-write of the whole file under the store's exclusive lock.
// change() returns false when it changed nothing.
template <class Change>
bool Update(const std::string& storeFile, Change change) {
    // Links are resolved first, so the lock, the temporaries and the owner all belong to the real
    // file's folder.
    const std::string file = StoreTarget(storeFile);
    std::vector<std::string> missing;
    // The owner and the missing folders must be found before create_directories makes those
    // folders.
    const Owner owner = StoreOwner(file, missing);
    std::error_code ec;
    std::filesystem::create_directories(FolderOf(file), ec);
    if (ec)
        throw ERegistryException("Cannot create the folder of the settings store " + file + ": " + ec.message());
    for (const auto& folder : missing)
        if (Fd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); made.get() >= 0)
            owner.Give(made.get());
    // The lock lives in a file of its own that is never replaced, so the flock holds across the
    // rename of the store; a lock on the store itself would sit on an inode the rename takes away.
    Fd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0)
        throw ERegistryException("Cannot lock the settings store " + file + ": " + ErrnoText(errno));
    // Only a lock file owned by root, such as one just made by a run as root, is handed to the
    // store's owner.
    if (struct stat st {}; ::fstat(lock.get(), &st) == 0 && st.st_uid == 0)
        owner.Give(lock.get());
    // Blocks until no other process holds the lock, and retries when a signal interrupts the wait.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw ERegistryException("Cannot lock the settings store " + file + ": " + ErrnoText(errno));
    RemoveStaleTemporaries(file);
    std::string before;
    // The file is read again under the lock, so a change another process made after an earlier
    // Load is kept.
    ReadAll(file, before);
    Document doc = Parse(before);
    if (!change(doc))
        return false;
    std::string after = Serialise(doc);
    // Nothing is written when the serialised text is unchanged, for example when a value is set to
    // the text it already had.
    if (after == before)
        return false;
    WriteAtomically(file, after, owner);
    return true;  // the lock goes with its descriptor
}

// Uses HOME when it is set and not empty, then the password entry of the real user, then "/".
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

} // namespace

std::string SettingsStorePath() {
    // An environment variable, when set and not empty, names the store file outright; otherwise
    // XDG_CONFIG_HOME is used only when it is an absolute path, else HOME's ".config".
    if (const char* p = std::getenv("KELVORA_REGISTRY"); p && *p)
        return p;
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        config = x;
    else
        config = HomeFolder() + "/.config";
    // Trailing slashes are removed so that the joined path has no double slash; a lone "/" stays.
    while (config.size() > 1 && config.back() == '/')
        config.pop_back();
    return config + "/kelvora/registry.reg";
}

TRegistry::TRegistry() : file_(SettingsStorePath()) {}

TRegistry::TRegistry(std::string storeFile) : file_(std::move(storeFile)) {}

// Empty when the store can be read or does not exist, else the message of the read failure; the
// data read are thrown away.
std::string TRegistry::ReadError() const {
    try {
        std::string data;
        ReadAll(file_, data);
        return std::string();
    } catch (const ERegistryException& e) {
        return e.what();
    }
}

// A leading backslash makes the key absolute; otherwise it is relative to the open key. With "a"
// open, "b\c" gives "a\b\c" and "\b" gives "b".
std::string TRegistry::Resolve(const std::string& key) const {
    if (!key.empty() && key[0] == '\\')
        return NormaliseKey(key);
    if (!open_ || current_.empty())
        return NormaliseKey(key);
    return NormaliseKey(current_ + "\\" + key);
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    std::string path = Resolve(key);
    try {
        // Existence is first checked on a plain load, and the lock is taken only when the key has
        // to be made; Update checks again under the lock, so two processes racing add one section,
        // not two.
        if (!KeyIn(Load(file_), RootKeyName, path)) {
            if (!canCreate)
                return false;
            Update(file_, [&](Document& doc) {
                if (KeyIn(doc, RootKeyName, path))
                    return false;
                AddSection(doc, RootKeyName, path);
                return true;
            });
        }
    } catch (const ERegistryException&) {
        // A failed read or write returns false and leaves the key that was open before as it was.
        return false;
    }
    current_ = path;
    open_ = true;
    readOnly_ = false;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    std::string path = Resolve(key);
    try {
        // Read errors count as a missing key, and the key that was open before stays open.
        if (!KeyIn(Load(file_), RootKeyName, path))
            return false;
    } catch (const ERegistryException&) {
        return false;
    }
    current_ = path;
    open_ = true;
    readOnly_ = true;
    return true;
}

void TRegistry::CloseKey() {
    current_.clear();
    open_ = false;
    readOnly_ = false;
}

bool TRegistry::KeyExists(const std::string& key) const {
    try {
        // Resolved against the open key, like OpenKey; read errors count as a missing key.
        return KeyIn(Load(file_), RootKeyName, Resolve(key));
    } catch (const ERegistryException&) {
        return false;
    }
}

bool TRegistry::ValueExists(const std::string& name) const {
    if (!open_)
        return false;
    try {
        // Unreadable and Binary values count as existing too.
        return FindValue(Load(file_), RootKeyName, current_, name) != nullptr;
    } catch (const ERegistryException&) {
        return false;
    }
}

std::string TRegistry::ReadString(const std::string& name) const {
    if (!open_)
        throw ERegistryException("Failed to get data for '" + name + "': no key is open");
    Document doc = Load(file_);
    const Item* item = FindValue(doc, RootKeyName, current_, name);
    // A missing value gives an empty string, but a value of another kind throws, and so does a
    // failed read of the file inside Load.
    if (!item)
        return std::string();
    if (item->kind != Kind::String)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return item->text;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
    if (!open_)
        throw ERegistryException("Failed to get data for '" + name + "': no key is open");
    Document doc = Load(file_);
    const Item* item = FindValue(doc, RootKeyName, current_, name);
    // Unlike ReadString, a missing value throws. The 32 bits are taken as signed, so
    // dword:ffffffff reads as -1.
    if (!item)
        throw ERegistryException("Failed to get data for '" + name + "'");
    if (item->kind != Kind::Dword)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return static_cast<int32_t>(item->dword);
}

bool TRegistry::ReadBool(const std::string& name) const {
    return ReadInteger(name) != 0;
}

std::vector<std::string> TRegistry::GetValueNames() const {
    std::vector<std::string> names;
    if (!open_)
        return names;
    Document doc = Load(file_);
    // Names come in file order, each once ignoring case, with the first spelling seen kept;
    // Unreadable and Binary values are listed too.
    for (const Section& s : doc.sections)
        if (SectionIs(s, RootKeyName, current_))
            for (const Item& item : s.items) {
                if (item.kind == Kind::Raw)
                    continue;
                bool seen = false;
                for (const std::string& n : names)
                    seen = seen || EqualsNoCase(n, item.name);
                if (!seen)
                    names.push_back(item.name);
            }
    return names;
}

void TRegistry::CheckWritable(const std::string& name) const {
    if (!open_)
        throw ERegistryException("Failed to set data for '" + name + "': no key is open");
    if (readOnly_)
        throw ERegistryException("Failed to set data for '" + name + "': the key is open for reading only");
    // Names are written quoted, and Escape leaves control characters as they are, so one in a name
    // would break the value's line.
    if (HasControl(name))
        throw ERegistryException("Failed to set data for '" + name + "': the name holds a control character");
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    CheckWritable(name);
    Item item;
    item.kind = Kind::String;
    item.name = name;
    item.text = value;
    // The change is always passed on; Update still skips the write when the serialised text comes
    // out the same.
    Update(file_, [&](Document& doc) { SetValue(doc, RootKeyName, current_, item); return true; });
}

bool TRegistry::WriteStringUnless(const std::string& name, const std::string& value,
                                  const std::function<bool(const std::string* current)>& keep) {
    CheckWritable(name);
    Item item;
    item.kind = Kind::String;
    item.name = name;
    item.text = value;
    bool wrote = false;
    // keep gets the current text, or null when the value is missing or not a string, and runs
    // under the store's lock, so its test and the write are one step for other processes. wrote is
    // true once keep declines, even when the text was already equal and nothing reached the disk.
    Update(file_, [&](Document& doc) {
        const Item* now = FindValue(doc, RootKeyName, current_, name);
        if (keep(now && now->kind == Kind::String ? &now->text : nullptr))
            return false;
        SetValue(doc, RootKeyName, current_, item);
        wrote = true;
        return true;
    });
    return wrote;
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
    CheckWritable(name);
    Item item;
    item.kind = Kind::Dword;
    item.name = name;
    // Stored as its 32-bit pattern, so -1 is written as dword:ffffffff.
    item.dword = static_cast<uint32_t>(value);
    Update(file_, [&](Document& doc) { SetValue(doc, RootKeyName, current_, item); return true; });
}

void TRegistry::WriteBool(const std::string& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

bool TRegistry::DeleteValue(const std::string& name) {
    CheckWritable(name);
    bool deleted = false;
    // Removes every value of that name in every matching section, duplicates included; with none
    // found, the change reports nothing done and nothing is written.
    Update(file_, [&](Document& doc) {
        for (Section& s : doc.sections)
            if (SectionIs(s, RootKeyName, current_))
                std::erase_if(s.items, [&](const Item& item) {
                    bool hit = item.kind != Kind::Raw && EqualsNoCase(item.name, name);
                    deleted = deleted || hit;
                    return hit;
                });
        return deleted;
    });
    return deleted;
}

bool TRegistry::DeleteKey(const std::string& key) {
    std::string path = Resolve(key);
    // "\" always resolves to the empty root path, and so does "" while no key is open.
    if (path.empty())
        throw ERegistryException("Cannot delete the root key");
    bool deleted = false;
    Update(file_, [&](Document& doc) {
        // Removes the key's sections and every section below it, with their values; the open key
        // stays recorded as open even when it is one of them.
        std::erase_if(doc.sections, [&](const Section& s) {
            bool hit = s.valid && EqualsNoCase(s.root, RootKeyName) &&
                       (EqualsNoCase(s.key, path) ||
                        (s.key.size() > path.size() && s.key[path.size()] == '\\' &&
                         EqualsNoCase(std::string_view(s.key).substr(0, path.size()), path)));
            deleted = deleted || hit;
            return hit;
        });
        return deleted;
    });
    return deleted;
}
