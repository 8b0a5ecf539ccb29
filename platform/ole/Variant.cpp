/*
 * Implements the Variant value type and conversions between its scalar kinds. A Variant owns its
 * strings and array outright and holds one counted reference on any interface: Unknown, Dispatch
 * and the copy constructor take it, and Clear gives it back, run by the destructor and both
 * assignments. By-reference values only point at a caller's variable. VariantChangeType follows a
 * reference, ReadScalar reduces the source to integer, real or 8-bit text, and ToInteger, ToReal
 * or ToText build the target from that shape. Text crosses between UTF-16 and UTF-8, and numbers
 * are parsed and formatted with "." in every locale.
 */
#include "platform/ole/Variant.h"
#include "platform/AsciiCase.h"
#include "platform/CodePage.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/ole/Dispatch.h"
#include "platform/ole/Unknown.h"

// Both copies hold the interface, so a reference is added. The array is copied deeply, element by
// element, while ref_ is copied as a plain pointer, so both copies point at the same variable.
Variant::Variant(const Variant& o)
    : vt_(o.vt_), i_(o.i_), d_(o.d_), s8_(o.s8_), ws_(o.ws_), unk_(o.unk_), ref_(o.ref_) {
    if (unk_)
        unk_->AddRef();
    if (o.arr_)
        arr_ = std::make_unique<SafeArray>(*o.arr_);
}

Variant::Variant(Variant&& o) noexcept
    : vt_(o.vt_), i_(o.i_), d_(o.d_), s8_(std::move(o.s8_)), ws_(std::move(o.ws_)), unk_(o.unk_),
      arr_(std::move(o.arr_)), ref_(o.ref_) {
    // unk_ is nulled before o.Clear so that Clear does not release the reference this object now
    // owns; o is left empty.
    o.unk_ = nullptr;
    o.Clear();
}

Variant& Variant::operator=(const Variant& o) {
    if (this != &o) {
        // The new value is fully built before this one's old contents are released; if the copy
        // throws, this value stays as it was.
        Variant copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
    if (this != &o) {
        // Releases this value's old interface and array before taking over o's.
        Clear();
        vt_ = o.vt_;
        i_ = o.i_;
        d_ = o.d_;
        s8_ = std::move(o.s8_);
        ws_ = std::move(o.ws_);
        unk_ = o.unk_;
        o.unk_ = nullptr;
        arr_ = std::move(o.arr_);
        ref_ = o.ref_;
        o.Clear();
    }
    return *this;
}

Variant::~Variant() { Clear(); }

void Variant::Clear() {
    // unk_ is nulled before Release, so this Variant no longer points at an interface that Release
    // may delete.
    if (IUnknown* u = unk_) {
        unk_ = nullptr;
        u->Release();
    }
    vt_ = VT_EMPTY;
    i_ = 0;
    d_ = 0;
    s8_.clear();
    ws_.clear();
    arr_.reset();
    ref_ = nullptr;
}

Variant Variant::Null() { return OfType(VT_NULL); }

Variant Variant::OfType(VARTYPE vt) {
    Variant v;
    v.vt_ = vt;
    return v;
}

Variant Variant::I2(int16_t x) { return Integer(VT_I2, x); }
Variant Variant::I4(int32_t x) { return Integer(VT_I4, x); }
Variant Variant::UI1(uint8_t x) { return Integer(VT_UI1, x); }
Variant Variant::Error(int32_t scode) { return Integer(VT_ERROR, scode); }
Variant Variant::Bool(bool x) { return Integer(VT_BOOL, x ? VARIANT_TRUE : VARIANT_FALSE); }
Variant Variant::Cy(int64_t tenThousandths) { return Integer(VT_CY, tenThousandths); }

// Stores the value in the 64-bit field with no range check; callers such as I2 and UI1 narrow
// through their parameter type. Bool stores -1 or 0.
Variant Variant::Integer(VARTYPE kind, int64_t x) {
    Variant v;
    v.vt_ = kind;
    v.i_ = x;
    return v;
}

Variant Variant::Real(VARTYPE kind, double x) {
    Variant v;
    v.vt_ = kind;
    v.d_ = x;
    return v;
}

Variant Variant::R4(float x) { return Real(VT_R4, x); }

Variant Variant::R8(double x) { return Real(VT_R8, x); }

Variant Variant::Date(double days) { return Real(VT_DATE, days); }

Variant Variant::Str(const WideString& x) {
    Variant v;
    v.vt_ = VT_BSTR;
    v.ws_ = x;
    return v;
}

Variant Variant::Str8(const std::string& x) {
    Variant v;
    v.vt_ = VT_STRING8;
    v.s8_ = x;
    return v;
}

Variant Variant::Marker() { return OfType(VT_VARIANT); }

Variant Variant::Unknown(IUnknown* x) {
    Variant v;
    v.vt_ = VT_UNKNOWN;
    v.unk_ = x;
    if (x)
        x->AddRef();
    return v;
}

Variant Variant::Dispatch(IDispatch* x) {
    Variant v;
    v.vt_ = VT_DISPATCH;
    v.unk_ = x;
    if (x)
        x->AddRef();
    return v;
}

Variant Variant::Array(std::vector<Variant> items, int32_t lowerBound) {
    Variant v;
    v.vt_ = VT_ARRAY | VT_VARIANT;
    v.arr_ = std::make_unique<SafeArray>();
    v.arr_->lowerBound = lowerBound;
    v.arr_->items = std::move(items);
    return v;
}

Variant Variant::Ref(Variant& variable) {
    Variant v;
    v.vt_ = VT_BYREF | VT_VARIANT;
    v.ref_ = &variable;
    return v;
}

Variant Variant::TypedRef(Variant& variable) {
    Variant v;
    // The variable's kind with any by-reference flag stripped, e.g. a VT_I4 variable gives
    // VT_BYREF|VT_I4.
    v.vt_ = static_cast<VARTYPE>(VT_BYREF | (variable.vt_ & ~VT_BYREF));
    v.ref_ = &variable;
    return v;
}

// Follows one level only; a by-reference value with a null target yields itself.
const Variant& Variant::Deref() const { return IsByRef() && ref_ ? *ref_ : *this; }
Variant& Variant::Deref() { return IsByRef() && ref_ ? *ref_ : *this; }

bool operator==(const Variant& a, const Variant& b) {
    if (a.vt_ != b.vt_)
        return false;
    if (a.IsByRef())
        return a.ref_ == b.ref_;
    if (a.IsArray()) {
        if (!a.arr_ || !b.arr_)
            return a.arr_ == b.arr_;
        return a.arr_->lowerBound == b.arr_->lowerBound && a.arr_->items == b.arr_->items;
    }
    switch (a.Kind()) {
    case VT_R4:
    case VT_R8:
    case VT_DATE:
        // NaN counts as equal to NaN, so a value always compares equal to a copy of itself.
        return a.d_ == b.d_ || (std::isnan(a.d_) && std::isnan(b.d_));
    case VT_BSTR:
        return a.ws_ == b.ws_;
    case VT_STRING8:
        return a.s8_ == b.s8_;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return a.unk_ == b.unk_;
    default:
        // Kinds without a stored value (empty, null, OfType codes) compare by i_, which is 0 for
        // them.
        return a.i_ == b.i_;
    }
}

Variant* SafeArray::At(int32_t index) {
    // The offset is computed in 64 bits so that index minus lowerBound cannot overflow. With
    // lowerBound 1 and three items, At(1) is items[0], At(3) is items[2], and At(0) or At(4) is
    // null.
    int64_t i = static_cast<int64_t>(index) - lowerBound;
    if (i < 0 || i >= static_cast<int64_t>(items.size()))
        return nullptr;
    return &items[static_cast<size_t>(i)];
}

// ---- text ------------------------------------------------------------------

std::string WideToString8(const WideString& w) { return Utf16ToUtf8(w); }

WideString String8ToWide(const std::string& s) {
    WideString out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // Lead bytes 0x80 to 0xC1 get need 0, so they and any stray continuation byte become
            // U+FFFD.
            size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            // A sequence cut off by the end of the text also becomes U+FFFD; in every failed case
            // only one byte is consumed and decoding resumes at the next byte.
            if (need && i + need <= n) {
                uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    unsigned char cc = byte(i + k);
                    if ((cc & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    v = (v << 6) | (cc & 0x3F);
                }
                static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
                // Rejects overlong forms (a value below the least needed for its length), values
                // past U+10FFFF and surrogate code points. For example, C3 A9 gives 0x03<<6 | 0x29
                // = 0xE9.
                if (ok && v >= least[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600, so 0xD800+0x3D
        // = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

// ---- numbers ---------------------------------------------------------------

std::string FormatDouble(double v) {
    char buf[64];
    // to_chars without a format writes the shortest text that reads back to the same value, e.g.
    // 1e300 as "1e+300"; 64 bytes is enough room for any double.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string FormatSingle(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text between leading and trailing blanks, a leading "+" dropped.
std::string_view NumberBody(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    // from_chars rejects a leading "+", so it is dropped here; "+-5" keeps its "+" and then fails
    // to parse, and so does a lone "+".
    if (s.size() > 1 && s.front() == '+' && s[1] != '-')
        s.remove_prefix(1);
    return s;
}

template <class T>
bool ParseFloat(const std::string& text, T& out) {
    std::string_view s = NumberBody(text);
    if (s.empty())
        return false;
    // from_chars also reads "nan" and "inf"; the value conversion reads
    // digits only.
    const size_t first = s[0] == '-' ? 1 : 0;
    // Needs a digit or "." after the optional minus, which rejects "nan", "inf" and "-inf".
    if (first >= s.size() || !(IsDigit(s[first]) || s[first] == '.'))
        return false;
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole body must be consumed, so "1.5x" and "1e" fail. An out-of-range value reports an
    // error code and fails too.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    out = v;
    return true;
}

} // namespace

bool ParseDouble(const std::string& text, double& out) { return ParseFloat(text, out); }
bool ParseSingle(const std::string& text, float& out) { return ParseFloat(text, out); }

bool ParseInt64(const std::string& text, int64_t& out) {
    std::string_view s = NumberBody(text);
    if (s.empty())
        return false;
    int64_t v = 0;
    // Only a leading "-" is accepted as a sign here, which the removal of "+" above covers.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    out = v;
    return true;
}

// ---- conversion ------------------------------------------------------------

namespace {

// A scalar source read as one of three shapes.
struct Scalar {
    enum { Int, Real, Text } shape = Int;
    int64_t i = 0;      // Int; currency is scaled here as an integer too (see isCy)
    double d = 0;       // Real
    std::string text;   // Text (8-bit)
    bool isCy = false;  // Int holds ten-thousandths
    bool isBool = false;
};

HRESULT ReadScalar(const Variant& v, Scalar& s) {
    if (v.IsArray())
        return DISP_E_TYPEMISMATCH;
    switch (v.Kind()) {
    case VT_EMPTY:
        // An empty source reads as the integer 0.
        s.shape = Scalar::Int;
        return S_OK;
    case VT_I2:
    case VT_I4:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        s.shape = Scalar::Int;
        s.i = v.IntValue();
        return S_OK;
    case VT_BOOL:
        s.shape = Scalar::Int;
        // Any nonzero stored value reads as -1, so a converted bool is always -1 or 0.
        s.i = v.IntValue() ? VARIANT_TRUE : VARIANT_FALSE;
        s.isBool = true;
        return S_OK;
    case VT_CY:
        s.shape = Scalar::Int;
        s.i = v.IntValue();
        s.isCy = true;
        return S_OK;
    case VT_R4:
    case VT_R8:
    case VT_DATE:
        s.shape = Scalar::Real;
        s.d = v.RealValue();
        return S_OK;
    case VT_BSTR:
        s.shape = Scalar::Text;
        s.text = WideToString8(v.WideValue());
        return S_OK;
    case VT_STRING8:
        s.shape = Scalar::Text;
        s.text = v.Str8Value();
        return S_OK;
    // Null, interfaces, VT_DECIMAL and a by-reference value with a null target (its kind is
    // VT_VARIANT) end here.
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Round half to even, with range check against [lo, hi].
HRESULT RoundToInt(double d, int64_t lo, int64_t hi, int64_t& out) {
    if (std::isnan(d))
        return DISP_E_OVERFLOW;
    double r = std::nearbyint(d);
    // At an exact half, rounds to the even neighbour: 2.5 gives 2*nearbyint(1.25) = 2, and 3.5
    // gives 2*nearbyint(1.75) = 4.
    if (std::fabs(d - std::trunc(d)) == 0.5)
        r = 2.0 * std::nearbyint(d / 2.0);
    // Written as a negated range test so that NaN and infinities also fail it.
    if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi)))
        return DISP_E_OVERFLOW;
    out = static_cast<int64_t>(r);
    return S_OK;
}

HRESULT ToInteger(const Scalar& s, int64_t lo, int64_t hi, int64_t& out) {
    switch (s.shape) {
    case Scalar::Int:
        if (s.isCy)
            return RoundToInt(static_cast<double>(s.i) / 10000.0, lo, hi, out);
        if (s.i < lo || s.i > hi)
            return DISP_E_OVERFLOW;
        out = s.i;
        return S_OK;
    case Scalar::Real:
        return RoundToInt(s.d, lo, hi, out);
    case Scalar::Text: {
        int64_t i;
        // The integer form is tried first so that large 64-bit values stay exact; then the text is
        // read as a number, e.g. "2.5" gives 2 and "1e3" gives 1000.
        if (ParseInt64(s.text, i)) {
            if (i < lo || i > hi)
                return DISP_E_OVERFLOW;
            out = i;
            return S_OK;
        }
        double d;
        if (ParseDouble(s.text, d))
            return RoundToInt(d, lo, hi, out);
        return DISP_E_TYPEMISMATCH;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToReal(const Scalar& s, double& out) {
    switch (s.shape) {
    case Scalar::Int:
        out = s.isCy ? static_cast<double>(s.i) / 10000.0 : static_cast<double>(s.i);
        return S_OK;
    case Scalar::Real:
        out = s.d;
        return S_OK;
    case Scalar::Text:
        return ParseDouble(s.text, out) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    return DISP_E_TYPEMISMATCH;
}

std::string CurrencyText(int64_t cy) {
    bool neg = cy < 0;
    // The negation is done unsigned, so INT64_MIN has a magnitude too.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
    std::string text = std::to_string(u / 10000);
    uint64_t frac = u % 10000;
    if (frac) {
        // Adding 10000 keeps leading zeros: 15000 gives frac 5000, "5000" trimmed to "5", so
        // "1.5"; -12345 gives "-1.2345".
        std::string f = std::to_string(frac + 10000).substr(1);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        text += "." + f;
    }
    return neg ? "-" + text : text;
}

HRESULT ToText(const Scalar& s, VARTYPE srcKind, std::string& out) {
    switch (s.shape) {
    case Scalar::Int:
        // An empty source gives empty text; a bool gives "-1" or "0".
        out = s.isCy ? CurrencyText(s.i) : (srcKind == VT_EMPTY ? std::string() : std::to_string(s.i));
        return S_OK;
    case Scalar::Real:
        // A single is formatted as a float, so 0.1f reads "0.1" and not its longer double
        // expansion.
        out = srcKind == VT_R4 ? FormatSingle(static_cast<float>(s.d)) : FormatDouble(s.d);
        return S_OK;
    case Scalar::Text:
        out = s.text;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

} // namespace

HRESULT VariantChangeType(Variant& dest, const Variant& source, VARTYPE vt) {
    const Variant& src = source.Deref();
    // Handled before ReadScalar, so any source, including arrays and null, converts to empty.
    if (vt == VT_EMPTY) {
        dest = Variant();
        return S_OK;
    }
    Scalar s;
    if (HRESULT hr = ReadScalar(src, s); FAILED(hr))
        return hr;
    int64_t i = 0;
    double d = 0;
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_I2:
        // Example: 40000 is outside -32768..32767 and gives DISP_E_OVERFLOW; dest is assigned only
        // on success throughout.
        if (SUCCEEDED(hr = ToInteger(s, INT16_MIN, INT16_MAX, i)))
            dest = Variant::I2(static_cast<int16_t>(i));
        return hr;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
        if (SUCCEEDED(hr = ToInteger(s, INT32_MIN, INT32_MAX, i)))
            dest = Variant::Integer(vt, i);
        return hr;
    case VT_UI1:
        if (SUCCEEDED(hr = ToInteger(s, 0, UINT8_MAX, i)))
            dest = Variant::UI1(static_cast<uint8_t>(i));
        return hr;
    case VT_BOOL:
        if (s.shape == Scalar::Text) {
            std::string_view t = NumberBody(s.text);
            // After trimming, "true" and "false" match in any letter case; any other text must
            // read as a number, and nonzero is true.
            if (EqualsNoCase(t, "true")) {
                dest = Variant::Bool(true);
                return S_OK;
            }
            if (EqualsNoCase(t, "false")) {
                dest = Variant::Bool(false);
                return S_OK;
            }
            if (FAILED(hr = ToReal(s, d)))
                return hr;
            dest = Variant::Bool(d != 0);
            return S_OK;
        }
        if (s.shape == Scalar::Real)
            dest = Variant::Bool(s.d != 0);
        else
            dest = Variant::Bool(s.i != 0);
        return S_OK;
    case VT_R4:
        if (FAILED(hr = ToReal(s, d)))
            return hr;
        // Only finite values beyond the float range fail; infinities and NaN pass through
        // unchanged.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return DISP_E_OVERFLOW;
        dest = Variant::R4(static_cast<float>(d));
        return S_OK;
    case VT_R8:
    case VT_DATE:
        if (FAILED(hr = ToReal(s, d)))
            return hr;
        dest = vt == VT_R8 ? Variant::R8(d) : Variant::Date(d);
        return S_OK;
    case VT_CY:
        // Currency to currency copies the count exactly, without a trip through double.
        if (s.shape == Scalar::Int && s.isCy) {
            dest = Variant::Cy(s.i);
            return S_OK;
        }
        if (FAILED(hr = ToReal(s, d)))
            return hr;
        // Example: 1.23456 gives 12345.6, rounded to 12346 ten-thousandths; the result must lie
        // within half the int64 range.
        if (SUCCEEDED(hr = RoundToInt(d * 10000.0, INT64_MIN / 2, INT64_MAX / 2, i)))
            dest = Variant::Cy(i);
        return hr;
    case VT_BSTR:
    case VT_STRING8: {
        std::string text;
        if (FAILED(hr = ToText(s, src.Kind(), text)))
            return hr;
        dest = vt == VT_BSTR ? Variant::Str(String8ToWide(text)) : Variant::Str8(text);
        return S_OK;
    }
    default:
        return DISP_E_BADVARTYPE;
    }
}
