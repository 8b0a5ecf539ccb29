/*
 * Provides a throwaway temporary folder for a test and small file helpers around it. The
 * constructor creates a uniquely named folder and stores its path with a trailing '/', and Write
 * and MakeDir build paths below it. The destructor first makes every folder writable again and
 * then removes the whole tree. ReadFile, Exists and FolderNames work on any path.
 */
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

Sandbox::Sandbox() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer must be writable.
    std::string tmpl = (fs::temp_directory_path() / "kelvora-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl + "/";
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so that only folders inside the sandbox get their permissions changed,
        // never a link's target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error_code overloads keep the destructor from throwing.
    fs::remove_all(path_, ec);
}

std::string Sandbox::Write(const std::string& relative, const std::string& bytes) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream bad, so this one check covers both failing to open and
    // failing to write.
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

std::string Sandbox::MakeDir(const std::string& relative) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p);
    std::string s = p.string();
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder yields an empty list instead of throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
