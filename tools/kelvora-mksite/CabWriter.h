#pragma once
// Packs files into one cabinet through libgcab.
#include <cstddef>
#include <string>
#include <vector>

struct CabMember {
    std::string Name;        // the name the cabinet stores (lower case, no folder)
    std::string SourcePath;  // where its bytes are read from
    long long UnixTime = 0;  // modification time stored with the member
};

// A cabinet counts its members in 16 bits.
constexpr size_t kMaxCabinetMembers = 65535;
// It counts its data blocks of 32 KiB (unpacked) in 16 bits too: the most
// unpacked bytes one cabinet holds.
constexpr long long kMaxCabinetBytes = 65535LL * 32768;

// Writes the cabinet `cabPath` holding `members`, MSZIP-compressed when
// `compress` is set. Throws std::runtime_error with libgcab's message on
// failure, and for more than kMaxCabinetMembers members.
void WriteCabinet(const std::string& cabPath, const std::vector<CabMember>& members, bool compress);
