// The settings store is a text file that players and other programs may edit
// by hand. Any bytes must read without harm, and a write must keep every
// value that read before exactly as it read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/SettingsStore.h"

namespace {

std::string g_file;

const char* const SystemKey = "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System";

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The keys to look at: the program's own, and those that the file's section
// headers name (at most a few, so that a big input stays quick).
std::vector<std::string> KeysOf(const std::string& text) {
    std::vector<std::string> keys{SystemKey, "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\Language"};
    const std::string root = "[HKEY_LOCAL_MACHINE\\";
    for (size_t at = text.find(root); at != std::string::npos && keys.size() < 8; at = text.find(root, at + 1)) {
        size_t end = text.find_first_of("]\r\n", at);
        keys.push_back("\\" + text.substr(at + root.size(), end == std::string::npos ? end : end - at - root.size()));
    }
    return keys;
}

struct Reading {
    bool stringOk = false, integerOk = false;
    std::string text;
    int32_t number = 0;
};

// key -> value name -> what the reads gave.
using Snapshot = std::map<std::string, std::map<std::string, Reading>>;

Snapshot Read(const std::vector<std::string>& keys) {
    Snapshot shot;
    TRegistry reg(g_file);
    for (const std::string& key : keys) {
        if (!reg.OpenKeyReadOnly(key))
            continue;
        std::vector<std::string> names;
        try {
            names = reg.GetValueNames();
        } catch (const ERegistryException&) {
            continue;
        }
        for (const std::string& name : names) {
            Reading r;
            try {
                r.text = reg.ReadString(name);
                r.stringOk = true;
            } catch (const ERegistryException&) {
            }
            try {
                r.number = reg.ReadInteger(name);
                r.integerOk = true;
            } catch (const ERegistryException&) {
            }
            (void)reg.ValueExists(name);
            shot[key][name] = r;
        }
    }
    return shot;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_file = fuzz::Scratch() + "registry.reg";
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_file, data, size);
    const std::vector<std::string> keys = KeysOf(fuzz::AsText(data, size));
    const Snapshot before = Read(keys);

    const std::string probeText = "a \"quoted\" C:\\path\r\nsecond line";
    {
        TRegistry reg(g_file);
        if (!reg.OpenKey(SystemKey, true))
            fuzz::Fail("the settings key cannot be opened for writing");
        try {
            reg.WriteString("FuzzProbe", probeText);
            reg.WriteInteger("FuzzNumber", -1234567);
        } catch (const ERegistryException& e) {
            fuzz::Fail(e.what());
        }
        FUZZ_CHECK(reg.ReadString("FuzzProbe") == probeText);
        FUZZ_CHECK(reg.ReadInteger("FuzzNumber") == -1234567);
    }

    const Snapshot after = Read(keys);
    for (const auto& [key, values] : before)
        for (const auto& [name, was] : values) {
            if (SameName(name, "FuzzProbe") || SameName(name, "FuzzNumber"))
                continue;
            if (!was.stringOk && !was.integerOk)
                continue;  // never readable: a write may drop what was cut off
            auto k = after.find(key);
            FUZZ_CHECK(k != after.end());
            auto v = k->second.find(name);
            FUZZ_CHECK(v != k->second.end());
            const Reading& now = v->second;
            FUZZ_CHECK(now.stringOk == was.stringOk && now.text == was.text);
            FUZZ_CHECK(now.integerOk == was.integerOk && now.number == was.number);
        }
    return 0;
}
