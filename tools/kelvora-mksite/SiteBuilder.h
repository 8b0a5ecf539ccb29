#pragma once
// Builds an update site from a client tree: SITE/client/ with every file of
// SOURCE under its lower-case name, an index per folder (or one master index
// per pass), small files packed into cabinets when asked.
#include <cstdint>
#include "platform/AsciiCase.h"
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct SiteOptions {
    std::string Source;  // the client tree, ending with "/"
    std::string Site;    // the site's root, ending with "/"; the tree goes to Site + "client/"
    bool Master = false;    // one "index.midx" per pass instead of an "index.sync" per folder
    bool Cabinets = false;  // pack small files into cabinets
    bool Compress = true;   // MSZIP inside the cabinets
    int64_t CabLimit = 64 * 1024;       // files up to this size go into cabinets
    int64_t CabSize = 4 * 1024 * 1024;  // bytes of members per cabinet, at most
    // Folders (below SOURCE, "/" or "\" separated, any case) that the main
    // pass only creates: listed as plain folders, with an index of their own
    // for a later pass.
    std::vector<std::string> Defer;
    // Mixed-case spellings (below client/) under which folders must also
    // answer, e.g. "cache/BuildingImages".
    std::vector<std::string> Aliases;
    // The client's own layout: when SOURCE has cache/buildingimages, defer it
    // and let it answer as cache/BuildingImages, the address the images pass
    // asks for.
    bool BuildingImages = false;
    // Write a block map ("NAME.kbm", in no index) beside each file of at
    // least 1 MiB that is served as it is (not packed into a cabinet), so
    // clients with an older copy fetch only the changed blocks.
    bool BlockMaps = false;
    // Called with the new tree's folder (ending with "/") once it is
    // complete, just before it replaces SITE/client/: what must describe the
    // new tree is made while the old one is still served. An exception stops
    // the build; the new tree is removed and the old one stays.
    std::function<void(const std::string& tree)> BeforeSwap;
    // Called once the new tree is SITE/client/, before the old one is
    // removed (which takes long for a big tree): what describes the new tree
    // is published at once.
    std::function<void()> AfterSwap;
};

struct SiteReport {
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t Cabinets = 0;
    int64_t PackedFiles = 0;
    int64_t Bytes = 0;  // bytes a client downloads for the whole site
    int64_t BlockMaps = 0;
    int64_t BlockMapBytes = 0;
    std::vector<std::string> Warnings;
};

class SiteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Progress: called on the calling thread with each folder's site path as it
// is written.
using SiteProgress = std::function<void(const std::string& folder)>;

// Builds the site. The new tree is assembled beside the old one and swapped
// in at the end, so a live site is never half written; an existing
// SITE/client/ that this tool did not make is refused, never deleted.
// Throws SiteError (bad input, case collisions) or std::runtime_error (I/O).
SiteReport BuildSite(const SiteOptions& options, const SiteProgress& progress = {});

