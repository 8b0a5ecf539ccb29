#pragma once
// Starting a program as its own process, from an argument vector and never
// through a shell, so that no character of a path or an argument (blanks,
// quotes, ";", "$", "*") can change what runs.
//
// The client reaches its folder through the update, named as the site lists
// it (in lower case) and without an execute mode. So the path is resolved as
// a case-ignoring file system would (ResolveCasePath), and then by the file's
// first bytes:
//   - a native program ("\x7f" "ELF", or a script starting with "#!") gets its
//     owner's execute bit when it lacks it, and runs as it is;
//   - a Windows program ("MZ") runs through "wine" when "wine" is found on
//     the PATH (absolute entries only), else fails with ENOEXEC;
//   - anything else runs as it is, if its mode allows.
#include <string>
#include <vector>

#include <sys/types.h>

// Starts program with args (not counting the program itself) in a new
// session, with default signal handling, an empty signal mask and only
// standard input, output and error inherited. workingDir, when not empty, is
// the folder it starts in; else it inherits ours.
// Returns 0 and the process id through pid (when given), or the error number
// (errno) of the failed start: ENOENT for a missing program, EACCES for one
// that may not run, ENOEXEC for a Windows program without wine. The caller
// reaps the child (waitpid) unless it ends first itself.
int StartProcess(const std::string& program, const std::vector<std::string>& args, pid_t* pid = nullptr,
                 const std::string& workingDir = std::string());

// The full path of an executable regular file name in the absolute folders
// of $PATH, or empty.
std::string FindOnPath(const std::string& name);
