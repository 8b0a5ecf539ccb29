#pragma once
// The literal table: translated texts that the program composes at run time,
// looked up by a short id; every call site carries its own default text.
//
// Start-up points the table at the translations folder and loads the chosen
// language before any background work begins; afterwards the table is only
// read, from the main thread and the engine's task threads alike, without a
// lock. Do not call SetLiteralsFolder/LoadLiterals once workers run.
#include <string>

// Stores the folder of the translation sub-folders; a "/" is appended when
// the folder is not empty and lacks it.
void SetLiteralsFolder(const std::string& folder);
const std::string& GetLiteralsFolder();

// Loads <folder><langId>/Literals.tln, each name matched ignoring ASCII case
// when it is not there as written. The table holds UTF-8: a file that is
// not valid UTF-8 is read as Latin-1. A missing file changes nothing (the
// table keeps what it held). An existing file that cannot be read empties the
// table and throws std::system_error; look-ups then give their defaults.
void LoadLiterals(int langId);

// The text of the first line whose id equals `id` ignoring letter case; the
// default when no line matches or the matching line's text is empty.
std::string GetLiteral(const std::string& id, const std::string& defaultText);

// A literal id with the default text that the program passes for it. Call
// sites use these so that the window and the headless updater agree.
struct TLiteralDef {
    const char* Id;
    const char* Default;
};

inline std::string GetLiteral(const TLiteralDef& lit) {
    return GetLiteral(lit.Id, lit.Default);
}

// The engine's texts.
inline constexpr TLiteralDef LitSynchro1{"synchro1", "Done"};                // run ended
inline constexpr TLiteralDef LitSynchro2{"synchro2", "Finding Resource: "};  // + file name
inline constexpr TLiteralDef LitSynchro3{"synchro3", "Downloading: "};       // + file name
inline constexpr TLiteralDef LitSynchro4{"synchro4", "Please wait..."};      // other download phases
inline constexpr TLiteralDef LitSynchro5{"synchro5", "Decompressing "};      // + file name

// The main window's texts. Blanks at either end belong to the text.
inline constexpr TLiteralDef LitCorvane1{"corvane1", "Overall Progress.   "};
inline constexpr TLiteralDef LitCorvane2{"corvane2", " KBytes (of "};
inline constexpr TLiteralDef LitCorvane3{"corvane3", "Estimated Time: "};
inline constexpr TLiteralDef LitCorvane4{"corvane4", " hours. "};     // hours other than 1
inline constexpr TLiteralDef LitCorvane5{"corvane5", " hour. "};      // exactly 1 hour
inline constexpr TLiteralDef LitCorvane6{"corvane6", " minutes. "};   // minutes other than 1
inline constexpr TLiteralDef LitCorvane7{"corvane7", " minute. "};    // exactly 1 minute
inline constexpr TLiteralDef LitCorvane8{"corvane8", "Could not create directory."};
inline constexpr TLiteralDef LitCorvane9{"corvane9", "Error"};  // caption of every error box
inline constexpr TLiteralDef LitCorvane10{"corvane10", "Installation failed."};
inline constexpr TLiteralDef LitCorvane11{"corvane11", "Failed to complete installation."};
inline constexpr TLiteralDef LitCorvane12{"corvane12", "Could not run main application. Error code: "};
// corvane13 is not used.
inline constexpr TLiteralDef LitCorvane14{"corvane14", "Failed to complete operation."};
inline constexpr TLiteralDef LitCorvane15{"corvane15", "ERROR: Operation failed due an unknown error."};
inline constexpr TLiteralDef LitCorvane16{"corvane16", "Error writing to disk ("};          // + file + ")."
inline constexpr TLiteralDef LitCorvane17{"corvane17", "ERROR: Found corrupted file ("};    // + file + ")."
inline constexpr TLiteralDef LitCorvane18{"corvane18", "ERROR: Decompression failed ("};   // + file + corvane19
inline constexpr TLiteralDef LitCorvane19{"corvane19", "). Check for extra drive space."};
inline constexpr TLiteralDef LitCorvane20{"corvane20", "ERROR: Index file corrupted. Please report to Brindle"};
inline constexpr TLiteralDef LitCorvane21{"corvane21", "ERROR: File download failed ("};   // + file + ")."
inline constexpr TLiteralDef LitCorvane22{
    "corvane22",
    "HELLO! THIS PROGRAM WILL INSTALL KELVORA ONLINE ON YOUR COMPUTER. PLEASE ENTER THE INFORMATION REQUIRED."};
inline constexpr TLiteralDef LitCorvane23{
    "corvane23",
    "Could not initialize Web client. Please be sure you have installed Internet Explorer 4.0 or greater."};

// The site's signed manifest.
inline constexpr TLiteralDef LitTrust1{"trust1", "ERROR: The update site could not be trusted: "};  // + reason + trust2
inline constexpr TLiteralDef LitTrust2{"trust2", ". Nothing was changed."};
inline constexpr TLiteralDef LitTrust3{"trust3", "ERROR: A file did not match what the update site published ("};
// + file + ")."

// Not enough free disk space for a folder's downloads.
inline constexpr TLiteralDef LitSpace1{"space1", "ERROR: Not enough free disk space in "};  // + folder + space2
inline constexpr TLiteralDef LitSpace2{"space2", " (needed: "};  // + amount + space3
inline constexpr TLiteralDef LitSpace3{"space3", ", free: "};    // + amount + ")."

// Every id the program looks up, in id order (for tools and tests).
inline constexpr TLiteralDef AllLiterals[] = {
    LitSynchro1,  LitSynchro2,  LitSynchro3,  LitSynchro4,  LitSynchro5,  LitCorvane1,  LitCorvane2,
    LitCorvane3,  LitCorvane4,  LitCorvane5,  LitCorvane6,  LitCorvane7,  LitCorvane8,  LitCorvane9,
    LitCorvane10, LitCorvane11, LitCorvane12, LitCorvane14, LitCorvane15, LitCorvane16, LitCorvane17,
    LitCorvane18, LitCorvane19, LitCorvane20, LitCorvane21, LitCorvane22, LitCorvane23,
    LitTrust1,    LitTrust2,    LitTrust3,    LitSpace1,    LitSpace2,    LitSpace3,
};
