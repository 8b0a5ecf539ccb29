// Index files come from the update site: any bytes, read as "index.sync" and
// as "index.midx", compared with a small local tree, flat and recursive. A
// damaged index gives none; one that reads gives work lists whose paths all
// stay inside the compared folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/SyncIndex.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CasePath.h"

namespace {

std::string g_folder;

// A work-list path names an item below the compared folder: relative, never
// climbing, and not the folder itself ("", ".", "./." would make the folder
// its own subfolder, file or folder to create).
void CheckPath(const std::string& path) {
    FUZZ_CHECK(IsSafeRelativeName(path));
    FUZZ_CHECK(path.find('\\') == std::string::npos);
    bool below = false;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        below |= !part.empty() && part != ".";
        start = end + 1;
    }
    FUZZ_CHECK(below);
}

void CheckList(const TPathList& list) {
    for (const std::string& path : list.Items())
        CheckPath(path);
}

void Load(const std::string& fileName, const uint8_t* data, size_t size, bool recursive) {
    fuzz::WriteFile(g_folder + fileName, data, size);
    TFetchList fetch;
    TPathList deleteFiles, createFolders, subFolders, deleteFolders;
    int64_t total = -1;
    std::unique_ptr<TObject> index =
        LoadIndex(fileName, g_folder, fetch, deleteFiles, createFolders, subFolders, deleteFolders, total, recursive);
    ::unlink((g_folder + fileName).c_str());
    if (!index)
        return;
    for (int i = 0; i < fetch.Count(); ++i) {
        CheckPath(fetch.Path(i));
        FUZZ_CHECK(fetch.Index(i) != nullptr);
        (void)fetch.Index(i)->GetCount();  // the attached index is alive
    }
    CheckList(deleteFiles);
    CheckList(createFolders);
    CheckList(subFolders);
    CheckList(deleteFolders);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A local folder with a little of everything the comparison meets.
    g_folder = fuzz::Scratch() + "client/";
    fuzz::MakeFolder(g_folder);
    fuzz::MakeFolder(g_folder + "data");
    fuzz::MakeFolder(g_folder + "data/maps");
    fuzz::MakeFolder(g_folder + "Cache");
    fuzz::MakeFolder(g_folder + ".hidden");
    const uint8_t bytes[] = "x";
    for (const char* file : {"a.txt", "LUMACorvane.exe", "data/botpack.u", "data/maps/town.map", "Cache/Other.dat",
                             ".hidden/secret"})
        fuzz::WriteFile(g_folder + file, bytes, 1);
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool recursive : {false, true}) {
        Load("index.sync", data, size, recursive);
        Load("index.midx", data, size, recursive);
    }
    return 0;
}
