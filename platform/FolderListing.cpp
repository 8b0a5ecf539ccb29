#include "platform/FolderListing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/FileAttributes.h"

bool TFolderItem::IsDirectory() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

namespace {

// Calls each(folder's fd, name) for every name in folder but "." and "..";
// false when the folder cannot be opened or reading it fails.
template <typename Each>
bool ForEachName(const std::string& folder, Each each) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return false;
    const int dfd = dirfd(d);
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            each(dfd, e->d_name);
    }
    closedir(d);
    return ok;
}

}  // namespace

bool ListFolder(const std::string& folder, std::vector<TFolderItem>& items, bool includeHiddenSystem,
                TItemAttributes what) {
    const bool all = what == TItemAttributes::All || !includeHiddenSystem;
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    // Each item is examined by its name inside the open folder (one step of
    // a path instead of the whole path, twice): in a folder of thousands of
    // files the look-ups were most of a pass that finds nothing to do.
    return ForEachName(base, [&](int dfd, const char* name) {
        struct stat lst, st;
        if (fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
            return;  // vanished
        const bool link = S_ISLNK(lst.st_mode);
        if (link && fstatat(dfd, name, &st, 0) != 0)
            return;  // a dangling link
        if (!link)
            st = lst;
        TFolderItem item;
        item.Name = name;
        item.Attributes = all ? GetFileAttributes(base + item.Name, st)
                              : (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0);
        if (!includeHiddenSystem && (item.Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
            return;
        item.LastWriteTime = TimespecToFileTime(st.st_mtim);
        item.IsSymlink = link;
        items.push_back(std::move(item));
    });
}

bool ListFolderNames(const std::string& folder, std::vector<std::string>& names) {
    return ForEachName(folder, [&](int, const char* name) { names.emplace_back(name); });
}
