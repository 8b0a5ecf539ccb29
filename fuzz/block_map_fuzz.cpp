// Block maps come from the update site: any bytes. One that reads describes
// its file exactly (block lengths add up to the file size) and writes back
// as the same bytes, so no field is read loosely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/BlockMap.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BlockMap map;
    std::string error;
    if (!DecodeBlockMap(data, size, map, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    int64_t total = 0;
    for (size_t i = 0; i < map.Blocks.size(); ++i) {
        uint32_t len = map.BlockLength(i);
        FUZZ_CHECK(len > 0 && len <= map.BlockSize);
        total += len;
    }
    FUZZ_CHECK(total == map.FileSize);
    FUZZ_CHECK(EncodeBlockMap(map) == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
