#pragma once
// Packs files into one cabinet through libgcab.
#include <string>
#include <vector>

struct CabMember {
    std::string Name;        // the name the cabinet stores (lower case, no folder)
    std::string SourcePath;  // where its bytes are read from
    long long UnixTime = 0;  // modification time stored with the member
};

// Writes the cabinet `cabPath` holding `members`, MSZIP-compressed when
// `compress` is set. Throws std::runtime_error with libgcab's message on failure.
void WriteCabinet(const std::string& cabPath, const std::vector<CabMember>& members, bool compress);
