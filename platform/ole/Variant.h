#pragma once
// The tagged value of OLE Automation (VARIANT) as this program uses it, plus
// the 8-bit string kind of its own. The tag is the OLE type code; the
// by-reference and array flags sit above the low 12 bits.
//
// A by-reference value points at a variable, which is itself a Variant:
// VT_BYREF|VT_VARIANT is "a variant variable" (any kind), VT_BYREF|k a typed
// variable of kind k. The variable belongs to the caller and must outlive
// the by-reference value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ole/HResult.h"

struct IUnknown;
struct IDispatch;

using VARTYPE = uint16_t;
using WideString = std::u16string;
using VARIANT_BOOL = int16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_STRING8 = 0x0100,  // this program's own 8-bit string
    VT_TYPEMASK = 0x0FFF,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct SafeArray;

class Variant {
public:
    Variant() = default;  // empty
    Variant(const Variant& o);
    Variant(Variant&& o) noexcept;
    Variant& operator=(const Variant& o);
    Variant& operator=(Variant&& o) noexcept;
    ~Variant();

    static Variant Null();
    static Variant I2(int16_t v);
    static Variant I4(int32_t v);
    static Variant R4(float v);
    static Variant R8(double v);
    // Currency: a 64-bit count of ten-thousandths.
    static Variant Cy(int64_t tenThousandths);
    // Date: days since 30 December 1899, the time of day as the fraction.
    static Variant Date(double days);
    static Variant Str(const WideString& v);
    static Variant Str8(const std::string& v);
    static Variant Bool(bool v);
    static Variant UI1(uint8_t v);
    static Variant Error(int32_t scode);
    // Any other integer kind (VT_I1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT).
    static Variant Integer(VARTYPE kind, int64_t v);
    // The variant kind without a value: the mark of an output argument.
    static Variant Marker();
    // Takes a reference on the interface (null gives a null interface value).
    static Variant Unknown(IUnknown* v);
    static Variant Dispatch(IDispatch* v);
    // A one-dimensional array of variants (VT_ARRAY|VT_VARIANT), indices from lowerBound.
    static Variant Array(std::vector<Variant> items, int32_t lowerBound = 1);
    // Another kind's code with a zero value, for tests of kinds that carry
    // nothing this program reads (VT_DECIMAL and the like).
    static Variant OfType(VARTYPE vt);
    // VT_BYREF|VT_VARIANT: a variant variable.
    static Variant Ref(Variant& variable);
    // VT_BYREF|kind of the variable: a typed variable (the variable must hold
    // a value of that kind, not a reference).
    static Variant TypedRef(Variant& variable);

    VARTYPE Type() const { return vt_; }
    VARTYPE Kind() const { return vt_ & VT_TYPEMASK; }
    bool IsByRef() const { return (vt_ & VT_BYREF) != 0; }
    bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
    bool IsEmpty() const { return vt_ == VT_EMPTY; }

    // The variable a by-reference value points at, or this value itself.
    const Variant& Deref() const;
    Variant& Deref();

    // Raw accessors; each reads the field that its kinds use.
    int64_t IntValue() const { return i_; }      // integer kinds, bool, error, currency
    double RealValue() const { return d_; }      // single, double, date
    const std::string& Str8Value() const { return s8_; }
    const WideString& WideValue() const { return ws_; }
    IUnknown* InterfaceValue() const { return unk_; }
    SafeArray* ArrayValue() const { return arr_.get(); }
    Variant* RefTarget() const { return ref_; }

    void Clear();

    // Same kind and same value (interfaces by identity, arrays element by element).
    friend bool operator==(const Variant& a, const Variant& b);

private:
    static Variant Real(VARTYPE kind, double x);  // the floating-point kinds
    VARTYPE vt_ = VT_EMPTY;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s8_;
    WideString ws_;
    IUnknown* unk_ = nullptr;
    std::unique_ptr<SafeArray> arr_;
    Variant* ref_ = nullptr;
};

struct SafeArray {
    int32_t lowerBound = 1;
    std::vector<Variant> items;

    int32_t LowerBound() const { return lowerBound; }
    int32_t UpperBound() const { return lowerBound + static_cast<int32_t>(items.size()) - 1; }
    // Null outside the bounds.
    Variant* At(int32_t index);
};

// UTF-16 <-> 8-bit text. The program's 8-bit text is UTF-8; an unpaired
// surrogate or a malformed byte becomes U+FFFD.
std::string WideToString8(const WideString& w);
WideString String8ToWide(const std::string& s);

// Numbers as text with "." as the decimal separator whatever the locale, in
// the shortest form that reads back to the same value.
std::string FormatDouble(double v);
std::string FormatSingle(float v);
// Reads a whole text as a number: optional blanks around it, an optional
// sign, "." as the decimal separator, an optional exponent. False when the
// text is not such a number or is out of range.
bool ParseDouble(const std::string& text, double& out);
bool ParseSingle(const std::string& text, float& out);
// Optional blanks, optional sign, decimal digits; false when out of range.
bool ParseInt64(const std::string& text, int64_t& out);

// Converts to another scalar kind as OLE Automation's value conversion does
// (numbers round half to even, booleans are -1 and 0, strings are read as
// numbers or as "true"/"false"), except that numbers are always written and
// read with ".". Targets: VT_EMPTY, VT_I2, VT_I4, VT_INT, VT_R4, VT_R8,
// VT_CY, VT_DATE, VT_BSTR, VT_STRING8, VT_BOOL, VT_UI1, VT_ERROR. A
// by-reference source is read through its reference.
// Fails with DISP_E_TYPEMISMATCH (no conversion, or null, interface or
// array source), DISP_E_OVERFLOW (out of range) or DISP_E_BADVARTYPE
// (target kind not supported); dest is left unchanged then.
HRESULT VariantChangeType(Variant& dest, const Variant& src, VARTYPE vt);
