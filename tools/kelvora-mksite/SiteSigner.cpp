#include "tools/kelvora-mksite/SiteSigner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Crypto.h"
#include "engine/SiteManifest.h"
#include "tools/kelvora-mksite/IndexWriter.h"

namespace {

// Beside the manifest in SITE: the last manifest an unsigned build removed,
// with its signature, so that the next signed build goes on above its
// version.
constexpr const char* kPreviousManifestName = ".manifest-previous.txt";
constexpr const char* kPreviousSignatureName = ".manifest-previous.sig";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes bytes to a fresh temporary file of the given mode beside path, then
// links it to path, which must not exist: the name appears whole and with its
// final mode, or not at all.
void WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error(Errno("cannot create " + tmp));
    // The umask may have taken bits away; it can never have added any.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) {
        errno = err;
        throw std::runtime_error(Errno("cannot write " + path));
    }
}

// The path of a folder, ending with "/".
std::string AsFolder(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string ReadWhole(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    if (out.size() > limit)
        throw std::runtime_error(path + " is too large");
    return out;
}

void Collect(const std::string& folder, const std::string& rel, std::map<std::string, TManifestEntry>& files) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        throw std::runtime_error(Errno("cannot list " + folder));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name == "." || name == "..")
            continue;
        std::string path = folder + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            throw std::runtime_error(Errno("cannot read " + path));
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            Collect(path + "/", rel + name + "/", files);
        } else if (S_ISREG(st.st_mode)) {
            TManifestEntry e;
            if (!Sha256File(path, e.Sha256, e.Size))
                throw std::runtime_error(Errno("cannot read " + path));
            if (!IsManifestPath(rel + name))
                throw std::runtime_error("a name the manifest cannot hold: " + path);
            files.emplace(rel + name, std::move(e));
        }
    }
}

}  // namespace

void GenerateKeyFiles(const std::string& keyFile) {
    if (keyFile.empty())
        throw std::runtime_error("no key file named");
    std::string pubFile = keyFile + ".pub";
    for (const auto& f : {keyFile, pubFile}) {
        struct stat st;
        if (::lstat(f.c_str(), &st) == 0)
            throw std::runtime_error(f + " exists already; a key is never overwritten");
    }
    TKeyPair pair = GenerateEd25519Key();
    WriteNewFile(keyFile, pair.PrivatePem, 0600);
    try {
        WriteNewFile(pubFile, pair.PublicPem, 0644);
    } catch (...) {
        ::unlink(keyFile.c_str());
        throw;
    }
}

bool DropManifest(const std::string& siteIn) {
    const std::string site = AsFolder(siteIn);
    // Only a manifest of ours: SITE may hold another program's file of the
    // same name (a web root).
    TSiteManifest ours;
    struct stat st;
    if (::stat((site + kManifestName).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxManifestBytes ||
        !ours.Parse(ReadWhole(site + kManifestName, kMaxManifestBytes)))
        return false;
    // Versions ran ahead of the clock when builds came faster than one a
    // second: the next signed build must not fall back below this one. The
    // signature goes first: a client never sees a signature without its
    // manifest.
    ::unlink((site + kPreviousSignatureName).c_str());
    ::unlink((site + kPreviousManifestName).c_str());
    if (::rename((site + kSignatureName).c_str(), (site + kPreviousSignatureName).c_str()) != 0)
        ::unlink((site + kSignatureName).c_str());
    if (::rename((site + kManifestName).c_str(), (site + kPreviousManifestName).c_str()) != 0 &&
        ::unlink((site + kManifestName).c_str()) != 0)
        throw std::runtime_error(Errno("cannot remove " + site + kManifestName));
    return true;
}

void CheckSigningKey(const std::string& keyFile, const std::string& source, const std::string& site) {
    struct stat st;
    if (::stat(keyFile.c_str(), &st) != 0)
        throw std::runtime_error(Errno("cannot read the key " + keyFile));
    SignEd25519(ReadWhole(keyFile, 64 * 1024), std::string());  // throws when it is no private key
    std::error_code ec;
    const std::filesystem::path key = std::filesystem::weakly_canonical(keyFile, ec);
    // SOURCE's files are published; SITE is served whole (and its client/
    // replaced by every build).
    for (const auto& [folder, what] : {std::pair{source, "whose files the site publishes"},
                                       std::pair{site, "which the server publishes"}}) {
        std::error_code e;
        const std::filesystem::path tree = std::filesystem::weakly_canonical(folder, e);
        if (ec || e || tree.empty())
            continue;
        auto rel = key.lexically_relative(tree);
        if (!rel.empty() && *rel.begin() != "..")
            throw std::runtime_error("the private key " + keyFile + " lies inside " + folder + ", " + what +
                                     ": keep it elsewhere");
    }
}

SignedManifest PrepareManifest(const SignOptions& o, const std::string& treeIn) {
    if (o.ValidSeconds <= 0)
        throw std::runtime_error("the manifest must stay valid for some time");
    const std::string site = AsFolder(o.Site);
    const std::string tree = AsFolder(treeIn);
    SignedManifest out;
    SignReport& report = out.Report;

    struct stat st;
    if (::stat(o.KeyFile.c_str(), &st) != 0)
        throw std::runtime_error(Errno("cannot read the key " + o.KeyFile));
    if (st.st_mode & 077)
        report.Warning = "the private key " + o.KeyFile + " can be read by others (chmod 600 it)";
    std::string key = ReadWhole(o.KeyFile, 64 * 1024);

    std::map<std::string, TManifestEntry> files;
    Collect(tree, "", files);

    int64_t now = o.Now >= 0 ? o.Now : static_cast<int64_t>(std::time(nullptr));
    uint64_t version = static_cast<uint64_t>(now);
    // A previous manifest carries its version on only when this key signed
    // it: SITE is served, and anyone who can write to it could otherwise
    // plant a version near the largest there is, which the next builds would
    // go on above (and past, to 0), refused by every client from then on.
    const std::string publicPem = PublicKeyOf(key);
    for (const auto& [name, sigName] : {std::pair{kManifestName, kSignatureName},
                                        std::pair{kPreviousManifestName, kPreviousSignatureName}}) {
        const std::string path = site + name;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        TSiteManifest previous;
        bool signedByUs = false;
        try {
            signedByUs = previous.Verify(publicPem, ReadWhole(path, kMaxManifestBytes),
                                         ReadWhole(site + sigName, kMaxSignatureBytes));
        } catch (const std::exception&) {  // unreadable, or longer than ours ever are
        }
        if (!signedByUs) {
            report.Warning += std::string(report.Warning.empty() ? "" : "; ") + path +
                              " is not signed by this key: its version is not carried on";
            continue;
        }
        if (previous.Version() == UINT64_MAX)
            throw std::runtime_error(path + " has the largest version a manifest can hold; clients that " +
                                     "accepted it accept no later one");
        version = std::max(version, previous.Version() + 1);
    }
    report.Version = version;
    report.Expires = now + o.ValidSeconds;
    report.Files = static_cast<int64_t>(files.size());

    out.Text = EncodeManifest(version, report.Expires, files);
    // Refused before the site changes: clients refuse a longer one.
    if (out.Text.size() > kMaxManifestBytes)
        throw std::runtime_error("the manifest would be " + std::to_string(out.Text.size()) +
                                 " bytes, more than clients accept (" + std::to_string(kMaxManifestBytes) +
                                 "): pack small files into cabinets (--cabinets) or shorten names");
    out.Signature = EncodeSignature(SignEd25519(key, out.Text));
    return out;
}

void PublishManifest(const std::string& siteIn, const SignedManifest& m) {
    const std::string site = AsFolder(siteIn);
    // The manifest first: between the two renames a client sees a new manifest
    // with the old signature, which it refuses and fetches again later.
    WriteFileAtomically(site + kManifestName, m.Text);
    WriteFileAtomically(site + kSignatureName, m.Signature);
    // The manifest carries the latest version again.
    ::unlink((site + kPreviousSignatureName).c_str());
    ::unlink((site + kPreviousManifestName).c_str());
}
