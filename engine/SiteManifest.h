#pragma once
// The site's signed manifest: what the publisher put under client/, so that a
// client can tell a file that arrived as published from one that did not.
//
// A site signed by kelvora-mksite holds, beside client/:
//   manifest.txt   the manifest (below)
//   manifest.sig   the Ed25519 signature of manifest.txt's exact bytes, as
//                  128 lower-case hexadecimal digits and one "\n"
//
// manifest.txt is ASCII text, lines ending with "\n" (no "\r"), fields
// separated by one space, at most kMaxManifestBytes long:
//
//   kelvora-manifest 1
//   version 1717171717
//   expires 1719763717
//   file 1234 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 index.sync
//   file 52 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae cache/pack1.cab
//
// The first line names the format and its revision. "version" is a decimal
// number that grows with every build of the site (a client refuses a lower
// one than it accepted before); "expires" is the end of the manifest's
// validity in seconds since 1970-01-01 UTC. Then one "file" line per file
// under client/: its size in bytes, the SHA-256 of its content, and its path
// below client/ (the rest of the line: "/" between folders, spaces allowed).
// Decimal numbers carry no sign and no leading zeros. A path is relative,
// never climbs ("." and ".." components), holds no "\", no empty component,
// no control character and no drive letter; two paths that differ only in
// letter case are one too many (the client's tree ignores case). Anything
// else, an unknown line or a missing or repeated header line, refuses the
// whole manifest.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/Crypto.h"

// Larger manifests are refused unread (a 2,000-file client needs about 250 KB).
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
// The signature file: 128 hexadecimal digits, optionally followed by "\n".
constexpr size_t kMaxSignatureBytes = 129;

constexpr const char* kManifestName = "manifest.txt";
constexpr const char* kSignatureName = "manifest.sig";

struct TManifestEntry {
    int64_t Size = 0;
    std::string Sha256;  // 64 lower-case hexadecimal digits
};

// Why a manifest was refused.
enum class TManifestFault {
    None,
    TooLarge,      // longer than kMaxManifestBytes
    BadSignature,  // missing, truncated or not made with the site's key
    BadFormat,     // a line that does not read as the format says
};

class TSiteManifest {
public:
    // Checks the signature over the exact bytes, then reads them. On false
    // the object is left empty and Fault()/Error() say why.
    bool Verify(const std::string& publicKeyPem, const std::string& manifestBytes, const std::string& signatureBytes);
    bool Verify(const TPublicKey& publicKey, const std::string& manifestBytes, const std::string& signatureBytes);
    // Verify's first half: only the length and the signature are checked,
    // and the object is left empty (a manifest read beforehand, on another
    // thread, is used only once this has given true).
    bool VerifySignature(const TPublicKey& publicKey, const std::string& manifestBytes,
                         const std::string& signatureBytes);
    // Reads without a signature check (the site builder reading the previous
    // build's version). Same strictness as Verify.
    bool Parse(const std::string& manifestBytes);

    TManifestFault Fault() const { return fault_; }
    const std::string& Error() const { return error_; }

    uint64_t Version() const { return version_; }
    int64_t Expires() const { return expires_; }
    // now: seconds since 1970 UTC. The expiry second itself counts as expired.
    bool Expired(int64_t now) const { return now >= expires_; }

    // The entry of a path below client/, "/" or "\" separated, letter case
    // ignored (the building images are asked for as "cache/BuildingImages/");
    // null when the manifest does not list it.
    const TManifestEntry* Find(const std::string& relPath) const;
    const std::map<std::string, TManifestEntry>& Files() const { return files_; }

    // The site's address (ending with "/") the manifest was fetched from, set
    // by LoadSiteManifest; PathOfUrl turns a download's URL into its path
    // below client/ (its escapes decoded), or "" when the URL does not lie
    // under SiteUrl + "client/" or holds a broken escape.
    std::string SiteUrl;
    std::string PathOfUrl(const std::string& url) const;

private:
    void Clear();  // empty, no fault
    bool Fail(TManifestFault fault, const std::string& error);

    uint64_t version_ = 0;
    int64_t expires_ = 0;
    std::map<std::string, TManifestEntry> files_;  // key: lower-case path with "/"
    TManifestFault fault_ = TManifestFault::None;
    std::string error_;
};

// The manifest text for these files (keys: paths below client/ with "/").
// Raises std::invalid_argument for a path the format refuses.
std::string EncodeManifest(uint64_t version, int64_t expires, const std::map<std::string, TManifestEntry>& files);

// The signature file's text for a 64-byte signature, and back (false for
// anything but 128 hexadecimal digits with at most one "\n" after them).
std::string EncodeSignature(const std::string& signature);
bool DecodeSignature(const std::string& text, std::string& signature);

// Whether a path below client/ is one the format accepts.
bool IsManifestPath(std::string_view relPath);

// The result of checking a downloaded file against the manifest.
enum class TFileCheck {
    Ok,          // listed, same size and SHA-256
    NotListed,   // the manifest does not list the path
    Mismatch,    // listed, but the size or the SHA-256 differs
    Unreadable,  // the local file could not be read
};

// Checks localFile (e.g. a download's temporary file) against the entry for
// relPath (below client/). The size is compared before anything is hashed.
// Any thread; reads the manifest only.
TFileCheck CheckFile(const TSiteManifest& manifest, const std::string& relPath, const std::string& localFile);
// The same for a file fetched from url (mapped with PathOfUrl; a URL outside
// the site's client/ is NotListed).
TFileCheck CheckDownload(const TSiteManifest& manifest, const std::string& url, const std::string& localFile);
// The same for a body whose size and SHA-256 were taken as it arrived.
TFileCheck CheckDigest(const TSiteManifest& manifest, const std::string& url, int64_t size, const std::string& sha256);
