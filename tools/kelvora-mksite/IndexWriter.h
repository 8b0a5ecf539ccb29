#pragma once
// Writes the two index files that an update site carries: "index.sync"
// (one folder) and "index.midx" (a whole tree). This tool is the only writer
// of these formats; the engine only reads them.
//
// Encoding: little-endian integers; a string is a 32-bit signed length and
// that many bytes without terminator (length 0 for the empty string); a time
// is a FILETIME, low 32 bits first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

enum class EntryKind : uint8_t { File = 0, Folder = 1, IndexedFolder = 2 };

struct IndexEntry {
    std::string Name;     // lower case, within its folder
    uint64_t Time = 0;    // FILETIME of the site's copy, UTC
    int32_t Size = 0;     // bytes a client downloads to get this item
    std::string Archive;  // cabinet name in the same folder, or empty
    EntryKind Kind = EntryKind::File;
};

// One node of a master index: the folder's entries and its child nodes.
struct IndexNode {
    std::string Name;  // within the parent; ignored for the root
    std::vector<IndexEntry> Entries;
    std::vector<std::unique_ptr<IndexNode>> Children;
};

// The bytes of an "index.sync" holding `entries` in the given order.
std::string EncodeFolderIndex(const std::vector<IndexEntry>& entries);
// The bytes of an "index.midx" for the tree below `root` (depth first).
std::string EncodeMasterIndex(const IndexNode& root);

// The modes of every file the site tool writes: readable by all, as a file
// made with the user's umask would be (where the file system takes modes).
mode_t SiteFileMode();

// Writes `bytes` to `path` through a temporary name and a rename, so that a
// server never hands out half an index. Throws std::runtime_error on failure.
void WriteFileAtomically(const std::string& path, const std::string& bytes);
