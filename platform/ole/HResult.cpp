/*
 * Formats statuses as eight hexadecimal digits and builds the exception message from that text.
 */
#include "platform/ole/HResult.h"

#include <cstdio>

std::string HResultText(HRESULT hr) {
    char buf[16];
    // The unsigned cast keeps failures from printing as negative.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
    return buf;
}

EOleSysError::EOleSysError(HRESULT hr) : std::runtime_error("OLE error " + HResultText(hr)), code_(hr) {}
