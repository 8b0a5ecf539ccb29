// Literals as a server writes them: decoding never fails other than by its
// own exception, and a value that decodes writes back to a literal that
// decodes to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "rdo/RDOUtils.h"

namespace {

bool SameReal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string literal = fuzz::AsText(data, size);
    Variant value;
    try {
        value = ValueFromLiteral(literal);
    } catch (const ERDOLiteralError&) {
        return 0;
    }
    // The marker of an output argument has no literal of its own.
    if (value.Kind() == VT_VARIANT)
        return 0;
    bool illegal = true;
    const std::string again = LiteralFromValue(value, illegal);
    FUZZ_CHECK(!illegal);
    Variant back;
    try {
        back = ValueFromLiteral(again);
    } catch (const ERDOLiteralError&) {
        fuzz::Fail("a literal written by LiteralFromValue does not read back");
    }
    FUZZ_CHECK(back.Kind() == value.Kind());
    switch (value.Kind()) {
    case VT_I4:
        FUZZ_CHECK(back.IntValue() == value.IntValue());
        break;
    case VT_R4:
    case VT_R8:
        FUZZ_CHECK(SameReal(back.RealValue(), value.RealValue()));
        break;
    case VT_STRING8:
        FUZZ_CHECK(back.Str8Value() == value.Str8Value());
        break;
    default:
        break;
    }
    return 0;
}
