// kelvora-sync: the headless updater. The same engine as the installer
// window: the client tree, then the building images, with the window's
// excluded names and messages.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/Threads.h"
#include "engine/Exclusions.h"
#include "engine/SiteTrust.h"
#include "engine/SyncMessages.h"
#include "engine/Synchro.h"
#include "l10n/Literals.h"
#include "platform/SettingsStore.h"
#include "tools/kelvora-sync/ProgressView.h"

namespace {

const char kSettingsKey[] = "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\";

const char kUsage[] =
    "Usage: kelvora-sync [--site URL] [--dir FOLDER] [--site-key FILE.pub]\n"
    "                    [--no-images] [--quiet]\n"
    "\n"
    "Brings an installed Kelvora Online client up to date with its update site,\n"
    "without a window: the same engine, excluded names and messages as\n"
    "kelvora-installer. It synchronises SITE/client/ into FOLDER (files the site\n"
    "does not list are deleted, except the program's own files and what\n"
    "FOLDER/exclude.ini protects), then, unless --no-images is given, the\n"
    "building images SITE/client/cache/BuildingImages/ into\n"
    "FOLDER/cache/BuildingImages/.\n"
    "\n"
    "Options:\n"
    "  --site URL      the update site (ending with \"/\"); default: the value\n"
    "                  \"DefaultSite\" of the settings store, as the window reads it\n"
    "  --dir FOLDER    the client's folder; default: the value \"Path\" of the\n"
    "                  settings store\n"
    "  --site-key FILE.pub\n"
    "                  the site's public key (made by kelvora-mksite --gen-key);\n"
    "                  default: the value \"SiteKeyFile\" of the settings store.\n"
    "                  With a key, the site's signed manifest is fetched first\n"
    "                  and nothing is changed unless its signature verifies, it\n"
    "                  has not expired and its version is not lower than the\n"
    "                  last one accepted (\"SiteManifestVersion\"); without one,\n"
    "                  files are taken as the site serves them\n"
    "  --no-images     skip the building-images pass\n"
    "  -q, --quiet     print failures only\n"
    "  -h, --help      this text\n"
    "\n"
    "The settings store is the file named by $KELVORA_REGISTRY, else\n"
    "$XDG_CONFIG_HOME/kelvora/registry.reg (key HKEY_LOCAL_MACHINE\\Software\\\n"
    "Kelvora Online Team\\Kelvora Online\\Client\\System).\n"
    "\n"
    "On a terminal one live line shows the overall percentage, the KBytes done\n"
    "of the folder's total, the estimated time left and the current file;\n"
    "otherwise each fetched item is printed on a line of its own. Failures are\n"
    "printed on standard error with the window's message, in the language of\n"
    "the settings store's \"LangId\" when FOLDER/Cache/translations/ has it.\n"
    "\n"
    "Ctrl-C (or SIGTERM) stops the running pass cleanly: the file being\n"
    "downloaded is dropped, never left half written under its name. A second\n"
    "Ctrl-C ends at once.\n"
    "\n"
    "Exit status: the pass's result code: 0 up to date; 1 an index file arrived\n"
    "but could not be read; 4 a cabinet could not be unpacked; 6 an index or a\n"
    "file could not be downloaded; 7 the site's signed manifest was refused, or\n"
    "a file did not match it. 130 after Ctrl-C (143 after SIGTERM); 64 on\n"
    "a usage error or when the site or folder is not known.\n";

std::atomic<int> gSignal{0};

void OnSignal(int sig) {
    if (gSignal.exchange(sig) != 0)
        _exit(128 + sig);  // a second signal: stop waiting for the clean end
}

// A count of connections, 1 to 64.
bool ParseConnections(const std::string& text, int& n) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int v = std::stoi(text);
    if (v < 1 || v > 64)
        return false;
    n = v;
    return true;
}

int Usage(const std::string& msg) {
    std::fprintf(stderr, "kelvora-sync: %s\nTry 'kelvora-sync --help'.\n", msg.c_str());
    return 64;
}

// Reads a value of the settings key; empty when the store or value is missing.
std::string ReadSetting(const char* name) {
    try {
        TRegistry reg;
        if (reg.OpenKeyReadOnly(kSettingsKey))
            return reg.ReadString(name);
    } catch (const std::exception&) {
    }
    return std::string();
}

struct TPass {
    TThreadedTask* Task = nullptr;
    bool Ended = false;
};

// Bytes of the files rebuilt from their changed blocks, and the bytes that
// came over the line for them, over both passes.
int64_t gDeltaFileBytes = 0, gDeltaLineBytes = 0;

// Runs one pass to its end or to a signal; returns the result code, or -1
// when a signal stopped it.
int RunPass(const std::string& source, const std::string& dest, TProgressView& view) {
    TPass pass;
    view.BeginPass(source, dest);
    // Runs on the main thread, inside WaitServing below, while the worker waits.
    auto notify = [&](TSyncTask* sender, int kind, const std::string& text, int arg1, int arg2, bool& cancel) {
        view.Notify(sender, kind, text, arg1, arg2);
        if (kind == 1)
            pass.Ended = true;
        cancel = false;
    };
    pass.Task = StartSync(source, dest, 0, notify, false);
    WaitServing([&] { return pass.Ended || gSignal.load() != 0; });
    int result = -1;
    if (pass.Ended)
        result = pass.Task->ResultCode;
    std::string info = pass.Task->ErrorInfo;
    gDeltaFileBytes += pass.Task->DeltaFileBytes;
    gDeltaLineBytes += pass.Task->DeltaLineBytes;
    // Destroying the task stops it (the current download is dropped) and
    // waits for its thread while serving its last calls.
    delete pass.Task;
    view.EndPass();
    if (result > 0) {
        std::string msg = SyncErrorMessage(result, info);
        if (msg.empty())
            msg = "the update ended with result " + std::to_string(result);
        std::fprintf(stderr, "kelvora-sync: %s\n", msg.c_str());
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string site, dir, siteKey;
    bool images = true, quiet = false, haveSite = false, haveDir = false, haveKey = false;
    bool haveConnections = false;
    int connections = kDefaultConnections;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--site" || a == "--dir") {
            if (i + 1 >= argc)
                return Usage(a + " needs a value");
            (a == "--site" ? site : dir) = argv[++i];
            (a == "--site" ? haveSite : haveDir) = true;
        } else if (a == "--site-key") {
            if (i + 1 >= argc || !*argv[i + 1])
                return Usage(a + " needs a public key file");
            siteKey = argv[++i];
            haveKey = true;
        } else if (a.rfind("--site-key=", 0) == 0) {
            siteKey = a.substr(11);
            if (siteKey.empty())
                return Usage("--site-key needs a public key file");
            haveKey = true;
        } else if (a.rfind("--site=", 0) == 0) {
            site = a.substr(7);
            haveSite = true;
        } else if (a.rfind("--dir=", 0) == 0) {
            dir = a.substr(6);
            haveDir = true;
        } else if (a == "--connections" || a.rfind("--connections=", 0) == 0) {
            std::string v = a == "--connections" ? (i + 1 < argc ? argv[++i] : "") : a.substr(14);
            if (!ParseConnections(v, connections))
                return Usage("--connections needs a number from 1 to 64");
            haveConnections = true;
        } else if (a == "--no-images") {
            images = false;
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else {
            return Usage("unknown argument " + a);
        }
    }
    if (!haveSite)
        site = ReadSetting("DefaultSite");
    if (!haveDir)
        dir = ReadSetting("Path");
    if (!haveKey)
        siteKey = ReadSiteKeyFile();
    if (!haveConnections && !ParseConnections(ReadSetting("Connections"), connections))
        connections = kDefaultConnections;
    if (site.empty())
        return Usage("no update site: give --site URL (the settings store has no \"DefaultSite\")");
    if (dir.empty())
        return Usage("no client folder: give --dir FOLDER (the settings store has no \"Path\")");
    if (site.back() != '/')
        site += '/';
    if (dir.back() != '/')
        dir += '/';
    if (dir[0] != '/') {
        std::error_code ec;
        auto abs = std::filesystem::absolute(dir, ec);
        if (!ec)
            dir = abs.string();
    }

    // The window's translations, from the installation it keeps current: the
    // messages then read as the window's do.
    SetLiteralsFolder(dir + "Cache/translations/");
    try {
        std::string lang = ReadSetting("LangId");
        size_t used = 0;
        int langId = std::stoi(lang.empty() ? std::string("0") : lang, &used, 10);
        if (used == (lang.empty() ? 1 : lang.size()))
            LoadLiterals(langId);
    } catch (const std::exception&) {
        // No usable language or table: the built-in texts.
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Past a file-size limit (ulimit -f) a write must fail, as on a full
    // disk, so that the download reports it and drops its temporary file;
    // the default action would kill the program with the file half written.
    signal(SIGXFSZ, SIG_IGN);

    InitJoinsWindow();
    InitSynchro(4);
    SetSyncConnections(connections);
    // The window's own names, then this program's.
    for (const char* name : {"kelvora-installer", "cabs.dll", "ThreadRegistry.dll", "uninstal.dat", "DiDav18.EXE",
                             "libcabs.so", "libThreadRegistry.so", "kelvora-sync"})
        AddExcludedFile(name);

    TProgressView view(quiet ? TProgressView::Quiet : isatty(STDOUT_FILENO) ? TProgressView::Live
                                                                             : TProgressView::Lines);
    int result = 0;
    TSiteManifest manifest;
    if (!siteKey.empty()) {
        std::string message;
        TTrustOptions trust;
        trust.Aborted = [] { return gSignal.load() != 0; };
        if (LoadSiteManifest(site, siteKey, manifest, message, trust) != TTrustResult::Accepted) {
            if (gSignal.load() == 0)
                std::fprintf(stderr, "kelvora-sync: %s\n", message.c_str());
            result = 7;
        } else {
            // Every index file and every file of both passes is checked.
            SetSyncManifest(std::make_shared<const TSiteManifest>(manifest));
        }
    }
    if (result == 0)
        result = RunPass(site + "client/", dir, view);
    if (result == 0 && images && gSignal.load() == 0)
        result = RunPass(site + "client/cache/BuildingImages/", dir + "cache/BuildingImages/", view);
    DoneSynchro();
    DoneJoinsWindow();

    if (int sig = gSignal.load()) {
        std::fprintf(stderr, "kelvora-sync: stopped\n");
        return 128 + sig;
    }
    if (gDeltaFileBytes > gDeltaLineBytes && !quiet)
        std::printf("kelvora-sync: %.1f MB fetched for %.1f MB of changed big files: saved %.1f MB by reusing local data\n",
                    gDeltaLineBytes / 1e6, gDeltaFileBytes / 1e6, (gDeltaFileBytes - gDeltaLineBytes) / 1e6);
    if (result == 0 && !quiet)
        std::printf("kelvora-sync: %s is up to date\n", dir.c_str());
    return result;
}
