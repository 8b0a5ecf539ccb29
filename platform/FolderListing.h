#pragma once
// The items of one folder as a "*.*" search lists them: files and folders,
// in the order the file system returns them, "." and ".." skipped.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileTime.h"

struct TFolderItem {
    std::string Name;        // as stored on disk
    uint32_t Attributes = 0; // FILE_ATTRIBUTE_* of platform/FileAttributes.h
    FILETIME LastWriteTime;
    bool IsDirectory() const;
    bool IsSymlink = false;  // the item is a symbolic link (its target decides the rest)
};

// Lists folder (ending with "/" or not). When includeHiddenSystem is false,
// hidden and system items are left out. An item that vanishes or cannot be
// examined while listing is skipped; a folder that cannot be opened, or an
// error while reading it, ends the listing (returns false; the items read so
// far stay in items).
//
// What is read of each item's attributes: all of them, or, for a listing
// that includes hidden and system items, only whether it is a folder (the
// rest costs a look-up by the item's whole path; a caller that needs it for
// a few items asks GetFileAttributes for those).
enum class TItemAttributes { All, FolderOnly };
bool ListFolder(const std::string& folder, std::vector<TFolderItem>& items, bool includeHiddenSystem = false,
                TItemAttributes what = TItemAttributes::All);
// The names in folder, nothing more ("." and ".." skipped): for a look for a
// few names, without the cost of examining every item. false as above.
bool ListFolderNames(const std::string& folder, std::vector<std::string>& names);
