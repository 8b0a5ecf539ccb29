/*
 * Groups an integer's decimal digits in threes, adding the sign only after the grouping.
 */
#include "l10n/NumberFormat.h"

std::string FormatThousands(std::int64_t n, const std::string& separator) {
    const bool negative = n < 0;
    // The magnitude in unsigned arithmetic: -n overflows for INT64_MIN.
    const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::string digits = std::to_string(u);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // With 7 digits, (7 - i) % 3 is 0 at i 1 and i 4, which gives "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return negative ? "-" + out : out;
}
