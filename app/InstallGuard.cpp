#include "app/InstallGuard.h"

#include "app/SiteConfig.h"

#include <filesystem>
#include <strings.h>

bool FolderHoldsForeignFiles(const std::string& folder, const std::string& programFileName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return false;
    const std::string ours[] = {SiteConfig::ClientProgram, "index.midx", "index.sync", programFileName};
    bool empty = true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        empty = false;
        std::string name = it->path().filename().string();
        for (const auto& mine : ours)
            if (!mine.empty() && strcasecmp(name.c_str(), mine.c_str()) == 0)
                return false;
    }
    // A folder we cannot list is not waved through: the player decides.
    return !empty || ec;
}
