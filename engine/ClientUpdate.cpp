/*
 * Registers the names every client update leaves alone and builds each pass's source and
 * destination by appending fixed subfolders to the site and the client folder, then loads the
 * message language from the client's translations folder.
 */
#include "engine/ClientUpdate.h"

#include <algorithm>

#include "engine/Exclusions.h"
#include "l10n/Literals.h"

const std::vector<std::string>& ClientExcludedNames() {
    static const std::vector<std::string> names = {
        "kelvora-installer", "cabs.dll",   "ThreadRegistry.dll",   "uninstal.dat",
        "DiDav18.EXE",       "libcabs.so", "libThreadRegistry.so", "kelvora-sync",
    };
    return names;
}

void ExcludeClientFiles(const std::string& ownProgram) {
    // Skipping ownProgram when the list already holds it registers each name once.
    const auto& names = ClientExcludedNames();
    // An empty name would be a substring of every path.
    if (!ownProgram.empty() && std::find(names.begin(), names.end(), ownProgram) == names.end())
        AddExcludedFile(ownProgram);
    for (const auto& name : names)
        AddExcludedFile(name);
}

TUpdatePass ClientPass(const std::string& site, const std::string& folder) { return {site + "client/", folder}; }

TUpdatePass BuildingImagesPass(const std::string& site, const std::string& folder) {
    return {site + "client/cache/BuildingImages/", folder + "cache/BuildingImages/"};
}

std::string TranslationsFolder(const std::string& clientFolder) { return clientFolder + "Cache/translations/"; }

void LoadClientLiterals(const std::string& translationsFolder, int langId) {
    // The folder is set first so that LoadLiterals reads from it.
    SetLiteralsFolder(translationsFolder);
    LoadLiterals(langId);
}
