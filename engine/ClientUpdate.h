#pragma once
// What an update of an installed client is, whichever front end runs it (the
// window or kelvora-sync): the names no update may touch, the two passes
// (the client tree, then the building images) and the language of the
// messages. The front ends keep only what they show.
#include <string>
#include <vector>

// The names no update deletes although the site does not list them: the two
// programs, their libraries, and files that older installations keep beside
// them. Matched as exclusions are (engine/Exclusions.h): a substring of the
// path, ignoring case.
const std::vector<std::string>& ClientExcludedNames();
// Registers ownProgram (the running program's file name, when it is not one
// of those names and not empty), then ClientExcludedNames(), with
// AddExcludedFile. Once at start-up, after InitSynchro.
void ExcludeClientFiles(const std::string& ownProgram);

// One pass: the site's folder (a URL ending with "/") synchronised into a
// local folder (ending with "/").
struct TUpdatePass {
    std::string Source;
    std::string Dest;
};
// site: the site's root, the folder that holds client/; folder: the client's
// folder. Both end with "/".
TUpdatePass ClientPass(const std::string& site, const std::string& folder);
// Run once the client pass has succeeded.
TUpdatePass BuildingImagesPass(const std::string& site, const std::string& folder);

// Where a client folder keeps its translations: folder + "Cache/translations/".
std::string TranslationsFolder(const std::string& clientFolder);
// Points the literal table at translationsFolder and loads langId, as
// LoadLiterals does (a missing table leaves the built-in texts; an unreadable
// one throws std::system_error). Before any worker runs.
void LoadClientLiterals(const std::string& translationsFolder, int langId);
