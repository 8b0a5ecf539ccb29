#pragma once
// Signing keys and the signed manifest of a site (format in engine/SiteManifest.h).
#include <cstdint>
#include <string>

// Writes a new Ed25519 key pair: the private key to keyFile (PEM, mode 0600
// from its creation on) and the public key to keyFile + ".pub" (mode 0644).
// Neither may exist already: a key is never overwritten. Each file is written
// under a temporary name and linked into place whole. Throws on failure.
void GenerateKeyFiles(const std::string& keyFile);

struct SignOptions {
    std::string Site;            // the site's root, holding client/
    std::string KeyFile;         // the private key (PEM)
    int64_t ValidSeconds = 30 * 24 * 3600;
    int64_t Now = -1;            // seconds since 1970; negative: the clock
};

struct SignReport {
    uint64_t Version = 0;
    int64_t Expires = 0;
    int64_t Files = 0;
    std::string Warning;  // e.g. a private key that others may read
};

struct SignedManifest {
    std::string Text;       // manifest.txt
    std::string Signature;  // manifest.sig
    SignReport Report;
};

// Hashes every regular file below tree (the site's client/ folder, or the
// new tree that is about to become it; symbolic links, the folder aliases,
// are skipped: they lead to files that are listed under their own names) and
// signs the manifest of them. The version is one more than that of an
// existing Site/manifest.txt (or than the one an unsigned build removed)
// that this key signed, and never less than the current time in seconds, so
// that it grows even when the old manifest was lost. Writes nothing. Throws on failure, and when the manifest would be longer than
// clients accept.
SignedManifest PrepareManifest(const SignOptions& options, const std::string& tree);

// Writes Site/manifest.txt and Site/manifest.sig, each whole under its name.
void PublishManifest(const std::string& site, const SignedManifest& manifest);

// Takes away the manifest and signature of an earlier signed build, which no
// longer describe the site, keeping them as SITE/.manifest-previous.txt and
// .sig for the next signed build to go on above their version; true when
// there was one (a file of that name that is no site manifest stays).
bool DropManifest(const std::string& site);

// Throws, before anything is built, when keyFile cannot sign (missing,
// unreadable, not an Ed25519 private key) or lies inside the source tree
// or the site (the server would publish it).
void CheckSigningKey(const std::string& keyFile, const std::string& source, const std::string& site);
