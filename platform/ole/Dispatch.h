#pragma once
// Late binding: IDispatch with its argument block and flags, as OLE
// Automation defines them.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ole/Unknown.h"
#include "platform/ole/Variant.h"

using DISPID = int32_t;
using LCID = uint32_t;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// The arguments of one Invoke: rgvarg holds them last-first (rgvarg[0] is
// the last argument); the first cNamedArgs of them are named, with their
// ids in rgdispidNamedArgs.
struct DISPPARAMS {
    Variant* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    uint32_t cArgs = 0;
    uint32_t cNamedArgs = 0;
};

struct EXCEPINFO {
    uint16_t wCode = 0;
    WideString bstrSource;
    WideString bstrDescription;
    HRESULT scode = S_OK;
};

struct ITypeInfo : IUnknown {};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const GUID& riid, const char16_t* const* names, uint32_t count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const GUID& riid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                           Variant* result, EXCEPINFO* excepInfo, uint32_t* argErr) = 0;

protected:
    ~IDispatch() = default;
};

// What a late-bound caller does for `obj.name(args)`: looks the name up,
// then invokes it with the arguments given first-first (they are handed
// over last-first). A property write (DISPATCH_PROPERTYPUT) passes its one
// argument as the named property-write argument. result may be null.
HRESULT DispatchByName(IDispatch* obj, const std::string& name, uint16_t flags, std::vector<Variant> args,
                       Variant* result);
