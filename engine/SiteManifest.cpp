/*
 * Reads, writes and checks against the site manifest format. Verify runs VerifySignature (size
 * cap, signature decode, Ed25519 check) and then Parse. Parse reads the text line by line into
 * files_, a map keyed by the lower-cased path. Any refusal goes through Fail, which empties the
 * object and records a TManifestFault with a message. Find and PathOfUrl map a relative path or a
 * download URL onto that key, and the Check functions compare size and SHA-256 with the entry.
 * EncodeManifest and EncodeSignature write the texts that Parse and DecodeSignature read.
 */
#include "engine/SiteManifest.h"

#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

#include "engine/Crypto.h"
#include "engine/SiteUrl.h"
#include "platform/AsciiCase.h"

namespace {

const char kHeader[] = "kelvora-manifest 1";

// A decimal number without sign or leading zeros that fits below limit.
bool ReadDecimal(std::string_view text, uint64_t limit, uint64_t& out) {
    // Refusing leading zeros gives each number one spelling: "0" passes, "07" does not. from_chars
    // takes no sign for an unsigned type, so "-1" and "+1" fail as well.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    uint64_t v = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, v);
    // end != last refuses trailing text such as "12x". A value beyond uint64 sets ec.
    if (ec != std::errc() || end != last || v > limit)
        return false;
    out = v;
    return true;
}

bool IsSha256Hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    // Without a branch per digit: digits and letters of a hash come in no
    // order a processor could predict.
    bool ok = true;
    for (unsigned char c : text)
        ok &= (static_cast<unsigned>(c - '0') < 10u) | (static_cast<unsigned>(c - 'a') < 6u);
    return ok;
}

// A word of a line in double quotes, for a message.
std::string Quoted(std::string_view word) {
    std::string out = "\"";
    out.append(word);
    out += '"';
    return out;
}

// Brings a caller's path to the form of files_' keys: "Cache\Pack1.cab" becomes "cache/pack1.cab".
std::string Normalize(std::string path) {
    for (auto& c : path)
        if (c == '\\')
            c = '/';
    return LowerAscii(path);
}

}  // namespace

bool IsManifestPath(std::string_view path) {
    // A leading "/" is absolute, and ':' as the second character is a drive letter, as in "c:".
    if (path.empty() || path[0] == '/' || (path.size() >= 2 && path[1] == ':'))
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // Each component between slashes is checked in turn. A doubled or trailing slash yields an
        // empty component, so "a//b" and "a/" fail.
        std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    return true;
}

void TSiteManifest::Clear() {
    version_ = 0;
    expires_ = 0;
    files_.clear();
    fault_ = TManifestFault::None;
    error_.clear();
}

bool TSiteManifest::Fail(TManifestFault fault, const std::string& error) {
    // Clearing first means a refused manifest never keeps entries read before the fault.
    Clear();
    fault_ = fault;
    error_ = error;
    return false;
}

bool TSiteManifest::Verify(const std::string& publicKeyPem, const std::string& manifestBytes,
                           const std::string& signatureBytes) {
    return Verify(TPublicKey(publicKeyPem), manifestBytes, signatureBytes);
}

bool TSiteManifest::Verify(const TPublicKey& publicKey, const std::string& manifestBytes,
                           const std::string& signatureBytes) {
    return VerifySignature(publicKey, manifestBytes, signatureBytes) && Parse(manifestBytes);
}

bool TSiteManifest::VerifySignature(const TPublicKey& publicKey, const std::string& manifestBytes,
                                    const std::string& signatureBytes) {
    Clear();
    if (manifestBytes.size() > kMaxManifestBytes)
        return Fail(TManifestFault::TooLarge, "the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                                                  " bytes");
    std::string sig;
    if (!DecodeSignature(signatureBytes, sig))
        return Fail(TManifestFault::BadSignature, "the manifest's signature is missing or damaged");
    if (!publicKey.Verify(manifestBytes, sig))
        return Fail(TManifestFault::BadSignature, "the manifest's signature does not match the site key");
    return true;
}

bool TSiteManifest::Parse(const std::string& bytes) {
    if (bytes.size() > kMaxManifestBytes)
        return Fail(TManifestFault::TooLarge, "the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                                                  " bytes");
    Clear();
    bool haveVersion = false, haveExpires = false;
    size_t pos = 0;
    int lineNo = 0;
    auto bad = [&](const std::string& why) {
        return Fail(TManifestFault::BadFormat, "manifest line " + std::to_string(lineNo) + ": " + why);
    };
    const std::string_view text(bytes);
    while (pos < text.size()) {
        ++lineNo;
        size_t end = text.find('\n', pos);
        // Every line, the last included, must end with "\n". A final line without one refuses the
        // whole text.
        if (end == std::string_view::npos)
            return bad("no line end");
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (lineNo == 1) {
            if (line != kHeader)
                return bad("not a manifest of this format");
            continue;
        }
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            return bad("no value");
        const std::string_view word = line.substr(0, sp);
        const std::string_view rest = line.substr(sp + 1);
        // version and expires must each appear once and before any file line. expires is capped at
        // INT64_MAX so that the cast below keeps its value.
        if (word == "version" || word == "expires") {
            bool& have = word == "version" ? haveVersion : haveExpires;
            uint64_t v = 0;
            if (have || !files_.empty())
                return bad(Quoted(word) + " repeated or after the files");
            if (!ReadDecimal(rest, word == "version" ? UINT64_MAX : INT64_MAX, v))
                return bad(Quoted(word) + " is no decimal number");
            have = true;
            if (word == "version")
                version_ = v;
            else
                expires_ = static_cast<int64_t>(v);
        } else if (word == "file") {
            if (!haveVersion || !haveExpires)
                return bad("a file before \"version\" and \"expires\"");
            size_t sp2 = rest.find(' ');
            // Only the first two spaces split a file line, so the path may hold spaces: "file 52
            // <hash> my map.map" gives the path "my map.map".
            size_t sp3 = sp2 == std::string_view::npos ? std::string_view::npos : rest.find(' ', sp2 + 1);
            if (sp3 == std::string_view::npos)
                return bad("a file needs a size, a SHA-256 and a path");
            uint64_t size = 0;
            const std::string_view path = rest.substr(sp3 + 1);
            const std::string_view sha = rest.substr(sp2 + 1, sp3 - sp2 - 1);
            if (!ReadDecimal(rest.substr(0, sp2), INT64_MAX, size))
                return bad("the size is no decimal number");
            if (!IsSha256Hex(sha))
                return bad("the SHA-256 is not 64 lower-case hexadecimal digits");
            if (!IsManifestPath(path))
                return bad("a path that is absolute, climbs or holds forbidden characters");
            // Lower-cased like Find's Normalize. IsManifestPath has already refused backslashes,
            // so no separator needs changing.
            std::string key = LowerAscii(std::string(path));
            // A manifest lists its paths in order: each goes at the end,
            // found without a search.
            auto at = files_.end();
            // lower_bound is needed only when the key does not sort after the last one. It finds
            // the slot for an out-of-order path and catches a duplicate such as "A.txt" after
            // "a.txt".
            if (!files_.empty() && !(std::prev(at)->first < key)) {
                at = files_.lower_bound(key);
                if (at != files_.end() && at->first == key)
                    return bad("the path is listed twice (letter case ignored)");
            }
            TManifestEntry& e = files_.emplace_hint(at, std::move(key), TManifestEntry())->second;
            e.Size = static_cast<int64_t>(size);
            e.Sha256.assign(sha);
        } else {
            return bad(std::string("unknown line ").append(Quoted(word)));
        }
    }
    // An empty text never enters the loop, so lineNo stays 0.
    if (lineNo == 0)
        return Fail(TManifestFault::BadFormat, "the manifest is empty");
    // A text holding only the header line passes the loop and is refused here.
    if (!haveVersion || !haveExpires)
        return Fail(TManifestFault::BadFormat, "the manifest names no version or no expiry");
    return true;
}

const TManifestEntry* TSiteManifest::Find(const std::string& relPath) const {
    auto it = files_.find(Normalize(relPath));
    return it == files_.end() ? nullptr : &it->second;
}

std::string TSiteManifest::PathOfUrl(const std::string& url) const {
    if (SiteUrl.empty())
        return std::string();
    // A SiteUrl of "base" or "base/" both give the prefix "base/client/". The URL must be strictly
    // longer, so the folder itself maps to "".
    std::string prefix = SiteUrl + (SiteUrl.back() == '/' ? "" : "/") + "client/";
    if (url.size() <= prefix.size() || url.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    // The address spells each name percent-encoded ("my%20map.map"); the
    // manifest lists names as they are.
    std::string rel;
    return UnescapeUrlPath(url.substr(prefix.size()), rel) ? rel : std::string();
}

std::string EncodeManifest(uint64_t version, int64_t expires, const std::map<std::string, TManifestEntry>& files) {
    // Parse reads expires as an unsigned decimal, so a negative time could not be read back.
    if (expires < 0)
        throw std::invalid_argument("the expiry time lies before 1970");
    std::string out = std::string(kHeader) + "\nversion " + std::to_string(version) + "\nexpires " +
                      std::to_string(expires) + "\n";
    for (const auto& [path, e] : files) {
        if (!IsManifestPath(path))
            throw std::invalid_argument("a path the manifest cannot hold: " + path);
        // Entries are checked as Parse checks them, so a bad one throws here instead of being
        // written out.
        if (e.Size < 0 || !IsSha256Hex(e.Sha256))
            throw std::invalid_argument("a bad size or SHA-256 for " + path);
        out += "file " + std::to_string(e.Size) + " " + e.Sha256 + " " + path + "\n";
    }
    return out;
}

std::string EncodeSignature(const std::string& signature) { return ToHex(signature) + "\n"; }

bool DecodeSignature(const std::string& text, std::string& signature) {
    std::string hex = text;
    // One trailing "\n" is dropped, as EncodeSignature adds it. A "\r\n" ending leaves 129
    // characters and fails.
    if (!hex.empty() && hex.back() == '\n')
        hex.pop_back();
    if (hex.size() != 2 * kEd25519SignatureSize)
        return false;
    return FromHex(hex, signature);
}

TFileCheck CheckFile(const TSiteManifest& manifest, const std::string& relPath, const std::string& localFile) {
    const TManifestEntry* e = manifest.Find(relPath);
    if (!e)
        return TFileCheck::NotListed;
    // A wrong size is known without reading the file.
    struct stat st;
    if (::stat(localFile.c_str(), &st) != 0)
        return TFileCheck::Unreadable;
    // A size differing from the entry's means Mismatch without the file being hashed.
    if (st.st_size != e->Size)
        return TFileCheck::Mismatch;
    std::string hex;
    int64_t size = 0;
    if (!Sha256File(localFile, hex, size))
        return TFileCheck::Unreadable;
    // The hashed byte count is compared again because the file may change between stat and the
    // read.
    return size == e->Size && hex == e->Sha256 ? TFileCheck::Ok : TFileCheck::Mismatch;
}

TFileCheck CheckDigest(const TSiteManifest& manifest, const std::string& url, int64_t size, const std::string& sha256) {
    const TManifestEntry* e = manifest.Find(manifest.PathOfUrl(url));
    // A URL outside the site's client/ folder maps to "" and is reported as NotListed.
    if (!e || manifest.PathOfUrl(url).empty())
        return TFileCheck::NotListed;
    return size == e->Size && sha256 == e->Sha256 ? TFileCheck::Ok : TFileCheck::Mismatch;
}

TFileCheck CheckDownload(const TSiteManifest& manifest, const std::string& url, const std::string& localFile) {
    std::string rel = manifest.PathOfUrl(url);
    if (rel.empty())
        return TFileCheck::NotListed;
    return CheckFile(manifest, rel, localFile);
}
