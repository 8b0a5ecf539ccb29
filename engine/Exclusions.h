#pragma once
// Exclusion rules: which local files and folders a synchronisation must not
// delete although the site's index no longer lists them.
//
// Three process-wide lists of name=value lines, in the order of adding:
//   ExcludedFiles      values matched as substrings of the upper-cased path
//   ExcludedWildcards  file masks (platform/FileMask.h)
//   ExcludedFolders    values matched as substrings of the upper-cased full path
// The program's own files are registered once at start-up (AddExcludedFile)
// as lines named "regexcept<n>"; each task start reloads the rest from the
// destination's "exclude.ini" (LoadExclusions).
//
// Paths are checked in their Windows form: every "/" becomes "\" before the
// check, because the sites' exclude.ini files are written that way
// ("MAPS\CUSTOM"). Callers pass local paths as they hold them.
//
// Locking: every function here takes EngineLock() itself, so the lists are
// never read while they are being rewritten. EngineLock() is the engine's one
// lock: the task queue (Synchro) guards its running and waiting lists with the
// same recursive mutex, so StartSync can hold it across LoadExclusions and the
// start of the task. No function here waits for another thread while it holds
// the lock.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The engine lock (recursive: the thread that holds it may enter it again).
// Exists for the whole life of the process.
std::recursive_mutex& EngineLock();

// Engine start-up and shutdown: InitExclusions starts the three lists empty,
// DoneExclusions empties them again. The registration counter of
// AddExcludedFile is process-wide and never reset.
void InitExclusions();
void DoneExclusions();

// Appends "regexcept<counter>=<FileName upper-cased>" to ExcludedFiles.
void AddExcludedFile(const std::string& FileName);

// Replaces the loaded rules with those of Folder + "exclude.ini" (Folder ends
// with "/"): lines whose name does not contain "regexcept" are dropped from
// all three lists, then the sections "wildcards", "directories" and "files"
// are read into ExcludedWildcards, ExcludedFolders and ExcludedFiles (a key
// sets the line of that name, ignoring case; an empty value deletes it).
// A missing file reads as empty.
void LoadExclusions(const std::string& Folder);

// Path: a file's path relative to the synchronised folder.
bool IsExcludedFile(const std::string& Path);
// Path: relative path or bare name ("index.sync").
bool MatchesWildcard(const std::string& Path);
// Path: a folder's full local path.
bool IsExcludedFolder(const std::string& Path);

// The lines of a list as they stand (for diagnostics and tests).
enum class TExclusionList { Files, Wildcards, Folders };
std::vector<std::pair<std::string, std::string>> ExclusionLines(TExclusionList list);
