/*
 * Assembles the update page's text lines from translated literal pieces and the numbers passed in.
 * Byte counts are shown in KBytes, using integer division by 1024.
 */
#include "app/ProgressLine.h"

#include "l10n/Literals.h"

#include <cstdio>

std::string FormatOverallLine(std::int64_t totalBytes, std::int64_t doneBytes,
                              std::int32_t hoursLeft, std::int32_t minutesLeft,
                              const std::string& thousandsSeparator) {
    std::string line = GetLiteral(LitCorvane1);
    if (totalBytes > 0) {
        // For example, 1,536,000 done bytes becomes 1500 before FormatThousands inserts its
        // separator.
        line += FormatThousands(doneBytes / 1024, thousandsSeparator);
        line += GetLiteral(LitCorvane2);
        line += FormatThousands(totalBytes / 1024, thousandsSeparator);
        line += ") ";
    }
    // When both values are zero or negative, the line has no estimate part.
    if (hoursLeft > 0 || minutesLeft > 0) {
        line += GetLiteral(LitCorvane3);
        if (hoursLeft > 0)
            line += std::to_string(hoursLeft) +
                    (hoursLeft == 1 ? GetLiteral(LitCorvane5) : GetLiteral(LitCorvane4));
        if (minutesLeft > 0)
            line += std::to_string(minutesLeft) +
                    (minutesLeft == 1 ? GetLiteral(LitCorvane7) : GetLiteral(LitCorvane6));
    }
    return line;
}

std::string MarqueeCounterText(int megabytesFound) {
    char counter[16];
    // "%5d" pads 42 to "   42"; a number above 99999 simply widens. Sixteen bytes hold any int and
    // the terminator.
    std::snprintf(counter, sizeof counter, "%5d", megabytesFound);
    return std::string("YOUR SYSTEM NOW IS SEARCHING FOR UPDATED COMPONENTS. ") + counter +
           " MEGABYTES OF COMPONENTS WERE FOUND. STARTING DOWNLOAD. "
           "KELVORA ONLINE: BUILD YOUR CITY, TRADE ACROSS THE WORLD AND RISE AMONG THOUSANDS OF PLAYERS. ";
}
