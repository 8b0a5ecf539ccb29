#pragma once
// A small writer of index files for the tests (the site's side of the format).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileTime.h"

namespace enginetest {

struct IndexEntry {
    std::string name;  // as stored: lower case, "\" separators
    uint64_t time = 0; // FILETIME count
    int32_t size = 0;
    std::string archive;
    uint8_t kind = 0;
};

inline void PutInt32(std::string& out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

inline void PutString(std::string& out, const std::string& s) {
    PutInt32(out, static_cast<int32_t>(s.size()));
    out += s;
}

inline std::string FolderBlock(const std::vector<IndexEntry>& entries) {
    std::string out;
    PutInt32(out, static_cast<int32_t>(entries.size()));
    for (auto& e : entries) {
        PutString(out, e.name);
        PutInt32(out, static_cast<int32_t>(e.time & 0xFFFFFFFF));
        PutInt32(out, static_cast<int32_t>(e.time >> 32));
        PutInt32(out, e.size);
        PutString(out, e.archive);
        out += static_cast<char>(e.kind);
    }
    return out;
}

struct MasterNode {
    bool hasIndex = true;
    std::vector<IndexEntry> entries;
    std::string name;
    std::vector<MasterNode> children;
};

inline std::string MasterBlock(const MasterNode& node) {
    std::string out;
    out += static_cast<char>(node.hasIndex ? 1 : 0);
    if (node.hasIndex)
        out += FolderBlock(node.entries);
    PutString(out, node.name);
    PutInt32(out, static_cast<int32_t>(node.children.size()));
    for (auto& c : node.children)
        out += MasterBlock(c);
    return out;
}

// A fixed site time and the same time shifted by whole seconds.
constexpr uint64_t kSiteTime = kFileTimeUnixEpoch + 1600000000ULL * 10000000ULL;
inline uint64_t SiteTimePlusSeconds(int64_t s) { return kSiteTime + static_cast<uint64_t>(s * 10000000LL); }

} // namespace enginetest
