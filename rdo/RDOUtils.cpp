/*
 * Provides the text-level pieces of the RDO protocol. The main piece is a quote-aware search that
 * both the command splitter and the named-value reader build on. Around it are blank and number
 * scanning, doubling and undoubling of quotation marks, and conversion between variants and
 * literals (a type mark followed by text). Positions taken and returned are 1-based, and 0 means
 * not found. Writing and reading literals form a pair: string quotes are doubled when written and
 * undoubled when read, and each number carries a mark telling the reader which kind to rebuild.
 */
#include "rdo/RDOUtils.h"
#include "platform/AsciiCase.h"

#include <charconv>

#include "rdo/RDOProtocol.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f'); }

} // namespace

// A quote opens a skipped section that ends at the next lone quote; a doubled quote stays inside
// it. E.g. ";" in `a "x;""y" ;` skips the quoted part and returns 11, the last ";".
size_t FindOutsideQuotes(const std::string& pattern, std::string_view text) {
    if (pattern.empty())
        return 0;
    const size_t n = text.size();
    size_t i = 0;  // 0-based here
    while (i < n) {
        if (LowerAscii(text[i]) == LowerAscii(pattern[0])) {
            // A match is tried only where the whole pattern fits in the text; otherwise the scan
            // moves on one character.
            if (i + pattern.size() <= n) {
                bool match = true;
                for (size_t k = 1; k < pattern.size(); ++k)
                    if (LowerAscii(text[i + k]) != LowerAscii(pattern[k])) {
                        match = false;
                        break;
                    }
                if (match)
                    return i + 1;
            }
            ++i;
        } else if (text[i] == Quote) {
            ++i;
            for (;;) {
                while (i < n && text[i] != Quote)
                    ++i;
                if (i >= n)
                    return 0;  // unclosed: nothing after it lies outside quotes
                ++i;
                if (i < n && text[i] == Quote) {
                    ++i;
                    continue;
                }
                break;
            }
        } else {
            ++i;
        }
    }
    return 0;
}

void SkipBlanks(const std::string& text, size_t& pos) {
    // A pos below 1 is raised to 1. Scanning stops at the first non-blank or at size+1, the end
    // position.
    if (pos < 1)
        pos = 1;
    while (pos <= text.size() && IsBlank(text[pos - 1]))
        ++pos;
}

// E.g. "x12ab" at pos 2 gives "12" and pos 4; "$1fz" at pos 1 gives "$1f" and pos 4; a lone "$"
// gives "$". A minus sign is never taken.
std::string ReadNumber(const std::string& text, size_t& pos) {
    if (pos < 1 || pos > text.size())
        return {};
    size_t i = pos - 1;
    if (IsDigit(text[i])) {
        size_t end = i;
        while (end < text.size() && IsDigit(text[end]))
            ++end;
        pos = end + 1;
        return text.substr(i, end - i);
    }
    if (text[i] == HexPrefix) {
        size_t end = i + 1;
        while (end < text.size() && IsHexDigit(text[end]))
            ++end;
        pos = end + 1;
        return text.substr(i, end - i);
    }
    return {};
}

std::string SplitCommand(const std::string& buffer, size_t& start) {
    if (start >= buffer.size())
        return {};
    // The search runs on a view of the rest of the buffer, so the position it returns counts from
    // start. E.g. "ab;cd;" with start 3 returns "cd;" and moves start to 6.
    size_t pos = FindOutsideQuotes(std::string(1, QueryTerm), std::string_view(buffer).substr(start));
    if (pos == 0)
        return {};
    std::string command = buffer.substr(start, pos);
    start += pos;
    return command;
}

std::string SplitCommand(std::string& buffer) {
    size_t start = 0;
    std::string command = SplitCommand(buffer, start);
    // Only the consumed text is erased, so a partial command stays in the buffer for the next
    // call.
    buffer.erase(0, start);
    return command;
}

std::string DoubleQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == Quote)
            out += Quote;
    }
    return out;
}

std::string UndoubleQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == Quote)
            while (i + 1 < text.size() && text[i + 1] == Quote)
                ++i;
    }
    return out;
}

std::string LiteralFromValue(const Variant& value, bool& illegal) {
    illegal = false;
    const Variant& v = value.Deref();
    if (v.IsArray() || v.IsByRef()) {
        illegal = true;
        return {};
    }
    switch (v.Kind()) {
    case VT_EMPTY:
        return std::string(1, VoidId);
    case VT_I2:
    case VT_I4:
    case VT_UI1:
        return OrdinalId + std::to_string(v.IntValue());
    case VT_BOOL:
        // True is written as -1 and false as 0, the usual automation values.
        return OrdinalId + std::string(v.IntValue() ? "-1" : "0");
    case VT_R4:
        return SingleId + FormatSingle(static_cast<float>(v.RealValue()));
    case VT_R8:
    case VT_DATE:
        return DoubleId + FormatDouble(v.RealValue());
    case VT_CY:
        // Currency is stored as an integer scaled by 10000, so a stored 15000 is written as the
        // double 1.5 after the @ mark.
        return DoubleId + FormatDouble(static_cast<double>(v.IntValue()) / 10000.0);
    case VT_BSTR:
        // The wide string goes out as 8-bit text but keeps the % mark, so the reader rebuilds a
        // wide string.
        return OLEStringId + DoubleQuotes(WideToString8(v.WideValue()));
    case VT_STRING8:
        return StringId + DoubleQuotes(v.Str8Value());
    default:
        illegal = true;
        return {};
    }
}

// Unlike LiteralFromValue, it also accepts the error kind and the variant marker, and it gives
// both string kinds the same "$" mark.
std::string TypeMarkOf(const Variant& value, bool& illegal) {
    illegal = false;
    const Variant& v = value.Deref();
    if (v.IsArray() || v.IsByRef()) {
        illegal = true;
        return {};
    }
    switch (v.Kind()) {
    case VT_EMPTY:
        return std::string(1, VoidId);
    case VT_I2:
    case VT_I4:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UI1:
        return std::string(1, OrdinalId);
    case VT_R4:
        return std::string(1, SingleId);
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return std::string(1, DoubleId);
    case VT_BSTR:
    case VT_STRING8:
        return std::string(1, StringId);
    case VT_VARIANT:
        return std::string(1, VariantId);
    default:
        illegal = true;
        return {};
    }
}

namespace {

// "#" text: an optional minus sign and decimal digits, within 32 bits.
bool ParseOrdinal(const std::string& text, int32_t& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    // A leading plus is skipped, and empty text or a lone "-" is refused here. from_chars then
    // rejects values beyond 32 bits and any trailing character.
    if (b != e && *b == '+')
        ++b;
    if (b == e || (*b == '-' && b + 1 == e))
        return false;
    auto r = std::from_chars(b, e, out, 10);
    return r.ec == std::errc() && r.ptr == e;
}

} // namespace

Variant ValueFromLiteral(const std::string& literal) {
    if (literal.empty())
        return Variant();
    const char mark = literal[0];
    const std::string text = literal.substr(1);
    switch (mark) {
    case OrdinalId:
    case SingleId:
    case DoubleId:
        if (text.empty())
            return Variant::I4(0);
        if (mark == OrdinalId) {
            int32_t v;
            if (!ParseOrdinal(text, v))
                throw ERDOLiteralError();
            return Variant::I4(v);
        }
        if (mark == SingleId) {
            float f;
            if (!ParseSingle(text, f))
                throw ERDOLiteralError();
            return Variant::R4(f);
        } else {
            double d;
            if (!ParseDouble(text, d))
                throw ERDOLiteralError();
            return Variant::R8(d);
        }
    case StringId:
        // Text after a string mark is taken whole, with only its doubled quotes collapsed.
        return Variant::Str8(UndoubleQuotes(text));
    case OLEStringId:
        return Variant::Str(String8ToWide(UndoubleQuotes(text)));
    case VoidId:
        return Variant();
    case VariantId:
        return Variant::Marker();
    default:
        throw ERDOLiteralError();
    }
}

char PriorityLetter(int priority) {
    switch (priority) {
    case -15:
        return 'I';
    case -2:
        return 'L';
    case -1:
        return 'B';
    case 1:
        return 'A';
    case 2:
        return 'H';
    case 15:
        return 'C';
    default:
        return 'N';
    }
}

std::string NamedValue(const std::string& answer, const std::string& name, bool& notFound) {
    notFound = true;
    // pos becomes the 1-based position just past the name. E.g. in `res = "#5"` the name is found
    // at 1; pos then moves past the blank to the "=" at 5 and on to the quote at 7.
    size_t pos = FindOutsideQuotes(name, answer);
    if (pos == 0)
        return {};
    pos += name.size();
    SkipBlanks(answer, pos);
    if (pos > answer.size() || answer[pos - 1] != NameValueSep)
        return {};
    ++pos;
    SkipBlanks(answer, pos);
    if (pos > answer.size())
        return {};
    notFound = false;
    const char quote = answer[pos - 1];
    std::string value;
    if (quote != Quote && quote != LiteralDelim) {
        // Not what the servers of this system send: take the run up to the
        // next blank, or the closing semicolon.
        size_t i = pos - 1;
        while (i < answer.size() && answer[i] != Blank && answer[i] != QueryTerm)
            value += answer[i++];
        return value;
    }
    // The value runs to the closing mark or to the end of the text, and a doubled mark inside
    // gives one; e.g. 'it''s' gives it's.
    size_t i = pos;  // 0-based index of the character after the opening mark
    while (i < answer.size()) {
        if (answer[i] == quote) {
            if (i + 1 < answer.size() && answer[i + 1] == quote) {
                value += quote;
                i += 2;
                continue;
            }
            break;
        }
        value += answer[i++];
    }
    return value;
}
