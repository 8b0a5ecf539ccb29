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

// A pass that writes many new names into big folders would list a folder for
// each of them. While a TCaseCacheScope is alive on a thread, the
// case-ignoring look-ups of that thread read each folder's listing once and
// keep it in the cache; the writer tells the cache what it creates and
// deletes (CaseCacheAdded, CaseCacheRemoved) and forgets a folder that
// something else has written into (CaseCacheForget). Names that exist exactly
// as written are still found with one stat, so a cache that misses an item
// never hides it from an exact look-up.
class TCaseCache;
class TCaseCacheScope {
public:
    TCaseCacheScope();
    ~TCaseCacheScope();
    TCaseCacheScope(const TCaseCacheScope&) = delete;
    TCaseCacheScope& operator=(const TCaseCacheScope&) = delete;

private:
    TCaseCache* cache_;
    TCaseCache* outer_;
};

// A full path (a folder may end with "/") that now exists / no longer exists.
// No-ops when the thread has no cache.
void CaseCacheAdded(const std::string& path);
void CaseCacheRemoved(const std::string& path);
// Forget what is known of folder (ending with "/") and the folders below
// it: each is listed again when next needed.
void CaseCacheForget(const std::string& folder);
