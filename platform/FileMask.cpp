/*
 * Compiles a mask once into a list of pieces and matches names against it: the constructor
 * lower-cases literals and set ranges and merges runs of stars, Matches refuses an invalid mask,
 * and MatchFrom walks pieces and name together, keeping one saved star position to return to.
 */
#include "platform/FileMask.h"

#include <utility>

#include "platform/AsciiCase.h"

TMask::TMask(const std::string& mask) {
    size_t i = 0;
    while (i < mask.size()) {
        char c = mask[i];
        Piece p{};
        if (c == '*') {
            // Runs of "*" are one "*": keeps matching linear for masks like "***".
            if (pieces_.empty() || pieces_.back().kind != Piece::AnyRun) {
                p.kind = Piece::AnyRun;
                pieces_.push_back(p);
            }
            ++i;
        } else if (c == '?') {
            p.kind = Piece::AnyOne;
            pieces_.push_back(p);
            ++i;
        } else if (c == '[') {
            p.kind = Piece::Set;
            ++i;
            // "!" negates only right after "["; anywhere else in the set it is an ordinary member.
            if (i < mask.size() && mask[i] == '!') {
                p.negate = true;
                ++i;
            }
            bool closed = false;
            while (i < mask.size()) {
                // Ranges compare as bytes, folded.
                unsigned char a = static_cast<unsigned char>(LowerAscii(mask[i]));
                // A "]" right after "[" or "[!" closes the set at once, giving an empty set that
                // matches no character, or with "!" any character.
                if (a == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                unsigned char b = a;
                // A "-" followed by "]" is not a range: in "[a-]" both "a" and "-" become single
                // members.
                if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
                    b = static_cast<unsigned char>(LowerAscii(mask[i + 2]));
                    i += 3;
                } else {
                    ++i;
                }
                // Reversed ends are swapped, so "[z-a]" is the same set as "[a-z]".
                if (a > b)
                    std::swap(a, b);
                p.ranges.emplace_back(a, b);
            }
            // An unterminated "[" leaves no pieces and valid_ false, so Matches returns false for
            // every name.
            if (!closed) {
                valid_ = false;
                pieces_.clear();
                return;
            }
            pieces_.push_back(std::move(p));
        } else {
            p.kind = Piece::Literal;
            p.ch = LowerAscii(c);
            pieces_.push_back(p);
            ++i;
        }
    }
}

bool TMask::MatchFrom(size_t piece, const std::string& name, size_t pos) const {
    // Backtracking only at the most recent "*" (the classic greedy wildcard
    // match): linear in practice and never exponential.
    size_t starPiece = std::string::npos, starPos = 0;
    while (true) {
        if (piece < pieces_.size()) {
            const Piece& p = pieces_[piece];
            if (p.kind == Piece::AnyRun) {
                starPiece = piece++;
                starPos = pos;
                continue;
            }
            if (pos < name.size()) {
                unsigned char c = static_cast<unsigned char>(LowerAscii(name[pos]));
                bool ok = false;
                switch (p.kind) {
                case Piece::Literal: ok = c == static_cast<unsigned char>(p.ch); break;
                case Piece::AnyOne: ok = true; break;
                case Piece::Set: {
                    bool in = false;
                    for (auto& r : p.ranges)
                        if (c >= r.first && c <= r.second) {
                            in = true;
                            break;
                        }
                    ok = in != p.negate;
                    break;
                }
                case Piece::AnyRun: break;
                }
                if (ok) {
                    ++piece;
                    ++pos;
                    continue;
                }
            }
        } else if (pos == name.size()) {
            return true;
        }
        // On a mismatch the last star takes one more character and matching resumes at the piece
        // after it; for "*.txt" against "a.txt", "." fails at position 0, then the star takes "a"
        // and ".txt" matches to the end.
        if (starPiece == std::string::npos || starPos >= name.size())
            return false;
        piece = starPiece + 1;
        pos = ++starPos;
    }
}

bool TMask::Matches(const std::string& name) const {
    if (!valid_)
        return false;
    return MatchFrom(0, name, 0);
}

// Builds a new TMask on every call, so a mask checked against many names is cheaper kept as a
// TMask.
bool MatchesMask(const std::string& name, const std::string& mask) { return TMask(mask).Matches(name); }
