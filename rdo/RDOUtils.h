#pragma once
// Building and reading RDO text: scanning, command framing, literals and
// named values. Pure functions; positions count from 1, and a position one
// past the last character stands for the end of the text.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ole/Variant.h"

// A literal with an unknown type mark, or whose number does not convert.
// Its message is empty.
class ERDOLiteralError : public std::runtime_error {
public:
    ERDOLiteralError() : std::runtime_error("") {}
};

// First position where pattern occurs in text, letter case ignored, with the
// occurrence starting outside double-quoted sections (a match may run on
// into one); 0 when there is none. Inside a section "" stands for one mark.
size_t FindOutsideQuotes(const std::string& pattern, std::string_view text);

// Advances pos over blanks, tabs, carriage returns and line feeds.
void SkipBlanks(const std::string& text, size_t& pos);

// At a decimal digit: the run of digits. At "$": the "$" and the run of
// hexadecimal digits after it. Otherwise empty with pos unchanged. pos ends
// after what was taken.
std::string ReadNumber(const std::string& text, size_t& pos);

// When buffer holds a semicolon outside double-quoted sections: removes and
// returns the text up to and including the first one. Otherwise returns
// empty and leaves buffer (the rest of the command has not arrived yet).
std::string SplitCommand(std::string& buffer);
// The same from offset start of buffer, which stays as it is: start moves
// past the command taken. Many commands taken one after the other cost one
// pass over the buffer, not a copy of its rest for each.
std::string SplitCommand(const std::string& buffer, size_t& start);

std::string DoubleQuotes(const std::string& text);
// Every run of two or more double quotation marks becomes one.
std::string UndoubleQuotes(const std::string& text);

// The literal of a value (type mark and text). Sets illegal, and returns
// empty, for a kind without a literal form (null, error, interfaces, the
// variant marker, arrays, the integer kinds not listed). A by-reference
// value is written by the value of its variable.
std::string LiteralFromValue(const Variant& value, bool& illegal);

// The type mark alone, as an output argument is written ("^" for the
// variant marker).
std::string TypeMarkOf(const Variant& value, bool& illegal);

// Reads a literal back. Throws ERDOLiteralError for an unknown mark or a
// number that does not convert. "#", "!" and "@" without text give the
// 32-bit integer 0; an empty literal gives the empty value.
Variant ValueFromLiteral(const std::string& literal);

// The letter of a thread priority: I, L, B, A, H, C, or N for any other
// value. Callers write no prefix for 0.
char PriorityLetter(int priority);

// The value of `name = "value"` (or 'value') in an answer text; sets
// notFound when the name is absent, is not followed by "=", or nothing
// follows the "=".
std::string NamedValue(const std::string& answer, const std::string& name, bool& notFound);
