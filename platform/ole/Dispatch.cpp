/*
 * Resolves a name to its dispatch id, then invokes it with an argument block built from the given
 * arguments.
 */
#include "platform/ole/Dispatch.h"

#include <algorithm>

HRESULT DispatchByName(IDispatch* obj, const std::string& name, uint16_t flags, std::vector<Variant> args,
                       Variant* result) {
    if (!obj)
        return E_POINTER;
    WideString wide = String8ToWide(name);
    const char16_t* names[1] = {wide.c_str()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    // Invoke wants the arguments last-first, so the by-value copy is reversed in place.
    std::reverse(args.begin(), args.end());
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params;
    params.rgvarg = args.empty() ? nullptr : args.data();
    params.cArgs = static_cast<uint32_t>(args.size());
    // A property write names its argument with DISPID_PROPERTYPUT; after the reversal that is
    // rgvarg[0], the last argument.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    return obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
}
