#pragma once
// The check at the start of a pass on a site with a key: fetch the site's
// manifest and signature, and accept them only when the signature verifies
// under the configured public key, the manifest has not expired, and its
// version is not lower than the last one this client accepted (kept in the
// settings store, so that an old, validly signed manifest cannot be replayed
// to roll the client back).
//
// Without a key nothing of this runs: passes work as they always have.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/ClientSettings.h"
#include "engine/SiteManifest.h"
#include "engine/URL2File.h"

// The values of the client's settings key (engine/ClientSettings.h): the
// public key file (PEM) of the site, set by whoever installs the client for a
// signed site; the last accepted manifest version, decimal text (a DWORD is
// too narrow for time-based versions).
constexpr const char* kSiteKeyFileValue = "SiteKeyFile";
constexpr const char* kAcceptedVersionValue = "SiteManifestVersion";

// The last accepted manifest version; 0 when none is recorded or the store
// cannot be read.
uint64_t ReadAcceptedManifestVersion(const std::string& settingsKey = kClientSettingsKey);
// Records a version; false when the store cannot be written.
bool WriteAcceptedManifestVersion(uint64_t version, const std::string& settingsKey = kClientSettingsKey);
// Records a version unless a higher one is recorded, in one locked update:
// two updaters accepting different builds at once leave the higher one.
// False when the store cannot be written.
bool RaiseAcceptedManifestVersion(uint64_t version, const std::string& settingsKey = kClientSettingsKey);
// The site key file the settings store names; "" when none. A value that is
// not text gives a name no file has, so that a pass refuses.
std::string ReadSiteKeyFile(const std::string& settingsKey = kClientSettingsKey);

enum class TTrustResult {
    Accepted,
    NoKey,         // the public key file cannot be read or holds no Ed25519 key
    FetchFailed,   // the manifest or its signature could not be downloaded
    TooLarge,      // the manifest is longer than kMaxManifestBytes
    BadSignature,  // missing, truncated or made with another key
    BadFormat,     // signed, but does not read as a manifest
    Expired,       // past its expiry time
    RolledBack,    // lower version than the one accepted before
    Cancelled,     // the abort check asked to stop
};

struct TTrustOptions {
    std::string SettingsKey = kClientSettingsKey;
    // Seconds since 1970 UTC; a negative value means the clock's time.
    int64_t Now = -1;
    // Where the two files are downloaded to (a fresh folder is made inside
    // and removed again); "" for $TMPDIR or /tmp.
    std::string TempFolder;
    // Checked during the downloads (e.g. Ctrl-C); optional.
    TDownloadAbortCheck Aborted;
    // Record the version in the settings store when accepted.
    bool Record = true;
};

// Fetches SiteUrl + "manifest.txt" and SiteUrl + "manifest.sig" (siteUrl is
// the site's root, ending with "/", the folder that holds client/) with
// DownloadFile, and checks them as above. On Accepted, manifest holds the
// manifest (with SiteUrl set) and the version is recorded when it is higher
// than the one recorded; message is then empty, or says that the version
// could not be recorded. On any other result manifest is left empty, message
// holds a sentence for the player naming what failed, and nothing is changed:
// neither the client's tree nor the settings store.
// Runs on any thread (it blocks for the downloads); OpenInternet must have
// been called.
TTrustResult LoadSiteManifest(const std::string& siteUrl, const std::string& publicKeyFile, TSiteManifest& manifest,
                              std::string& message, const TTrustOptions& options = {});

// LoadSiteManifest on a thread of its own, begun with the pass rather than
// before it: the manifest and its signature come in while the pass fetches
// its first index, which the pass reads only once this check has answered
// (on a long line the check then costs no round trips of its own). Shared by
// the passes of one site; the answer is kept.
class TManifestCheck {
public:
    // Begins at once. options.Aborted is checked along with the object's
    // own stop (its destructor).
    TManifestCheck(std::string siteUrl, std::string publicKeyFile, TTrustOptions options = {});
    // Stops the downloads and waits for the thread.
    ~TManifestCheck();
    TManifestCheck(const TManifestCheck&) = delete;
    TManifestCheck& operator=(const TManifestCheck&) = delete;

    // Waits for the answer, calling Stop about every 50 ms meanwhile: when
    // that says true, gives Cancelled without waiting longer.
    TTrustResult Wait(const std::function<bool()>& Stop = {});
    // Once Wait gave Accepted: the manifest. Else null.
    std::shared_ptr<const TSiteManifest> Manifest() const;
    // Once Wait gave anything else: the sentence for the player. Once it gave
    // Accepted: empty, or a warning that the version could not be recorded.
    std::string Message() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    TTrustResult result_ = TTrustResult::FetchFailed;
    std::shared_ptr<const TSiteManifest> manifest_;
    std::string message_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The message for a refused manifest (reason: the detail of LoadSiteManifest)
// and for a file that failed CheckFile, in the player's language.
std::string TrustRefusedMessage(const std::string& reason);
std::string FileMismatchMessage(const std::string& file);
