// kelvora-mksite: builds an update site from a client tree.
#include "tools/kelvora-mksite/SiteBuilder.h"
#include "tools/kelvora-mksite/SiteSigner.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Printed whole to stdout by -h or --help, which then exits 0. The defaults it states (65536,
// 4194304, 30 days, MSZIP) match the starting values of SiteOptions and of validDays in main.
// Changing one without the other makes the help text wrong.
const char kUsage[] =
    "Usage: kelvora-mksite SOURCE SITE [options]\n"
    "       kelvora-mksite --gen-key FILE\n"
    "\n"
    "Builds an update site from the client tree SOURCE: writes SITE/client/ with\n"
    "every file of SOURCE and the index files that kelvora-sync and the installer\n"
    "read. Serve SITE with any web server that sends Content-Length; the site's\n"
    "address is then the address of SITE (ending with \"/\").\n"
    "\n"
    "Names are written in lower case, as clients look them up; two names of one\n"
    "folder that differ only in case are an error. Each entry carries the source\n"
    "file's modification time, so clients fetch what is newer than their copy.\n"
    "Hidden items (names starting with \".\") are skipped. The new tree is built\n"
    "beside the old one and swapped in at the end; an existing SITE/client/ that\n"
    "holds no site index is refused, never deleted.\n"
    "\n"
    "Options:\n"
    "  --master            one \"index.midx\" at the root covering the whole tree,\n"
    "                      instead of an \"index.sync\" in every folder (subfolders\n"
    "                      listed as folders with their own index)\n"
    "  --cabinets          pack the small files of each folder into cabinets\n"
    "                      (\"pack1.cab\", ...), listed with their cabinet's name\n"
    "  --cab-limit BYTES   files up to this size count as small (default 65536)\n"
    "  --cab-size BYTES    file bytes per cabinet, at most (default 4194304)\n"
    "  --no-compress       store cabinet members uncompressed (default MSZIP)\n"
    "  --defer FOLDER      leave FOLDER (below SOURCE, \"/\" or \"\\\" separated) to a\n"
    "                      later pass: the main index lists it as a plain folder,\n"
    "                      which the main pass only creates, and it gets an index\n"
    "                      of its own; may be given more than once\n"
    "  --alias SPELLING    make the folder SPELLING (below client/, any case) also\n"
    "                      answer under that spelling, through symbolic links;\n"
    "                      may be given more than once\n"
    "  --building-images   the client's layout: --defer cache/buildingimages\n"
    "                      --alias cache/BuildingImages (the images pass fetches\n"
    "                      SITE/client/cache/BuildingImages/), when SOURCE has it\n"
    "  --sign KEY          also write SITE/manifest.txt, listing the path, size and\n"
    "                      SHA-256 of every file under SITE/client/, and its\n"
    "                      signature SITE/manifest.sig made with the private key\n"
    "                      KEY (see --gen-key); clients that hold the public key\n"
    "                      refuse any file that does not match it. KEY may lie\n"
    "                      neither in SOURCE nor in SITE (both are published)\n"
    "  --valid-days DAYS   the signed manifest expires after DAYS days (default\n"
    "                      30); clients refuse an expired one, so sign the site\n"
    "                      again before then\n"
    "  --gen-key FILE      write a new Ed25519 key pair and exit: the private key\n"
    "                      to FILE (readable by its owner only) and the public key\n"
    "                      to FILE.pub, which clients are given (kelvora-sync\n"
    "                      --site-key); existing files are never overwritten\n"
    "  --block-maps        beside each file of at least 1 MiB that is not packed\n"
    "                      into a cabinet, write its block map NAME.kbm (listed in\n"
    "                      no index): clients holding an older copy then fetch\n"
    "                      only the blocks that changed, as byte ranges, so the\n"
    "                      server must answer Range requests (most do)\n"
    "  -v, --verbose       name each folder as it is written\n"
    "  -q, --quiet         print errors only\n"
    "  -h, --help          this text\n"
    "\n"
    "Each signed build gets a manifest version higher than the one before (and\n"
    "not lower than the current time in seconds); clients refuse a version lower\n"
    "than one they accepted. The manifest is written after the new tree is in\n"
    "place: a client that updates in between fails its check and retries later.\n"
    "\n"
    "Exit status: 0 on success, 1 when the site could not be built, 2 on a usage\n"
    "error.\n";

// Accepts only a whole, non-negative decimal that fits in int64_t. std::from_chars takes no
// leading spaces or '+'. "12k" fails because rest stops short of end, "" fails because rest ==
// text, and "-5" parses but is refused by v < 0. Overflow returns result_out_of_range. Zero is
// accepted. On failure out is left unchanged.
bool ParseSize(const char* text, int64_t& out) {
    const char* end = text + std::strlen(text);
    int64_t v = 0;
    auto [rest, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || rest != end || rest == text || v < 0)
        return false;
    out = v;
    return true;
}

// Prints the message with a pointer to --help on stderr and returns 2, the usage exit status.
// Callers can therefore write return Usage(...) straight from main.
int Usage(const std::string& msg) {
    std::fprintf(stderr, "kelvora-mksite: %s\nTry 'kelvora-mksite --help'.\n", msg.c_str());
    return 2;
}

// The options without a one-letter form.
enum : int {
    // The codes start at 256 so that they can never equal a one-byte option letter, nor the ':'
    // and '?' that getopt_long returns. The switch in main tells them apart only by these values.
    kMaster = 256,
    kCabinets,
    kCabLimit,
    kCabSize,
    kNoCompress,
    kDefer,
    kAlias,
    kBuildingImages,
    kSign,
    kValidDays,
    kGenKey,
    kBlockMaps,
};

// The table ends with the all-zero entry that getopt_long requires. Each flag is nullptr, so
// getopt_long returns the entry's val, which the switch in main then dispatches on.
const option kOptions[] = {
    {"master", no_argument, nullptr, kMaster},
    {"cabinets", no_argument, nullptr, kCabinets},
    {"cab-limit", required_argument, nullptr, kCabLimit},
    {"cab-size", required_argument, nullptr, kCabSize},
    {"no-compress", no_argument, nullptr, kNoCompress},
    {"defer", required_argument, nullptr, kDefer},
    {"alias", required_argument, nullptr, kAlias},
    {"building-images", no_argument, nullptr, kBuildingImages},
    {"sign", required_argument, nullptr, kSign},
    {"valid-days", required_argument, nullptr, kValidDays},
    {"gen-key", required_argument, nullptr, kGenKey},
    {"block-maps", no_argument, nullptr, kBlockMaps},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// What an option's value must be, for the message when it is missing or
// does not read.
std::string NeedsValue(int opt) {
    // Serves both a missing value (the ':' case, through optopt) and a value that fails ParseSize
    // or the range check. This is why each message states what a valid value looks like.
    switch (opt) {
    case kCabLimit: return "--cab-limit needs a number of bytes";
    case kCabSize: return "--cab-size needs a number of bytes";
    case kDefer: return "--defer needs a folder";
    case kAlias: return "--alias needs a folder";
    case kSign: return "--sign needs a key file";
    case kGenKey: return "--gen-key needs a key file";
    case kValidDays: return "--valid-days needs a number of days from 1 to 36500";
    default: return "an option needs a value";
    }
}

}  // namespace

// Parses the options, then either writes a key pair and exits, or builds the site. When signing,
// the build also prepares, publishes or drops the manifest around the tree swap.
int main(int argc, char** argv) {
    SiteOptions opt;
    std::vector<std::string> positional;
    bool verbose = false, quiet = false, images = false;
    std::string signKey, genKey;
    int64_t validDays = 30;
    // Because the optstring starts with ':', getopt_long returns ':' for a missing value instead
    // of '?'. That lets the switch give NeedsValue's message rather than "unknown option".
    opterr = 0;  // the messages are ours
    int c;
    while ((c = getopt_long(argc, argv, ":hvq", kOptions, nullptr)) != -1) {
        switch (c) {
        // Help wins at once: options parsed before it are ignored, and later ones are never read.
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case kMaster: opt.Master = true; break;
        case kCabinets: opt.Cabinets = true; break;
        case kNoCompress: opt.Compress = false; break;
        case kCabLimit:
        case kCabSize: {
            int64_t n;
            // On failure ParseSize leaves n unset, so the function returns before n is assigned to
            // either field.
            if (!ParseSize(optarg, n))
                return Usage(NeedsValue(c));
            (c == kCabLimit ? opt.CabLimit : opt.CabSize) = n;
            break;
        }
        // Kept exactly as typed. Separators and case are left to BuildSite, which accepts "/" or
        // "\" and any case.
        case kDefer: opt.Defer.push_back(optarg); break;
        case kAlias: opt.Aliases.push_back(optarg); break;
        case kSign:
        case kGenKey:
            // An empty value such as --sign= is refused, because below an empty signKey or genKey
            // means the option was not given.
            if (!*optarg)
                return Usage(NeedsValue(c));
            (c == kSign ? signKey : genKey) = optarg;
            break;
        case kValidDays:
            // The upper bound keeps the seconds small. 36500 days × 86400 = 3,153,600,000 seconds,
            // far inside int64_t when added to the current time.
            if (!ParseSize(optarg, validDays) || validDays < 1 || validDays > 36500)
                return Usage(NeedsValue(c));
            break;
        case kBlockMaps: opt.BlockMaps = true; break;
        case kBuildingImages: images = true; break;
        case 'v': verbose = true; break;
        case 'q': quiet = true; break;
        // Here optopt holds the val of the option that lacked its value, for example kSign, so
        // NeedsValue can name it.
        case ':': return Usage(NeedsValue(optopt));
        default: {
            // An unknown letter (of "-x" or a group like "-vx"), or a word.
            const std::string what = optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                                 : std::string(argv[optind - 1]);
            return Usage("unknown option " + what);
        }
        }
    }
    // By default GNU getopt_long moves non-option words to the end, so SOURCE and SITE may come
    // before or after the options.
    for (int i = optind; i < argc; ++i)
        positional.push_back(argv[i]);
    // Key generation replaces the build entirely. Build options such as --master are accepted here
    // and ignored; only positionals and --sign are refused.
    if (!genKey.empty()) {
        if (!positional.empty() || !signKey.empty())
            return Usage("--gen-key takes no SOURCE, SITE or --sign");
        try {
            GenerateKeyFiles(genKey);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvora-mksite: %s\n", e.what());
            return 1;
        }
        // -q hides only this success line. Errors from GenerateKeyFiles still go to stderr.
        if (!quiet)
            std::printf("kelvora-mksite: private key %s, public key %s.pub\n", genKey.c_str(), genKey.c_str());
        return 0;
    }
    // Exactly two words: one too few or one too many is a usage error, exit 2.
    if (positional.size() != 2)
        return Usage("SOURCE and SITE are needed");
    opt.Source = positional[0];
    opt.Site = positional[1];
    opt.BuildingImages = images;

    try {
        // A key that cannot sign is found before the new tree replaces the
        // old one, which would then go out with the old manifest.
        if (!signKey.empty())
            CheckSigningKey(signKey, opt.Source, opt.Site);
        // Left empty unless -v is given, which matches BuildSite's default of no progress calls.
        SiteProgress progress;
        if (verbose)
            progress = [](const std::string& folder) { std::printf("  %s\n", folder.c_str()); };
        // The manifest is made from the new tree before it replaces the old
        // one, so that the site serves new files under an old manifest only
        // for the moment between the swap and the manifest's renames.
        SignOptions so;
        so.Site = opt.Site;
        so.KeyFile = signKey;
        // The seconds are computed even when not signing, because so is only read through the
        // lambdas below. For example, 30 days gives 2,592,000 seconds.
        so.ValidSeconds = validDays * 24 * 3600;
        SignedManifest signedManifest;
        if (!signKey.empty()) {
            // Both lambdas capture so, signedManifest and opt by reference. This is valid only
            // because BuildSite calls them before returning. BeforeSwap fills signedManifest,
            // which AfterSwap then reads, so the order BuildSite guarantees is what these calls
            // depend on. An exception from PrepareManifest, such as an oversized manifest, aborts
            // the build and leaves the old tree served.
            opt.BeforeSwap = [&](const std::string& tree) { signedManifest = PrepareManifest(so, tree); };
            // The new tree is served under the old manifest, which clients
            // with the key refuse, only until this runs.
            opt.AfterSwap = [&] { PublishManifest(opt.Site, signedManifest); };
        }
        // Throws SiteError or std::runtime_error, including anything thrown by the two lambdas.
        // Both are caught below as std::exception and give exit 1.
        SiteReport r = BuildSite(opt, progress);
        if (!quiet) {
            // BuildSite's warnings print only without -q.
            for (const auto& w : r.Warnings)
                std::fprintf(stderr, "kelvora-mksite: warning: %s\n", w.c_str());
            // Adds a "/" to SITE when it lacks one, so the message names SITE/client/ whichever
            // way SITE was typed.
            std::printf("kelvora-mksite: %lld files (%lld in %lld cabinets) in %lld folders, "
                        "%lld bytes to download, written to %sclient/\n",
                        (long long)r.Files, (long long)r.PackedFiles, (long long)r.Cabinets,
                        (long long)r.Folders, (long long)r.Bytes,
                        (opt.Site + (opt.Site.back() == '/' ? "" : "/")).c_str());
            // The block map totals appear only when --block-maps was given; otherwise they would
            // always be zero.
            if (opt.BlockMaps)
                std::printf("kelvora-mksite: %lld block maps, %lld bytes\n", (long long)r.BlockMaps,
                            (long long)r.BlockMapBytes);
        }
        // This runs only after BuildSite succeeded, so an old manifest is dropped only once the
        // tree it no longer matches is in place.
        if (signKey.empty()) {
            // A manifest left from a signed build would list the files that
            // were replaced: clients with the site key would refuse them.
            if (DropManifest(opt.Site) && !quiet)
                std::fprintf(stderr, "kelvora-mksite: warning: the manifest of the earlier signed build was "
                                     "removed; clients with the site key refuse an unsigned site (build with "
                                     "--sign)\n");
        } else {
            // The key and manifest warnings from PrepareManifest print even under -q, unlike
            // BuildSite's warnings above. An example is a key file readable by others.
            const SignReport& sr = signedManifest.Report;
            if (!sr.Warning.empty())
                std::fprintf(stderr, "kelvora-mksite: warning: %s\n", sr.Warning.c_str());
            if (!quiet)
                std::printf("kelvora-mksite: manifest version %llu of %lld files signed, valid for %lld days\n",
                            (unsigned long long)sr.Version, (long long)sr.Files, (long long)validDays);
        }
    } catch (const std::exception& e) {
        // Every failure after option parsing ends here with exit 1, whether it is I/O, a bad input
        // tree, a key that cannot sign, or a manifest that is too large.
        std::fprintf(stderr, "kelvora-mksite: %s\n", e.what());
        return 1;
    }
    // Reached only when the build and any signing or manifest drop all succeeded.
    return 0;
}
