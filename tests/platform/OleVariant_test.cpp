/*
 * Checks the OLE layer's value types: GUID text form, HRESULT numbers and OleCheck, and reference
 * counting of interfaces held in Variant. It also covers deep copies of arrays, reading through
 * by-reference variants, and UTF-16 to UTF-8 text with U+FFFD for bad input. Number text must use
 * "." under a comma locale and round-trip exactly, and VariantChangeType must follow its
 * conversion rules. CommaLocale swaps both the C++ global locale and the C numeric locale for its
 * tests, and restores them in TearDown.
 */
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

#include "platform/ole/Dispatch.h"
#include "platform/ole/Guid.h"
#include "platform/ole/HResult.h"
#include "platform/ole/Variant.h"

namespace {

TEST(OleGuid, ParsesAndPrintsTheRegistryForm) {
    // constexpr: the parse runs at compile time.
    constexpr GUID g = GuidFromString("{5BDB3080-7467-11D1-AF26-008029E5CA8C}");
    EXPECT_EQ(g.Data1, 0x5BDB3080u);
    EXPECT_EQ(g.Data2, 0x7467);
    EXPECT_EQ(g.Data3, 0x11D1);
    EXPECT_EQ(g.Data4[0], 0xAF);
    EXPECT_EQ(g.Data4[7], 0x8C);
    EXPECT_EQ(GuidToString(g), "{5BDB3080-7467-11D1-AF26-008029E5CA8C}");
    // Lower-case hex gives the same GUID; printing uses upper case.
    EXPECT_EQ(GuidFromString("{5bdb3080-7467-11d1-af26-008029e5ca8c}"), g);
    EXPECT_FALSE(g == IID_IDispatch);
    EXPECT_EQ(GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
    // Braces are required, and a non-hex digit is refused with std::invalid_argument.
    EXPECT_THROW(GuidFromString("5BDB3080-7467-11D1-AF26-008029E5CA8C"), std::invalid_argument);
    EXPECT_THROW(GuidFromString("{5BDB3080-7467-11D1-AF26-008029E5CA8G}"), std::invalid_argument);
}

TEST(OleHResult, WindowsNumbers) {
    // The cast shows the bits as unsigned, so they compare directly with the Windows numbers.
    EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
    EXPECT_EQ(static_cast<uint32_t>(E_NOTIMPL), 0x80004001u);
    EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80004002u);
    EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
    EXPECT_EQ(static_cast<uint32_t>(E_UNEXPECTED), 0x8000FFFFu);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_MEMBERNOTFOUND), 0x80020003u);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_TYPEMISMATCH), 0x80020005u);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_NONAMEDARGS), 0x80020007u);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_BADVARTYPE), 0x80020008u);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_BADPARAMCOUNT), 0x8002000Eu);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_PARAMNOTOPTIONAL), 0x8002000Fu);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_BADCALLEE), 0x80020010u);
    EXPECT_TRUE(FAILED(E_FAIL));
    // S_FALSE counts as success even though it is not zero.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    // HResultText prints 0x followed by eight hex digits.
    EXPECT_EQ(HResultText(DISP_E_TYPEMISMATCH), "0x80020005");
    try {
        OleCheck(E_FAIL);
        FAIL() << "no exception";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode(), E_FAIL);
    }
    // A success code comes back unchanged.
    EXPECT_EQ(OleCheck(S_FALSE), S_FALSE);
}

// A counted object to watch the references that variants take and drop.
class Counted : public IUnknown, public TInterfacedObject {
public:
    // gone_ is set by the destructor, so a test can see when the last reference was dropped.
    explicit Counted(bool* gone) : gone_(gone) {}
    ~Counted() override { *gone_ = true; }
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }

private:
    bool* gone_;
};

TEST(OleVariant, InterfaceValuesHoldAReference) {
    bool gone = false;
    auto* obj = new Counted(&gone);
    {
        ComPtr<IUnknown> holder(obj);
        Variant a = Variant::Unknown(obj);
        // One reference comes from holder and one from the variant a.
        EXPECT_EQ(obj->RefCount(), 2u);
        Variant b = a;
        EXPECT_EQ(obj->RefCount(), 3u);
        // A move hands the reference over without adding one and leaves b empty.
        Variant c = std::move(b);
        EXPECT_EQ(obj->RefCount(), 3u);
        EXPECT_TRUE(b.IsEmpty());
        a.Clear();
        EXPECT_EQ(obj->RefCount(), 2u);
        // QueryAs returns a ComPtr holding its own reference, released at the end of the scope.
        ComPtr<IUnknown> asked = QueryAs<IUnknown>(c.InterfaceValue(), IID_IUnknown);
        EXPECT_EQ(asked.Get(), static_cast<IUnknown*>(obj));
        // Counted answers only IID_IUnknown, so asking for IDispatch gives an empty ComPtr.
        EXPECT_FALSE(QueryAs<IUnknown>(obj, IID_IDispatch));
    }
    // holder, c and asked have all been released, so the count reached zero and the object was
    // deleted.
    EXPECT_TRUE(gone);
}

TEST(OleVariant, ArraysCopyDeeplyAndReferencesReadThrough) {
    Variant arr = Variant::Array({Variant::I4(5), Variant::Str(u"ab")});
    Variant copy = arr;
    // Clearing an element of the copy leaves arr's element as it was, so the copy holds elements
    // of its own.
    copy.ArrayValue()->At(1)->Clear();
    EXPECT_EQ(arr.ArrayValue()->At(1)->IntValue(), 5);
    // Bounds run from 1 to 2, and At outside them returns nullptr.
    EXPECT_EQ(arr.ArrayValue()->LowerBound(), 1);
    EXPECT_EQ(arr.ArrayValue()->UpperBound(), 2);
    EXPECT_EQ(arr.ArrayValue()->At(3), nullptr);
    EXPECT_EQ(arr.ArrayValue()->At(0), nullptr);
    // The type is the array flag combined with the element kind VT_VARIANT.
    EXPECT_EQ(arr.Type(), VT_ARRAY | VT_VARIANT);

    Variant var = Variant::I4(7);
    Variant typed = Variant::TypedRef(var);
    // TypedRef takes the kind of its target with VT_BYREF added; Kind() gives that kind without
    // the flag.
    EXPECT_EQ(typed.Type(), VT_BYREF | VT_I4);
    EXPECT_EQ(typed.Kind(), VT_I4);
    EXPECT_EQ(typed.Deref().IntValue(), 7);
    Variant any = Variant::Ref(var);
    EXPECT_EQ(any.Type(), VT_BYREF | VT_VARIANT);
    // Writing through Deref() changes var itself.
    any.Deref() = Variant::Str8("x");
    EXPECT_EQ(var.Str8Value(), "x");
}

TEST(OleVariant, WideAndEightBitText) {
    EXPECT_EQ(WideToString8(u"Root/Sites"), "Root/Sites");
    // U+1F600 is a surrogate pair in UTF-16 and four bytes in UTF-8.
    EXPECT_EQ(WideToString8(u"\u00e9\u20ac\U0001F600"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(String8ToWide("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"\u00e9\u20ac\U0001F600");
    // An invalid byte gives U+FFFD, and the rest of the text is kept.
    EXPECT_EQ(String8ToWide("a\xff" "b"), u"a\uFFFDb");
    // A cut sequence gives a single U+FFFD.
    EXPECT_EQ(String8ToWide("\xc3"), u"\uFFFD");
    // A lone surrogate gives U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(WideToString8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

// Numbers go out and come back with "." whatever the user's locale.
class CommaLocale : public ::testing::Test {
protected:
    // Facet that makes the C++ global locale use ',' as its decimal point.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    void SetUp() override {
        // The locale takes ownership of the new facet; the old global locale is kept for TearDown.
        old_ = std::locale::global(std::locale(std::locale::classic(), new Comma));
        const char* c = std::setlocale(LC_NUMERIC, nullptr);
        // setlocale's text may be overwritten by later calls, so it is copied, with "C" used if it
        // is null.
        oldC_ = c ? c : "C";
        // The first installed comma locale wins; if none is installed, only the C++ locale uses
        // ','.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name))
                break;
    }
    void TearDown() override {
        std::locale::global(old_);
        std::setlocale(LC_NUMERIC, oldC_.c_str());
    }
    std::locale old_;
    std::string oldC_;
};

TEST_F(CommaLocale, NumbersUseDotAndRoundTripExactly) {
    EXPECT_EQ(FormatDouble(0.5), "0.5");
    EXPECT_EQ(FormatSingle(1.25f), "1.25");
    double d;
    ASSERT_TRUE(ParseDouble("2.75", d));
    EXPECT_EQ(d, 2.75);
    // A comma is refused even under this locale.
    EXPECT_FALSE(ParseDouble("2,75", d));
    // Includes the smallest subnormal 5e-324 and the largest double; exact equality after the
    // round trip means enough digits are written.
    for (double v : {0.1, 1.0 / 3.0, -123456.789e-300, 1e308, 5e-324, std::numeric_limits<double>::max()}) {
        double back;
        ASSERT_TRUE(ParseDouble(FormatDouble(v), back)) << FormatDouble(v);
        EXPECT_EQ(back, v);
    }
    for (float v : {0.1f, 1.0f / 3.0f, 3.4e38f, 1e-45f, -7.125f}) {
        float back;
        ASSERT_TRUE(ParseSingle(FormatSingle(v), back)) << FormatSingle(v);
        EXPECT_EQ(back, v);
    }
    Variant s;
    // Conversion to text also writes "." and the short form.
    ASSERT_EQ(VariantChangeType(s, Variant::R8(1.5), VT_BSTR), S_OK);
    EXPECT_EQ(s.WideValue(), u"1.5");
}

// One conversion case; want is checked only when hr is a success.
struct Change {
    Variant from;
    VARTYPE to;
    HRESULT hr;
    Variant want;
};

// Doubles and number text convert to integers with halves rounded to the even neighbour: 2.5 gives
// 2, 3.5 gives 4, -2.5 gives -2, and "4.5" gives 4. A value outside the target's range fails with
// DISP_E_OVERFLOW, as 40000 does for I2, 300 for UI1 and 1e300 for R4.
TEST(OleVariant, ChangeType) {
    // True is -1, both as a number and as text, and any nonzero number is true. The words True and
    // false convert to bool, but "yes" does not. An empty variant gives 0 or empty text, while
    // Null fails. Currency holds ten-thousandths, so 15000 is 1.5 and 1.25 is 12500. Arrays cannot
    // become numbers, and VT_DISPATCH is not a valid target.
    const Change cases[] = {
        {Variant::I4(5), VT_I2, S_OK, Variant::I2(5)},
        {Variant::I4(40000), VT_I2, DISP_E_OVERFLOW, {}},
        {Variant::R8(2.5), VT_I4, S_OK, Variant::I4(2)},
        {Variant::R8(3.5), VT_I4, S_OK, Variant::I4(4)},
        {Variant::R8(-2.5), VT_I4, S_OK, Variant::I4(-2)},
        {Variant::R8(1e10), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant::Bool(true), VT_I4, S_OK, Variant::I4(-1)},
        {Variant::Str(u" 42 "), VT_I4, S_OK, Variant::I4(42)},
        {Variant::Str8("4.5"), VT_I4, S_OK, Variant::I4(4)},
        {Variant::Str8("abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant(), VT_I4, S_OK, Variant::I4(0)},
        {Variant::I4(0), VT_BOOL, S_OK, Variant::Bool(false)},
        {Variant::I4(20000), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::Str(u"True"), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::Str8("false"), VT_BOOL, S_OK, Variant::Bool(false)},
        {Variant::Str8("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {Variant::Cy(15000), VT_R8, S_OK, Variant::R8(1.5)},
        {Variant::R8(1.25), VT_CY, S_OK, Variant::Cy(12500)},
        {Variant::Cy(-12345), VT_BSTR, S_OK, Variant::Str(u"-1.2345")},
        {Variant::Bool(true), VT_STRING8, S_OK, Variant::Str8("-1")},
        {Variant::R4(0.1f), VT_STRING8, S_OK, Variant::Str8("0.1")},
        {Variant(), VT_BSTR, S_OK, Variant::Str(u"")},
        {Variant::R8(1e300), VT_R4, DISP_E_OVERFLOW, {}},
        {Variant::I4(300), VT_UI1, DISP_E_OVERFLOW, {}},
        {Variant::Array({}), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::I4(1), VT_DISPATCH, DISP_E_BADVARTYPE, {}},
    };
    for (const Change& c : cases) {
        // out starts with a marker, so a failed conversion can be seen to leave it untouched.
        Variant out = Variant::Str8("untouched");
        HRESULT hr = VariantChangeType(out, c.from, c.to);
        EXPECT_EQ(hr, c.hr) << "from kind " << c.from.Type() << " to " << c.to;
        if (SUCCEEDED(c.hr))
            EXPECT_EQ(out, c.want) << "from kind " << c.from.Type() << " to " << c.to;
        else
            EXPECT_EQ(out, Variant::Str8("untouched"));
    }
    Variant var = Variant::I4(9);
    Variant out;
    // A by-reference source is read through, so its 9 converts to true.
    ASSERT_EQ(VariantChangeType(out, Variant::TypedRef(var), VT_BOOL), S_OK);
    EXPECT_EQ(out, Variant::Bool(true));
}

} // namespace
