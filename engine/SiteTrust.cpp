#include "engine/SiteTrust.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "engine/Crypto.h"
#include "l10n/Literals.h"
#include "platform/SettingsStore.h"

namespace {

// Reads a small file whole; false when it is missing, unreadable or larger
// than limit.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out, bool& tooLarge) {
    tooLarge = false;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return false;
    if (size > limit) {
        tooLarge = true;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return out.size() <= limit && !in.bad();
}

// A private folder for the downloads, removed with the object.
class TTempFolder {
public:
    explicit TTempFolder(std::string parent) {
        if (parent.empty()) {
            const char* t = std::getenv("TMPDIR");
            parent = t && *t ? t : "/tmp";
        }
        if (parent.back() != '/')
            parent += '/';
        std::string pattern = parent + "kelvora-manifest-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern + "/";
    }
    ~TTempFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

namespace {

// A recorded version's text; 0 when it does not read as one.
uint64_t VersionOf(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || errno || *end)
        return 0;
    return v;
}

}  // namespace

uint64_t ReadAcceptedManifestVersion(const std::string& settingsKey) {
    try {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly(settingsKey) || !reg.ValueExists(kAcceptedVersionValue))
            return 0;
        return VersionOf(reg.ReadString(kAcceptedVersionValue));
    } catch (const std::exception&) {
        return 0;
    }
}

bool RaiseAcceptedManifestVersion(uint64_t version, const std::string& settingsKey) {
    try {
        TRegistry reg;
        if (!reg.OpenKey(settingsKey, true))
            return false;
        reg.WriteStringUnless(kAcceptedVersionValue, std::to_string(version),
                              [&](const std::string* now) { return now && VersionOf(*now) >= version; });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool WriteAcceptedManifestVersion(uint64_t version, const std::string& settingsKey) {
    try {
        TRegistry reg;
        if (!reg.OpenKey(settingsKey, true))
            return false;
        reg.WriteString(kAcceptedVersionValue, std::to_string(version));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string ReadSiteKeyFile(const std::string& settingsKey) {
    try {
        TRegistry reg;
        // A store that cannot be read may name a key: the pass refuses, as
        // for a key file that cannot be read, rather than go on unchecked.
        if (std::string error = reg.ReadError(); !error.empty())
            return "(" + error + ")";
        if (!reg.OpenKeyReadOnly(settingsKey) || !reg.ValueExists(kSiteKeyFileValue))
            return std::string();
        return reg.ReadString(kSiteKeyFileValue);
    } catch (const std::exception&) {
        // A key is named, but not as text (a number, damaged bytes): the
        // pass refuses, as for a key file that cannot be read, rather than
        // go on unchecked.
        return "(the settings store's " + std::string(kSiteKeyFileValue) + " value, which is not text)";
    }
}

std::string TrustRefusedMessage(const std::string& reason) {
    return GetLiteral(LitTrust1) + reason + GetLiteral(LitTrust2);
}

std::string FileMismatchMessage(const std::string& file) { return GetLiteral(LitTrust3) + file + ")."; }

namespace {

// LoadSiteManifest with its downloads in tempPath, a private folder the
// caller removes (after it has passed the answer on).
TTrustResult CheckSiteManifest(const std::string& tempPath, const std::string& siteUrl,
                               const std::string& publicKeyFile, TSiteManifest& manifest, std::string& message,
                               const TTrustOptions& options) {
    manifest = TSiteManifest();
    message.clear();
    auto refuse = [&](TTrustResult r, const std::string& reason) {
        manifest = TSiteManifest();
        message = TrustRefusedMessage(reason);
        return r;
    };

    std::string base = siteUrl;
    if (base.empty() || base.back() != '/')
        base += '/';
    if (tempPath.empty())
        return refuse(TTrustResult::FetchFailed, "no temporary folder for the manifest");

    // The length is announced before the body: an oversized manifest or
    // signature is dropped before it fills the disk.
    std::atomic<bool> giveUp{false};
    TDownloadAbortCheck aborted = [&] { return giveUp.load() || (options.Aborted && options.Aborted()); };
    auto fetch = [&](const char* name, size_t limit, std::string& bytes) {
        bool over = false;
        auto progress = [&](int32_t done, int32_t total, int32_t, const std::string&, bool& cancel) {
            if (static_cast<size_t>(total) > limit || static_cast<size_t>(done) > limit) {
                over = true;
                cancel = true;
            }
        };
        std::string file = tempPath + name;
        int32_t r = DownloadFile(base + name, file, progress, aborted);
        if (over)
            return TTrustResult::TooLarge;
        if (r == 5)
            return TTrustResult::Cancelled;
        if (r != 0)
            return TTrustResult::FetchFailed;
        bool large = false;
        if (!ReadSmallFile(file, limit, bytes, large))
            return large ? TTrustResult::TooLarge : TTrustResult::FetchFailed;
        return TTrustResult::Accepted;
    };

    // Both files come in at once, on threads of their own, while this one
    // reads the key: on a long line the signature costs no round trips of
    // its own, and on a short one the key is read by the time they are here.
    // The manifest is read on its thread while the signature is checked on
    // this one; what it says is used only once the signature holds.
    std::string bytes, sig;
    TTrustResult r = TTrustResult::FetchFailed, sigResult = TTrustResult::FetchFailed;
    TSiteManifest read;
    std::promise<void> bytesIn;
    std::future<void> bytesRead = bytesIn.get_future();
    std::thread manifestFetch([&] {
        r = fetch(kManifestName, kMaxManifestBytes, bytes);
        bytesIn.set_value();
        if (r == TTrustResult::Accepted && !giveUp.load())
            read.Parse(bytes);
    });
    std::thread sigFetch([&] { sigResult = fetch(kSignatureName, kMaxSignatureBytes, sig); });
    std::string pem;
    bool tooLarge = false;
    const TPublicKey key(ReadSmallFile(publicKeyFile, 64 * 1024, pem, tooLarge) ? pem : std::string());
    if (!key.Valid())
        giveUp.store(true);
    sigFetch.join();
    bytesRead.wait();
    TSiteManifest m;
    const bool signedOk = key.Valid() && r == TTrustResult::Accepted && sigResult == TTrustResult::Accepted &&
                          m.VerifySignature(key, bytes, sig);
    manifestFetch.join();
    if (!key.Valid())
        return refuse(TTrustResult::NoKey, "the site key " + publicKeyFile + " cannot be read as an Ed25519 public key");

    if (r == TTrustResult::TooLarge)
        return refuse(r, "its manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    if (r == TTrustResult::Cancelled)
        return refuse(r, "stopped");
    if (r != TTrustResult::Accepted)
        return refuse(r, "its manifest could not be downloaded from " + base + kManifestName);
    r = sigResult;
    if (r == TTrustResult::Cancelled)
        return refuse(r, "stopped");
    // A signature file of the wrong length is a damaged signature, not a
    // large manifest.
    if (r == TTrustResult::TooLarge)
        return refuse(TTrustResult::BadSignature, "the manifest's signature is damaged");
    if (r != TTrustResult::Accepted)
        return refuse(r, "the manifest's signature could not be downloaded from " + base + kSignatureName);

    if (signedOk)
        m = std::move(read);
    if (m.Fault() != TManifestFault::None) {
        switch (m.Fault()) {
        case TManifestFault::TooLarge:
            return refuse(TTrustResult::TooLarge, m.Error());
        case TManifestFault::BadSignature:
            return refuse(TTrustResult::BadSignature, m.Error());
        default:
            return refuse(TTrustResult::BadFormat, m.Error());
        }
    }
    int64_t now = options.Now >= 0 ? options.Now : static_cast<int64_t>(std::time(nullptr));
    if (m.Expired(now))
        return refuse(TTrustResult::Expired, "its manifest expired (the site has not been re-signed in time)");
    uint64_t accepted = ReadAcceptedManifestVersion(options.SettingsKey);
    if (m.Version() < accepted)
        return refuse(TTrustResult::RolledBack, "its manifest (version " + std::to_string(m.Version()) +
                                                    ") is older than one accepted before (version " +
                                                    std::to_string(accepted) + ")");
    // A store that cannot be written (a read-only home) leaves the site
    // usable but the check against older manifests without its record:
    // the caller is told.
    if (options.Record && m.Version() > accepted && !RaiseAcceptedManifestVersion(m.Version(), options.SettingsKey))
        message = "the manifest's version " + std::to_string(m.Version()) +
                  " could not be recorded in the settings store, so an older manifest would not be noticed";
    m.SiteUrl = base;
    manifest = std::move(m);
    return TTrustResult::Accepted;
}

}  // namespace

TTrustResult LoadSiteManifest(const std::string& siteUrl, const std::string& publicKeyFile, TSiteManifest& manifest,
                              std::string& message, const TTrustOptions& options) {
    TTempFolder temp(options.TempFolder);
    return CheckSiteManifest(temp.Path(), siteUrl, publicKeyFile, manifest, message, options);
}

TManifestCheck::TManifestCheck(std::string siteUrl, std::string publicKeyFile, TTrustOptions options) {
    TDownloadAbortCheck outer = std::move(options.Aborted);
    options.Aborted = [this, outer] { return stop_.load() || (outer && outer()); };
    thread_ = std::thread([this, siteUrl = std::move(siteUrl), publicKeyFile = std::move(publicKeyFile),
                           options = std::move(options)] {
        auto manifest = std::make_shared<TSiteManifest>();
        std::string message;
        // The downloads' folder is removed once the answer is passed on.
        TTempFolder temp(options.TempFolder);
        TTrustResult r = CheckSiteManifest(temp.Path(), siteUrl, publicKeyFile, *manifest, message, options);
        std::lock_guard<std::mutex> lk(mutex_);
        result_ = r;
        if (r == TTrustResult::Accepted)
            manifest_ = std::move(manifest);
        message_ = std::move(message);
        done_ = true;
        answered_.notify_all();
    });
}

TManifestCheck::~TManifestCheck() {
    stop_.store(true);
    thread_.join();
}

TTrustResult TManifestCheck::Wait(const std::function<bool()>& Stop) {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!done_) {
        answered_.wait_for(lk, std::chrono::milliseconds(50));
        if (!done_ && Stop && Stop())
            return TTrustResult::Cancelled;
    }
    return result_;
}

std::shared_ptr<const TSiteManifest> TManifestCheck::Manifest() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return manifest_;
}

std::string TManifestCheck::Message() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return message_;
}
