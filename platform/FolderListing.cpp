#include "platform/FolderListing.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "platform/FileAttributes.h"

bool TFolderItem::IsDirectory() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool ListFolder(const std::string& folder, std::vector<TFolderItem>& items, bool includeHiddenSystem) {
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    DIR* d = opendir(base.c_str());
    if (!d)
        return false;
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = base + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0)
            continue;  // vanished, or a dangling link
        TFolderItem item;
        item.Name = name;
        item.Attributes = GetFileAttributes(full);
        if (item.Attributes == 0xFFFFFFFFu)
            continue;
        if (!includeHiddenSystem && (item.Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
            continue;
        item.LastWriteTime = TimespecToFileTime(st.st_mtim);
        struct stat lst;
        item.IsSymlink = lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        items.push_back(std::move(item));
    }
    closedir(d);
    return ok;
}
