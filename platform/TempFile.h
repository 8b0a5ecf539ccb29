#pragma once
// Temporary files beside their target, made under a name no other file has.
#include <string>
#include <sys/types.h>

// The permission bits a plain create (open with 0666) gives a new file: 0666
// less the process's file-creation mask.
mode_t CreatedFileMode();

// Creates a new file called prefix + six random letters and digits (never
// an existing one), open for writing and closed on exec, with the bits of
// CreatedFileMode() rather than mkostemp's 0600, so the file keeps the mode a
// plain create would have given it once it is renamed into place. Returns the
// descriptor and sets path; -1 with errno set when no file could be made.
int CreateTempFile(const std::string& prefix, std::string& path);
