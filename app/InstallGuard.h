#pragma once
// Guard against an installation wiping someone else's files: the first
// update deletes every item of the folder that the site does not list, so a
// folder that already holds files and shows no sign of an earlier
// installation of ours needs the player's consent first.
#include <string>

// True when `folder` exists, is not empty, and holds neither the client
// program, nor one of our index files ("index.midx", "index.sync"), nor the
// installer program `programFileName`; names are compared ignoring ASCII
// case, as the client tree arrives with its own letter case.
bool FolderHoldsForeignFiles(const std::string& folder, const std::string& programFileName);

// True when `folder` holds the client program as a regular file (its name
// compared ignoring ASCII case): the sign of a client tree.
bool FolderHoldsClientProgram(const std::string& folder);
