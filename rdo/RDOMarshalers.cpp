/*
 * Turns each of the four client operations into one line of RDO command text, sends it over the
 * connection and reads named values from the answer back into variants. Every query has the same
 * shape: an optional priority letter, then the command, then the closing semicolon. Property and
 * method queries go through a "sel <id> <verb> " selector. Failures are checked in a fixed order:
 * transport first, then the error the answer carries, then the shape of the named value. The first
 * failure found is left in errorCode.
 */
#include "rdo/RDOMarshalers.h"

#include <charconv>

#include "rdo/ErrorCodes.h"
#include "rdo/RDOProtocol.h"
#include "rdo/RDOUtils.h"

namespace {

// Priority 0 sends no prefix at all; any other value becomes its letter and a blank, e.g. 2 gives
// "H ".
std::string Prefix(int priority) {
    if (priority == 0)
        return {};
    return std::string(1, PriorityLetter(priority)) + Blank;
}

// The trailing blank lets the member name follow directly; e.g. id 7 and "get" give "sel 7 get ".
std::string Sel(int objectId, const char* verb) {
    return std::string(SelObjCmd) + Blank + std::to_string(objectId) + Blank + verb + Blank;
}

// A missing connection behaves like one that is down: no answer, the error
// number untouched.
std::string Send(IRDOConnection* connection, const std::string& query, int& errorCode, int timeOut) {
    if (!connection)
        return {};
    return connection->SendQuery(query, errorCode, timeOut);
}

// No answer is read and errorCode is not touched here; each caller sets it itself after posting.
void Post(IRDOConnection* connection, const std::string& query) {
    if (connection)
        connection->PostQuery(query);
}

} // namespace

// For "Clock" at priority 0 the query is `idof "Clock";`. The answer's objid value must parse
// completely as a base-10 int. An absent name, an empty value or trailing text such as "12x" all
// give errMalformedAnswer and a result of 0.
int LookUpObjectId(const std::string& objectName, IRDOConnection* connection, int timeOut, int& errorCode,
                   int priority) {
    int result = 0;
    std::string query = Prefix(priority) + IdOfCmd + Blank + Quote + objectName + Quote + QueryTerm;
    std::string answer = Send(connection, query, errorCode, timeOut);
    if (errorCode == errNoError) {
        errorCode = ErrorFromAnswer(answer);
        if (errorCode == errNoError) {
            bool notFound;
            std::string text = NamedValue(answer, ObjIdName, notFound);
            int id = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), id, 10);
            if (notFound || text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
                errorCode = errMalformedAnswer;
            else
                result = id;
        }
    }
    return result;
}

void ReadProperty(int objectId, const std::string& propName, IRDOConnection* connection, Variant& value,
                  int& errorCode, int priority, int timeOut) {
    // Reset first, so every early return below leaves the empty 8-bit string in value.
    value = Variant::Str8("");
    // E.g. id 7 and "Color" at priority 0 give `sel 7 get Color;`.
    std::string query = Prefix(priority) + Sel(objectId, GetPropCmd) + propName + QueryTerm;
    std::string answer = Send(connection, query, errorCode, timeOut);
    if (errorCode != errNoError)
        return;
    errorCode = ErrorFromAnswer(answer);
    if (errorCode != errNoError)
        return;
    bool notFound;
    // The answer carries the value under the property's own name, so propName itself is searched
    // for.
    std::string literal = NamedValue(answer, propName, notFound);
    if (notFound) {
        errorCode = errMalformedAnswer;
        return;
    }
    // An unknown type mark or a number that will not convert is reported as a malformed answer.
    try {
        value = ValueFromLiteral(literal);
    } catch (const ERDOLiteralError&) {
        errorCode = errMalformedAnswer;
        value = Variant::Str8("");
    }
}

void WriteProperty(int objectId, const std::string& propName, const Variant& value, int& errorCode,
                   int priority, int timeOut, IRDOConnection* connection) {
    bool illegal;
    // The value is checked before anything is built or sent, so an array or a kind with no literal
    // sends nothing.
    std::string literal = LiteralFromValue(value, illegal);
    if (illegal) {
        errorCode = errIllegalPropValue;
        return;
    }
    // E.g. id 7, "Color" and the 32-bit integer 5 give `sel 7 set Color="#5";`.
    std::string query = Prefix(priority) + Sel(objectId, SetPropCmd) + propName + NameValueSep + Quote + literal +
                        Quote + QueryTerm;
    // Only a non-zero time-out waits and checks the answer's error. With 0 the outcome is unknown
    // and errNoError is reported.
    if (timeOut != 0) {
        std::string answer = Send(connection, query, errorCode, timeOut);
        if (errorCode == errNoError)
            errorCode = ErrorFromAnswer(answer);
    } else {
        Post(connection, query);
        errorCode = errNoError;
    }
}

void CallMethod(int objectId, const std::string& methodName, Variant& params, int& errorCode, int priority,
                int timeOut, IRDOConnection* connection, Variant& result) {
    // Cleared first so the argument loop can stop at its first failure.
    errorCode = errNoError;
    // The caller asks for a result by passing any non-empty variant; that content is never sent
    // and is overwritten by the answer.
    const bool resultWanted = !result.IsEmpty();
    std::string query = Prefix(priority) + Sel(objectId, CallMethCmd) + methodName + Blank + Quote +
                        (resultWanted ? ResultMark : NoResultMark) + Quote + Blank;

    // Params that are not an array mean no arguments. Bounds 1..3 give a count of 3, and an upper
    // bound below the lower gives 0. items is read from index 0 whatever the lower bound is.
    SafeArray* args = params.IsArray() ? params.ArrayValue() : nullptr;
    int32_t count = 0;
    if (args)
        count = args->UpperBound() >= args->LowerBound() ? args->UpperBound() - args->LowerBound() + 1 : 0;
    bool outputs = false;
    for (int32_t k = 0; k < count && errorCode == errNoError; ++k) {
        Variant& element = args->items[static_cast<size_t>(k)];
        std::string text;
        bool illegal = false;
        // An array element cannot be written as a literal, so it fails the whole list.
        if (element.IsArray()) {
            errorCode = errIllegalParamList;
            break;
        }
        // An output argument is replaced by the marker and sent as its type mark alone. outputs
        // records that the answer will carry values back.
        if (element.Kind() == VT_VARIANT && !element.IsByRef()) {
            element = Variant::Marker();
            text = TypeMarkOf(element, illegal);
            outputs = true;
        } else {
            text = LiteralFromValue(element, illegal);
        }
        if (illegal) {
            errorCode = errIllegalParamList;
            break;
        }
        // Each argument is quoted and the arguments are comma-separated; e.g. 2 and the 8-bit
        // string "a" end the query as `"#2","$a";`.
        query += Quote + text + Quote;
        if (k + 1 < count)
            query += ParamDelim;
    }
    if (errorCode != errNoError)
        return;
    query += QueryTerm;

    // With a zero time-out and no result wanted, the call is posted and no answer is read, so
    // output elements keep the marker.
    if (timeOut == 0 && !resultWanted) {
        Post(connection, query);
        return;
    }
    std::string answer = Send(connection, query, errorCode, timeOut);
    if (errorCode != errNoError)
        return;
    errorCode = ErrorFromAnswer(answer);
    if (errorCode != errNoError)
        return;
    if (resultWanted) {
        bool notFound;
        std::string literal = NamedValue(answer, ResultVarName, notFound);
        if (notFound) {
            errorCode = errMalformedAnswer;
            result = Variant::Str8("");
        } else {
            try {
                result = ValueFromLiteral(literal);
            } catch (const ERDOLiteralError&) {
                errorCode = errIllegalFunctionRes;
                result = Variant::Str8("");
            }
        }
    }
    // Outputs are matched to bref1, bref2 and so on by their order among the outputs, not by
    // argument position. E.g. outputs at arguments 2 and 4 read bref1 and bref2. A missing or bad
    // value sets the error, but the remaining outputs are still read.
    if (outputs) {
        int k = 0;
        for (Variant& element : args->items) {
            if (element.Kind() != VT_VARIANT || element.IsArray() || element.IsByRef())
                continue;
            ++k;
            bool notFound;
            std::string literal = NamedValue(answer, ByRefParName + std::to_string(k), notFound);
            if (notFound) {
                errorCode = errMalformedAnswer;
                continue;
            }
            try {
                element = ValueFromLiteral(literal);
            } catch (const ERDOLiteralError&) {
                errorCode = errIllegalFunctionRes;
            }
        }
    }
}
