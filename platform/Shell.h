#pragma once
// The desktop shell: special folders and shortcuts. The Start menu's
// programs folder is the user's XDG applications folder, and a shortcut is
// an XDG desktop entry that the desktop's menu lists.
#include <string>

// Special folder numbers of the shell, as callers know them.
constexpr int CSIDL_PROGRAMS = 2;  // the user's Start-menu programs folder

// The folder of a special folder number, ending with "/"; empty when the
// number is unknown here or the location cannot be had.
// CSIDL_PROGRAMS: $XDG_DATA_HOME/applications/ ($XDG_DATA_HOME defaulting
// to ~/.local/share when unset or not absolute).
std::string GetShellFolderPath(int folder);

// Writes the shortcut linkFile to target with the description: a desktop
// entry (Type=Application; Name and Comment = description; Exec = the
// target, quoted and escaped so that any path, with blanks, quotes, "%",
// "$" or "\" in it, starts exactly that program with no further argument).
// A link file named "*.lnk" is written as "*.desktop" instead. The folder
// must exist. The file lands whole (temporary file and rename) or not at
// all. Returns false, writing nothing, when the entry cannot hold the target
// or description (control characters other than tab and line breaks,
// invalid UTF-8) or the file cannot be written.
bool CreateShellLink(const std::string& target, const std::string& description, const std::string& linkFile);

// The file name CreateShellLink writes for linkFile.
std::string DesktopEntryFileName(const std::string& linkFile);

// The text of the entry CreateShellLink writes; empty when it cannot be made.
std::string DesktopEntryText(const std::string& target, const std::string& description);
