#pragma once
// File masks as the sites' exclude.ini files write them:
//   *        any run of characters (also none, also "\" and "/")
//   ?        exactly one character
//   [set]    one character of the set; "a-z" is a range
//   [!set]   one character not in the set
// ASCII letters compare ignoring case; "\" is an ordinary character (a path in
// its Windows form is matched as one string). A mask that cannot be parsed
// (an unterminated "[") matches nothing.
#include <string>
#include <vector>

class TMask {
public:
    explicit TMask(const std::string& mask);

    bool Matches(const std::string& name) const;
    bool Valid() const { return valid_; }

private:
    struct Piece {
        enum Kind { Literal, AnyOne, AnyRun, Set } kind;
        char ch = 0;                 // Literal (already lower-cased)
        bool negate = false;         // Set
        std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Set, lower-cased
    };
    bool MatchFrom(size_t piece, const std::string& name, size_t pos) const;

    std::vector<Piece> pieces_;
    bool valid_ = true;
};

// One-shot form of TMask(mask).Matches(name).
bool MatchesMask(const std::string& name, const std::string& mask);
