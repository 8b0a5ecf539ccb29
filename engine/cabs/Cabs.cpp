#include "engine/cabs/Cabs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mspack.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/CasePath.h"
#include "platform/TempFile.h"

namespace {

// The library's file access, as its default one does it (stdio), but for
// one thing: a member's temporary file, made empty by CreateTempFile a
// moment before, is opened as it is. The default opens it with "wb", and
// truncating a file, even an empty one, makes ext4 write it out when it is
// closed: 50 ms instead of 13 for a thousand small members, on the thread
// that delivers the pass's items.
struct TCabFile {
    FILE* Fh;
    std::string Name;
};

mspack_file* CabOpen(mspack_system*, const char* name, int mode) {
    FILE* fh = nullptr;
    switch (mode) {
    case MSPACK_SYS_OPEN_READ:
        fh = std::fopen(name, "rb");
        break;
    case MSPACK_SYS_OPEN_WRITE: {
        int fd = ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct stat st;
        // A file that is not empty is emptied, as "wb" would.
        if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_size > 0 && ftruncate(fd, 0) != 0) ||
                        !(fh = fdopen(fd, "wb"))))
            ::close(fd);
        break;
    }
    case MSPACK_SYS_OPEN_UPDATE:
        fh = std::fopen(name, "r+b");
        break;
    case MSPACK_SYS_OPEN_APPEND:
        fh = std::fopen(name, "ab");
        break;
    default:
        break;
    }
    if (!fh)
        return nullptr;
    TCabFile* file = new (std::nothrow) TCabFile{fh, name};
    if (!file)
        std::fclose(fh);
    return reinterpret_cast<mspack_file*>(file);
}

TCabFile* File(mspack_file* file) { return reinterpret_cast<TCabFile*>(file); }

void CabClose(mspack_file* file) {
    if (!file)
        return;
    std::fclose(File(file)->Fh);
    delete File(file);
}

int CabRead(mspack_file* file, void* buffer, int bytes) {
    if (!file || !buffer || bytes < 0)
        return -1;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(bytes), File(file)->Fh);
    return std::ferror(File(file)->Fh) ? -1 : static_cast<int>(n);
}

int CabWrite(mspack_file* file, void* buffer, int bytes) {
    if (!file || !buffer || bytes < 0)
        return -1;
    size_t n = std::fwrite(buffer, 1, static_cast<size_t>(bytes), File(file)->Fh);
    return std::ferror(File(file)->Fh) ? -1 : static_cast<int>(n);
}

int CabSeek(mspack_file* file, off_t offset, int mode) {
    if (!file)
        return -1;
    int whence;
    switch (mode) {
    case MSPACK_SYS_SEEK_START: whence = SEEK_SET; break;
    case MSPACK_SYS_SEEK_CUR: whence = SEEK_CUR; break;
    case MSPACK_SYS_SEEK_END: whence = SEEK_END; break;
    default: return -1;
    }
    return fseeko(File(file)->Fh, offset, whence);
}

off_t CabTell(mspack_file* file) { return file ? ftello(File(file)->Fh) : -1; }

void CabMessage(mspack_file* file, const char* format, ...) {
    if (file)
        std::fprintf(stderr, "%s: ", File(file)->Name.c_str());
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void* CabAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void CabFree(void* p) { std::free(p); }
void CabCopy(void* src, void* dest, size_t bytes) { std::memcpy(dest, src, bytes); }

mspack_system gCabSystem = {CabOpen, CabClose, CabRead, CabWrite, CabSeek, CabTell,
                            CabMessage, CabAlloc, CabFree, CabCopy, nullptr};

struct Decompressor {
    mscab_decompressor* d = mspack_create_cab_decompressor(&gCabSystem);
    ~Decompressor() {
        if (d)
            mspack_destroy_cab_decompressor(d);
    }
};

struct Cabinet {
    mscab_decompressor* d;
    mscabd_cabinet* cab;
    ~Cabinet() {
        if (cab)
            d->close(d, cab);
    }
};

int Send(TCabNotify notify, void* context, int kind, int32_t value, const char* name) {
    TCabEvent ev{value, name};
    return notify ? notify(context, kind, &ev) : 0;
}

int Fatal(TCabNotify notify, void* context, int reason, const char* name) {
    Send(notify, context, CABS_EVENT_FATAL, reason, name);
    return 0;
}

// mkdir -p for a path whose components are already resolved.
bool MakeFolders(const std::string& folder) {
    std::string path;
    size_t pos = 0;
    while (pos < folder.size()) {
        size_t slash = folder.find('/', pos);
        if (slash == std::string::npos)
            slash = folder.size();
        path = folder.substr(0, slash);
        pos = slash + 1;
        if (path.empty())
            continue;
        if (mkdir(path.c_str(), 0777) == 0)
            CaseCacheAdded(path + "/");  // the members after it find it in any case
        else if (errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a member's name ends with the name of a file: not with a
// separator, not with ".".
bool NamesFile(const std::string& name) {
    const size_t sep = name.find_last_of("\\/");
    const std::string last = sep == std::string::npos ? name : name.substr(sep + 1);
    return !last.empty() && last != ".";
}

// Whether one of the folders on the way to a member (a "/" separated path
// below dest) is a symbolic link.
bool ThroughLink(const std::string& dest, const std::string& member) {
    for (size_t at = member.find('/'); at != std::string::npos; at = member.find('/', at + 1)) {
        struct stat st;
        if (lstat(ResolveCasePath(dest, member.substr(0, at)).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

std::string TempBeside(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string dir = target.substr(0, slash + 1);
    std::string base = target.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200);
    std::string temp;
    int fd = CreateTempFile(dir + base + ".cabpart-", temp);
    if (fd < 0)
        return std::string();
    close(fd);
    return temp;
}

} // namespace

namespace {

int Decompress(const char* CabFile, const char* DestFolder, void* Context, TCabNotify Notify) {
    if (!CabFile || !DestFolder)
        return 0;
    int selftest = MSPACK_ERR_OK;
    MSPACK_SYS_SELFTEST(selftest);
    if (selftest != MSPACK_ERR_OK)
        return 0;
    Decompressor dec;
    if (!dec.d)
        return 0;
    Cabinet cab{dec.d, dec.d->open(dec.d, CabFile)};
    if (!cab.cab)
        return Fatal(Notify, Context, CABS_FAIL_OPEN, CabFile);
    if (cab.cab->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB))
        return Fatal(Notify, Context, CABS_FAIL_SPANNED, CabFile);

    // Each member's name is looked up in its folder ignoring case: the
    // folder is listed once for the cabinet, not once for each member (a
    // cabinet of many thousand small files in one folder took minutes).
    TCaseCacheScope caseCache;
    std::string dest = DestFolder;
    if (dest.empty() || dest.back() != '/')
        dest += '/';
    dest = ResolveCasePath(dest);

    // Every name is checked before the first byte is written: a cabinet with
    // one climbing member is refused as a whole, and so is one with a member
    // that names no file (its name ends with a separator or ".": it could
    // only fail once others had replaced their files), or that lies beyond a
    // symbolic link in the folder (the player's own link to elsewhere, which
    // the update never writes through).
    uint64_t totalBytes = 0;
    for (mscabd_file* f = cab.cab->files; f; f = f->next) {
        if (!f->filename || !IsSafeRelativeName(f->filename) || !NamesFile(f->filename) ||
            ThroughLink(dest, ToLocalSeparators(f->filename)))
            return Fatal(Notify, Context, CABS_FAIL_UNSAFE_NAME, f->filename ? f->filename : "");
        totalBytes += f->length;
    }
    if (Send(Notify, Context, CABS_EVENT_OPENED, 0, nullptr) != 0)
        return 0;
    if (!MakeFolders(dest))
        return Fatal(Notify, Context, CABS_FAIL_WRITE, DestFolder);

    // Every member is unpacked beside its target first; only when all are
    // whole do they replace what was there, so a damaged cabinet or a stop
    // leaves the folder's files as they were.
    struct TUnpacked {
        std::vector<std::pair<std::string, std::string>> Files;  // temporary, target
        size_t Placed = 0;  // the first Placed are in place
        ~TUnpacked() {  // whatever ended the unpacking, no temporary stays
            for (size_t i = Placed; i < Files.size(); ++i)
                unlink(Files[i].first.c_str());
        }
    } unpacked;
    uint64_t doneBytes = 0;
    for (mscabd_file* f = cab.cab->files; f; f = f->next) {
        std::string target = ResolveCasePath(dest, ToLocalSeparators(f->filename));
        std::string reported = target.substr(dest.size());
        int32_t size = f->length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(f->length);
        if (Send(Notify, Context, CABS_EVENT_FILE, size, reported.c_str()) != 0)
            return 0;

        size_t slash = target.rfind('/');
        std::string temp = MakeFolders(target.substr(0, slash + 1)) ? TempBeside(target) : std::string();
        if (temp.empty())
            return Fatal(Notify, Context, CABS_FAIL_WRITE, reported.c_str());
        unpacked.Files.emplace_back(temp, target);
        int err = dec.d->extract(dec.d, f, temp.c_str());
        if (err != MSPACK_ERR_OK)
            return Fatal(Notify, Context, err == MSPACK_ERR_WRITE || err == MSPACK_ERR_OPEN ? CABS_FAIL_WRITE
                                                                                          : CABS_FAIL_EXTRACT,
                         reported.c_str());
        doneBytes += f->length;
        int32_t percent = totalBytes ? static_cast<int32_t>(doneBytes * 100 / totalBytes) : 100;
        if (Send(Notify, Context, CABS_EVENT_PROGRESS, percent, nullptr) != 0)
            return 0;
    }
    for (auto& [temp, target] : unpacked.Files) {
        if (rename(temp.c_str(), target.c_str()) != 0)
            return Fatal(Notify, Context, CABS_FAIL_WRITE, target.substr(dest.size()).c_str());
        ++unpacked.Placed;
    }
    return 1;
}

} // namespace

extern "C" int DecompressCabFiles(const char* CabFile, const char* DestFolder, void* Context, TCabNotify Notify) {
    // No C++ exception may leave a C export (out of memory is the only one).
    try {
        return Decompress(CabFile, DestFolder, Context, Notify);
    } catch (...) {
        return 0;
    }
}
