/*
 * Turns an error number into the text sent to a peer, and reads an error number back out of a
 * peer's answer, found through FindOutsideQuotes.
 */
#include "rdo/ErrorCodes.h"

#include <charconv>

#include "rdo/RDOProtocol.h"
#include "rdo/RDOUtils.h"

std::string ErrorText(int errorCode) {
    if (errorCode == errNoError)
        return {};
    return std::string(ErrorKeyword) + " " + std::to_string(errorCode);
}

int ErrorFromAnswer(const std::string& answer) {
    size_t pos = FindOutsideQuotes(ErrorKeyword, answer);
    if (pos == 0)
        return errNoError;
    pos += 5;
    SkipBlanks(answer, pos);
    if (pos > answer.size())
        return errMalformedAnswer;
    size_t start = pos - 1;
    size_t end = start;
    // Reads the run of decimal digits starting at start.
    while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9')
        ++end;
    int value = 0;
    auto r = std::from_chars(answer.data() + start, answer.data() + end, value, 10);
    // No digits, or a number too large for int, gives errMalformedAnswer.
    if (end == start || r.ec != std::errc() || r.ptr != answer.data() + end)
        return errMalformedAnswer;
    return value;
}
