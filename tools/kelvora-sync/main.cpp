// kelvora-sync: the headless updater. The same engine as the installer
// window: the client tree, then the building images, with the window's
// excluded names and messages.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <vector>
#include <unistd.h>

#include "core/Threads.h"
#include "engine/ClientSettings.h"
#include "engine/ClientUpdate.h"
#include "engine/Crypto.h"
#include "engine/RateLimit.h"
#include "engine/SiteTrust.h"
#include "engine/SyncMessages.h"
#include "engine/Synchro.h"
#include "platform/SettingsStore.h"
#include "tools/kelvora-sync/ProgressView.h"

namespace {

const char kUsage[] =
    "Usage: kelvora-sync [--site URL]... [--dir FOLDER] [--site-key FILE.pub]\n"
    "                    [--connections N] [--limit-rate RATE] [--dry-run]\n"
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
    "                  \"DefaultSite\" of the settings store, as the window reads it.\n"
    "                  Given several times: when a site cannot be reached, its\n"
    "                  index cannot be read or (with a key) its manifest is\n"
    "                  refused, the next one is tried; a line names the site\n"
    "                  that served. A site that has begun to serve is kept to\n"
    "                  the end, also when a later file fails; an index that\n"
    "                  came but cannot be stored in FOLDER (a full disk) ends\n"
    "                  the run there\n"
    "  --dir FOLDER    the client's folder, as spelled; default: the value\n"
    "                  \"Path\" of the settings store (a whole path)\n"
    "  --site-key FILE.pub\n"
    "                  the site's public key (made by kelvora-mksite --gen-key);\n"
    "                  default: the value \"SiteKeyFile\" of the settings store.\n"
    "                  With a key, the site's signed manifest is fetched first\n"
    "                  and nothing is changed unless its signature verifies, it\n"
    "                  has not expired and its version is not lower than the\n"
    "                  last one accepted (\"SiteManifestVersion\"); without one,\n"
    "                  files are taken as the site serves them\n"
    "  --connections N transfers at once, 1 to 64 (a big file made from its\n"
    "                  changed blocks asks for them over up to N more);\n"
    "                  default: the value \"Connections\" of the settings\n"
    "                  store, else 8\n"
    "  --limit-rate RATE\n"
    "                  at most RATE bytes per second over all connections\n"
    "                  together; K, M and G (1024, 1024^2, 1024^3) may follow,\n"
    "                  as in 10K or 1.5M; 0: no limit. Default: the value\n"
    "                  \"LimitRate\" of the settings store (same form), else none\n"
    "  --dry-run       fetch the index files only (into a temporary folder) and\n"
    "                  print what a pass would delete, create and fetch, with\n"
    "                  the bytes to fetch; nothing in FOLDER changes, and no\n"
    "                  manifest version is recorded. Exit status 0 when the\n"
    "                  site could be read\n"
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
    "Ctrl-C (or SIGTERM, or SIGHUP when the terminal goes away) stops the\n"
    "running pass cleanly: the file being downloaded is never left half\n"
    "written under its name. A second Ctrl-C ends at once. A file of 1 MiB\n"
    "or more that was cut short (a lost connection, Ctrl-C, the program\n"
    "killed) keeps what arrived in a hidden \".NAME.kvpart\" beside it; the\n"
    "next attempt or pass asks the site only for the rest, as long as the\n"
    "site's file is unchanged, else fetches it whole.\n"
    "One that came whole while an item before it failed is kept alike.\n"
    "Such partial files are removed once the site no longer lists the item.\n"
    "\n"
    "Before the files of a folder (or of a whole master-index tree) are fetched,\n"
    "the bytes still to come (a cabinet counted four times: itself and its\n"
    "unpacked members) are compared with the free space of FOLDER's file\n"
    "system; when they do not fit, no file is fetched and the message names\n"
    "the folder, the space needed and the space free.\n"
    "\n"
    "Exit status: the pass's result code: 0 up to date; 1 an index file arrived\n"
    "but could not be read; 4 a cabinet could not be unpacked; 6 an index or a\n"
    "file could not be downloaded; 7 the site's signed manifest was refused, or\n"
    "a file did not match it; 8 not enough free disk space for a folder's\n"
    "files. 130 after Ctrl-C (143 after SIGTERM, 129 after SIGHUP); 64 on a\n"
    "usage error, when the site or folder is not known, or when the settings\n"
    "store exists but cannot be read.\n";

std::atomic<int> gSignal{0};

void OnSignal(int sig) {
    if (gSignal.exchange(sig) != 0)
        _exit(128 + sig);  // a second signal: stop waiting for the clean end
}

int Usage(const std::string& msg) {
    std::fprintf(stderr, "kelvora-sync: %s\nTry 'kelvora-sync --help'.\n", msg.c_str());
    return 64;
}

// The options without a one-letter form.
enum : int {
    kSite = 256,
    kDir,
    kSiteKey,
    kConnections,
    kLimitRate,
    kDryRun,
    kNoImages,
};

const option kOptions[] = {
    {"site", required_argument, nullptr, kSite},
    {"dir", required_argument, nullptr, kDir},
    {"site-key", required_argument, nullptr, kSiteKey},
    {"connections", required_argument, nullptr, kConnections},
    {"limit-rate", required_argument, nullptr, kLimitRate},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"no-images", no_argument, nullptr, kNoImages},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Whether arg names the option that getopt_long found in it (longIndex into
// kOptions, or -1 for a letter) in full: "--name", "--name=VALUE" or "-x".
bool WrittenInFull(const std::string& arg, int longIndex) {
    if (longIndex < 0)
        return arg.size() == 2;
    const std::string name = std::string("--") + kOptions[longIndex].name;
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

// What an option's value must be, for the message when it is missing or
// does not read.
std::string NeedsValue(int opt) {
    switch (opt) {
    case kSite: return "--site needs a value";
    case kDir: return "--dir needs a value";
    case kSiteKey: return "--site-key needs a public key file";
    case kConnections: return "--connections needs a number from 1 to 64";
    case kLimitRate: return "--limit-rate needs a rate in bytes per second, such as 500K or 2M";
    default: return "an option needs a value";
    }
}

struct TPass {
    TThreadedTask* Task = nullptr;
    bool Ended = false;
};

// What a pass reports beyond its result.
struct TPassInfo {
    bool SiteRead = false;  // an index file of the site was read
    bool IndexNotStored = false;  // the site answered an index that could not be stored here
};

// A dry run's plan, one line per item, then a summary.
void PrintPlan(const std::string& source, const std::string& dest, const TSyncTask::TPlan& plan) {
    for (const auto& p : plan.DeleteFiles)
        std::printf("delete %s%s\n", dest.c_str(), TProgressView::Printable(p).c_str());
    for (const auto& p : plan.DeleteFolders)
        std::printf("delete folder %s%s/\n", dest.c_str(), TProgressView::Printable(p).c_str());
    for (const auto& p : plan.CreateFolders)
        std::printf("create folder %s%s/\n", dest.c_str(), TProgressView::Printable(p).c_str());
    for (const auto& [p, bytes] : plan.Fetch)
        std::printf("fetch %s%s %lld bytes\n", dest.c_str(), TProgressView::Printable(p).c_str(),
                    static_cast<long long>(bytes));
    std::printf("kelvora-sync: dry run of %s: %zu files and %zu folders to delete, %zu folders to create, "
                "%zu files to fetch (%lld bytes)\n",
                source.c_str(), plan.DeleteFiles.size(), plan.DeleteFolders.size(), plan.CreateFolders.size(),
                plan.Fetch.size(), static_cast<long long>(plan.FetchBytes));
}

// Bytes of the files rebuilt from their changed blocks, and the bytes that
// came over the line for them, over both passes.
int64_t gDeltaFileBytes = 0, gDeltaLineBytes = 0;

// Whether path holds an Ed25519 public key (as kelvora-mksite --gen-key
// writes it).
bool ReadablePublicKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return !text.empty() && TPublicKey(text).Valid();
}

// Runs one pass to its end or to a signal; returns the result code, or -1
// when a signal stopped it.
int RunPass(const TUpdatePass& update, TProgressView& view, TPassInfo& info_out) {
    const std::string& source = update.Source;
    const std::string& dest = update.Dest;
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
    // What the task reports is read once its thread has ended: after a
    // signal, the worker is still filling its figures and its plan.
    // Stopping it drops the current download.
    pass.Task->Stop();
    int result = -1;
    if (pass.Ended)
        result = pass.Task->ResultCode;
    // What to say of a failed pass, read before the task goes.
    std::string msg = result > 0 ? SyncErrorMessage(*pass.Task) : std::string();
    gDeltaFileBytes += pass.Task->DeltaFileBytes;
    gDeltaLineBytes += pass.Task->DeltaLineBytes;
    info_out.SiteRead = pass.Task->SiteRead;
    info_out.IndexNotStored = pass.Task->IndexNotStored;
    const bool dryRun = pass.Task->DryRun;
    const TSyncTask::TPlan plan = pass.Task->Plan;
    delete pass.Task;
    view.EndPass();
    if (dryRun && result == 0)
        PrintPlan(source, dest, plan);
    if (result > 0) {
        if (msg.empty())
            msg = "the update ended with result " + std::to_string(result);
        std::fprintf(stderr, "kelvora-sync: %s\n", TProgressView::Printable(msg).c_str());
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string site, dir, siteKey;
    std::vector<std::string> sites;
    bool images = true, quiet = false, haveSite = false, haveDir = false, haveKey = false;
    bool dryRun = false, haveRate = false;
    int64_t rate = 0;
    bool haveConnections = false;
    int connections = kDefaultConnections;
    opterr = 0;  // the messages are ours
    // "+": the first word that is no option ends the options, and is refused
    // below, so that arguments are judged in the order given. Without
    // reordering, the argument being read is always argv[at] (a group of
    // letters like "-qx" stays there until its last letter).
    int at = optind, c, longIndex = -1;
    while ((c = getopt_long(argc, argv, "+:hq", kOptions, &longIndex)) != -1) {
        // A missing value: getopt_long names the option by its code only.
        for (int i = 0; c == ':' && kOptions[i].name; ++i)
            if (kOptions[i].val == optopt)
                longIndex = i;
        // Options are taken only as written in full, one a word: no
        // abbreviation ("--dry") and no group of letters ("-qh").
        if (c == '?' || !WrittenInFull(argv[at], longIndex))
            return Usage("unknown argument " + std::string(argv[at]));
        switch (c) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case kSite:
            site = optarg;
            haveSite = true;
            sites.push_back(site);
            break;
        case kDir:
            dir = optarg;
            haveDir = true;
            break;
        case kSiteKey:
            if (!*optarg)
                return Usage(NeedsValue(c));
            siteKey = optarg;
            haveKey = true;
            break;
        case kConnections:
            if (!ParseConnections(optarg, connections))
                return Usage(NeedsValue(c));
            haveConnections = true;
            break;
        case kLimitRate:
            if (!ParseRate(optarg, rate))
                return Usage(NeedsValue(c));
            haveRate = true;
            break;
        case kDryRun: dryRun = true; break;
        case kNoImages: images = false; break;
        case 'q': quiet = true; break;
        case ':': return Usage(NeedsValue(optopt));
        }
        at = optind;
        longIndex = -1;
    }
    // A word that is no option, or "--" (which would end the options).
    if (at < argc)
        return Usage("unknown argument " + std::string(argv[at]));
    // A store that cannot be read (another user's, say) may name the site's
    // key: nothing is taken for missing from it.
    if (!haveSite || !haveDir || !haveKey) {
        if (std::string error = TRegistry().ReadError(); !error.empty())
            return Usage(error + " (make it readable, name another with KELVORA_REGISTRY, or give --site, --dir and --site-key)");
    }
    if (!haveSite) {
        site = ReadClientSetting("DefaultSite");
        sites = {site};
    }
    if (!haveRate)
        rate = ReadLimitRateSetting();
    if (!haveDir)
        dir = ReadClientSetting("Path");
    if (!haveKey)
        siteKey = ReadSiteKeyFile();
    // A key named on the command line that cannot be read is the command's
    // fault, not the site's (it was refused as a site that cannot be trusted).
    if (haveKey && !ReadablePublicKey(siteKey))
        return Usage("--site-key " + siteKey + ": no public key can be read from it (kelvora-mksite --gen-key "
                     "FILE writes one as FILE.pub)");
    if (!haveConnections)
        connections = ReadConnectionsSetting();
    for (auto& s : sites) {
        if (s.empty())
            return Usage("no update site: give --site URL (the settings store has no \"DefaultSite\")");
        if (s.back() != '/')
            s += '/';
    }
    if (dir.empty())
        return Usage("no client folder: give --dir FOLDER (the settings store has no \"Path\")");
    // The store's folder is taken from wherever the program runs only when
    // it is a whole path: a relative one would update (and empty) the
    // current folder.
    if (!haveDir && dir[0] != '/')
        return Usage("the settings store's \"Path\" (" + dir + ") is no whole path: give --dir FOLDER");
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
    try {
        int langId = 0;
        if (ParseLanguageId(ReadClientSetting("LangId"), langId))
            LoadClientLiterals(TranslationsFolder(dir), langId);
    } catch (const std::exception&) {
        // No usable table: the built-in texts.
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal went away
    // Past a file-size limit (ulimit -f) a write must fail, as on a full
    // disk, so that the download reports it and drops its temporary file;
    // the default action would kill the program with the file half written.
    signal(SIGXFSZ, SIG_IGN);
    // A reader that goes away (kelvora-sync | head) must not end a pass half
    // way: what is printed after that is lost, the pass goes on.
    signal(SIGPIPE, SIG_IGN);
    // Lines go out as they are printed, also into a pipe or a log, in order
    // with the messages on standard error.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    InitJoinsWindow();
    InitSynchro(4);
    SetSyncConnections(connections);
    SetDownloadRateLimit(rate);
    SetSyncDryRun(dryRun);
    SetSyncClientFolder(dir);
    ExcludeClientFiles("kelvora-sync");

    TProgressView view(quiet ? TProgressView::Quiet : isatty(STDOUT_FILENO) ? TProgressView::Live
                                                                             : TProgressView::Lines);
    int result = 0;
    // The sites in the order given: the first that can be read serves both
    // passes.
    for (size_t k = 0; k < sites.size() && gSignal.load() == 0; ++k) {
        site = sites[k];
        result = 0;
        TPassInfo info;
        std::shared_ptr<TManifestCheck> check;
        SetSyncManifestCheck(nullptr);
        if (!siteKey.empty()) {
            // The manifest comes in beside the pass's first index, which is
            // read only once the manifest is accepted; then every index file
            // and every file of both passes is checked against it.
            TTrustOptions trust;
            trust.Aborted = [] { return gSignal.load() != 0; };
            // A dry run checks the manifest but records no version: trying
            // out another build of the site must not make the current build
            // look like a rollback afterwards.
            trust.Record = !dryRun;
            check = std::make_shared<TManifestCheck>(site, siteKey, trust);
            SetSyncManifestCheck(check);
        }
        result = RunPass(ClientPass(site, dir), view, info);
        if (check && check->Manifest() && !check->Message().empty())
            std::fprintf(stderr, "kelvora-sync: warning: %s\n", check->Message().c_str());
        const bool unread = result != 0 && !info.SiteRead && gSignal.load() == 0;
        if (unread && info.IndexNotStored) {
            // The site answered: the next one would fail alike.
            std::fprintf(stderr, "kelvora-sync: the index files of %s could not be stored in %s "
                                 "(a full or read-only disk?)\n",
                         site.c_str(), dryRun ? "a temporary folder" : dir.c_str());
            break;
        }
        if (unread && k + 1 < sites.size()) {
            std::fprintf(stderr, "kelvora-sync: %s could not be read; trying %s\n", site.c_str(),
                         sites[k + 1].c_str());
            continue;
        }
        // A site stopped before anything of it was read served nothing.
        if (sites.size() > 1 && (result == 0 || info.SiteRead) && !quiet)
            std::printf("kelvora-sync: served by %s\n", site.c_str());
        break;
    }
    TPassInfo imagesInfo;
    if (result == 0 && images && gSignal.load() == 0)
        result = RunPass(BuildingImagesPass(site, dir), view, imagesInfo);
    DoneSynchro();
    DoneJoinsWindow();

    if (int sig = gSignal.load()) {
        std::fprintf(stderr, "kelvora-sync: stopped\n");
        return 128 + sig;
    }
    if (gDeltaFileBytes > gDeltaLineBytes && !quiet)
        std::printf("kelvora-sync: %.1f MB fetched for %.1f MB of changed big files: saved %.1f MB by reusing local data\n",
                    gDeltaLineBytes / 1e6, gDeltaFileBytes / 1e6, (gDeltaFileBytes - gDeltaLineBytes) / 1e6);
    if (result == 0 && dryRun)
        std::printf("kelvora-sync: dry run: nothing in %s was changed\n", dir.c_str());
    else if (result == 0 && !quiet)
        std::printf("kelvora-sync: %s is up to date\n", dir.c_str());
    return result;
}
