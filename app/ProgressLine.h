#pragma once
// The overall progress line of the update page, built from a task's
// counters with the translated pieces of the literal table.
#include <cstdint>
#include <string>

#include "l10n/NumberFormat.h"

// "Overall Progress.   " then, once the total is known, "<done> KBytes (of
// <total>) ", then the estimate "Estimated Time: <h> hour(s). <m> minute(s). "
// leaving out a part whose number is 0.
std::string FormatOverallLine(std::int64_t totalBytes, std::int64_t doneBytes,
                              std::int32_t hoursLeft, std::int32_t minutesLeft,
                              const std::string& thousandsSeparator);

// The marquee's counter text: the counter padded to five places between the
// fixed sentences and the promotional text.
std::string MarqueeCounterText(int megabytesFound);
