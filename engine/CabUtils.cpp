#include "engine/CabUtils.h"
#include "platform/AsciiCase.h"

bool IsCabinetName(const std::string& path) {
    auto dot = path.rfind('.');
    auto sep = path.find_last_of("/\\");
    return dot != std::string::npos && (sep == std::string::npos || dot > sep) && EqualsNoCase(path.substr(dot), ".cab");
}

int CabNotify(void* Context, intptr_t Kind, const TCabEvent* Event) {
    auto* handler = static_cast<const TCabEventHandler*>(Context);
    auto ask = [&](uint8_t kind, const std::string& name, int32_t value) -> int {
        if (!handler || !*handler)
            return 0;
        // The library is C: an exception from the handler stops the
        // extraction instead of unwinding through it.
        try {
            return (*handler)(kind, name, value) ? 0 : -1;
        } catch (...) {
            return -1;
        }
    };
    switch (Kind) {
    case CABS_EVENT_FILE:
        return ask(0, Event && Event->FileName ? Event->FileName : "", 0);
    case CABS_EVENT_OPENED:
        return ask(2, "", 0);
    case CABS_EVENT_FATAL:
        return -1;
    case CABS_EVENT_PROGRESS:
        return ask(1, "", Event ? Event->Value : 0);
    default:
        return 0;
    }
}

bool ExtractCab(const std::string& CabFile, const std::string& DestFolder, const TCabEventHandler& OnCabEvent) {
    // The context lives on this frame for the length of the call.
    TCabEventHandler context = OnCabEvent;
    return DecompressCabFiles(CabFile.c_str(), DestFolder.c_str(), &context, CabNotify) != 0;
}
