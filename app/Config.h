#pragma once
// The program's configuration state: its command line, its own file, and the
// language id read from the client's registry.
#include <string>
#include <vector>

// The language id as text: "0" until ReadLangId has read it.
extern std::string LangId;

// The command line, the program's path first. main stores it before anything
// reads it; tests store their own.
void SetProgramArguments(const std::vector<std::string>& args);
// The i-th argument (1 = the first after the program), empty when absent.
std::string ParamStr(int i);

// The running program's file, as an absolute path (from /proc/self/exe unless
// a test has set another).
std::string ProgramFile();
void SetProgramFile(const std::string& path);
// Its folder, ending with "/", and its file name alone.
std::string ProgramFolder();
std::string ProgramFileName();
// The folder of the program's two libraries, ending with "/": the program's
// own folder when they are there (a client folder, the build tree), else the
// private library folder of a system installation (bin/../lib/kelvora/).
std::string ProgramLibraryFolder();

// "\SOFTWARE\Kelvora Online Team\Kelvora Online\Client\", or the test root
// when the first argument is "TEST" in any letter case.
std::string ClientRegistryRoot();

// Reads "LangId" from the language key (the client root + "System"),
// creating the key when missing; "0" for anything unreadable or empty.
void ReadLangId();
