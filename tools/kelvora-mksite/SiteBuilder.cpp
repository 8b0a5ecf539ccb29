#include "tools/kelvora-mksite/SiteBuilder.h"
#include "platform/AsciiCase.h"
#include "platform/CasePath.h"

#include "engine/BlockMap.h"
#include "engine/CabUtils.h"
#include "tools/kelvora-mksite/CabWriter.h"
#include "tools/kelvora-mksite/IndexWriter.h"
#include "platform/FileTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

uint64_t FileTimeOf(const struct timespec& ts) { return FileTimeToUInt64(TimespecToFileTime(ts)); }

struct SourceFile {
    std::string Name;  // lower case
    std::string Path;
    int64_t Size = 0;
    struct timespec MTime {};
};

struct SourceFolder {
    std::string Name;  // lower case; empty for the root
    std::string Path;  // ends with "/"
    std::string Rel;   // lower-case path below SOURCE with "/", empty for the root
    struct timespec MTime {};
    bool Deferred = false;
    std::vector<SourceFile> Files;
    std::vector<std::unique_ptr<SourceFolder>> Folders;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::vector<std::string> SplitPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (part == "..")
                throw SiteError("folder paths may not climb with \"..\": " + path);
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

class Builder {
public:
    Builder(const SiteOptions& o, const SiteProgress& p) : opt_(o), progress_(p) {}

    SiteReport Run() {
        root_.Path = opt_.Source;
        struct stat st;
        if (::stat(opt_.Source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw SiteError("SOURCE is not a folder: " + opt_.Source);
        root_.MTime = st.st_mtim;
        Scan(root_);
        std::vector<std::string> defer = opt_.Defer, aliases = opt_.Aliases;
        if (opt_.BuildingImages) {
            if (FindFolder({"cache", "buildingimages"})) {
                defer.push_back("cache/buildingimages");
                aliases.push_back("cache/BuildingImages");
            } else {
                report_.Warnings.push_back("no cache/buildingimages folder in " + opt_.Source);
            }
        }
        for (const auto& d : defer)
            MarkDeferred(d);

        std::string clientDir = opt_.Site + "client/";
        CheckReplaceable(clientDir);
        fs::create_directories(opt_.Site);
        RemoveAbandonedTrees(clientDir);
        std::string tmp = opt_.Site + ".client.new-" + std::to_string(::getpid()) + "/";
        fs::remove_all(tmp);
        try {
            if (opt_.Master) {
                IndexNode node;
                BuildFolder(root_, tmp, &node);
                WriteFileAtomically(tmp + "index.midx", EncodeMasterIndex(node));
            } else {
                BuildFolder(root_, tmp, nullptr);
            }
            for (const auto& a : aliases)
                MakeAlias(tmp, a);
            if (opt_.BeforeSwap)
                opt_.BeforeSwap(tmp);
            SwapIn(tmp, clientDir);
        } catch (...) {
            std::error_code ec;
            fs::remove_all(tmp, ec);
            throw;
        }
        return report_;
    }

private:
    void Scan(SourceFolder& folder) {
        DIR* dir = ::opendir(folder.Path.c_str());
        if (!dir)
            throw std::runtime_error(Errno("cannot list " + folder.Path));
        std::vector<std::string> names;
        errno = 0;
        while (struct dirent* e = ::readdir(dir))
            names.emplace_back(e->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());

        std::map<std::string, std::string> seen;  // lower-case name -> name as found
        for (const auto& name : names) {
            if (name == "." || name == "..")
                continue;
            std::string path = folder.Path + name;
            if (name[0] == '.') {
                // Hidden items (version control, editors' files) are left out
                // of the site; clients would match them if they were listed.
                report_.Warnings.push_back("skipped hidden item " + path);
                continue;
            }
            struct stat lst, st;
            if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) {
                // An item that went away while the folder was read, or a
                // link that leads nowhere, is passed over; any other item
                // left out (a path too long) would be deleted from every
                // client as one the site no longer lists.
                if (errno != ENOENT)
                    throw std::runtime_error(Errno("cannot read " + path));
                report_.Warnings.push_back(Errno("skipped " + path));
                continue;
            }
            bool isDir = S_ISDIR(st.st_mode);
            if (isDir && S_ISLNK(lst.st_mode)) {
                report_.Warnings.push_back("skipped symbolic link to a folder " + path);
                continue;
            }
            if (!isDir && !S_ISREG(st.st_mode)) {
                report_.Warnings.push_back("skipped special file " + path);
                continue;
            }
            // A link to a file elsewhere on the machine would publish that
            // file; links within SOURCE are published as the file they name.
            if (S_ISLNK(lst.st_mode) && !LeadsInsideSource(path)) {
                report_.Warnings.push_back("skipped symbolic link leading outside SOURCE " + path);
                continue;
            }
            if (name.find('\\') != std::string::npos)
                throw SiteError("a name may not hold a backslash (indexes use it between folders): " + path);
            // Refused before anything is written: clients refuse the index of
            // a folder that holds such a name, and a manifest cannot list it.
            if (!IsSafeRelativeName(name) ||
                std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                throw SiteError("clients refuse the name (a drive letter, or a control character): " + path);
            std::string lower = LowerAscii(name);
            if (lower == "index.sync" || lower == "index.midx")
                throw SiteError("the name is reserved for the site's own index: " + path);
            auto [it, fresh] = seen.emplace(lower, name);
            if (!fresh)
                throw SiteError("names differ only in case: " + folder.Path + it->second + " and " + path);

            if (isDir) {
                auto sub = std::make_unique<SourceFolder>();
                sub->Name = lower;
                sub->Path = path + "/";
                sub->Rel = folder.Rel + lower + "/";
                sub->MTime = st.st_mtim;
                Scan(*sub);
                folder.Folders.push_back(std::move(sub));
            } else {
                if (st.st_size > INT32_MAX)
                    throw SiteError("file too large for an index entry (2 GiB at most): " + path);
                folder.Files.push_back({lower, path, st.st_size, st.st_mtim});
            }
        }
    }

    bool LeadsInsideSource(const std::string& path) {
        if (sourceReal_.empty()) {
            char* real = ::realpath(opt_.Source.c_str(), nullptr);
            if (!real)
                throw std::runtime_error(Errno("cannot resolve " + opt_.Source));
            sourceReal_ = std::string(real) + "/";
            std::free(real);
        }
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real)
            return false;
        const bool inside = std::string(real).rfind(sourceReal_, 0) == 0;
        std::free(real);
        return inside;
    }

    SourceFolder* FindFolder(const std::vector<std::string>& parts) {
        SourceFolder* f = &root_;
        for (const auto& part : parts) {
            std::string lower = LowerAscii(part);
            SourceFolder* next = nullptr;
            for (auto& sub : f->Folders)
                if (sub->Name == lower)
                    next = sub.get();
            if (!next)
                return nullptr;
            f = next;
        }
        return f;
    }

    void MarkDeferred(const std::string& folder) {
        auto parts = SplitPath(folder);
        if (parts.empty())
            throw SiteError("--defer needs a folder below SOURCE");
        SourceFolder* f = FindFolder(parts);
        if (!f)
            throw SiteError("--defer: no folder " + folder + " in " + opt_.Source);
        f->Deferred = true;
    }

    void CheckReplaceable(const std::string& clientDir) {
        struct stat st;
        if (::stat(clientDir.c_str(), &st) != 0)
            return;
        if (!S_ISDIR(st.st_mode))
            throw SiteError(clientDir + " exists and is not a folder");
        bool ours = ::access((clientDir + "index.sync").c_str(), F_OK) == 0 ||
                    ::access((clientDir + "index.midx").c_str(), F_OK) == 0;
        if (!ours && !fs::is_empty(clientDir))
            throw SiteError(clientDir + " exists and holds no site index; remove it or choose another SITE");
    }

    // Trees left beside the site by builds that were killed (a new tree not
    // finished, an old one not yet removed) are served like the site and
    // never cleaned otherwise: they go, unless their build still runs. An
    // old tree stays where there is no client folder (it is the last one).
    void RemoveAbandonedTrees(const std::string& clientDir) {
        const bool haveClient = ::access(clientDir.c_str(), F_OK) == 0;
        std::error_code ec;
        for (fs::directory_iterator it(opt_.Site, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::string digits;
            if (name.rfind(".client.new-", 0) == 0)
                digits = name.substr(12);
            else if (name.rfind(".client.old-", 0) == 0 && haveClient)
                digits = name.substr(12);
            if (digits.empty() || digits.size() > 9 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const long pid = std::stol(digits);
            if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::error_code gone;
                fs::remove_all(it->path(), gone);
            }
        }
    }

    void SwapIn(const std::string& tmp, const std::string& clientDir) {
        std::string dir = clientDir.substr(0, clientDir.size() - 1);
        std::string fresh = tmp.substr(0, tmp.size() - 1);
        std::string old = opt_.Site + ".client.old-" + std::to_string(::getpid());
        bool hadOld = ::access(dir.c_str(), F_OK) == 0;
        if (hadOld && ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
            // The two trees traded names in one step: SITE/client/ never
            // went missing. The old one is under the new one's name now.
            old = fresh;
        } else {
            // A file system that cannot exchange names: two renames.
            if (hadOld && ::rename(dir.c_str(), old.c_str()) != 0)
                throw std::runtime_error(Errno("cannot move " + dir + " aside"));
            if (::rename(fresh.c_str(), dir.c_str()) != 0) {
                int err = errno;
                if (hadOld)
                    ::rename(old.c_str(), dir.c_str());
                errno = err;
                throw std::runtime_error(Errno("cannot move the new tree to " + dir));
            }
        }
        if (opt_.AfterSwap)
            opt_.AfterSwap();
        if (hadOld) {
            std::error_code ec;
            fs::remove_all(old, ec);
        }
    }

    // A file that changed since the scan would be published with the size
    // and time the scan found: the index would not describe it.
    void CheckUnchanged(const SourceFile& f) {
        struct stat st;
        if (::stat(f.Path.c_str(), &st) != 0 || st.st_size != f.Size || st.st_mtim.tv_sec != f.MTime.tv_sec ||
            st.st_mtim.tv_nsec != f.MTime.tv_nsec)
            throw SiteError("SOURCE changed while the site was built: " + f.Path + " (build again once it is still)");
    }

    // Copies or packs the folder's files into `out`, writes its index (or
    // fills `node` of the master index) and goes on with its subfolders.
    void BuildFolder(SourceFolder& folder, const std::string& out, IndexNode* node) {
        if (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(Errno("cannot create " + out));
        if (progress_)
            progress_("client/" + folder.Rel);
        ++report_.Folders;

        std::vector<IndexEntry> entries = PlaceFiles(folder, out);
        for (const auto& sub : folder.Folders) {
            EntryKind kind = (node || sub->Deferred) ? EntryKind::Folder : EntryKind::IndexedFolder;
            entries.push_back({sub->Name, FileTimeOf(sub->MTime), 0, "", kind});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const IndexEntry& a, const IndexEntry& b) { return a.Name < b.Name; });

        if (!node) {
            WriteFileAtomically(out + "index.sync", EncodeFolderIndex(entries));
            for (auto& sub : folder.Folders)
                BuildFolder(*sub, out + sub->Name + "/", nullptr);
            return;
        }
        node->Entries = std::move(entries);
        for (auto& sub : folder.Folders) {
            std::string subOut = out + sub->Name + "/";
            if (sub->Deferred) {
                // A deferred folder is the root of a pass of its own.
                IndexNode root;
                BuildFolder(*sub, subOut, &root);
                WriteFileAtomically(subOut + "index.midx", EncodeMasterIndex(root));
            } else {
                auto child = std::make_unique<IndexNode>();
                child->Name = sub->Name;
                BuildFolder(*sub, subOut, child.get());
                node->Children.push_back(std::move(child));
            }
        }
    }

    std::vector<IndexEntry> PlaceFiles(const SourceFolder& folder, const std::string& out) {
        std::vector<IndexEntry> entries;
        std::vector<const SourceFile*> small;
        for (const auto& f : folder.Files) {
            if (opt_.Cabinets && f.Size <= opt_.CabLimit)
                small.push_back(&f);
        }
        if (small.size() < 2)  // a cabinet of one file only adds overhead
            small.clear();
        std::set<const SourceFile*> packed(small.begin(), small.end());

        std::set<std::string> taken;
        for (const auto& f : folder.Files)
            taken.insert(f.Name);
        for (const auto& d : folder.Folders)
            taken.insert(d->Name);

        for (const auto& f : folder.Files) {
            if (packed.count(&f))
                continue;
            // Clients unpack every ".cab" they download: published as it is,
            // such a file would be unpacked over the folder, then deleted and
            // fetched again on every pass. Packed into a cabinet, it arrives
            // as a member and stays a file.
            if (IsCabinetName(f.Name))
                throw SiteError("clients unpack every \".cab\" file they download, so " + f.Path +
                                " cannot be published as it is (rename it, or pack it with --cabinets and a "
                                "--cab-limit of its size or more)");
            CopyFile(f, out + f.Name);
            CheckUnchanged(f);
            entries.push_back({f.Name, FileTimeOf(f.MTime),
                               static_cast<int32_t>(f.Size), "", EntryKind::File});
            ++report_.Files;
            report_.Bytes += f.Size;
            if (opt_.BlockMaps && f.Size >= kBlockMapMinFile)
                WriteBlockMap(f, out, taken);
        }
        int cabNo = 0;
        size_t i = 0;
        while (i < small.size()) {
            std::vector<CabMember> members;
            std::vector<const SourceFile*> group;
            int64_t bytes = 0;
            while (i < small.size() && group.size() < kMaxCabinetMembers &&
                   (group.empty() || bytes + small[i]->Size <= opt_.CabSize)) {
                bytes += small[i]->Size;
                group.push_back(small[i]);
                members.push_back({small[i]->Name, small[i]->Path, small[i]->MTime.tv_sec});
                ++i;
            }
            std::string cabName;
            do
                cabName = "pack" + std::to_string(++cabNo) + ".cab";
            while (taken.count(cabName));
            taken.insert(cabName);

            WriteCabinet(out + cabName, members, opt_.Compress);
            for (const auto* f : group)
                CheckUnchanged(*f);
            struct stat st;
            if (::stat((out + cabName).c_str(), &st) != 0)
                throw std::runtime_error(Errno("cannot read " + out + cabName));
            if (st.st_size > INT32_MAX)
                throw SiteError("cabinet too large for an index entry: " + out + cabName);
            // Every member carries the cabinet's size: whichever member first
            // needs fetching brings the cabinet, and only that one is counted.
            for (const auto* f : group)
                entries.push_back({f->Name, FileTimeOf(f->MTime),
                                   static_cast<int32_t>(st.st_size), cabName, EntryKind::File});
            ++report_.Cabinets;
            report_.PackedFiles += static_cast<int64_t>(group.size());
            report_.Files += static_cast<int64_t>(group.size());
            report_.Bytes += st.st_size;
        }
        return entries;
    }

    // The map describes the site's copy, with the time its index entry gives.
    void WriteBlockMap(const SourceFile& f, const std::string& out, const std::set<std::string>& taken) {
        std::string name = BlockMapName(f.Name);
        if (taken.count(name)) {
            report_.Warnings.push_back("no block map for " + f.Path + ": the folder holds " + name + " itself");
            return;
        }
        if (name.size() > NAME_MAX) {
            report_.Warnings.push_back("no block map for " + f.Path + ": the map's name would be too long");
            return;
        }
        BlockMap map;
        std::string error;
        if (!ComputeBlockMap(out + f.Name, map, error))
            throw std::runtime_error(error);
        map.FileTime = FileTimeOf(f.MTime);
        std::string bytes = EncodeBlockMap(map);
        WriteFileAtomically(out + name, bytes);
        ++report_.BlockMaps;
        report_.BlockMapBytes += static_cast<int64_t>(bytes.size());
    }

    void CopyFile(const SourceFile& f, const std::string& dest) {
        std::error_code ec;
        fs::copy_file(f.Path, dest, fs::copy_options::overwrite_existing, ec);
        if (ec)
            throw std::runtime_error("cannot copy " + f.Path + " to " + dest + ": " + ec.message());
        // Readable by all, as the site's indexes and cabinets are: the
        // source's own modes (a file only its owner may read) would make the
        // server refuse a file its index lists.
        (void)::chmod(dest.c_str(), SiteFileMode());
        // The site's copy keeps the source's time, so that servers announce it.
        struct timespec times[2] = {{0, UTIME_OMIT}, f.MTime};
        ::utimensat(AT_FDCWD, dest.c_str(), times, 0);
    }

    // Lets a folder of the site answer under a mixed-case spelling too: each
    // component spelled differently from its lower-case name gets a symbolic
    // link beside it.
    void MakeAlias(const std::string& out, const std::string& spelling) {
        auto parts = SplitPath(spelling);
        if (parts.empty())
            throw SiteError("--alias needs a folder below client/");
        std::string dir = out;
        for (const auto& part : parts) {
            std::string lower = LowerAscii(part);
            struct stat st;
            if (::stat((dir + lower).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                throw SiteError("--alias: no folder " + spelling + " on the site");
            if (part != lower) {
                std::string link = dir + part;
                struct stat lst;
                if (::lstat(link.c_str(), &lst) != 0) {
                    if (::symlink(lower.c_str(), link.c_str()) != 0)
                        throw std::runtime_error(Errno("cannot link " + link));
                } else if (!S_ISLNK(lst.st_mode)) {
                    throw SiteError("--alias: " + link + " exists already");
                }
            }
            dir += lower + "/";
        }
    }

    const SiteOptions& opt_;
    const SiteProgress& progress_;
    SourceFolder root_;
    std::string sourceReal_;  // SOURCE with its links resolved, ending with "/"
    SiteReport report_;
};

}  // namespace

SiteReport BuildSite(const SiteOptions& options, const SiteProgress& progress) {
    SiteOptions o = options;
    if (o.Source.empty() || o.Site.empty())
        throw SiteError("SOURCE and SITE are both needed");
    if (o.Source.back() != '/')
        o.Source += '/';
    if (o.Site.back() != '/')
        o.Site += '/';
    if (o.CabLimit < 0 || o.CabSize <= 0)
        throw SiteError("cabinet sizes must be positive");
    if (o.Cabinets && (o.CabLimit > kMaxCabinetBytes || o.CabSize > kMaxCabinetBytes))
        throw SiteError("cabinet sizes of at most " + std::to_string(kMaxCabinetBytes) +
                        " bytes: a cabinet counts its blocks of 32 KiB in 16 bits");
    std::error_code ec;
    auto src = fs::weakly_canonical(o.Source, ec);
    auto site = fs::weakly_canonical(o.Site, ec);
    if (!ec) {
        auto s = src.string() + "/", t = site.string() + "/";
        if (t.rfind(s, 0) == 0 || s.rfind(t + "client/", 0) == 0)
            throw SiteError("SITE may not lie inside SOURCE, nor SOURCE inside SITE/client/");
    }
    return Builder(o, progress).Run();
}
