#include "platform/CasePath.h"
#include "platform/AsciiCase.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// Per folder: the lower-case form of each name, with the name that sorts
// first byte by byte among those that fold to it.
class TCaseCache {
public:
    using TListing = std::unordered_map<std::string, std::string>;
    // The listing of folder, read now when it is not known.
    const TListing* Listing(const std::string& folder) {
        auto it = folders_.find(folder);
        if (it != folders_.end())
            return &it->second;
        DIR* d = opendir(folder.empty() ? "." : folder.c_str());
        if (!d)
            return nullptr;
        TListing& l = folders_[folder];
        while (dirent* e = readdir(d))
            Put(l, e->d_name);
        closedir(d);
        return &l;
    }
    void Added(const std::string& folder, const std::string& name) {
        auto it = folders_.find(folder);
        if (it != folders_.end())
            Put(it->second, name);
    }
    void Removed(const std::string& folder, const std::string& name) {
        auto it = folders_.find(folder);
        if (it == folders_.end())
            return;
        // The tree holds one spelling per name, so the name is gone.
        auto n = it->second.find(LowerAscii(name));
        if (n != it->second.end() && n->second == name)
            it->second.erase(n);
    }
    void ForgetBelow(const std::string& folder) {
        for (auto it = folders_.begin(); it != folders_.end();)
            it = it->first.compare(0, folder.size(), folder) == 0 ? folders_.erase(it) : std::next(it);
    }

private:
    static void Put(TListing& l, const std::string& name) {
        auto [it, fresh] = l.emplace(LowerAscii(name), name);
        if (!fresh && name < it->second)
            it->second = name;
    }
    std::unordered_map<std::string, TListing> folders_;
};

namespace {

thread_local TCaseCache* tCache = nullptr;

// folder (ending with "/") and name of a full path; false for a bare name.
bool SplitPath(std::string path, std::string& folder, std::string& name) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
    return !name.empty();
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The existing name in folder (ending with "/") that equals name ignoring
// case, or name itself when there is none.
std::string MatchInFolder(const std::string& folder, const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return name;
    if (Exists(folder + name))
        return name;
    if (tCache) {
        const TCaseCache::TListing* l = tCache->Listing(folder);
        if (!l)
            return name;
        auto it = l->find(LowerAscii(name));
        return it == l->end() ? name : it->second;
    }
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return name;
    std::string best;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (EqualsNoCase(name, e->d_name)) {
            std::string candidate = e->d_name;
            if (!found || candidate < best) {
                best = std::move(candidate);
                found = true;
            }
        }
    }
    closedir(d);
    return found ? best : name;
}

std::vector<std::string> Split(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos)
            slash = rel.size();
        parts.push_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Resolves relative inside base (which is known to exist as written, or is
// empty for the current folder).
std::string ResolveInside(std::string base, const std::string& relative) {
    if (relative.empty())
        return base;
    // Fast path: the whole thing exists as written (the common case).
    if (Exists(base + relative))
        return base + relative;
    std::vector<std::string> parts = Split(relative);
    std::string out = base;
    bool exists = true;  // whether out (so far) names an existing folder
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const bool last = i + 1 == parts.size();
        if (p.empty()) {
            // Doubled "/" kept as written; a trailing "/" was added already.
            if (!last)
                out += '/';
            continue;
        }
        std::string name = exists ? MatchInFolder(out, p) : p;
        out += name;
        if (exists)
            exists = Exists(out);
        if (!last)
            out += '/';
    }
    return out;
}

} // namespace

std::string ResolveCasePath(const std::string& path) {
    if (path.empty() || Exists(path))
        return path;
    // Keep the longest prefix that exists exactly as written; only the rest
    // is looked up ignoring case.
    size_t cut = path.size();
    while (true) {
        size_t slash = path.rfind('/', cut == 0 ? 0 : cut - 1);
        if (slash == std::string::npos) {
            cut = 0;
            break;
        }
        if (slash == 0) {
            cut = 1;  // the root always exists
            break;
        }
        if (Exists(path.substr(0, slash))) {
            cut = slash + 1;
            break;
        }
        cut = slash;
    }
    return ResolveInside(path.substr(0, cut), path.substr(cut));
}

std::string ResolveCasePath(const std::string& base, const std::string& relative) {
    if (!Exists(base))
        return base + relative;
    return ResolveInside(base, relative);
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty())
        return false;
    if (name[0] == '\\' || name[0] == '/')
        return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    if (name.find('\0') != std::string::npos)
        return false;
    // Every component is checked; at least one must name an item, so that
    // "." or "./" never stands for the folder itself.
    bool namesItem = false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t sep = name.find_first_of("\\/", start);
        if (sep == std::string::npos)
            sep = name.size();
        const size_t len = sep - start;
        if (len == 2 && name.compare(start, 2, "..") == 0)
            return false;
        if (len > 0 && !(len == 1 && name[start] == '.'))
            namesItem = true;
        start = sep + 1;
    }
    return namesItem;
}

std::string ToLocalSeparators(std::string name) {
    for (char& c : name)
        if (c == '\\')
            c = '/';
    return name;
}

std::string ToWindowsSeparators(std::string name) {
    for (char& c : name)
        if (c == '/')
            c = '\\';
    return name;
}

TCaseCacheScope::TCaseCacheScope() : cache_(new TCaseCache), outer_(tCache) { tCache = cache_; }

TCaseCacheScope::~TCaseCacheScope() {
    tCache = outer_;
    delete cache_;
}

void CaseCacheAdded(const std::string& path) {
    std::string folder, name;
    if (tCache && SplitPath(path, folder, name))
        tCache->Added(folder, name);
}

void CaseCacheRemoved(const std::string& path) {
    std::string folder, name;
    if (!tCache || !SplitPath(path, folder, name))
        return;
    tCache->Removed(folder, name);
    // A folder that went took its listings with it.
    tCache->ForgetBelow(folder + name + "/");
}

void CaseCacheForget(const std::string& folder) {
    if (tCache)
        tCache->ForgetBelow(folder);
}
