#include "engine/Synchro.h"
#include "platform/AsciiCase.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <cinttypes>
#include <cstdlib>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/CabUtils.h"
#include "engine/DeltaFetch.h"
#include "engine/Exclusions.h"
#include "engine/HttpTransfer.h"
#include "engine/Prefetch.h"
#include "engine/SiteManifest.h"
#include "engine/SiteTrust.h"
#include "engine/SiteUrl.h"
#include "engine/SyncIndex.h"
#include "engine/URL2File.h"
#include "l10n/Literals.h"
#include "platform/CasePath.h"
#include "platform/FileTime.h"
#include "platform/FolderListing.h"

namespace fs = std::filesystem;

bool TCaseLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

double NowDateTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    double secs = static_cast<double>(ts.tv_sec + local.tm_gmtoff) + ts.tv_nsec / 1e9;
    return secs / 86400.0 + 25569.0;  // 1970-01-01 is day 25569
}

void EstimateTimeLeft(int64_t Total, int64_t Done, int64_t Secs, int32_t& Hours, int32_t& Minutes) {
    if (Done <= 0)
        return;
    // Total is the sum of the sizes the site's index announces, which can
    // be absurd: the product is formed in 128 bits and the hours capped, so
    // the estimate stays a number instead of overflowing.
    __int128 wide = static_cast<__int128>(Total - Done) * Secs / Done;
    int64_t left = wide > INT64_MAX ? INT64_MAX : wide < INT64_MIN ? INT64_MIN : static_cast<int64_t>(wide);
    if (left >= 3600) {
        Hours = left / 3600 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left / 3600);
        Minutes = static_cast<int32_t>((left % 3600) / 60);
    } else {
        Hours = 0;
        Minutes = static_cast<int32_t>(left / 60);
    }
}

int64_t FreeDiskBytes(const std::string& Path) {
    struct statvfs vfs;
    if (::statvfs(Path.c_str(), &vfs) != 0)
        return -1;
    __int128 bytes = static_cast<__int128>(vfs.f_bavail) * vfs.f_frsize;
    return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

int Percent(int64_t Done, int64_t Total) { return Total > 0 ? static_cast<int>(Done * 100 / Total) : 0; }

namespace {

// Whether the body of an item that arrived is what the site published: the
// digest formed while it streamed in, else the file read back.
TFileCheck CheckArrived(const TSiteManifest& manifest, TPrefetcher& pf, int id, const TPrefetcher::TState& st) {
    std::string digest = pf.Digest(id);
    return digest.empty() ? CheckDownload(manifest, st.Url, pf.TempPath(id))
                          : CheckDigest(manifest, st.Url, st.Done, digest);
}

// The part of a URL after its last "/".
std::string UrlFileName(const std::string& url) {
    auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// A big file's new version is put together beside it under this prefix; a
// pass that was killed leaves it behind, hidden.
constexpr char kDeltaTempPrefix[] = ".delta-";

// The program's own leftovers: partial bodies with their info files, and
// changed-block copies.
bool IsLeftoverName(const std::string& name) {
    const size_t n = sizeof(kDeltaTempPrefix) - 1;
    return IsPartialName(name) || (name.size() > n && name.compare(0, n, kDeltaTempPrefix) == 0);
}

// Whether a transfer (of this program or of another update of the same
// folder) holds the lock of a partial body or of a changed-block copy: it
// is being written. An info file goes with its partial body.
bool BeingWritten(std::string path) {
    const size_t n = sizeof(kPartialInfoSuffix) - 1;
    if (path.size() > n && path.compare(path.size() - n, n, kPartialInfoSuffix) == 0)
        path.replace(path.size() - n, n, kPartialSuffix);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The folder part of a path: up to and including its last separator.
std::string FolderPart(const std::string& path) {
    auto p = path.find_last_of("/\\:");
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

void DeleteLocalFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0)
        CaseCacheRemoved(path);
}

// The longest answer taken for a site's first index before its manifest is
// known: a master index of well over a million files.
constexpr int64_t kMaxIndexBeforeManifest = 64ll << 20;

// Items fetched ahead of the one being delivered, and the subfolders whose
// index files are fetched ahead of their turn.
constexpr int kItemsAheadPerConnection = 4;
constexpr int kMinItemsAhead = 16;
constexpr int64_t kBytesAhead = 256ll << 20;
// Items of the folders after the current one that may wait for their turn
// once fetched (a temporary file and a few bytes of state each).
constexpr int kMaxItemsWaiting = 1024;
constexpr int kIndexesAhead = 16;
// Folders read ahead of their turns (each keeps its lists in memory), however
// few items they hold.
constexpr size_t kMaxFoldersAhead = 32;

// Where a transfer stands in the pass, as the prefetcher's queue compares
// keys (byte by byte): depth first, a folder's index files, then its items
// in list order, then its subfolders. So the items of the folder whose turn
// is next go before the index of a folder read far ahead.
enum : char { kOrderIndex = 0, kOrderItem = 1, kOrderSubFolder = 2 };
std::string OrderStep(std::string key, char kind, int n = 0) {
    key += kind;
    if (kind != kOrderIndex)
        for (int shift = 24; shift >= 0; shift -= 8)
            key += static_cast<char>((static_cast<uint32_t>(n) >> shift) & 0xFF);
    return key;
}

// A body big enough to keep a connection busy for long (the prefetcher lets
// few of them run at once).
constexpr int64_t kBulkBytes = 8ll << 20;
bool IsBulk(TFolderIndex* index, const std::string& rel) {
    TFolderIndexEntry* entry = nullptr;
    return index && index->Find(UrlFileName(ToLocalSeparators(rel)), entry) && entry && entry->Size >= kBulkBytes;
}

// With a signed site's manifest, the length it published for a file (an
// answer of another length is refused before it is stored); none known
// without one.
int64_t PublishedSize(const TSiteManifest* manifest, const std::string& url) {
    if (!manifest)
        return kSizeUnknown;
    const std::string rel = manifest->PathOfUrl(url);
    const TManifestEntry* e = rel.empty() ? nullptr : manifest->Find(rel);
    return e ? e->Size : kSizeUnpublished;
}

// A signed site's manifest lists every index the site serves: a folder's
// "index.midx" that it does not list would never be read, and only the
// folder's listed "index.sync" is to be asked for (a round trip less a
// folder).
bool OnlyFolderIndex(const TSiteManifest* manifest, const std::string& url) {
    return PublishedSize(manifest, url + "index.midx") == kSizeUnpublished &&
           PublishedSize(manifest, url + "index.sync") >= 0;
}

// A folder's index files fetched through the prefetcher: "index.midx", else
// "index.sync", each tried once, their bytes counted nowhere (only the
// latter where OnlyFolderIndex). FolderOrder: the folder's place in the
// pass; manifest: the site's, when it is known.
int AddIndexFetch(TPrefetcher& pf, const std::string& url, const std::string& folder, const std::string& FolderOrder,
                  const TSiteManifest* manifest) {
    const int64_t single = PublishedSize(manifest, url + "index.sync");
    if (OnlyFolderIndex(manifest, url))
        return pf.Add(url + "index.sync", folder + "index.sync", 1, -1, std::string(), std::string(),
                      OrderStep(FolderOrder, kOrderIndex), false, single);
    return pf.Add(url + "index.midx", folder + "index.midx", 1, -1, url + "index.sync", folder + "index.sync",
                  OrderStep(FolderOrder, kOrderIndex), false, PublishedSize(manifest, url + "index.midx"), single);
}

// The URL of a subfolder of a folder's lists. The list holds the local
// spelling ("Data" matched the site's "data"); the site's names are lower
// case and its server tells case apart.
std::string SubFolderUrl(const std::string& folderUrl, const std::string& sub) {
    return SiteUrl(folderUrl, LowerAscii(sub)) + "/";
}

// The URL of an item of a folder's lists.
std::string ItemUrl(const std::string& folderUrl, const std::string& rel) { return SiteUrl(folderUrl, rel); }

// The local path of an item, its folders resolved ignoring case (they exist
// by now), its name as the site spells it.
std::string ItemTarget(const std::string& folder, const std::string& rel) {
    std::string local = ToLocalSeparators(rel);
    std::string relFolder = FolderPart(local);
    return ResolveCasePath(folder, relFolder) + local.substr(relFolder.size());
}

}  // namespace

// The state of one folder's synchronisation, shared by its steps.
struct TSyncTask::TFolderRun {
    std::string Url;     // ends with "/"
    std::string Folder;  // ends with "/", resolved ignoring case
    TFetchList FetchList;
    TPathList DeleteFiles, CreateFolders, SubFolders, DeleteFolders;
    std::unique_ptr<TObject> Index;  // what the lists point into; none when no index could be read
    bool Master = false;             // the lists come from a master index
    int64_t Total = 0;               // bytes the lists fetch
    // Empty, or (when the files to fetch do not fit on the disk) the
    // folder, the bytes needed and the bytes free, as ErrorInfo gives them
    // with result 8: then none of its items is fetched.
    std::string SpaceFault;
    // Bytes its fetches take on the disk, as the space check counted them.
    int64_t Needed = 0;
    // Read ahead of its turn, its files might not fit beside what the
    // folders before it still write: its check (and its items) wait for
    // its turn.
    bool SpaceUnsure = false;
    // Over several connections: the group the folder's items count their
    // bytes in, and each item's transfer (-1: not queued, or coming as its
    // changed blocks) up to Next, the first item not yet considered; where
    // the folder stands in the pass (its transfers' order in the queue).
    int Group = 0;
    std::string Order;
    std::vector<int> Ids;
    int Next = 0;
    // Subfolders whose index files were queued (or found asked for).
    int IndexesQueued = 0;
    // Hidden items the index does not list, in the folders it covers, as
    // the comparison found them (full local paths): leftovers of earlier
    // passes are among them.
    std::vector<std::string> Hidden;

    void Clear() {
        Hidden.clear();
        FetchList.Clear();
        DeleteFiles.Clear();
        CreateFolders.Clear();
        SubFolders.Clear();
        DeleteFolders.Clear();
    }
};

TSyncTask::TSyncTask() = default;
TSyncTask::~TSyncTask() = default;

void TSyncTask::Stop() {}

void TSyncTask::Start() { Run(); }

void TSyncTask::Notify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel) {
    CallOnNotify(Kind, Text, Arg1, Arg2, raisingIndexFailure_, Cancel);
}

void TSyncTask::CallOnNotify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool IndexFailure,
                             bool& Cancel) {
    Cancel = false;
    if (!OnNotify || !EngineStarted())
        return;
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset{deliveringIndexFailure_};
    deliveringIndexFailure_ = IndexFailure;
    OnNotify(this, Code(Kind), Text, Arg1, Arg2, Cancel);
}

void TSyncTask::NotifyIndexFailure(const std::string& Message) {
    raisingIndexFailure_ = true;
    bool c = false;
    Notify(TSyncEvent::Progress, Message, 0, kOverallUnchanged, c);
    raisingIndexFailure_ = false;
}

bool TSyncTask::Cancelled() { return false; }

bool TSyncTask::DownloadIdle() {
    if (OnIdle)
        OnIdle();
    return Cancelled();
}

void TSyncTask::Run() {
    // Each folder is listed once for the case-ignoring look-ups of the pass.
    TCaseCacheScope caseCache;
    // A folder destination ends with its separator.
    if (DryRun && !Destination.empty() && FolderPart(Destination) == Destination) {
        // The index files wait in a folder of their own, never in the tree.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvora-plan-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) {
            planTemp_ = std::string(buf.data()) + "/";
            planRoot_ = ResolveDestination(Destination);
            Plan = TPlan();
            ResultCode = Code(PlanFolder(Source, Destination));
            std::error_code ec;
            fs::remove_all(planTemp_, ec);
        } else {
            ResultCode = Code(TSyncResult::DownloadFailed);
            ErrorInfo = pattern;
        }
    } else if (!Destination.empty() && FolderPart(Destination) == Destination) {
        // A signed site's files are checked before they become current,
        // which the transfers ahead do (their bodies wait in temporary files).
        if (Connections > 1 || Manifest || ManifestCheck)
            prefetch_ = std::make_unique<TPrefetcher>(Connections, [this] { return Cancelled(); });
        if (prefetch_ && (Manifest || ManifestCheck))
            prefetch_->HashBodies();
        // The site's first index comes in while its manifest is being checked,
        // before its published size is known: a mirror may not fill the disk
        // with it meanwhile.
        if (prefetch_ && ManifestCheck && !Manifest)
            prefetch_->CapBodies(kMaxIndexBeforeManifest);
        ResultCode = Code(SyncFolder(Source, Destination));
        // What was fetched ahead and never delivered goes with it.
        DropPrepared();
        frames_.clear();
        prefetch_.reset();
        indexAhead_.clear();
    } else {
        const bool arrived = DownloadFile(Source, Destination,
                                          [this](int32_t d, int32_t t, int32_t p, const std::string& u, bool& c) {
                                              DownloadProgress(d, t, p, u, c);
                                          },
                                          [this] { return DownloadIdle(); }) == 0;
        ResultCode = Code(arrived ? TSyncResult::Ok : TSyncResult::DownloadFailed);
        if (!arrived)
            ErrorInfo = Source;
    }
    TaskFinished(this);
    bool cancel = false;
    Notify(TSyncEvent::RunEnded, GetLiteral(LitSynchro1), 0, 100, cancel);
}

namespace {

TDownloadProgress ProgressOf(TSyncTask* task) {
    return [task](int32_t done, int32_t total, int32_t phase, const std::string& url, bool& cancel) {
        task->DownloadProgress(done, total, phase, url, cancel);
    };
}

}  // namespace

TSyncResult TSyncTask::SyncFolder(const std::string& Url, const std::string& FolderIn) {
    std::unique_ptr<TFolderRun> owned;
    if (!prepared_.empty() && prepared_.front().Run->Url == Url) {
        // Its index was read, and its first items queued, while the folders
        // before it were still being delivered.
        owned = std::move(prepared_.front().Run);
        prepared_.pop_front();
        if (owned->SpaceUnsure) {
            // Nothing of it was fetched: its check now is that of its turn.
            owned->SpaceUnsure = false;
            owned->SpaceFault = CheckSpace(*owned);
        }
        bool c = false;
        Notify(TSyncEvent::Progress, GetLiteral(LitSynchro2) + "index.midx", 0, Percent(DoneBytes, TotalBytes), c);
    } else {
        DropPrepared();
        owned = std::make_unique<TFolderRun>();
        owned->Url = Url;
        owned->Order = FolderOrder(frames_);
        // The client tree ignores case: "cache/BuildingImages/" is the local
        // "cache/buildingimages/" when that exists.
        owned->Folder = ResolveDestination(FolderIn);
        const std::string& Folder = owned->Folder;
        std::error_code ec;
        // The folders made here go again when the site's manifest is
        // refused: only those where nothing was, not even a link.
        std::vector<fs::path> made;
        if (ManifestCheck && !Manifest)
            for (fs::path p = fs::path(Folder).parent_path(); !p.empty(); p = p.parent_path()) {
                std::error_code missing;
                if (fs::symlink_status(p, missing).type() != fs::file_type::not_found)
                    break;
                made.push_back(p);
            }
        fs::create_directories(Folder, ec);

        // No stale index may be used. While the site's manifest is still
        // being checked, they go once it is accepted: a refused site changes
        // nothing.
        if (!(prefetch_ && ManifestCheck && !Manifest))
            DropStaleIndexes(Folder);

        TSyncResult fetched = FetchIndex(Url, Folder, owned->Order);
        if (fetched == TSyncResult::ManifestRefused) {
            for (const fs::path& p : made)  // deepest first; each one an empty folder
                ::rmdir(p.c_str());
            return fetched;
        }
        if (fetched != TSyncResult::Ok) {
            std::string msg = "(Synchro)[source = " + Url + "] [Dest = " + Folder + "] [File = index.sync]";
            NotifyIndexFailure(msg);
            ErrorInfo = msg;
            return TSyncResult::DownloadFailed;
        }
        LoadLists(*owned);
        owned->Group = ++groups_;
    }
    TFolderRun& run = *owned;
    const std::string& Folder = run.Folder;
    std::error_code ec;
    if (!run.Index) {
        TotalBytes = 0;  // no figure of the folder before stays behind
        return TSyncResult::IndexUnreadable;
    }
    TotalBytes = run.Total;
    SiteRead = true;
    const bool master = run.Master;
    if (!run.SpaceFault.empty()) {
        // No file body would fit: nothing of the folder changes.
        ErrorInfo = run.SpaceFault;
        run.Clear();
        DropIndexFiles(Folder);
        return TSyncResult::NoDiskSpace;
    }

    // The lists may spell a path as the site does ("data/old.txt" under a
    // master index) while the local tree says "Data/Old.txt".
    try {
        for (const auto& p : run.DeleteFiles.Items()) {
            if (!IsExcludedFile(p) && !MatchesWildcard(p))
                DeleteLocalFile(ResolveCasePath(Folder, p));
        }
    } catch (const std::exception&) {
        // An unexpected failure ends the deletions; the run goes on.
    }
    for (const auto& p : run.DeleteFolders.Items()) {
        std::string path = ResolveCasePath(Folder, p);
        if (!IsExcludedFolder(path))
            if (fs::remove_all(path, ec) > 0)  // never follows a symbolic link out of the tree
                CaseCacheRemoved(path);
    }
    for (const auto& p : run.CreateFolders.Items()) {
        std::string path = ResolveCasePath(Folder, p);
        if (::mkdir(path.c_str(), 0755) == 0)
            CaseCacheAdded(path);
    }

    DoneBytes = 0;
    FileBytes = 0;
    StartTime = NowDateTime();
    // The folder's bytes fetched ahead of its turn came before StartTime.
    estimateFrom_ = prefetch_ ? prefetch_->Arrived(run.Group) : 0;
    estimateGroup_ = run.Group;
    continuedFrom_ = prefetch_ ? prefetch_->Continued(run.Group) : continuedOne_;
    ErrorInfo.clear();
    RemoveStalePartials(run);
    // The subfolders exist now: their index files come beside the folder's
    // items (which go first on the connections), not after them.
    if (!master)
        QueueSubFolderIndexes(run, kIndexesAhead);
    TSyncResult result = FetchAll(run);
    if (!master && result == TSyncResult::Ok)
        result = SyncSubFolders(run);
    DropIndexFiles(Folder);
    return result;
}

void TSyncTask::DropStaleIndexes(const std::string& Folder) {
    // Every spelling: one left in another case would be read in place of
    // the index the site gives. (The look-up finds the next spelling once
    // one is gone; nothing that cannot be removed is tried again.)
    for (const char* name : {"index.midx", "index.sync"}) {
        for (;;) {
            const std::string path = ResolveCasePath(Folder, name);
            if (::unlink(path.c_str()) != 0)
                break;
            CaseCacheRemoved(path);
        }
    }
}

void TSyncTask::DropIndexFiles(const std::string& Folder) {
    if (!MatchesWildcard("index.sync"))
        DeleteLocalFile(ResolveCasePath(Folder, "index.sync"));
    if (!MatchesWildcard("index.midx"))
        DeleteLocalFile(ResolveCasePath(Folder, "index.midx"));
}

std::string TSyncTask::SpaceShortfall(TFolderRun& run, int64_t Pending) {
    run.Needed = 0;
    if (run.FetchList.Count() == 0)
        return std::string();
    // What is still to come: the index's bytes (a cabinet once, whichever of
    // its members brought it), room for each cabinet's unpacked members,
    // less what partial bodies already hold. Every member of a cabinet
    // carries the cabinet's size.
    int64_t needed = run.Total;
    std::map<std::pair<TFolderIndex*, std::string>, int64_t> cabinets;
    for (int i = 0; i < run.FetchList.Count(); ++i) {
        const std::string rel = ToLocalSeparators(run.FetchList.Path(i));
        TFolderIndex* index = run.FetchList.Index(i);
        if (!index)
            continue;
        const std::string name = UrlFileName(rel);
        if (IsCabinetName(rel)) {
            if (cabinets.empty() || cabinets.begin()->first.first != index) {
                cabinets.clear();
                for (int k = 0; k < index->GetCount(); ++k) {
                    TFolderIndexEntry* e = index->GetEntry(k);
                    if (e && !e->Archive.empty())
                        cabinets.emplace(std::make_pair(index, LowerAscii(e->Archive)), e->Size);
                }
            }
            auto cab = cabinets.find(std::make_pair(index, LowerAscii(name)));
            if (cab != cabinets.end())
                needed += kCabinetUnpackFactor * cab->second;
            continue;
        }
        TFolderIndexEntry* entry = nullptr;
        struct stat st;
        std::string part, info;
        PartialPaths(run.Folder + rel, part, info);
        if (index->Find(name, entry) && entry && ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= entry->Size)
            needed -= st.st_size;
    }
    run.Needed = needed;
    const int64_t free = FreeDiskBytes(run.Folder);
    if (free < 0 || needed + Pending <= free)
        return std::string();
    return run.Folder + "\t" + std::to_string(needed) + "\t" + std::to_string(free);
}

bool TSyncTask::RemoveStalePartials(TFolderRun& run) {
    bool removed = false;
    for (const std::string& path : StalePartials(run))
        removed |= ::unlink(path.c_str()) == 0;
    return removed;
}

std::string TSyncTask::CheckSpace(TFolderRun& run, int64_t Pending) {
    std::string fault = SpaceShortfall(run, Pending);
    // Leftovers of earlier passes take room that this pass frees anyway.
    if (!fault.empty() && RemoveStalePartials(run))
        fault = SpaceShortfall(run, Pending);
    return fault;
}

std::vector<std::string> TSyncTask::StalePartials(TFolderRun& run) {
    std::vector<std::string> stale;
    std::set<std::string> wanted;  // lower-case paths of the items' partial bodies and info files
    for (int i = 0; i < run.FetchList.Count(); ++i) {
        std::string part, info;
        PartialPaths(run.Folder + ToLocalSeparators(run.FetchList.Path(i)), part, info);
        wanted.insert(LowerAscii(part));
        wanted.insert(LowerAscii(info));
    }
    // Every folder the index covers (the whole tree of a master index), as
    // the comparison listed it.
    for (const std::string& path : run.Hidden) {
        if (!IsLeftoverName(UrlFileName(path)))
            continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!wanted.count(LowerAscii(path)) && !BeingWritten(path))
            stale.push_back(path);
    }
    return stale;
}

std::string TSyncTask::ResolveDestination(const std::string& Folder) const {
    if (!ClientFolder.empty() && Folder.compare(0, ClientFolder.size(), ClientFolder) == 0)
        return ResolveCasePath(ClientFolder, Folder.substr(ClientFolder.size()));
    return ResolveCasePath(Folder);
}

TSyncResult TSyncTask::PlanFolder(const std::string& Url, const std::string& FolderIn) {
    const std::string folder = ResolveDestination(FolderIn);
    const std::string rel = folder.compare(0, planRoot_.size(), planRoot_) == 0 ? folder.substr(planRoot_.size()) : "";
    // A dry run waits for the manifest's answer before it asks for anything.
    if (TSyncResult trusted = AwaitManifest(); trusted != TSyncResult::Ok)
        return Cancelled() ? TSyncResult::Stopped : trusted;
    auto progress = ProgressOf(this);
    auto aborted = [this] { return DownloadIdle(); };
    // A fresh pair of index files for each folder.
    ::unlink((planTemp_ + "index.midx").c_str());
    ::unlink((planTemp_ + "index.sync").c_str());
    // As a pass asks: with a signed site's manifest, only for the index files
    // it lists, of the length it lists.
    const TSiteManifest* manifest = Manifest.get();
    bool refused = false, unpublished = false;
    auto fetch = [&](const std::string& name) {
        int32_t r = DownloadPublishedFile(Url + name, planTemp_ + name, PublishedSize(manifest, Url + name),
                                          progress, aborted, refused);
        unpublished = unpublished || refused;
        return r;
    };
    std::string name = OnlyFolderIndex(manifest, Url) ? "index.sync" : "index.midx";
    if (int32_t master = fetch(name); master != 0) {
        int32_t single = master;
        if (name == "index.midx") {
            name = "index.sync";
            single = fetch(name);
        }
        if (single != 0) {
            if (unpublished && !Cancelled()) {
                ErrorInfo = Url + name;
                return TSyncResult::ManifestRefused;
            }
            IndexNotStored =
                master == Code(TDownloadResult::FileError) || single == Code(TDownloadResult::FileError);
            ErrorInfo = "(Synchro)[source = " + Url + "] [Dest = " + folder + "] [File = index.sync]";
            return Cancelled() ? TSyncResult::Stopped : TSyncResult::DownloadFailed;
        }
    }
    if (Manifest && CheckDownload(*Manifest, Url + name, planTemp_ + name) != TFileCheck::Ok) {
        ErrorInfo = Url + name;
        return TSyncResult::ManifestRefused;
    }
    TFolderRun run;
    run.Url = Url;
    run.Folder = folder;
    int64_t total = 0;
    // A folder that is not there yet holds nothing: the comparison (which
    // finds a folder ignoring case) must not take one beside it that differs
    // only in case, which the pass leaves alone.
    struct stat st;
    std::string compared = folder;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        compared = planTemp_ + "nothing/";
        ::mkdir(compared.c_str(), 0700);
    }
    std::unique_ptr<TObject> index = LoadIndex(name, compared, run.FetchList, run.DeleteFiles, run.CreateFolders,
                                               run.SubFolders, run.DeleteFolders, total, Recursive, planTemp_ + name,
                                               &run.Hidden);
    if (!index)
        return TSyncResult::IndexUnreadable;
    SiteRead = true;
    for (const auto& p : run.DeleteFiles.Items())
        if (!IsExcludedFile(p) && !MatchesWildcard(p))
            Plan.DeleteFiles.push_back(rel + ToLocalSeparators(p));
    for (const auto& p : run.DeleteFolders.Items())
        if (!IsExcludedFolder(ResolveCasePath(folder, p)))
            Plan.DeleteFolders.push_back(rel + ToLocalSeparators(p));
    for (const auto& p : run.CreateFolders.Items())
        Plan.CreateFolders.push_back(rel + ToLocalSeparators(p));
    for (int i = 0; i < run.FetchList.Count(); ++i) {
        // As the pass counts it (a cabinet: the size its members carry;
        // looked up by its own name, which no entry has, it counted 0).
        const std::string p = ToLocalSeparators(run.FetchList.Path(i));
        const int64_t bytes = run.FetchList.Bytes(i);
        Plan.Fetch.emplace_back(rel + p, bytes);
        Plan.FetchBytes += bytes;
    }
    // Partial bodies of files the site no longer lists go too.
    for (const std::string& path : StalePartials(run))
        Plan.DeleteFiles.push_back(rel + path.substr(folder.size()));
    if (dynamic_cast<TFolderIndex*>(index.get()) == nullptr)
        return TSyncResult::Ok;  // a master index covers its whole tree
    for (int i = 0; i < run.SubFolders.Count() && !Cancelled(); ++i) {
        const std::string& s = run.SubFolders[i];
        TSyncResult r = PlanFolder(SubFolderUrl(run.Url, s), folder + s + "/");
        if (r != TSyncResult::Ok)
            return r;
    }
    return Cancelled() ? TSyncResult::Stopped : TSyncResult::Ok;
}

void TSyncTask::DropPrepared() {
    // A folder read ahead whose turn never came (the pass ended before it)
    // keeps no index file, as one that had its turn keeps none.
    for (auto& p : prepared_) {
        if (!MatchesWildcard("index.sync"))
            DeleteLocalFile(ResolveCasePath(p.Run->Folder, "index.sync"));
        if (!MatchesWildcard("index.midx"))
            DeleteLocalFile(ResolveCasePath(p.Run->Folder, "index.midx"));
    }
    prepared_.clear();
}

bool TSyncTask::IsPrepared(const std::string& Url) const {
    for (auto& p : prepared_)
        if (p.Run->Url == Url)
            return true;
    return false;
}

void TSyncTask::LoadLists(TFolderRun& run, int64_t Pending) {
    run.Index = LoadIndex("index.midx", run.Folder, run.FetchList, run.DeleteFiles, run.CreateFolders,
                          run.SubFolders, run.DeleteFolders, run.Total, Recursive, std::string(), &run.Hidden);
    run.Master = run.Index != nullptr;
    if (!run.Index) {
        // A master index that failed half-way may have filled the lists with
        // entries of its own, now freed: start the folder index afresh.
        run.Clear();
        run.Index = LoadIndex("index.sync", run.Folder, run.FetchList, run.DeleteFiles, run.CreateFolders,
                              run.SubFolders, run.DeleteFolders, run.Total, Recursive, std::string(), &run.Hidden);
    }
    // Before any of its items may be queued. Read ahead, a folder whose
    // files might not fit beside what the folders before it still write is
    // checked again at its turn, as a pass one item at a time checks it.
    if (run.Index)
        run.SpaceFault = CheckSpace(run, Pending);
    if (!run.SpaceFault.empty() && Pending > 0) {
        run.SpaceFault.clear();
        run.SpaceUnsure = true;
    }
}

bool TSyncTask::NextFolder(TFolderRun& run, TFrames& Frames, std::string& Url, std::string& Folder) {
    // Depth first: the folder's own first subfolder, else the next sibling
    // of the nearest folder that has one.
    auto at = [&](TFolderRun& r, int i) {
        const std::string& s = r.SubFolders[i];
        Url = SubFolderUrl(r.Url, s);
        Folder = r.Folder + s + "/";
        return true;
    };
    if (!run.Master && run.SubFolders.Count() > 0) {
        Frames.emplace_back(&run, 0);
        return at(run, 0);
    }
    while (!Frames.empty()) {
        auto& f = Frames.back();
        if (f.second + 1 < f.first->SubFolders.Count()) {
            ++f.second;
            return at(*f.first, f.second);
        }
        Frames.pop_back();
    }
    return false;
}

bool TSyncTask::PrepareNext(TFolderRun& run, bool Wait) {
    if (Recursive || !prefetch_)
        return false;
    // After the last folder prepared, or after run.
    TFolderRun& last = prepared_.empty() ? run : *prepared_.back().Run;
    TFrames frames = prepared_.empty() ? frames_ : prepared_.back().Frames;
    std::string url, folder;
    if (!NextFolder(last, frames, url, folder))
        return false;
    // A folder made at the turn of the one before it is not there yet: its
    // index would have nowhere to go (and the transfer would cost its
    // connection).
    std::string local = ResolveCasePath(folder);
    struct stat sb;
    if (::stat(local.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return false;
    TPrefetcher& pf = *prefetch_;
    auto ahead = indexAhead_.find(url);
    if (ahead == indexAhead_.end()) {
        ahead = indexAhead_.emplace(url, AddIndexFetch(pf, url, folder, FolderOrder(frames), Manifest.get())).first;
        if (!Wait)
            return false;  // looked at again with the next item
    }
    // The folder's index is what the task needs next anyway once the
    // folder before it has delivered its items.
    if (Wait)
        pf.Wait(ahead->second, {});
    TPrefetcher::TState st = pf.State(ahead->second);
    // Whatever went wrong with it is for the folder's own turn to report.
    if (!st.Ended || st.Result != TDownloadResult::Ok)
        return false;
    if (Manifest && CheckArrived(*Manifest, pf, ahead->second, st) != TFileCheck::Ok)
        return false;
    auto next = std::make_unique<TFolderRun>();
    next->Url = url;
    next->Folder = local;
    next->Order = FolderOrder(frames);
    DropStaleIndexes(local);
    int id = ahead->second;
    indexAhead_.erase(ahead);
    if (pf.Commit(id) != 0) {
        pf.Discard(id);
        return false;  // the folder's turn fetches its index again
    }
    // What the folder whose turn it is and those read ahead before this one
    // may still write.
    auto remaining = [&pf](const TFolderRun& r) { return std::max<int64_t>(0, r.Needed - pf.Arrived(r.Group)); };
    int64_t pending = remaining(run);
    for (auto& p : prepared_)
        pending += remaining(*p.Run);
    LoadLists(*next, pending);
    next->Group = ++groups_;
    prepared_.push_back({std::move(next), std::move(frames)});
    return true;
}

TSyncResult TSyncTask::AwaitManifest() {
    if (!ManifestCheck || Manifest)
        return TSyncResult::Ok;
    TTrustResult r = ManifestCheck->Wait([this] { return Cancelled(); });
    if (r == TTrustResult::Accepted) {
        Manifest = ManifestCheck->Manifest();
        if (prefetch_)
            prefetch_->CapBodies(-1);  // every later transfer knows its published size
        return TSyncResult::Ok;
    }
    if (Cancelled())
        return TSyncResult::DownloadFailed;  // as a stop during the index's download
    RefusedManifest = ManifestCheck->Message();
    ErrorInfo = RefusedManifest;
    return TSyncResult::ManifestRefused;
}

std::string TSyncTask::FolderOrder(const TFrames& Frames) {
    return Frames.empty() ? std::string()
                          : OrderStep(Frames.back().first->Order, kOrderSubFolder, Frames.back().second);
}

TSyncResult TSyncTask::FetchIndex(const std::string& Url, const std::string& Folder, const std::string& Order) {
    if (prefetch_) {
        // Through the same connections as the items (a server that takes one
        // connection at a time must not see a second one for the index).
        TPrefetcher& pf = *prefetch_;
        auto ahead = indexAhead_.find(Url);
        bool wasAhead = ahead != indexAhead_.end();
        int id;
        if (wasAhead) {
            id = ahead->second;
            indexAhead_.erase(ahead);
        } else {
            id = AddIndexFetch(pf, Url, Folder, Order, Manifest.get());
        }
        bool c = false;
        Notify(TSyncEvent::Progress, GetLiteral(LitSynchro2) + "index.midx", 0, Percent(DoneBytes, TotalBytes), c);
        for (;;) {
            pf.Wait(id, {});
            // The site's first index came beside the manifest's check; its
            // answer comes first, whatever became of the index.
            if (ManifestCheck && !Manifest) {
                TSyncResult trusted = AwaitManifest();
                if (trusted != TSyncResult::Ok) {
                    pf.Discard(id);
                    return trusted;
                }
                DropStaleIndexes(Folder);
                // Asked for before the manifest was known: a master index it
                // does not list is never read, and the folder's listed
                // "index.sync" is asked for instead, as for every later
                // folder (a mirror's stale "index.midx" is passed over alike).
                if (pf.State(id).Url == Url + "index.midx" && OnlyFolderIndex(Manifest.get(), Url)) {
                    pf.Discard(id);
                    wasAhead = false;
                    id = AddIndexFetch(pf, Url, Folder, Order, Manifest.get());
                    continue;
                }
            }
            TPrefetcher::TState st = pf.State(id);
            if ((st.Result == TDownloadResult::Ok || st.Unpublished) && Manifest) {
                // An index the site did not publish is never read.
                if (st.Unpublished || CheckArrived(*Manifest, pf, id, st) != TFileCheck::Ok) {
                    pf.Discard(id);
                    ErrorInfo = st.Url;
                    return TSyncResult::ManifestRefused;
                }
            }
            // An index that came but cannot be put in place is not stored,
            // as one that could not be written.
            const bool arrived = st.Result == TDownloadResult::Ok;
            if (arrived && pf.Commit(id) == 0)
                return TSyncResult::Ok;
            pf.Discard(id);
            // Each index file is tried once; only a body that could not be
            // stored ahead (its folder was not there yet) is fetched again.
            if (st.Result != TDownloadResult::FileError || !wasAhead) {
                IndexNotStored = arrived || st.NotStored;
                return TSyncResult::DownloadFailed;
            }
            wasAhead = false;
            id = AddIndexFetch(pf, Url, Folder, Order, Manifest.get());
        }
    }
    auto progress = ProgressOf(this);
    auto aborted = [this] { return DownloadIdle(); };
    const int32_t master = DownloadFile(Url + "index.midx", Folder + "index.midx", progress, aborted);
    if (master == 0)
        return TSyncResult::Ok;
    const int32_t single = DownloadFile(Url + "index.sync", Folder + "index.sync", progress, aborted);
    if (single == 0)
        return TSyncResult::Ok;
    IndexNotStored = master == Code(TDownloadResult::FileError) || single == Code(TDownloadResult::FileError);
    return TSyncResult::DownloadFailed;
}

bool TSyncTask::IsDeltaCandidate(TFolderRun& run, const std::string& Rel, TFolderIndex* Index) {
    // A plain file of a size worth a map, whose older copy is here.
    TFolderIndexEntry* entry = nullptr;
    if (!Index || IsCabinetName(Rel) || !Index->Find(UrlFileName(ToLocalSeparators(Rel)), entry) || !entry ||
        !entry->Archive.empty() || entry->Size < kBlockMapMinFile)
        return false;
    struct stat st;
    return ::stat(ResolveCasePath(run.Folder, ToLocalSeparators(Rel)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size > 0;
}

TSyncTask::TDeltaOutcome TSyncTask::FetchDelta(TFolderRun& run, const std::string& Rel, TFolderIndex* Index) {
    TFolderIndexEntry* entry = nullptr;
    Index->Find(UrlFileName(ToLocalSeparators(Rel)), entry);
    const std::string url = ItemUrl(run.Url, Rel);
    const std::string local = ResolveCasePath(run.Folder, ToLocalSeparators(Rel));
    const std::string temp = FolderPart(local) + kDeltaTempPrefix + UrlFileName(local);
    const int64_t before = DoneBytes;
    DeltaStats stats;
    // The line's bytes count as they arrive, as a download's do.
    auto progress = [&](int32_t done, int32_t total, int32_t phase, const std::string& u, bool& cancel) {
        FileBytes = 0;
        DoneBytes = before;
        DownloadProgress(done, total, phase, u, cancel);
    };
    int32_t r = DeltaFetch(url, BlockMapUrl(url), local, temp, entry ? entry->Size : -1,
                           entry ? FileTimeToUInt64(entry->Time) : 0, progress, [this] { return Cancelled(); },
                           stats, Connections);
    DoneBytes = before;
    FileBytes = 0;
    if (r == kDeltaCancelled)
        return TDeltaOutcome::Stopped;
    if (r != kDeltaOk)
        return TDeltaOutcome::FetchWhole;
    if ((Manifest && CheckDownload(*Manifest, url, temp) != TFileCheck::Ok) ||
        ::rename(temp.c_str(), local.c_str()) != 0) {
        ::unlink(temp.c_str());
        return TDeltaOutcome::FetchWhole;
    }
    SetItemTime(local, Index, Rel);
    // A partial body of an earlier whole download of the file is of no use
    // now (unless another update of the folder is writing it).
    std::string part, info;
    PartialPaths(local, part, info);
    if (!BeingWritten(part))
        RemovePartial(local);
    DeltaLineBytes += stats.LineBytes;
    DeltaFileBytes += stats.FileSize;
    // The file is whole: what it reused counts as done with what came.
    DoneBytes = before + (entry ? entry->Size : stats.FileSize);
    doneBase_ += DoneBytes - before;
    return TDeltaOutcome::InPlace;
}

TSyncResult TSyncTask::FetchAll(TFolderRun& run) {
    if (prefetch_)
        return FetchAhead(run);
    TSyncResult result = TSyncResult::Ok;
    for (int i = 0; i < run.FetchList.Count() && result == TSyncResult::Ok && !Cancelled(); ++i) {
        ErrorInfo.clear();
        result = FetchFile(run, run.FetchList.Path(i), run.FetchList.Index(i));
    }
    return result;
}

TSyncResult TSyncTask::FetchFile(TFolderRun& run, const std::string& Rel, TFolderIndex* Index) {
    std::string relFolder = FolderPart(Rel);
    std::string url = ItemUrl(run.Url, Rel);
    // DownloadFile resolves the name ignoring case itself; resolving it here
    // as well would list the folder once more for every new file.
    std::string target = run.Folder + Rel;
    std::string local = target;
    TSyncResult result = TSyncResult::Ok;
    auto progress = ProgressOf(this);
    auto aborted = [this] { return DownloadIdle(); };
    if (IsDeltaCandidate(run, Rel, Index)) {
        TDeltaOutcome d = FetchDelta(run, Rel, Index);
        if (d == TDeltaOutcome::InPlace) {
            bool c = false;
            Notify(TSyncEvent::ItemDone, ResolveCasePath(run.Folder, Rel), 0, 0, c);
            ErrorInfo.clear();
            return TSyncResult::Ok;
        }
        if (d == TDeltaOutcome::Stopped) {
            ErrorInfo = url;
            return TSyncResult::DownloadFailed;
        }
    }
    for (int attempt = 1;; ++attempt) {
        FileBytes = 0;
        // A partial body of an earlier attempt that the answer continues
        // counts as done, not as the line's speed: the body's first report
        // comes before its first read, with the bytes taken up (0 for a body
        // from its start).
        int64_t taken = 0;
        auto reported = [&, first = true](int32_t done, int32_t total, int32_t phase, const std::string& u,
                                          bool& cancel) mutable {
            if (phase == 1 && first) {
                first = false;
                taken = done;
                continuedOne_ += taken;
            }
            progress(done, total, phase, u, cancel);
        };
        if (DownloadFile(url, target, reported, aborted) != 0) {
            result = TSyncResult::DownloadFailed;
            ErrorInfo = url;
        } else {
            // Where the file now lies (a local file that differs in case kept
            // its name): one stat in the common case.
            local = ResolveCasePath(run.Folder, Rel);
            if (IsCabinetName(Rel)) {
                std::string dest = ResolveCasePath(run.Folder, relFolder);
                if (dest.empty() || dest.back() != '/')
                    dest += '/';
                ExtractedFiles.clear();
                bool ok = ExtractCab(local, dest, [this](uint8_t kind, const std::string& name, int32_t value) {
                    return CabEvent(kind, name, value);
                });
                CaseCacheForget(dest);  // the library wrote into it
                if (ok) {
                    SetExtractedTimes(dest, Index);
                    ExtractedFiles.clear();
                    DeleteLocalFile(local);
                    result = TSyncResult::Ok;
                } else {
                    result = TSyncResult::CabinetFailed;
                    ErrorInfo = local;
                }
            } else {
                SetItemTime(local, Index, Rel);
                result = TSyncResult::Ok;
            }
        }
        if (result != TSyncResult::Ok) {
            DoneBytes -= FileBytes;  // the failed attempt leaves the overall progress
            continuedOne_ -= taken;
        }
        if (result == TSyncResult::Ok || attempt >= 3 || Cancelled())
            break;
    }
    if (result == TSyncResult::Ok) {
        bool c = false;
        Notify(TSyncEvent::ItemDone, local, 0, 0, c);
        ErrorInfo.clear();
    }
    return result;
}

void TSyncTask::QueueSubFolderIndexes(TFolderRun& run, int Until) {
    if (!prefetch_)
        return;
    for (; run.IndexesQueued < run.SubFolders.Count() && run.IndexesQueued < Until; ++run.IndexesQueued) {
        const int k = run.IndexesQueued;
        std::string url = SubFolderUrl(run.Url, run.SubFolders[k]);
        if (indexAhead_.count(url) || IsPrepared(url))
            continue;  // asked for already
        const std::string folder = run.Folder + run.SubFolders[k] + "/";
        indexAhead_[url] =
            AddIndexFetch(*prefetch_, url, folder, OrderStep(run.Order, kOrderSubFolder, k), Manifest.get());
    }
}

TSyncResult TSyncTask::SyncSubFolders(TFolderRun& run) {
    TSyncResult result = TSyncResult::Ok;
    const int n = run.SubFolders.Count();
    for (int i = 0; i < n && result == TSyncResult::Ok && !Cancelled(); ++i) {
        // The index files of the next subfolders download while this one
        // is synchronised, so a long line does not cost a round trip per
        // folder in a row.
        QueueSubFolderIndexes(run, i + kIndexesAhead);
        const std::string& s = run.SubFolders[i];
        frames_.emplace_back(&run, i);
        result = SyncFolder(SubFolderUrl(run.Url, s), run.Folder + s + "/");
        frames_.pop_back();
    }
    return result;
}

int64_t TSyncTask::FillAhead(TFolderRun& run, int K, int Window, bool Early, int64_t BytesBefore) {
    TPrefetcher& pf = *prefetch_;
    const int n = run.FetchList.Count();
    run.Ids.resize(n, -1);
    int64_t bytes = pf.TotalBytes(run.Ids.data() + K, run.Next > K ? run.Next - K : 0);
    if (!run.SpaceFault.empty() || run.SpaceUnsure)
        return bytes;  // its files would not fit (or might not): none of them is fetched yet
    // A folder whose turn it is always has its next item on the way.
    while (run.Next < n && run.Next < K + Window &&
           ((run.Next == K && !Early) || BytesBefore + bytes < kBytesAhead)) {
        const std::string& rel = run.FetchList.Path(run.Next);
        if (Early) {
            // The folder's own turn creates its subfolders: an item that
            // lies in one not there yet waits for it.
            std::string relFolder = FolderPart(ToLocalSeparators(rel));
            struct stat sb;
            if (!relFolder.empty() && (::stat(ResolveCasePath(run.Folder, relFolder).c_str(), &sb) != 0 ||
                                       !S_ISDIR(sb.st_mode)))
                return bytes;
        }
        // A file that may come as its changed blocks waits for its turn.
        if (!IsDeltaCandidate(run, rel, run.FetchList.Index(run.Next)))
            run.Ids[run.Next] = QueueItem(run, run.Next);
        ++run.Next;
    }
    return bytes;
}

int TSyncTask::QueueItem(TFolderRun& run, int i) {
    const std::string& rel = run.FetchList.Path(i);
    const std::string url = ItemUrl(run.Url, rel);
    return prefetch_->Add(url, ItemTarget(run.Folder, rel), 3, run.Group, {}, {}, OrderStep(run.Order, kOrderItem, i),
                          IsBulk(run.FetchList.Index(i), rel), PublishedSize(Manifest.get(), url));
}

int TSyncTask::ItemWindow() const { return std::max(kMinItemsAhead, kItemsAheadPerConnection * Connections); }

void TSyncTask::FillFollowing(TFolderRun& run, int Window, bool WaitNext) {
    // As many more items as leave Window transfers unfinished: those of the
    // current folder fetched ahead free their places as they arrive, so the
    // line keeps busy while a big item of the current folder comes in. The
    // folders ahead share one allowance of bytes, beside the current
    // folder's own.
    TPrefetcher& pf = *prefetch_;
    int free = std::min(Window - pf.Unfinished(), kMaxItemsWaiting - pf.Pending());
    int64_t bytesBefore = 0;
    for (size_t k = 0; free > 0 && bytesBefore < kBytesAhead && k < kMaxFoldersAhead; ++k) {
        if (k == prepared_.size() && !PrepareNext(run, WaitNext && k == 0))
            return;
        TFolderRun& next = *prepared_[k].Run;
        const int before = next.Next;
        bytesBefore += FillAhead(next, 0, before + free, true, bytesBefore);
        free -= next.Next - before;
        // A folder not queued whole (its subfolders are not there yet, or its
        // files would not fit) holds the ones after it back.
        if (next.Next < next.FetchList.Count() || !next.SpaceFault.empty())
            return;
    }
}

TSyncResult TSyncTask::FetchAhead(TFolderRun& run) {
    TPrefetcher& pf = *prefetch_;
    const int n = run.FetchList.Count();
    const int window = ItemWindow();
    run.Ids.resize(n, -1);
    doneBase_ = 0;
    TSyncResult result = TSyncResult::Ok;
    for (int i = 0; i < n && result == TSyncResult::Ok && !Cancelled(); ++i) {
        FillAhead(run, i, window, false);
        // With this folder's last items queued, the next folders' indexes
        // are read and their first items queued on the places left free, so
        // the line does not idle between folders. (Without waiting: over one
        // connection the next index comes only after the item being
        // delivered, whose progress must go on meanwhile.)
        if (run.Next == n)
            FillFollowing(run, window, false);
        ErrorInfo.clear();
        const std::string& rel = run.FetchList.Path(i);
        if (run.Ids[i] < 0) {
            DoneBytes = pf.Arrived(run.Group) + doneBase_;
            TDeltaOutcome d = FetchDelta(run, rel, run.FetchList.Index(i));
            if (d == TDeltaOutcome::InPlace) {
                bool c = false;
                Notify(TSyncEvent::ItemDone, ResolveCasePath(run.Folder, rel), 0, 0, c);
                continue;
            }
            if (d == TDeltaOutcome::Stopped) {
                ErrorInfo = ItemUrl(run.Url, rel);
                result = TSyncResult::DownloadFailed;
                break;
            }
            run.Ids[i] = QueueItem(run, i);
        }
        result = DeliverAhead(run, run.Ids[i], rel, run.FetchList.Index(i));
    }
    // Every item delivered: the next folder's index is what the task needs
    // next anyway; its first items go on the line as soon as it is read.
    if (result == TSyncResult::Ok && !Cancelled())
        FillFollowing(run, window, true);
    // Items fetched ahead of a failure or a stop never become current, and
    // their bytes leave the overall figure (a big body that came whole
    // stays as a partial body for the next pass).
    for (int j = 0; j < run.Next; ++j)
        if (run.Ids[j] >= 0)
            pf.Abandon(run.Ids[j]);
    DoneBytes = pf.Arrived(run.Group) + doneBase_;
    return result;
}

TSyncResult TSyncTask::DeliverAhead(TFolderRun& run, int Id, const std::string& Rel, TFolderIndex* Index) {
    TPrefetcher& pf = *prefetch_;
    const std::string url = ItemUrl(run.Url, Rel);
    const std::string name = UnescapeUrlName(UrlFileName(url));  // shown as the site names it
    bool announced = false;
    // The overall figures count what arrives on every connection; the
    // file's percentage is that of the item being delivered.
    auto step = [&](const TPrefetcher::TState& st) {
        DoneBytes = pf.Arrived(run.Group) + doneBase_;
        FileBytes = st.Done;
        UpdateEstimate();
        int overall = Percent(DoneBytes, TotalBytes);
        bool c = false;  // a threaded task ignores the answer; the item's transfer is not stopped by it
        if (!st.Opened) {
            if (!announced)
                Notify(TSyncEvent::Progress, GetLiteral(LitSynchro2) + name, 0, overall, c);
            announced = true;
        } else {
            Notify(TSyncEvent::Progress, GetLiteral(LitSynchro3) + name, Percent(st.Done, st.Total), overall, c);
        }
    };
    std::string local = run.Folder + Rel;
    TSyncResult result = TSyncResult::Ok;
    for (;;) {
        pf.Wait(Id, [&] {
            step(pf.State(Id));
            // While a long item comes in, the places of the items that
            // arrived meanwhile go to the folders ahead.
            if (run.Next == run.FetchList.Count())
                FillFollowing(run, ItemWindow(), false);
        });
        TPrefetcher::TState st = pf.State(Id);
        if (st.Result != TDownloadResult::Ok && !(Manifest && st.Unpublished)) {
            result = TSyncResult::DownloadFailed;
            ErrorInfo = st.Url.empty() ? url : st.Url;
        } else if (Manifest && (st.Unpublished || CheckArrived(*Manifest, pf, Id, st) != TFileCheck::Ok)) {
            // Not what the site published: a failed attempt; the old file stays.
            result = TSyncResult::ManifestRefused;
            ErrorInfo = st.Url;
            pf.Forfeit(Id);
        } else {
            step(st);  // the whole body is here
            local = ResolveCasePath(run.Folder, Rel);
            if (IsCabinetName(Rel)) {
                std::string dest = ResolveCasePath(run.Folder, FolderPart(Rel));
                if (dest.empty() || dest.back() != '/')
                    dest += '/';
                ExtractedFiles.clear();
                bool ok = ExtractCab(pf.TempPath(Id), dest,
                                     [this](uint8_t kind, const std::string& member, int32_t value) {
                                         return CabEvent(kind, member, value);
                                     });
                CaseCacheForget(dest);  // the library wrote into it
                if (ok) {
                    SetExtractedTimes(dest, Index);
                    ExtractedFiles.clear();
                    pf.Discard(Id, true);  // the cabinet itself is not kept
                    result = TSyncResult::Ok;
                } else {
                    result = TSyncResult::CabinetFailed;
                    ErrorInfo = local;
                    pf.Forfeit(Id);
                    // The last attempt leaves the cabinet where ErrorInfo
                    // names it, as a pass one item at a time does.
                    if (st.Attempts >= 3)
                        pf.Commit(Id);
                }
            } else if (pf.Commit(Id) == 0) {
                local = ResolveCasePath(run.Folder, Rel);
                SetItemTime(local, Index, Rel);
                result = TSyncResult::Ok;
            } else {
                result = TSyncResult::DownloadFailed;
                ErrorInfo = url;
                pf.Forfeit(Id);
            }
        }
        if (result != TSyncResult::Ok)
            DoneBytes = pf.Arrived(run.Group) + doneBase_;  // the failed attempt's bytes have left
        if (result == TSyncResult::Ok || st.Attempts >= 3 || Cancelled())
            break;
        pf.Retry(Id);
    }
    if (result == TSyncResult::Ok) {
        bool c = false;
        Notify(TSyncEvent::ItemDone, local, 0, 0, c);
        ErrorInfo.clear();
    }
    return result;
}

namespace {

// Gives a file a time from the site. A file system that keeps coarser times
// than the index (exFAT 10 ms, ext4 with small inodes 1 s, FAT 2 s) stores
// it rounded down, earlier than the site's, and every later pass would fetch
// the file again: the time is then rounded up to the file system's step, the
// smallest of those that it keeps (a later build within the step looks no
// newer than the copy, which a coarser rounding would widen).
void SetSiteTime(const std::string& path, const FILETIME& time) {
    FILETIME want = time, stored;
    for (uint64_t step : {uint64_t{0}, uint64_t{100000}, uint64_t{10000000}, uint64_t{20000000}}) {
        if (step)  // 10 ms, 1 s, 2 s in 100-ns intervals
            want = UInt64ToFileTime((FileTimeToUInt64(time) / step + 1) * step);
        if (!SetFileLastWriteTime(path, want) || !GetFileLastWriteTime(path, stored) ||
            CompareFileTime(stored, time) >= 0)
            return;
    }
}

} // namespace

void TSyncTask::SetItemTime(const std::string& Local, TFolderIndex* Index, const std::string& Rel) {
    // A file that came whole takes the site's time, as unpacked ones do: the
    // time it arrived would hide a later build whose files are older than
    // that moment (built before, published after), and the next comparison
    // would never fetch them. A time still to come is not given (it would
    // hide every build until then): the file keeps the time it arrived.
    TFolderIndexEntry* entry = nullptr;
    if (!Index || !Index->Find(UrlFileName(ToLocalSeparators(Rel)), entry) || !entry)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (CompareFileTime(entry->Time, TimespecToFileTime(now)) <= 0)
        SetSiteTime(Local, entry->Time);
}

void TSyncTask::SetExtractedTimes(const std::string& Folder, TFolderIndex* Index) {
    if (!Index)
        return;
    for (const auto& name : ExtractedFiles) {
        TFolderIndexEntry* entry = nullptr;
        if (Index->Find(name, entry) && entry)
            SetSiteTime(ResolveCasePath(Folder, name), entry->Time);
    }
}

void TSyncTask::DownloadProgress(int64_t Done, int64_t Total, int Phase, const std::string& Url, bool& Cancel) {
    std::string name = UnescapeUrlName(UrlFileName(Url));  // shown as the site names it
    std::string text = Phase == 0   ? GetLiteral(LitSynchro2) + name
                       : Phase == 1 ? GetLiteral(LitSynchro3) + name
                                    : GetLiteral(LitSynchro4);
    DoneBytes += Done - FileBytes;
    FileBytes = Done;
    UpdateEstimate();

    int filePercent = Percent(Done, Total);
    int overall = Percent(DoneBytes, TotalBytes);
    bool c = false;
    if (EngineStarted())
        Notify(TSyncEvent::Progress, text, filePercent, overall, c);
    Cancel = Cancelled() || c;
}

void TSyncTask::UpdateEstimate() {
    // Whole seconds of the elapsed time of day (whole days are dropped).
    double elapsed = NowDateTime() - StartTime;
    double frac = elapsed - std::floor(elapsed);
    int64_t secs = static_cast<int64_t>(std::floor(frac * 86400.0 + 1e-6)) % 86400;
    // The rate is that of the bytes that came since then, over the line:
    // a partial body taken up meanwhile counts as done but came before.
    const int64_t taken = (prefetch_ ? prefetch_->Continued(estimateGroup_) : continuedOne_) - continuedFrom_;
    EstimateTimeLeft(TotalBytes - estimateFrom_ - taken, DoneBytes - estimateFrom_ - taken, secs, HoursLeft,
                     MinutesLeft);
}

bool TSyncTask::CabEvent(uint8_t Kind, const std::string& FileName, int Value) {
    bool c = false;
    if (EngineStarted()) {
        if (Kind == 0) {
            // A member name from the network never leaves the folder.
            if (!IsSafeRelativeName(FileName))
                return false;
            // The library reports the name as it will write it (an existing
            // file that differs in case keeps its name). The old copy stays
            // until the whole cabinet is unpacked, when the new one replaces
            // it: a damaged cabinet or a stop leaves it in place.
            ExtractedFiles.insert(FileName);
            Notify(TSyncEvent::Cabinet, GetLiteral(LitSynchro5) + FileName, Value, kOverallUnchanged, c);
        } else if (Kind == 1 || Kind == 2) {
            Notify(TSyncEvent::Cabinet, std::string(), Value, kOverallUnchanged, c);
        }
    }
    return !(Cancelled() || c);
}
