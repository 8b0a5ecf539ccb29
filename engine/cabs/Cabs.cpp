#include "engine/cabs/Cabs.h"

#include <cerrno>
#include <mspack.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/CasePath.h"
#include "platform/TempFile.h"

namespace {

struct Decompressor {
    mscab_decompressor* d = mspack_create_cab_decompressor(nullptr);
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
        if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

    // Every name is checked before the first byte is written: a cabinet with
    // one climbing member is refused as a whole.
    uint64_t totalBytes = 0;
    for (mscabd_file* f = cab.cab->files; f; f = f->next) {
        if (!f->filename || !IsSafeRelativeName(f->filename))
            return Fatal(Notify, Context, CABS_FAIL_UNSAFE_NAME, f->filename ? f->filename : "");
        totalBytes += f->length;
    }
    if (Send(Notify, Context, CABS_EVENT_OPENED, 0, nullptr) != 0)
        return 0;

    std::string dest = DestFolder;
    if (dest.empty() || dest.back() != '/')
        dest += '/';
    dest = ResolveCasePath(dest);
    if (!MakeFolders(dest))
        return Fatal(Notify, Context, CABS_FAIL_WRITE, DestFolder);

    uint64_t doneBytes = 0;
    for (mscabd_file* f = cab.cab->files; f; f = f->next) {
        std::string target = ResolveCasePath(dest, ToLocalSeparators(f->filename));
        std::string reported = target.substr(dest.size());
        int32_t size = f->length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(f->length);
        if (Send(Notify, Context, CABS_EVENT_FILE, size, reported.c_str()) != 0)
            return 0;

        size_t slash = target.rfind('/');
        if (!MakeFolders(target.substr(0, slash + 1)))
            return Fatal(Notify, Context, CABS_FAIL_WRITE, reported.c_str());
        std::string temp = TempBeside(target);
        if (temp.empty())
            return Fatal(Notify, Context, CABS_FAIL_WRITE, reported.c_str());
        int err = dec.d->extract(dec.d, f, temp.c_str());
        if (err != MSPACK_ERR_OK) {
            unlink(temp.c_str());
            return Fatal(Notify, Context, err == MSPACK_ERR_WRITE || err == MSPACK_ERR_OPEN ? CABS_FAIL_WRITE
                                                                                          : CABS_FAIL_EXTRACT,
                         reported.c_str());
        }
        if (rename(temp.c_str(), target.c_str()) != 0) {
            unlink(temp.c_str());
            return Fatal(Notify, Context, CABS_FAIL_WRITE, reported.c_str());
        }
        doneBytes += f->length;
        int32_t percent = totalBytes ? static_cast<int32_t>(doneBytes * 100 / totalBytes) : 100;
        if (Send(Notify, Context, CABS_EVENT_PROGRESS, percent, nullptr) != 0)
            return 0;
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
