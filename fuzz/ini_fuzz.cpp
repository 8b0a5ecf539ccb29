// Ini files as they arrive from outside: host.ini beside the program and
// every synchronised folder's exclude.ini. The reader must take any bytes,
// and every integer it accepts must be one that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/IniFile.h"

namespace {

std::string g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_file = fuzz::Scratch() + "host.ini";
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_file, data, size);
    TIniFile ini(g_file);

    // What the program asks of host.ini and exclude.ini.
    (void)ini.ReadString("Directory", "DSAddr", "");
    (void)ini.ReadInteger("Directory", "DSPort", 1111);
    (void)ini.ReadBool("Directory", "UseDirectory", false);
    (void)ini.ReadString("General", "HostAddress", "");
    for (const char* section : {"wildcards", "directories", "files"})
        for (const auto& [key, value] : ini.ReadSectionValues(section)) {
            FUZZ_CHECK(!key.empty());
            FUZZ_CHECK(ini.ValueExists(section, key));
            (void)value;
        }

    // Every section and key that the file holds, as the reader lists them.
    const std::string text = fuzz::AsText(data, size);
    for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        std::string name = text.substr(at + 1, text.find_first_of("]\r\n", at + 1) - at - 1);
        for (const std::string& key : ini.ReadSection(name)) {
            // A listed key exists: the default never shows through.
            std::string value = ini.ReadString(name, key, "\x01");
            FUZZ_CHECK(ini.ValueExists(name, key) && ini.ReadString(name, key, "\x02") == value);
            int32_t number = 0;
            if (TIniFile::ParseInteger(value, number))
                FUZZ_CHECK(ini.ReadInteger(name, key, number == 0 ? 1 : 0) == number);
        }
    }

    int32_t number = 0;
    if (TIniFile::ParseInteger(text, number)) {
        int32_t again = number + 1;
        FUZZ_CHECK(TIniFile::ParseInteger(std::to_string(number), again) && again == number);
    }
    return 0;
}
