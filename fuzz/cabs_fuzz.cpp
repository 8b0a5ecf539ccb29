// Cabinets come from the update site. Any bytes handed to libcabs.so as a
// cabinet must be unpacked or refused without harm: nothing is ever written
// outside the destination folder, no temporary member is left behind, and a
// success means that every reported member is there, whole.
//
// Two fences: the kernel (Landlock) refuses every write of this process
// outside the scratch folder and libFuzzer's own folders, and the
// destination lies a few levels down in a "box" whose every other corner is
// checked after each run, so a member that climbs out is caught.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/cabs/Cabs.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CasePath.h"

namespace fs = std::filesystem;

namespace {

std::string g_cab, g_box, g_dest;
std::set<std::string> g_reported;  // the members' names of the current run

struct Member {
    std::string name;
    int32_t size;
};

struct Run {
    std::vector<Member> members;
    bool opened = false;
    bool fatal = false;
};

// A path as the file system reads it: a member's name may carry "a//b" (a
// cabinet's "a\\b") or "a/./b" where the path on disk is "a/b".
std::string Normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

int Notify(void* context, intptr_t kind, const TCabEvent* event) {
    Run& run = *static_cast<Run*>(context);
    FUZZ_CHECK(event != nullptr);
    switch (kind) {
    case CABS_EVENT_OPENED:
        FUZZ_CHECK(!run.opened && run.members.empty());
        run.opened = true;
        break;
    case CABS_EVENT_FILE:
        FUZZ_CHECK(run.opened && event->FileName != nullptr);
        FUZZ_CHECK(IsSafeRelativeName(event->FileName));
        run.members.push_back({event->FileName, event->Value});
        g_reported.insert(Normal(event->FileName));
        break;
    case CABS_EVENT_PROGRESS:
        FUZZ_CHECK(event->Value >= 0 && event->Value <= 100);
        break;
    case CABS_EVENT_FATAL:
        run.fatal = true;
        break;
    default:
        fuzz::Fail("an event kind the library does not announce");
    }
    return 0;
}

// Everything in the box must lie on the way to the destination or in it.
void CheckBox() {
    std::error_code ec;
    if (!fs::exists(g_box, ec))
        return;  // refused before the destination was made
    for (auto it = fs::recursive_directory_iterator(g_box, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        const bool onTheWay = (path + "/").size() <= g_dest.size() && g_dest.compare(0, path.size() + 1, path + "/") == 0;
        if (onTheWay) {
            FUZZ_CHECK(it->is_directory() && !it->is_symlink());
            continue;
        }
        if (path.compare(0, g_dest.size(), g_dest) != 0)
            fuzz::Fail(("written outside the destination: " + path).c_str());
        FUZZ_CHECK(!it->is_symlink());
        // A member may be called anything, also like a temporary file, or
        // lie in a folder called so.
        if (it->is_regular_file() && path.find(".cabpart-") != std::string::npos &&
            g_reported.count(Normal(path.substr(g_dest.size()))) == 0)
            fuzz::Fail(("a temporary member was left behind: " + path).c_str());
    }
    FUZZ_CHECK(!ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_cab = fuzz::Scratch() + "site.cab";
    g_box = fuzz::Scratch() + "box";
    g_dest = g_box + "/one/two/three/four/dest/";
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_cab, data, size);
    Run run;
    g_reported.clear();
    const int ok = DecompressCabFiles(g_cab.c_str(), g_dest.c_str(), &run, Notify);
    CheckBox();
    if (ok) {
        FUZZ_CHECK(run.opened && !run.fatal);
        for (const Member& m : run.members) {
            std::error_code ec;
            fs::path p = g_dest + m.name;
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(p, ec)));
            // A later member of the same name may have replaced an earlier one.
            bool replaced = false;
            for (const Member& other : run.members)
                replaced |= &other != &m && ResolveCasePath(g_dest + other.name) == ResolveCasePath(p.string());
            if (!replaced && m.size >= 0)
                FUZZ_CHECK(fs::file_size(p, ec) == static_cast<uintmax_t>(m.size));
        }
    } else {
        // The handler never asks to stop, so a refusal must say why.
        FUZZ_CHECK(run.fatal);
    }
    std::error_code ec;
    fs::remove_all(g_box, ec);
    FUZZ_CHECK(!ec);
    return 0;
}
