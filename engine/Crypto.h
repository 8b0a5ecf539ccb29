#pragma once
// Ed25519 signatures and SHA-256 digests over OpenSSL's EVP interface. Keys
// travel as PEM text: the private key as PKCS#8 ("BEGIN PRIVATE KEY"), the
// public key as SubjectPublicKeyInfo ("BEGIN PUBLIC KEY"), so that the
// usual OpenSSL tools can read them.
//
// Everything here is thread-safe: no state is kept between calls.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// A key that does not parse or is no Ed25519 key, or a failure inside the
// library while making or using one.
class ECryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TKeyPair {
    std::string PrivatePem;
    std::string PublicPem;
};

// A fresh key pair from the system's random source. Raises ECryptoError.
TKeyPair GenerateEd25519Key();

// The public half of a private key. Raises ECryptoError.
std::string PublicKeyOf(const std::string& privatePem);

// The 64-byte signature of message. Raises ECryptoError for a bad key.
std::string SignEd25519(const std::string& privatePem, const std::string& message);

// Whether signature is a valid signature of message under the public key.
// A key that does not parse, is not Ed25519, or a signature of another length
// gives false; never raises.
bool VerifyEd25519(const std::string& publicPem, const std::string& message, const std::string& signature);

// An Ed25519 public key read once and used for any number of checks (reading
// the PEM text costs more than checking a signature of a small message).
class TPublicKey {
public:
    // Empty (Valid() false) when the text does not parse as an Ed25519
    // public key.
    explicit TPublicKey(const std::string& publicPem);
    bool Valid() const { return key_ != nullptr; }
    // As VerifyEd25519; false for an empty key.
    bool Verify(const std::string& message, const std::string& signature) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
};

constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kSha256Size = 32;

// SHA-256 of a buffer, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, size_t size);
inline std::string Sha256Hex(const std::string& bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

// SHA-256 fed piece by piece, as a body streams in.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(const void* data, size_t size);
    // The digest of everything fed so far, as 64 lower-case hexadecimal digits.
    std::string Hex();

private:
    void* ctx_;  // EVP_MD_CTX
};

// SHA-256 of a file, read in pieces (the file is never held whole). Gives
// false when the file cannot be opened or read; size gets the bytes read.
bool Sha256File(const std::string& path, std::string& hex, int64_t& size);

// Lower-case hexadecimal text of bytes, and back (false for an odd length
// or a character that is no hexadecimal digit).
std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& text, std::string& bytes);
