#include "app/InstallGuard.h"

#include "app/SiteConfig.h"
#include "engine/ClientUpdate.h"

#include <algorithm>
#include <filesystem>
#include <strings.h>

namespace {

// The client program, found in a listing ignoring case (the client tree
// arrives with its own letter case), as a regular file.
bool IsClientProgram(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    return strcasecmp(entry.path().filename().c_str(), SiteConfig::ClientProgram) == 0 && entry.is_regular_file(ec);
}

}  // namespace

bool FolderHoldsForeignFiles(const std::string& folder, const std::string& programFileName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return false;
    // The installer's own files (the program the player ran from here, and
    // what it ships with) say nothing of the rest: a download folder that
    // holds the installer beside the player's files is not an installation.
    std::vector<std::string> own = ClientExcludedNames();
    own.push_back(programFileName);
    bool empty = true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (std::any_of(own.begin(), own.end(), [&](const std::string& o) {
                return !o.empty() && strcasecmp(name.c_str(), o.c_str()) == 0;
            }))
            continue;
        empty = false;
        // What an earlier installation leaves: the client program (a pass
        // removes its index files, so a lone "index.sync" among the
        // player's files proves nothing).
        if (IsClientProgram(*it))
            return false;
    }
    // A folder we cannot list is not waved through: the player decides.
    return !empty || ec;
}

bool FolderHoldsClientProgram(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (IsClientProgram(*it))
            return true;
    return false;
}
