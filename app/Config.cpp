/*
 * Keeps the command line and an optional program-file override in function-local statics, which
 * are built on first call, and derives every path from them. ProgramFile prefers the override,
 * then the /proc/self/exe link, then argument 0 made absolute. ProgramFolder, ProgramFileName and
 * ProgramLibraryFolder all split or probe that one path. ClientRegistryRoot and ReadLangId read
 * argument 1, so they need SetProgramArguments to have run first.
 */
#include "app/Config.h"

#include "app/SiteConfig.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

std::string LangId = "0";

namespace {
std::vector<std::string>& Arguments() {
    static std::vector<std::string> args;
    return args;
}
std::string& ProgramFileOverride() {
    static std::string file;
    return file;
}
} // namespace

void SetProgramArguments(const std::vector<std::string>& args) { Arguments() = args; }

std::string ParamStr(int i) {
    const auto& args = Arguments();
    // A negative or too large index gives an empty string; for example, with args {"/bin/x"},
    // ParamStr(1) is "".
    return i >= 0 && static_cast<size_t>(i) < args.size() ? args[i] : std::string();
}

std::string ProgramFile() {
    if (!ProgramFileOverride().empty())
        return ProgramFileOverride();
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self.string();
    // Taken only when the link cannot be read; a relative argument 0 is resolved against the
    // current folder.
    return std::filesystem::absolute(ParamStr(0), ec).string();
}

void SetProgramFile(const std::string& path) { ProgramFileOverride() = path; }

std::string ProgramFolder() {
    std::string file = ProgramFile();
    auto slash = file.rfind('/');
    // For example, "/opt/k/bin/inst" gives "/opt/k/bin/", and a bare name with no slash gives
    // "./".
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

std::string ProgramLibraryFolder() {
    const std::string folder = ProgramFolder();
    std::error_code ec;
    // The error_code overload makes a folder that cannot be checked count as lacking the library,
    // instead of throwing.
    if (std::filesystem::exists(folder + "libcabs.so", ec))
        return folder;
    // The build gives the installed layout's path from bin/ to that folder.
    const std::string installed =
        (std::filesystem::path(folder) / KELVORA_LIBDIR_FROM_BIN).lexically_normal().string() + "/";
    if (std::filesystem::exists(installed + "libcabs.so", ec))
        return installed;
    // When neither place has the library, the program's own folder is returned anyway.
    return folder;
}

std::string ProgramFileName() {
    std::string file = ProgramFile();
    auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string ClientRegistryRoot() {
    std::string first = ParamStr(1);
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return first == "TEST" ? SiteConfig::TestClientRoot : SiteConfig::ClientRoot;
}

void ReadLangId() {
    // The value is settled in a local and moved in whole: assigning a literal
    // to the global here makes GCC 12 at -O3 report a false -Wrestrict.
    std::string value;
    try {
        TRegistry reg;
        if (reg.OpenKey(ClientRegistryRoot() + "System", true))
            value = reg.ReadString("LangId");
    } catch (...) {
        // Any exception from opening or reading the key leaves the value empty, which becomes "0"
        // below.
        value.clear();
    }
    LangId = value.empty() ? std::string("0") : std::move(value);
}
