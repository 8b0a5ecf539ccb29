/*
 * Wraps OpenSSL's EVP calls for Ed25519 keys, signatures and SHA-256 digests. Every OpenSSL object
 * is held by a unique_ptr with its matching free function, so each early throw or return releases
 * what was made. Private keys are parsed again on every call through ReadKey, while TPublicKey
 * parses once, first trying a fast path that builds the key straight from the raw bytes of a
 * one-line PEM, then OpenSSL's PEM reader. Digests leave as lower-case hex through ToHex.
 */
#include "engine/Crypto.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// PEM text into a key; null when it does not parse or is no Ed25519 key.
Pkey ReadKey(const std::string& pem, bool isPrivate) {
    // Text over 64 KiB is refused before parsing, which also keeps the size within the int that
    // BIO_new_mem_buf takes.
    if (pem.size() > 64 * 1024)
        return nullptr;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    // A null password callback with an empty password: an encrypted key fails
    // instead of prompting on the terminal.
    static char empty[] = "";
    Pkey key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty)
                       : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, empty));
    // A key of another type parses but is refused here, so callers of ReadKey only ever get
    // Ed25519 keys.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

// BIO_get_mem_data points data into the BIO's own buffer, so the bytes are copied into the string
// while the BIO is still alive.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Given a private key this writes its public half, which both GenerateEd25519Key and PublicKeyOf
// rely on.
std::string PublicPemOf(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1)
        throw ECryptoError("cannot write the public key");
    return BioText(out.get());
}

}  // namespace

TKeyPair GenerateEd25519Key() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw ECryptoError("cannot generate an Ed25519 key");
    // From here key owns the generated key, so the throws below free it.
    Pkey key(raw);
    TKeyPair pair;
    Bio priv(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments write the private key as plain PKCS#8, unencrypted.
    if (!priv || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ECryptoError("cannot write the private key");
    pair.PrivatePem = BioText(priv.get());
    pair.PublicPem = PublicPemOf(key.get());
    return pair;
}

std::string PublicKeyOf(const std::string& privatePem) {
    Pkey key = ReadKey(privatePem, true);
    if (!key)
        throw ECryptoError("not an Ed25519 private key");
    return PublicPemOf(key.get());
}

std::string SignEd25519(const std::string& privatePem, const std::string& message) {
    Pkey key = ReadKey(privatePem, true);
    if (!key)
        throw ECryptoError("not an Ed25519 private key");
    MdCtx ctx(EVP_MD_CTX_new());
    std::string sig(kEd25519SignatureSize, '\0');
    // len carries the buffer's capacity in and the signature's length out; any length other than
    // 64 counts as a failure.
    size_t len = sig.size();
    // Ed25519 hashes internally: no digest is named, and the message is signed
    // in one piece.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != kEd25519SignatureSize)
        throw ECryptoError("cannot sign");
    return sig;
}

bool VerifyEd25519(const std::string& publicPem, const std::string& message, const std::string& signature) {
    // A TPublicKey is made per call, so the key text is parsed on every verification; repeated
    // checks keep one TPublicKey instead.
    return TPublicKey(publicPem).Verify(message, signature);
}

namespace {

// The DER of an Ed25519 public key (SubjectPublicKeyInfo) is this fixed
// prefix and the 32 bytes of the key.
constexpr unsigned char kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                                 0x65, 0x70, 0x03, 0x21, 0x00};

// The key of PEM text as --gen-key writes it (one "PUBLIC KEY" block of one
// base64 line), straight from its 32 bytes: OpenSSL's general PEM reader
// looks through every decoder it has first, which costs more than the rest
// of a pass's check. Null for any other text, which the general reader then
// reads.
Pkey ReadPlainEd25519PublicKey(const std::string& pem) {
    static const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
    static const std::string end = "\n-----END PUBLIC KEY-----";
    if (pem.compare(0, begin.size(), begin) != 0)
        return nullptr;
    size_t stop = pem.find(end, begin.size());
    // Anything after the footer other than CR or LF sends the text to the general reader.
    if (stop == std::string::npos || pem.find_first_not_of("\r\n", stop + end.size()) != std::string::npos)
        return nullptr;
    std::string b64 = pem.substr(begin.size(), stop - begin.size());
    // A trailing '\r' is dropped so that text with CRLF line ends takes this path too.
    if (!b64.empty() && b64.back() == '\r')
        b64.pop_back();
    constexpr size_t kDerSize = sizeof(kEd25519SpkiPrefix) + 32;  // 44 bytes: 60 base64 digits, one '='
    // A second '=' at index 58 would mean 43 bytes rather than 44, so that text is refused.
    if (b64.size() != 60 || b64[59] != '=' || b64[58] == '=')
        return nullptr;
    unsigned char der[48];
    // EVP_DecodeBlock turns every 4 digits into 3 bytes and counts the pad as a byte, so 60 digits
    // give 45, one more than the DER; any character outside base64 gives -1 and falls through.
    if (EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(b64.data()), 60) != 45)
        return nullptr;
    // Only the prefix is compared; the bytes after it are taken as the key itself.
    if (std::memcmp(der, kEd25519SpkiPrefix, sizeof(kEd25519SpkiPrefix)) != 0)
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, der + sizeof(kEd25519SpkiPrefix),
                                            kDerSize - sizeof(kEd25519SpkiPrefix)));
}

}  // namespace

TPublicKey::TPublicKey(const std::string& publicPem) {
    Pkey key = ReadPlainEd25519PublicKey(publicPem);
    // Text the fast path refuses goes to the general reader; when both refuse, key_ stays null and
    // Valid reports false.
    if (!key)
        key = ReadKey(publicPem, false);
    if (key)
        key_ = std::shared_ptr<void>(key.release(), [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

bool TPublicKey::Verify(const std::string& message, const std::string& signature) const {
    // The length is checked before any OpenSSL call, so a signature of the wrong size costs no
    // work.
    if (!key_ || signature.size() != kEd25519SignatureSize)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // Only a return of 1 counts: a bad signature (0) and an error (negative) both give false.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Each byte becomes two digits, high nibble first: the byte 0xA5 gives "a5".
std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Both letter cases are read, so "A5" and "a5" give the same byte; on any failure bytes keeps its
// old contents, since it is replaced only at the end.
bool FromHex(const std::string& text, std::string& bytes) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // An odd length fails before any digit is read; "" gives empty bytes and true.
    if (text.size() % 2)
        return false;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    bytes = std::move(out);
    return true;
}

std::string Sha256Hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest lands in a buffer sized for any EVP digest; for SHA-256 len comes back 32, giving
    // 64 hex digits.
    if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1)
        throw ECryptoError("SHA-256 failed");
    return ToHex(std::string(reinterpret_cast<char*>(md), len));
}

TSha256::TSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw ECryptoError("SHA-256 failed");
}

TSha256::~TSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void TSha256::Update(const void* data, size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw ECryptoError("SHA-256 failed");
}

std::string TSha256::Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_DigestFinal_ex finishes the context, so Hex is the last call on the object.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1)
        throw ECryptoError("SHA-256 failed");
    return ToHex(std::string(reinterpret_cast<char*>(md), len));
}

bool Sha256File(const std::string& path, std::string& hex, int64_t& size) {
    // size counts every byte read, so after a read error it holds the bytes hashed before the
    // failure.
    size = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buf(256 * 1024);
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than ending the file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // A return of 0 is the end of the file; the loop also stops once a digest update fails,
        // since ok turns false.
        if (n <= 0)
            break;
        size += n;
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The descriptor is closed before ok is checked, so every path after a successful open
    // releases it.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return false;
    hex = ToHex(std::string(reinterpret_cast<char*>(md), len));
    return true;
}
