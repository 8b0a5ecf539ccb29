// The signing primitives and the manifest: its strict reader, its signature,
// its expiry, and checking downloaded files against it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/Crypto.h"
#include "engine/SiteManifest.h"
#include "tests/support/Sandbox.h"

using testsupport::Sandbox;

namespace {

// Only the form of this hash matters where it is used: it fills lines whose declared size is 1, so
// it need not match any content.
const std::string kHashA = Sha256Hex(std::string("alpha"));

// One manifest line: the word file, the content's size in bytes, its lower-case hex SHA-256, then
// the path, ending in a newline. For example, Line("a.txt", "a") gives "file 1 " followed by the
// hash of "a", then " a.txt" and a newline.
std::string Line(const std::string& path, const std::string& content) {
    return "file " + std::to_string(content.size()) + " " + Sha256Hex(content) + " " + path + "\n";
}

// The three header lines every accepted manifest starts with, in this order. The first
// SiteManifest test reads version 7 and this expiry back from them.
const std::string kHead = "kelvora-manifest 1\nversion 7\nexpires 2000000000\n";

TEST(Crypto, Sha256OfKnownTextsAndOfALargeFileReadInPieces) {
    EXPECT_EQ(Sha256Hex(std::string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex(std::string("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Sandbox box;
    std::string big(600 * 1024 + 17, '\0');
    // The index-based pattern keeps the bytes from being uniform, so a piece read twice or skipped
    // would change the digest.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + 7);
    std::string hex;
    int64_t size = 0;
    // The file's digest must equal the in-memory digest of the same bytes, and the size comes back
    // beside it. A missing file returns false.
    ASSERT_TRUE(Sha256File(box.Write("big.bin", big), hex, size));
    EXPECT_EQ(size, static_cast<int64_t>(big.size()));
    EXPECT_EQ(hex, Sha256Hex(big));
    EXPECT_FALSE(Sha256File(box / "missing", hex, size));
}

// Each refusal below changes one thing against the good case: the key, one letter of the message,
// or the signature cut to one byte short.
TEST(Crypto, SignatureVerifiesOnlyWithItsKeyAndItsMessage) {
    TKeyPair a = GenerateEd25519Key(), b = GenerateEd25519Key();
    EXPECT_NE(a.PublicPem, b.PublicPem);
    EXPECT_EQ(PublicKeyOf(a.PrivatePem), a.PublicPem);
    std::string sig = SignEd25519(a.PrivatePem, "message");
    ASSERT_EQ(sig.size(), kEd25519SignatureSize);
    EXPECT_TRUE(VerifyEd25519(a.PublicPem, "message", sig));
    EXPECT_FALSE(VerifyEd25519(b.PublicPem, "message", sig));
    EXPECT_FALSE(VerifyEd25519(a.PublicPem, "messagE", sig));
    EXPECT_FALSE(VerifyEd25519(a.PublicPem, "message", sig.substr(0, 63)));
    EXPECT_FALSE(VerifyEd25519("not a key", "message", sig));
    // A private key given where the public one belongs is no public key.
    EXPECT_FALSE(VerifyEd25519(a.PrivatePem, "message", sig));
    // Signing with a public key throws instead of returning a signature.
    EXPECT_THROW(SignEd25519(a.PublicPem, "message"), ECryptoError);
}

// A public key is read straight from its bytes when it is laid out as
// --gen-key writes it, and by OpenSSL's general reader otherwise: the same
// keys must come out either way, and the same texts be refused.
TEST(Crypto, PublicKeysInEveryPemLayoutAndNoOtherKindOfKey) {
    TKeyPair a = GenerateEd25519Key();
    std::string sig = SignEd25519(a.PrivatePem, "message");
    const std::string head = "-----BEGIN PUBLIC KEY-----\n", tail = "-----END PUBLIC KEY-----\n";
    ASSERT_EQ(a.PublicPem.compare(0, head.size(), head), 0);
    // The checks below depend on the written layout being exactly one 60-character base64 line
    // between the header and the footer.
    const std::string b64 = a.PublicPem.substr(head.size(), 60);
    ASSERT_EQ(a.PublicPem, head + b64 + "\n" + tail);
    // Inserts a CR before every LF. Stepping by 2 moves past the inserted CR and its LF, so the
    // same LF is never found again.
    auto crlf = [](std::string text) {
        for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
            text.insert(at, "\r");
        return text;
    };
    // An X25519 key: the same layout with another algorithm.
    const std::string x25519 = head + "MCowBQYDK2VuAyEAuqxkRsPvbg7hm0DAHZtkKRdJ+cP3NaOVkUcaBDWUg0w=\n" + tail;
    // The expected result of reading a key: it must give the same answer for Valid() and for
    // Verify(). A key that does not read verifies nothing.
    struct Case {
        const char* what;
        std::string pem;
        bool reads;
    } cases[] = {
        {"as written", a.PublicPem, true},
        {"no line end at the end", head + b64 + "\n" + tail.substr(0, tail.size() - 1), true},
        {"CR LF line ends", crlf(a.PublicPem), true},
        {"the base64 on two lines", head + b64.substr(0, 30) + "\n" + b64.substr(30) + "\n" + tail, true},
        {"text before the block", "Site key\n" + a.PublicPem, true},
        {"a damaged digit", head + "!" + b64.substr(1) + "\n" + tail, false},
        {"the key cut short", head + b64.substr(0, 56) + "\n" + tail, false},
        {"an X25519 key", x25519, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPublicKey key(c.pem);
        EXPECT_EQ(key.Valid(), c.reads);
        EXPECT_EQ(key.Verify("message", sig), c.reads);
    }
}

// Find ignores case and accepts backslashes as separators, but it matches whole paths only, so
// "farm.png" alone is not found. Expired(t) is true from the expiry value itself onward and false
// one second before it.
TEST(SiteManifest, ReadsVersionExpiryAndFilesFindingThemIgnoringCase) {
    TSiteManifest m;
    ASSERT_TRUE(m.Parse(kHead + Line("index.midx", "idx") + Line("cache/buildingimages/farm.png", "farm") +
                        Line("maps/my map.map", "m")))
        << m.Error();
    EXPECT_EQ(m.Version(), 7u);
    EXPECT_EQ(m.Expires(), 2000000000);
    EXPECT_FALSE(m.Expired(1999999999));
    EXPECT_TRUE(m.Expired(2000000000));
    ASSERT_NE(m.Find("cache/BuildingImages/Farm.png"), nullptr);
    EXPECT_EQ(m.Find("cache\\buildingimages\\farm.png")->Sha256, Sha256Hex(std::string("farm")));
    EXPECT_EQ(m.Find("maps/my map.map")->Size, 1);
    EXPECT_EQ(m.Find("farm.png"), nullptr);

    // PathOfUrl removes SiteUrl followed by client/ from the front of a URL. A URL elsewhere on
    // the site, or the bare client/ folder, gives an empty path.
    m.SiteUrl = "http://127.0.0.1:1/luma/";
    EXPECT_EQ(m.PathOfUrl("http://127.0.0.1:1/luma/client/cache/BuildingImages/farm.png"),
              "cache/BuildingImages/farm.png");
    EXPECT_EQ(m.PathOfUrl("http://127.0.0.1:1/luma/other/x"), "");
    EXPECT_EQ(m.PathOfUrl("http://127.0.0.1:1/luma/client/"), "");
    // Names travel percent-encoded; separators and control characters
    // never hide in an escape.
    const std::pair<const char*, const char*> escaped[] = {
        {"maps/my%20map.map", "maps/my map.map"}, {"caf%C3%A9/x", "caf\xc3\xa9/x"},
        {"100%25.txt", "100%.txt"},              {"a%2Fb", ""},
        {"a%5cb", ""},                           {"a%00b", ""},
        {"a%2", ""},                             {"a%zzb", ""},
    };
    // A decoded escape that would yield a slash, a backslash or NUL gives the same empty path as
    // an unknown URL. So does a malformed or cut-short escape.
    for (const auto& [tail, path] : escaped)
        EXPECT_EQ(m.PathOfUrl(std::string("http://127.0.0.1:1/luma/client/") + tail), path) << tail;
}

// Parse is strict. Every case fails with BadFormat, and none leaves files or a version behind, so
// a half-read manifest never shows through.
TEST(SiteManifest, RefusesEveryLineThatIsNotExactlyTheFormat) {
    const std::string file = Line("a.txt", "a");
    const std::string h = "file 1 " + kHashA + " ";
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"other header", "kelvora-manifest 2\nversion 7\nexpires 5\n"},
        {"no version", "kelvora-manifest 1\nexpires 5\n"},
        {"no expiry", "kelvora-manifest 1\nversion 5\n"},
        {"version twice", kHead + "version 8\n"},
        {"header after files", kHead + file + "expires 9\n"},
        {"file before version", "kelvora-manifest 1\n" + file + "version 1\nexpires 1\n"},
        {"carriage return", "kelvora-manifest 1\r\nversion 7\r\nexpires 5\r\n"},
        {"last line unended", kHead + file.substr(0, file.size() - 1)},
        {"leading zero", "kelvora-manifest 1\nversion 07\nexpires 5\n"},
        {"sign", "kelvora-manifest 1\nversion +7\nexpires 5\n"},
        {"overflow", "kelvora-manifest 1\nversion 99999999999999999999\nexpires 5\n"},
        {"expiry past int64", "kelvora-manifest 1\nversion 1\nexpires 9223372036854775808\n"},
        {"unknown line", kHead + "comment x\n"},
        {"blank line", kHead + "\n"},
        {"two spaces", kHead + "file  1 " + kHashA + " a.txt\n"},
        {"upper-case hash", kHead + "file 1 " + Sha256Hex(std::string("a")).substr(0, 63) + "A a.txt\n"},
        {"short hash", kHead + "file 1 abc a.txt\n"},
        {"no path", kHead + "file 1 " + kHashA + "\n"},
        {"empty path", kHead + h + "\n"},
        {"absolute", kHead + h + "/etc/passwd\n"},
        {"climbs", kHead + h + "maps/../../x\n"},
        {"dot", kHead + h + "./x\n"},
        {"empty component", kHead + h + "maps//x\n"},
        {"closing slash", kHead + h + "maps/\n"},
        {"backslash", kHead + h + "maps\\x\n"},
        {"drive letter", kHead + h + "c:x\n"},
        {"control character", kHead + h + "a\tb\n"},
        {"twice ignoring case", kHead + Line("Maps/A.txt", "a") + Line("maps/a.TXT", "b")},
    };
    for (const auto& c : cases) {
        TSiteManifest m;
        EXPECT_FALSE(m.Parse(c.text)) << c.name;
        EXPECT_EQ(m.Fault(), TManifestFault::BadFormat) << c.name;
        EXPECT_TRUE(m.Files().empty()) << c.name;
        EXPECT_EQ(m.Version(), 0u) << c.name;
    }
}

// EncodeManifest writes text that Parse reads back. For a path Parse would refuse, it throws
// instead of writing a manifest no client could read.
TEST(SiteManifest, EncodedManifestReadsBackAndRefusesPathsItCannotHold) {
    std::map<std::string, TManifestEntry> files = {{"index.sync", {3, Sha256Hex(std::string("idx"))}},
                                                   {"data/pack1.cab", {5, Sha256Hex(std::string("cabin"))}}};
    std::string text = EncodeManifest(42, 1234, files);
    TSiteManifest m;
    ASSERT_TRUE(m.Parse(text)) << m.Error();
    EXPECT_EQ(m.Version(), 42u);
    EXPECT_EQ(m.Files().size(), 2u);
    EXPECT_THROW(EncodeManifest(1, 1, {{"../x", {1, kHashA}}}), std::invalid_argument);
}

// A three-file manifest and its signature, turned into the text form of a signature file by
// EncodeSignature.
class SignedManifest : public ::testing::Test {
protected:
    TKeyPair key = GenerateEd25519Key();
    std::string text = kHead + Line("index.sync", "idx") + Line("pack1.cab", "cabinet") + Line("a.txt", "a");
    std::string sig = EncodeSignature(SignEd25519(key.PrivatePem, text));
};

// Verify checks the signature over these exact bytes before reading them, so Files() reflects the
// signed text.
TEST_F(SignedManifest, VerifiesWithTheSiteKey) {
    TSiteManifest m;
    ASSERT_TRUE(m.Verify(key.PublicPem, text, sig)) << m.Error();
    EXPECT_EQ(m.Files().size(), 3u);
    // The signature file's closing line end is optional.
    EXPECT_TRUE(m.Verify(key.PublicPem, text, sig.substr(0, sig.size() - 1)));
}

TEST_F(SignedManifest, RefusesTamperingAnotherKeyAndDamagedSignatures) {
    std::string tampered = text;
    tampered[tampered.find("file 1 ") + 5] = '2';  // a.txt grows by a digit
    std::string flipped = sig;
    // Swaps the first character between two values. The signature text stays the same length but
    // no longer matches the manifest.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    struct {
        const char* name;
        std::string pub, text, sig;
    } cases[] = {
        {"tampered manifest", key.PublicPem, tampered, sig},
        {"another key", GenerateEd25519Key().PublicPem, text, sig},
        {"missing signature", key.PublicPem, text, ""},
        {"truncated signature", key.PublicPem, text, sig.substr(0, 100)},
        {"signature bit flipped", key.PublicPem, text, flipped},
        {"signature with garbage after it", key.PublicPem, text, sig + "x"},
        {"raw signature bytes", key.PublicPem, text, SignEd25519(key.PrivatePem, text)},
        {"key file that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", text, sig},
    };
    // Every case, including the unreadable key and the raw unencoded signature bytes, is reported
    // as BadSignature with no files kept.
    for (const auto& c : cases) {
        TSiteManifest m;
        EXPECT_FALSE(m.Verify(c.pub, c.text, c.sig)) << c.name;
        EXPECT_EQ(m.Fault(), TManifestFault::BadSignature) << c.name;
        EXPECT_TRUE(m.Files().empty()) << c.name;
    }
}

// The text is more than kMaxManifestBytes. Even with a valid signature over it, both Verify and
// Parse stop at the size and report TooLarge.
TEST_F(SignedManifest, RefusesAnOversizedManifestBeforeLookingAtIt) {
    std::string big = text + std::string(kMaxManifestBytes, 'x');
    TSiteManifest m;
    EXPECT_FALSE(m.Verify(key.PublicPem, big, EncodeSignature(SignEd25519(key.PrivatePem, big))));
    EXPECT_EQ(m.Fault(), TManifestFault::TooLarge);
    EXPECT_FALSE(m.Parse(big));
    EXPECT_EQ(m.Fault(), TManifestFault::TooLarge);
}

// The signature is good but the expiry line is missing. The fault is BadFormat, which keeps bad
// signatures and bad text apart.
TEST_F(SignedManifest, ASignedManifestThatDoesNotReadIsRefused) {
    std::string bad = "kelvora-manifest 1\nversion 1\n";
    TSiteManifest m;
    EXPECT_FALSE(m.Verify(key.PublicPem, bad, EncodeSignature(SignEd25519(key.PrivatePem, bad))));
    EXPECT_EQ(m.Fault(), TManifestFault::BadFormat);
}

// CheckFile finds the entry case-insensitively, then compares the file's size and SHA-256 with it.
// Both a same-size change and a length change give Mismatch.
TEST_F(SignedManifest, CheckFileComparesSizeAndContent) {
    TSiteManifest m;
    ASSERT_TRUE(m.Verify(key.PublicPem, text, sig));
    Sandbox box;
    struct {
        const char* name;
        std::string path, content;
        TFileCheck expected;
    } cases[] = {
        {"as published", "a.txt", "a", TFileCheck::Ok},
        {"index as published", "index.sync", "idx", TFileCheck::Ok},
        {"cabinet as published, other case", "PACK1.CAB", "cabinet", TFileCheck::Ok},
        {"tampered file, same size", "a.txt", "b", TFileCheck::Mismatch},
        {"tampered index", "index.sync", "idy", TFileCheck::Mismatch},
        {"tampered cabinet, longer", "pack1.cab", "cabinet!", TFileCheck::Mismatch},
        {"truncated cabinet", "pack1.cab", "cab", TFileCheck::Mismatch},
        {"not listed", "b.txt", "b", TFileCheck::NotListed},
    };
    for (const auto& c : cases) {
        // Every case writes to the same path, overwriting the previous download.
        std::string file = box.Write("tmp/download", c.content);
        EXPECT_EQ(CheckFile(m, c.path, file), c.expected) << c.name;
    }
    // A file that cannot be read gives Unreadable, which is kept apart from Mismatch.
    EXPECT_EQ(CheckFile(m, "a.txt", box / "missing"), TFileCheck::Unreadable);

    // CheckDownload turns the URL into a manifest path through PathOfUrl. A URL outside client/
    // maps to no path and so gives NotListed, even though its file name is listed.
    m.SiteUrl = "http://127.0.0.1:1/";
    std::string file = box.Write("tmp/download", "cabinet");
    EXPECT_EQ(CheckDownload(m, "http://127.0.0.1:1/client/pack1.cab", file), TFileCheck::Ok);
    EXPECT_EQ(CheckDownload(m, "http://127.0.0.1:1/pack1.cab", file), TFileCheck::NotListed);
}

}  // namespace
