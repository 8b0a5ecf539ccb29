#include "engine/SyncIndex.h"
#include "platform/AsciiCase.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>
#include <sys/stat.h>

#include "platform/CasePath.h"
#include "platform/FileAttributes.h"
#include "platform/FolderListing.h"

namespace {

// The smallest an entry or a node can be in the file: a count larger than the
// rest of the file divided by these is a read error before any allocation.
constexpr size_t kMinEntryBytes = 4 + 8 + 4 + 4 + 1;
constexpr size_t kMinNodeBytes = 1 + 4 + 4;

// A name read from the network, in local form; refused when unsafe or when it
// would stand for the compared folder itself ("", "."). Empty is allowed only
// where the format gives it a meaning (no archive, the nameless node).
std::string CheckedName(const std::string& raw, bool emptyAllowed) {
    if (raw.empty() && emptyAllowed)
        return raw;
    if (!IsSafeRelativeName(raw))
        throw EIndexReadError("unsafe name in index: " + raw);
    return ToLocalSeparators(raw);
}

} // namespace

// --- stream ---------------------------------------------------------------

bool TIndexStream::FromFile(const std::string& path, std::unique_ptr<TIndexStream>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    out = std::make_unique<TIndexStream>(std::move(bytes));
    return true;
}

void TIndexStream::Read(void* buffer, size_t count) {
    if (count > Remaining())
        throw EIndexReadError("index ends early");
    std::memcpy(buffer, bytes_.data() + pos_, count);
    pos_ += count;
}

uint8_t TIndexStream::ReadByte() {
    uint8_t b;
    Read(&b, 1);
    return b;
}

int32_t TIndexStream::ReadInt32() {
    uint8_t b[4];
    Read(b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

FILETIME TIndexStream::ReadFileTime() {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<uint32_t>(ReadInt32());
    ft.dwHighDateTime = static_cast<uint32_t>(ReadInt32());
    return ft;
}

void ReadStreamString(TIndexStream& Stream, std::string& Text) {
    int32_t length = Stream.ReadInt32();
    if (length <= 0) {
        Text.clear();
        return;
    }
    if (static_cast<size_t>(length) > Stream.Remaining())
        throw EIndexReadError("string longer than the rest of the index");
    Text.resize(static_cast<size_t>(length));
    Stream.Read(Text.data(), Text.size());
}

// --- folder index -----------------------------------------------------------

TFolderIndex::TFolderIndex(TIndexStream& Stream) : Entries(new TCollection(0, true)) {
    try {
        int32_t count = Stream.ReadInt32();
        if (count > 0) {
            if (static_cast<size_t>(count) > Stream.Remaining() / kMinEntryBytes)
                throw EIndexReadError("entry count larger than the index");
            Entries->SetCapacity(count);
            for (int32_t i = 0; i < count; ++i) {
                auto entry = std::make_unique<TFolderIndexEntry>();
                std::string raw;
                ReadStreamString(Stream, raw);
                entry->Name = CheckedName(raw, false);
                entry->Time = Stream.ReadFileTime();
                entry->Size = Stream.ReadInt32();
                ReadStreamString(Stream, raw);
                entry->Archive = CheckedName(raw, true);
                entry->Kind = Stream.ReadByte();
                TFolderIndexEntry* e = entry.get();
                Entries->Add(entry.release());
                byName_.emplace(e->Name, e);  // keeps the first of equal names
            }
        }
    } catch (...) {
        delete Entries;
        throw;
    }
}

TFolderIndex::~TFolderIndex() { delete Entries; }

bool TFolderIndex::Find(const std::string& Name, TFolderIndexEntry*& Entry) {
    auto it = byName_.find(LowerAscii(Name));
    if (it == byName_.end()) {
        Entry = nullptr;
        return false;
    }
    Entry = it->second;
    return true;
}

int TFolderIndex::GetCount() { return Entries ? Entries->GetCount() : 0; }

TFolderIndexEntry* TFolderIndex::GetEntry(int Index) {
    return static_cast<TFolderIndexEntry*>(Entries->GetItem(Index));
}

// --- master index -----------------------------------------------------------

TMasterIndex::TMasterIndex(TIndexStream& Stream) { Read(Stream, 0); }

TMasterIndex::TMasterIndex(TIndexStream& Stream, int depth) { Read(Stream, depth); }

void TMasterIndex::Read(TIndexStream& Stream, int depth) {
    if (depth > kMaxDepth)
        throw EIndexReadError("master index nested too deeply");
    try {
        if (Stream.ReadByte() != 0)
            Index = new TFolderIndex(Stream);
        std::string raw;
        ReadStreamString(Stream, raw);
        Name = CheckedName(raw, true);
        int32_t count = Stream.ReadInt32();
        if (count > 0) {
            if (static_cast<size_t>(count) > Stream.Remaining() / kMinNodeBytes)
                throw EIndexReadError("child count larger than the index");
            Children = new TCollection(0, true);
            Children->SetCapacity(count);
            for (int32_t i = 0; i < count; ++i) {
                std::unique_ptr<TMasterIndex> child(new TMasterIndex(Stream, depth + 1));
                Children->Add(child.release());
            }
        }
    } catch (...) {
        delete Index;
        delete Children;
        Index = nullptr;
        Children = nullptr;
        throw;
    }
}

TMasterIndex::~TMasterIndex() {
    delete Index;
    delete Children;
}

int TMasterIndex::GetChildCount() { return Children ? Children->GetCount() : 0; }

TMasterIndex* TMasterIndex::GetChild(int Index) {
    if (!Children)
        throw ECollectionIndexError(Index);
    return static_cast<TMasterIndex*>(Children->GetItem(Index));
}

// --- work lists -------------------------------------------------------------

bool TFetchList::Add(const std::string& Path, TFolderIndex* Index, int64_t Bytes) {
    if (!lowered_.insert(LowerAscii(Path)).second)
        return false;
    items_.emplace_back(Path, Index);
    bytes_.push_back(Bytes);
    return true;
}

bool TFetchList::Contains(const std::string& Path) const { return lowered_.count(LowerAscii(Path)) != 0; }

void TFetchList::Clear() {
    items_.clear();
    bytes_.clear();
    lowered_.clear();
}

bool TPathList::Add(const std::string& Path) {
    auto it = std::lower_bound(items_.begin(), items_.end(), Path,
                               [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
    if (it != items_.end() && CompareNoCase(*it, Path) == 0)
        return false;
    items_.insert(it, Path);
    return true;
}

bool TPathList::Contains(const std::string& Path) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), Path,
                               [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
    return it != items_.end() && CompareNoCase(*it, Path) == 0;
}

// --- comparison -------------------------------------------------------------

namespace {

// Folder and its subfolders at every depth, each before its own subfolders,
// as paths below Folder ("" for Folder itself, else ending with "/").
void CollectFolders(const std::string& folder, const std::string& rel, std::vector<std::string>& out, int depth) {
    out.push_back(rel);
    if (depth >= TMasterIndex::kMaxDepth)
        return;
    std::vector<TFolderItem> items;
    ListFolder(folder + rel, items);
    for (auto& item : items)
        if (item.IsDirectory() && !item.IsSymlink)  // a link could loop or leave the tree
            CollectFolders(folder, rel + item.Name + "/", out, depth + 1);
}

// Whether the path name (below folder, "/" or "\\" separated) leads through
// a symbolic link that the index does not list as a folder at that place.
// A link put in place of a listed folder is the player's own layout and is
// used as that folder; any other link (one the deletion step removes, or a
// hidden or protected one it leaves) is never followed, not even before its
// folder's turn. whole: the last component counts too (a folder to walk into),
// else only the folders before it (a file is written in place of a link).
bool ThroughUnlistedLink(const std::string& folder, const std::string& name, TFolderIndex* index, bool whole) {
    for (size_t at = name.find_first_of("/\\");; at = name.find_first_of("/\\", at + 1)) {
        const bool last = at == std::string::npos;
        if (last && !whole)
            return false;
        const std::string part = last ? name : name.substr(0, at);
        struct stat st;
        if (!part.empty() && ::lstat(ResolveCasePath(folder + ToLocalSeparators(part)).c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            TFolderIndexEntry* entry = nullptr;
            if (!index || !index->Find(part, entry) || !entry ||
                (entry->Kind != ikFolder && entry->Kind != ikIndexedFolder))
                return true;
        }
        if (last)
            return false;
    }
}

} // namespace

int64_t CompareFolder(const std::string& Folder, const std::string& Prefix, TFolderIndex* Index,
                      TFetchList& FetchList, TPathList& DeleteFiles, TPathList& CreateFolders,
                      TPathList& SubFolders, TPathList& DeleteFolders, bool Recursive,
                      std::vector<std::string>* HiddenItems) {
    if (!Index)
        throw EIndexReadError("a folder of the master index has no index");
    int64_t bytes = 0;
    // The folder as a case-ignoring file system would find it ("Maps/" for "maps/").
    const std::string folder = ResolveCasePath(Folder);
    auto fetch = [&](TFolderIndexEntry* entry, const std::string& name) {
        const std::string& item = entry->Archive.empty() ? name : entry->Archive;
        if (ThroughUnlistedLink(folder, item, Index, false))
            return;
        std::string path = Prefix + item;
        if (FetchList.Add(path, Index, entry->Size))
            bytes += entry->Size;
    };

    std::vector<std::string> scan;
    if (Recursive)
        CollectFolders(folder, "", scan, 0);
    else
        scan.push_back("");

    for (const std::string& rel : scan) {
        // Hidden and system items are listed too, so that one the site lists
        // (".name") is matched; those it does not list are left alone.
        std::vector<TFolderItem> items;
        // Only the items the index does not list need their attributes.
        ListFolder(folder + rel, items, true, TItemAttributes::FolderOnly);  // an error ends this folder's listing
        // An item whose name differs in case from its entry's is that entry's
        // copy, unless the entry's own spelling lies beside it: then it is a
        // stray copy, compared and fetched for ever (the fetch writes the
        // site's spelling), which goes as an unlisted one. The names are
        // gathered only when such an item is met.
        std::unordered_set<std::string> spelled;
        auto strayBeside = [&](const std::string& exact) {
            if (spelled.empty())
                for (const TFolderItem& item : items)
                    spelled.insert(rel + item.Name);
            return spelled.count(exact) != 0;
        };
        for (const TFolderItem& item : items) {
            const std::string local = rel + item.Name;
            TFolderIndexEntry* entry = nullptr;
            if (Index->Find(local, entry) && (entry->Name == local || !strayBeside(entry->Name))) {
                entry->Seen = true;
                if (item.IsDirectory()) {
                    if (entry->Kind == ikFile) {
                        // The folder goes under its local spelling; the
                        // file comes under the site's, as its server tells
                        // case apart.
                        DeleteFolders.Add(Prefix + local);
                        fetch(entry, entry->Name);
                    } else if (entry->Kind == ikIndexedFolder) {
                        SubFolders.Add(Prefix + local);
                    }
                } else if (entry->Kind == ikFile) {
                    if (CompareFileTime(entry->Time, item.LastWriteTime) > 0)
                        fetch(entry, entry->Name);
                } else if (entry->Kind == ikFolder || entry->Kind == ikIndexedFolder) {
                    // The site has a folder here. Files are deleted before
                    // folders are created, so the folder takes the file's
                    // place in this same pass.
                    DeleteFiles.Add(Prefix + entry->Name);
                    CreateFolders.Add(Prefix + entry->Name);
                    if (entry->Kind == ikIndexedFolder)
                        SubFolders.Add(Prefix + entry->Name);
                }  // an entry of unknown kind leaves the local file alone
            } else {
                const uint32_t attributes = GetFileAttributes(folder + local);
                if (attributes == INVALID_FILE_ATTRIBUTES)
                    continue;  // gone meanwhile
                if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
                    if (HiddenItems)
                        HiddenItems->push_back(folder + local);
                    continue;  // left alone
                }
                if (attributes & FILE_ATTRIBUTE_ARCHIVE)
                    DeleteFiles.Add(Prefix + local);
                else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                    DeleteFolders.Add(Prefix + local);
            }
        }
    }

    for (int i = 0; i < Index->GetCount(); ++i) {
        TFolderIndexEntry* entry = Index->GetEntry(i);
        if (entry->Seen)
            continue;
        if (entry->Kind != ikFile && ThroughUnlistedLink(folder, entry->Name, Index, false))
            continue;
        switch (entry->Kind) {
        case ikFile:
            fetch(entry, entry->Name);
            break;
        case ikFolder:
            CreateFolders.Add(Prefix + entry->Name);
            break;
        case ikIndexedFolder:
            SubFolders.Add(Prefix + entry->Name);
            CreateFolders.Add(Prefix + entry->Name);
            break;
        default:
            break;
        }
    }
    return bytes;
}

namespace {

void WalkMaster(TMasterIndex* node, const std::string& folder, const std::string& prefix, TFetchList& fetch,
                TPathList& deleteFiles, TPathList& createFolders, TPathList& subFolders, TPathList& deleteFolders,
                int64_t& total, bool recursive, std::vector<std::string>* hidden) {
    total += CompareFolder(folder + prefix, prefix, node->Index, fetch, deleteFiles, createFolders, subFolders,
                           deleteFolders, recursive, hidden);
    for (int i = 0; i < node->GetChildCount(); ++i) {
        TMasterIndex* child = node->GetChild(i);
        if (ThroughUnlistedLink(folder + prefix, child->Name, node->Index, true))
            continue;
        std::string childPrefix = child->Name.empty() ? prefix : prefix + child->Name + "/";
        WalkMaster(child, folder, childPrefix, fetch, deleteFiles, createFolders, subFolders, deleteFolders, total,
                   recursive, hidden);
    }
}

} // namespace

std::unique_ptr<TObject> LoadIndex(const std::string& FileName, const std::string& Folder, TFetchList& FetchList,
                                   TPathList& DeleteFiles, TPathList& CreateFolders, TPathList& SubFolders,
                                   TPathList& DeleteFolders, int64_t& TotalBytes, bool Recursive,
                                   const std::string& IndexFile, std::vector<std::string>* HiddenItems) {
    TotalBytes = 0;
    try {
        std::string folder = Folder;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        std::string path = IndexFile.empty() ? ResolveCasePath(folder + FileName) : IndexFile;
        if (GetFileAttributes(path) == INVALID_FILE_ATTRIBUTES)
            return nullptr;
        size_t dot = FileName.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : LowerAscii(FileName.substr(dot));
        if (ext != ".sync" && ext != ".midx")
            return nullptr;
        std::unique_ptr<TIndexStream> stream;
        if (!TIndexStream::FromFile(path, stream))
            return nullptr;
        if (ext == ".sync") {
            auto index = std::make_unique<TFolderIndex>(*stream);
            TotalBytes += CompareFolder(folder, "", index.get(), FetchList, DeleteFiles, CreateFolders, SubFolders,
                                        DeleteFolders, Recursive, HiddenItems);
            return index;
        }
        auto root = std::make_unique<TMasterIndex>(*stream);
        WalkMaster(root.get(), folder, "", FetchList, DeleteFiles, CreateFolders, SubFolders, DeleteFolders,
                   TotalBytes, Recursive, HiddenItems);
        return root;
    } catch (...) {
        // Any error while reading or comparing: no index (what was read is freed).
        return nullptr;
    }
}
