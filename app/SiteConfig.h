#pragma once
// The addresses built into the installer: the update site it falls back on,
// the sites it no longer trusts (a player or registry naming one of those is
// sent through site discovery instead), and the directory server that
// discovery asks by default. Kept in one place so that moving a server is a
// one-line change.
#include <string>

#include "engine/ClientSettings.h"
#include "platform/AsciiCase.h"

namespace SiteConfig {

// The update site used when nothing else names one.
inline constexpr const char* DefaultSite = "https://update.kelvora-online.net/luma/";

// Retired update sites, in the order start-up tests them.
inline constexpr const char* RetiredSites[3] = {
    "https://www.lumacorvane.net/luma/",
    "https://update.lumacorvane.net/luma/",
    "https://patch.kelvora-online.net/luma/",
};

// The address without its "http://" or "https://".
inline std::string WithoutScheme(const std::string& site) {
    for (const char* scheme : {"https://", "http://"})
        if (site.rfind(scheme, 0) == 0)
            return site.substr(std::char_traits<char>::length(scheme));
    return site;
}

// Whether site can be an update site: an "http://" or "https://" address
// (either case) with a host and no control character. Anything else from the
// settings store, host.ini or the directory server (a "file:" or
// "javascript:" address the updating page would open) names no site.
inline bool IsSiteAddress(const std::string& site) {
    const std::string lower = LowerAscii(site.substr(0, 8));
    const size_t scheme = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0 || site.size() == scheme || site[scheme] == '/')
        return false;
    for (unsigned char c : site)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Whether site is one of the retired sites. Installations made when these
// addresses were plain HTTP keep them so in the settings store: either scheme
// counts.
inline bool IsRetiredSite(const std::string& site) {
    for (const char* retired : RetiredSites)
        if (site.rfind("http", 0) == 0 && WithoutScheme(site) == WithoutScheme(retired))
            return true;
    return false;
}

// The directory server's host when host.ini names none, and its port.
inline constexpr const char* DefaultDirectoryServer = "directory.kelvora-online.net";
inline constexpr int DefaultDirectoryPort = 1111;

// The proposed installation folder under the user's home folder.
inline constexpr const char* ProposedFolderBelowHome = "Games/Nuvex Team/Kelvora Online/";

// Settings key shared with the client (its values: Path, CDInstall,
// DefaultSite, DSAddr, DSPort, Mp3Music).
inline constexpr const char* SettingsKey = kClientSettingsKey;

// The client registry roots; the language key is the root followed by "System".
inline constexpr const char* ClientRoot = "\\SOFTWARE\\Kelvora Online Team\\Kelvora Online\\Client\\";
inline constexpr const char* TestClientRoot = "\\SOFTWARE\\Kelvora Online Team\\Kelvora Online Test\\Client\\";

// The client program as the site ships it, and how it is started.
inline constexpr const char* ClientProgram = "LUMACorvane.exe";
inline constexpr const char* ClientMode = "NORMAL";

// Where the updating page lies below the site and the language id.
inline constexpr const char* UpdatingPagePath = "/visual/corvane/installer/updating.asp";

} // namespace SiteConfig
