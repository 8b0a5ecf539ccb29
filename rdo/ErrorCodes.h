#pragma once
// The RDO client's error numbers. A server may put any number after
// "error"; those pass through unchanged.
#include <string>

inline constexpr int errNoError = 0;
inline constexpr int errIllegalPropValue = 4;    // property write: the value has no literal form
inline constexpr int errIllegalParamList = 6;    // call: an argument is an array or has no literal form
inline constexpr int errQueryTimedOut = 8;       // no answer in time, or the connection stopped the wait
inline constexpr int errIllegalFunctionRes = 9;  // call: a result or output value that cannot be decoded
inline constexpr int errMalformedAnswer = 12;    // "error" without number, a missing or undecodable value
inline constexpr int errQueryFailed = 13;        // failure while the query was registered, sent or awaited
inline constexpr int errNoQueryHandler = 14;     // the peer sent a query and this side has no handler
inline constexpr int errQueryNotQueued = 15;     // failure before the query could be registered

// "error " and the number; empty for 0.
std::string ErrorText(int errorCode);

// The error number an answer text reports, 0 when none: the word "error"
// outside quoted sections, in any letter case, followed (after blanks) by
// decimal digits; 12 when no usable number follows.
int ErrorFromAnswer(const std::string& answer);
