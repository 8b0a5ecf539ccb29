#include "platform/FolderListing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/FileAttributes.h"

bool TFolderItem::IsDirectory() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool ListFolder(const std::string& folder, std::vector<TFolderItem>& items, bool includeHiddenSystem,
                TItemAttributes what) {
    const bool all = what == TItemAttributes::All || !includeHiddenSystem;
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    DIR* d = opendir(base.c_str());
    if (!d)
        return false;
    // Each item is examined by its name inside the open folder (one step of
    // a path instead of the whole path, twice): in a folder of thousands of
    // files the look-ups were most of a pass that finds nothing to do.
    const int dfd = dirfd(d);
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat lst, st;
        if (fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // vanished
        const bool link = S_ISLNK(lst.st_mode);
        if (link && fstatat(dfd, name, &st, 0) != 0)
            continue;  // a dangling link
        if (!link)
            st = lst;
        TFolderItem item;
        item.Name = name;
        item.Attributes = all ? GetFileAttributes(base + item.Name, st)
                              : (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0);
        if (!includeHiddenSystem && (item.Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
            continue;
        item.LastWriteTime = TimespecToFileTime(st.st_mtim);
        item.IsSymlink = link;
        items.push_back(std::move(item));
    }
    closedir(d);
    return ok;
}

bool ListFolderNames(const std::string& folder, std::vector<std::string>& names) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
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
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return ok;
}
