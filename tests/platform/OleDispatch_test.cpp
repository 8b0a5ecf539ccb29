/*
 * Recorder is an IDispatch that keeps what DispatchByName sends it. GetIDsOfNames stores the name
 * and answers 1234; Invoke stores the id, flags, positional and named arguments and returns
 * I4(99). The tests check that arguments arrive last first, that a property write names its
 * argument, and that a null object is refused.
 */
#include <gtest/gtest.h>

#include "platform/ole/Dispatch.h"

namespace {

// Records what a late-bound caller hands over.
class Recorder : public IDispatch, public TInterfacedObject {
public:
    // Hands out the same object for IUnknown and IDispatch, with a reference added for the caller;
    // any other id gets nullptr and E_NOINTERFACE.
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Reference counts come from TInterfacedObject's IncRef and DecRef.
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override {
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const GUID&, const char16_t* const* names, uint32_t, LCID, DISPID* ids) override {
        // Only the first name is kept; 1234 is the id the test expects to see again in Invoke.
        name = names[0];
        ids[0] = 1234;
        return S_OK;
    }
    HRESULT Invoke(DISPID id, const GUID&, LCID, uint16_t flags, DISPPARAMS* params, Variant* result, EXCEPINFO*,
                   uint32_t*) override {
        invokedId = id;
        invokedFlags = flags;
        // Arguments are copied in the order the caller laid them out, so the tests see that order
        // as it is.
        args.assign(params->rgvarg, params->rgvarg + params->cArgs);
        named.assign(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs);
        // The result is written only when the caller asked for one.
        if (result)
            *result = Variant::I4(99);
        return S_OK;
    }

    std::u16string name;
    DISPID invokedId = 0;
    uint16_t invokedFlags = 0;
    std::vector<Variant> args;
    std::vector<DISPID> named;
};

TEST(OleDispatch, ByNameHandsArgumentsOverLastFirst) {
    ComPtr<Recorder> r(new Recorder);
    Variant result;
    ASSERT_EQ(DispatchByName(r.Get(), "RDOQueryKey", DISPATCH_METHOD, {Variant::I4(1), Variant::Str(u"two")},
                             &result),
              S_OK);
    EXPECT_EQ(r->name, u"RDOQueryKey");
    EXPECT_EQ(r->invokedId, 1234);
    EXPECT_EQ(r->invokedFlags, DISPATCH_METHOD);
    ASSERT_EQ(r->args.size(), 2u);
    // rgvarg holds the last argument first: "two" at index 0 and 1 at index 1.
    EXPECT_EQ(r->args[0], Variant::Str(u"two"));
    EXPECT_EQ(r->args[1], Variant::I4(1));
    EXPECT_TRUE(r->named.empty());
    EXPECT_EQ(result, Variant::I4(99));
}

TEST(OleDispatch, PropertyWriteNamesItsArgument) {
    ComPtr<Recorder> r(new Recorder);
    ASSERT_EQ(DispatchByName(r.Get(), "TimeOut", DISPATCH_PROPERTYPUT, {Variant::I4(20000)}, nullptr), S_OK);
    ASSERT_EQ(r->named.size(), 1u);
    // A property write names its single argument DISPID_PROPERTYPUT.
    EXPECT_EQ(r->named[0], DISPID_PROPERTYPUT);
    // A null object fails with E_POINTER.
    EXPECT_EQ(DispatchByName(nullptr, "x", DISPATCH_METHOD, {}, nullptr), E_POINTER);
}

} // namespace
