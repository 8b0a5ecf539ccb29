#pragma once
// The client tree is made for a file system that ignores letter case; this
// one does not. Every path into the client folder that the program creates,
// writes, deletes, sets times on or starts goes through ResolveCasePath, which
// resolves it as a case-ignoring file system would: a component that matches
// an existing item ignoring ASCII case is that item, under its existing name.
// So "botpack.u" from the site replaces a local "BotPack.u" instead of
// landing beside it.
//
// Names that come from the network (index entries, cabinet members) are
// checked with IsSafeRelativeName before they are joined to a local folder.
#include <string>

// Resolves a full path. Components that exist exactly as written are kept
// (the exact spelling wins when several items differ only in case); the first
// missing component and each one after it are looked up ignoring ASCII case
// in their parent; a component with no match keeps its spelling (it is about
// to be created). When several items match ignoring case, the one whose name
// sorts first byte by byte is taken, so the choice does not depend on the
// order of the listing. A trailing "/" is kept.
std::string ResolveCasePath(const std::string& path);

// The same, but base (a folder, ending with "/") is taken as it is and only
// relative (with "/" separators) is resolved inside it.
std::string ResolveCasePath(const std::string& base, const std::string& relative);

// True when name (a relative path from the network, "\" or "/" separated) may
// be joined to a local folder: not absolute ("\x" or "/x"), no drive letter
// ("C:"), no ".." component, no NUL byte, and naming an item below the folder
// (not empty, not "." or "./." which would stand for the folder itself).
bool IsSafeRelativeName(const std::string& name);

// Every "\" turned into "/" (names from the network to local form) and back.
std::string ToLocalSeparators(std::string name);
std::string ToWindowsSeparators(std::string name);
