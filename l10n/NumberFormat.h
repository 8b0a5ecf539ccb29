#pragma once
// Numbers as the progress lines show them.
#include <cstdint>
#include <string>

// n in decimal with `separator` between groups of three digits:
// 1234567 -> "1,234,567" with ",". Every int64_t, INT64_MIN included.
std::string FormatThousands(std::int64_t n, const std::string& separator);
