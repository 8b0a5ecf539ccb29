#pragma once
// The site's folder index files and their comparison with a local folder.
//
// "index.sync" describes one folder, "index.midx" (the master index) a whole
// tree. Both are little-endian; a string is a 32-bit signed length and that
// many bytes (a length of 0 or less is the empty string); a time is a Windows
// FILETIME (low half first).
//
//   folder index block: count (int32), then count entries of
//       name (string), time (FILETIME), size (int32), archive (string), kind (byte)
//   master index node:  has-index (byte), [folder index block], name (string),
//       child count (int32), then the child nodes, depth first
//
// Names in the files use "\"; they are turned into "/" as they are read, so
// every name and work-list path below uses "/". A name that is absolute,
// holds a drive letter, climbs with "..", or stands for the folder itself (an
// empty entry name, ".") makes the index unreadable, as
// does a count or string length larger than what the file still holds
// (found before anything is allocated for it).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Collection.h"
#include "core/Object.h"
#include "platform/FileTime.h"

// A read past the end of an index, or an index that must not be used.
class EIndexReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An index file's bytes with a read position. Every read delivers all the
// bytes asked for or raises EIndexReadError.
class TIndexStream {
public:
    explicit TIndexStream(std::string bytes) : bytes_(std::move(bytes)) {}
    // Reads a whole file; false when it cannot be read.
    static bool FromFile(const std::string& path, std::unique_ptr<TIndexStream>& out);

    void Read(void* buffer, size_t count);
    uint8_t ReadByte();
    int32_t ReadInt32();
    FILETIME ReadFileTime();
    size_t Remaining() const { return bytes_.size() - pos_; }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

// Reads one string: length, then that many bytes.
void ReadStreamString(TIndexStream& Stream, std::string& Text);

enum : uint8_t {
    ikFile = 0,           // a file
    ikFolder = 1,         // a folder
    ikIndexedFolder = 2   // a folder with index files of its own on the site
};

class TFolderIndexEntry : public TObject {
public:
    std::string Name;     // lower case; "/"-separated path for the recursive comparison
    FILETIME Time;        // last-write time on the site, UTC
    int32_t Size = 0;     // bytes to download for this item
    std::string Archive;  // the cabinet (in the same folder) this file travels in, or empty
    uint8_t Kind = ikFile;
    bool Seen = false;    // set by the comparison when a local item matched
};

class TFolderIndex : public TObject {
public:
    // Reads one folder index block from the stream's position.
    explicit TFolderIndex(TIndexStream& Stream);
    ~TFolderIndex() override;
    TFolderIndex(const TFolderIndex&) = delete;
    TFolderIndex& operator=(const TFolderIndex&) = delete;

    TCollection* Entries;  // owns its TFolderIndexEntry items, in file order

    // Lower-cases Name (ASCII A-Z only) and finds the first entry, in file
    // order, whose Name equals it exactly.
    bool Find(const std::string& Name, TFolderIndexEntry*& Entry);
    int GetCount();
    TFolderIndexEntry* GetEntry(int Index);

private:
    std::unordered_map<std::string, TFolderIndexEntry*> byName_;  // first entry of each name
};

class TMasterIndex : public TObject {
public:
    // Reads one node and every node below it.
    explicit TMasterIndex(TIndexStream& Stream);
    ~TMasterIndex() override;
    TMasterIndex(const TMasterIndex&) = delete;
    TMasterIndex& operator=(const TMasterIndex&) = delete;

    std::string Name;                // the folder's name within its parent
    TFolderIndex* Index = nullptr;   // owned; none when the node has no index
    TCollection* Children = nullptr; // owns the child nodes; none when there are none

    int GetChildCount();
    TMasterIndex* GetChild(int Index);

    // Deeper nesting than this is refused: no real tree is this deep, and
    // the reader must not run out of stack on a hostile file.
    static constexpr int kMaxDepth = 512;

private:
    TMasterIndex(TIndexStream& Stream, int depth);
    void Read(TIndexStream& Stream, int depth);
};

// Files to download, in the order of adding; each carries the folder index it
// belongs to (which the caller keeps alive while it uses the list). A path
// equal to one already listed (ignoring case) is not added.
class TFetchList {
public:
    // Bytes: what the index says the item costs (a cabinet: the size its
    // members carry).
    bool Add(const std::string& Path, TFolderIndex* Index, int64_t Bytes = 0);
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& Path(int i) const { return items_.at(static_cast<size_t>(i)).first; }
    TFolderIndex* Index(int i) const { return items_.at(static_cast<size_t>(i)).second; }
    int64_t Bytes(int i) const { return bytes_.at(static_cast<size_t>(i)); }
    bool Contains(const std::string& Path) const;
    void Clear();

private:
    std::vector<std::pair<std::string, TFolderIndex*>> items_;
    std::vector<int64_t> bytes_;
    std::unordered_set<std::string> lowered_;
};

// Paths kept sorted ignoring ASCII case; adding a path that is there already
// (ignoring case) does nothing. A parent folder sorts before its children.
class TPathList {
public:
    bool Add(const std::string& Path);
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
    const std::vector<std::string>& Items() const { return items_; }
    bool Contains(const std::string& Path) const;
    void Clear() { items_.clear(); }

private:
    std::vector<std::string> items_;
};

// Compares the local folder Folder (ending with "/") with Index and adds to
// the work lists, each path being Prefix + the path below Folder. With
// Recursive, every subfolder of Folder is scanned too (hidden and system
// folders, and symbolic links to folders, are not entered) and looked up by
// its path below Folder. Hidden and system items are matched like any other
// when the index lists them, and left alone when it does not; HiddenItems,
// when given, gets the full local path of each of those left alone in the
// folders scanned (the program's own leftovers are among them). Returns the
// bytes it added to the fetch list.
// Raises EIndexReadError when Index is none.
int64_t CompareFolder(const std::string& Folder, const std::string& Prefix, TFolderIndex* Index,
                      TFetchList& FetchList, TPathList& DeleteFiles, TPathList& CreateFolders,
                      TPathList& SubFolders, TPathList& DeleteFolders, bool Recursive,
                      std::vector<std::string>* HiddenItems = nullptr);

// Reads Folder + FileName ("index.sync" or "index.midx", found ignoring case)
// and compares: a TFolderIndex for ".sync", a TMasterIndex for ".midx" (every
// node compared with Folder + its path). None for a missing file, another
// extension, any read error, an unsafe name, or a master node without an
// index (the work lists may then hold what earlier nodes added). TotalBytes
// becomes the sum of the sizes added to the fetch list. The caller owns the
// result and keeps it while it uses the fetch list. IndexFile, when given,
// is the full path the index is read from instead of Folder + FileName (a
// dry run keeps its index files out of the client tree). HiddenItems: as
// for CompareFolder, over every folder compared.
std::unique_ptr<TObject> LoadIndex(const std::string& FileName, const std::string& Folder, TFetchList& FetchList,
                                   TPathList& DeleteFiles, TPathList& CreateFolders, TPathList& SubFolders,
                                   TPathList& DeleteFolders, int64_t& TotalBytes, bool Recursive,
                                   const std::string& IndexFile = std::string(),
                                   std::vector<std::string>* HiddenItems = nullptr);
