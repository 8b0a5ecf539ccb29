#include "app/Config.h"

#include "app/SiteConfig.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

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
    return i >= 0 && static_cast<size_t>(i) < args.size() ? args[i] : std::string();
}

std::string ProgramFile() {
    if (!ProgramFileOverride().empty())
        return ProgramFileOverride();
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self.string();
    return std::filesystem::absolute(ParamStr(0), ec).string();
}

void SetProgramFile(const std::string& path) { ProgramFileOverride() = path; }

std::string ProgramFolder() {
    std::string file = ProgramFile();
    auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

std::string ProgramFileName() {
    std::string file = ProgramFile();
    auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string ClientRegistryRoot() {
    std::string first = ParamStr(1);
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return first == "TEST" ? SiteConfig::TestClientRoot : SiteConfig::ClientRoot;
}

void ReadLangId() {
    try {
        TRegistry reg;
        if (reg.OpenKey(ClientRegistryRoot() + "System", true)) {
            LangId = reg.ReadString("LangId");
            if (LangId.empty())
                LangId = "0";
            return;
        }
    } catch (...) {
    }
    LangId = "0";
}
