// A site's manifest comes from the update site and is read while its
// signature is still being checked: any bytes. One that reads holds only
// well-formed entries and writes back as a manifest that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/SiteManifest.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    TSiteManifest m;
    if (!m.Parse(bytes)) {
        FUZZ_CHECK(m.Fault() != TManifestFault::None && !m.Error().empty() && m.Files().empty());
        return 0;
    }
    FUZZ_CHECK(m.Fault() == TManifestFault::None);
    for (const auto& [path, e] : m.Files()) {
        FUZZ_CHECK(IsManifestPath(path) && e.Size >= 0 && e.Sha256.size() == 64);
        for (char c : path)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(m.Find(path) == &e);
    }
    TSiteManifest again;
    FUZZ_CHECK(again.Parse(EncodeManifest(m.Version(), m.Expires(), m.Files())));
    FUZZ_CHECK(again.Version() == m.Version() && again.Expires() == m.Expires());
    FUZZ_CHECK(again.Files().size() == m.Files().size());
    for (const auto& [path, e] : m.Files()) {
        const TManifestEntry* back = again.Find(path);
        FUZZ_CHECK(back && back->Size == e.Size && back->Sha256 == e.Sha256);
    }
    return 0;
}
