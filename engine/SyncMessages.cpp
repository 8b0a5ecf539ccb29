#include "engine/SyncMessages.h"

#include "l10n/Literals.h"

std::string SyncErrorMessage(int code, const std::string& info) {
    switch (code) {
    case 1:
        return GetLiteral(LitCorvane15);
    case 2:
        return GetLiteral(LitCorvane16) + info + ").";
    case 3:
        return GetLiteral(LitCorvane17) + info + ").";
    case 4:
        return GetLiteral(LitCorvane18) + info + GetLiteral(LitCorvane19);
    case 5:
        return GetLiteral(LitCorvane20);
    case 6:
        return GetLiteral(LitCorvane21) + info + ").";
    case 7:
        return GetLiteral(LitTrust3) + info + ").";
    default:
        return std::string();
    }
}
