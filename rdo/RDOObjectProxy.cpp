/*
 * Implements a late-bound dispatch object standing for one remote object. GetIDsOfNames gives
 * fixed numbers to the built-in names and grows a shared, locked name list for every other name.
 * Invoke maps a number back to a name under the same lock and routes it to a built-in handler or
 * to Remote. Remote calls the marshalers with the proxy's object id, connection, priority and
 * time-out. Each remote operation leaves its RDO error in errorCode_, which StatusOfRDOError turns
 * into the returned status. SetConnection has to come first: BindTo reports false without a
 * connection, and remote members fail with E_FAIL.
 */
#include "rdo/RDOObjectProxy.h"
#include "platform/AsciiCase.h"

#include <algorithm>

#include "rdo/RDOMarshalers.h"

namespace {

// Matches the built-in names regardless of ASCII case. 0 means the name is not built in; no
// built-in number is 0.
DISPID BuiltInId(const std::string& name) {
    static const std::pair<const char*, DISPID> builtIns[] = {
        {"bindto", BindToDispId},           {"setconnection", SetConnectionDispId},
        {"waitforanswer", WaitForAnswerDispId}, {"timeout", TimeOutDispId},
        {"priority", PriorityDispId},       {"errorcode", ErrorCodeDispId},
        {"onstartpage", OnStartPageDispId}, {"onendpage", OnEndPageDispId},
        {"remoteobjectid", RemoteObjectIdDispId},
    };
    const std::string lower = LowerAscii(name);
    for (auto& [text, id] : builtIns)
        if (lower == text)
            return id;
    return 0;
}

// A property put arrives as exactly one argument named DISPID_PROPERTYPUT; callers refuse any
// other shape with DISP_E_PARAMNOTOPTIONAL.
bool IsPropertyWrite(const DISPPARAMS& params) {
    return params.cArgs == 1 && params.cNamedArgs == 1 && params.rgdispidNamedArgs &&
           params.rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
}

} // namespace

// Codes 0 and 16 both count as success. Some codes share one status, and any code not listed
// becomes E_FAIL.
HRESULT StatusOfRDOError(int errorCode) {
    switch (errorCode) {
    case 0:
    case 16:
        return S_OK;
    case 1:
        return E_UNEXPECTED;
    case 2:
        return DISP_E_BADCALLEE;
    case 3:
    case 5:
        return DISP_E_MEMBERNOTFOUND;
    case 4:
        return DISP_E_TYPEMISMATCH;
    case 6:
    case 7:
        return DISP_E_BADVARTYPE;
    default:
        return E_FAIL;
    }
}

// Only IUnknown and IDispatch are offered. A reference is added before the pointer is returned, so
// the caller owns one reference.
HRESULT TRDOObjectProxy::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// No type information is offered, so clients must resolve members through GetIDsOfNames.
HRESULT TRDOObjectProxy::GetTypeInfoCount(uint32_t* count) {
    if (count)
        *count = 0;
    return S_OK;
}

HRESULT TRDOObjectProxy::GetTypeInfo(uint32_t, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

HRESULT TRDOObjectProxy::GetIDsOfNames(const GUID&, const char16_t* const* names, uint32_t count, LCID,
                                       DISPID* ids) {
    // Only the first name is mapped; any argument names after it get no numbers.
    if (!names || !names[0] || !ids || count == 0)
        return E_INVALIDARG;
    try {
        const std::string name = WideToString8(names[0]);
        // Matching ignores ASCII case, so "Color" and "COLOR" share one number. The spelling seen
        // first is the one stored and sent to the server.
        const std::string lower = LowerAscii(name);
        std::lock_guard<std::mutex> g(nameLock_);
        for (size_t i = 0; i < names_.size(); ++i)
            if (LowerAscii(names_[i]) == lower) {
                ids[0] = RemoteMemberDispId + static_cast<DISPID>(i);
                return S_OK;
            }
        if (DISPID builtIn = BuiltInId(name)) {
            ids[0] = builtIn;
            return S_OK;
        }
        // An unknown name is numbered by its position in the list: the first becomes 1010, the
        // second 1011.
        names_.push_back(name);
        ids[0] = RemoteMemberDispId + static_cast<DISPID>(names_.size() - 1);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TRDOObjectProxy::Invoke(DISPID id, const GUID&, LCID, uint16_t flags, DISPPARAMS* params, Variant* result,
                                EXCEPINFO*, uint32_t*) {
    // All the work happens in DoInvoke so that any exception thrown below becomes E_FAIL instead
    // of leaving the dispatch call.
    try {
        return DoInvoke(id, flags, params, result);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT TRDOObjectProxy::DoInvoke(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result) {
    DISPPARAMS none;
    const DISPPARAMS& p = params ? *params : none;
    // A null argument array counts as no arguments whatever cArgs says. The copies passed on below
    // carry this corrected count.
    const uint32_t argCount = p.rgvarg ? p.cArgs : 0;
    std::string name;
    // Numbers from 1010 on are turned back into their name under the lock and then folded into one
    // switch case. A number never handed out leaves name empty and still goes to Remote.
    if (id >= RemoteMemberDispId) {
        std::lock_guard<std::mutex> g(nameLock_);
        size_t index = static_cast<size_t>(id - RemoteMemberDispId);
        if (index < names_.size())
            name = names_[index];
        id = RemoteMemberDispId;
    }
    switch (id) {
    case BindToDispId:
        return BindTo(flags, argCount, p.rgvarg, result);
    case SetConnectionDispId:
        return SetConnection(flags, argCount, p.rgvarg);
    case WaitForAnswerDispId:
    case TimeOutDispId:
    case PriorityDispId:
    case ErrorCodeDispId:
    case RemoteObjectIdDispId: {
        DISPPARAMS counted = p;
        counted.cArgs = argCount;
        return Property(id, flags, counted, result);
    }
    case RemoteMemberDispId: {
        DISPPARAMS counted = p;
        counted.cArgs = argCount;
        return Remote(name, flags, counted, result);
    }
    default:
        return S_OK;  // below 1001, OnStartPage, OnEndPage
    }
}

// Without a connection, BindTo reports false but still succeeds, and neither the flags nor the
// argument are examined.
HRESULT TRDOObjectProxy::BindTo(uint16_t flags, uint32_t argCount, Variant* args, Variant* result) {
    if (!connection_) {
        if (result)
            *result = Variant::Bool(false);
        return S_OK;
    }
    if (!(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    if (argCount != 1)
        return DISP_E_BADPARAMCOUNT;
    // The result is set to true up front and turned false only by a failed name lookup. An integer
    // id is taken as it is, with no check against the server.
    if (result)
        *result = Variant::Bool(true);
    const Variant& arg = args[0].Deref();
    if (arg.IsArray())
        return DISP_E_TYPEMISMATCH;
    switch (arg.Kind()) {
    case VT_I4:
    case VT_INT:
        objectId_ = static_cast<int>(arg.IntValue());
        return S_OK;
    case VT_BSTR:
        // A string is looked up by name over the connection. On failure objectId_ becomes 0 and
        // errorCode_ keeps the reason.
        objectId_ = LookUpObjectId(WideToString8(arg.WideValue()), connection_.Get(), timeOut_, errorCode_, priority_);
        if (errorCode_ != 0 && result)
            *result = Variant::Bool(false);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT TRDOObjectProxy::SetConnection(uint16_t flags, uint32_t argCount, Variant* args) {
    if (!(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    if (argCount != 1)
        return DISP_E_BADPARAMCOUNT;
    const Variant& arg = args[0].Deref();
    // The argument must be an interface that also answers for IRDOConnection. Anything else is a
    // type mismatch, and the current connection stays.
    if (arg.IsArray() || (arg.Kind() != VT_UNKNOWN && arg.Kind() != VT_DISPATCH))
        return DISP_E_TYPEMISMATCH;
    ComPtr<IRDOConnection> c = QueryAs<IRDOConnection>(arg.InterfaceValue(), IID_IRDOConnection);
    if (!c)
        return DISP_E_TYPEMISMATCH;
    connection_ = c;
    // A new connection replaces the proxy's time-out with the connection's own, so any TimeOut set
    // earlier is lost.
    timeOut_ = connection_->GetQueryTimeOut();
    return S_OK;
}

// A get takes no arguments and returns the stored setting; RemoteObjectId is the one served by the
// default branch.
HRESULT TRDOObjectProxy::Property(DISPID id, uint16_t flags, const DISPPARAMS& params, Variant* result) {
    if (flags & DISPATCH_PROPERTYGET) {
        if (params.cArgs != 0)
            return DISP_E_BADPARAMCOUNT;
        if (!result)
            return E_INVALIDARG;
        switch (id) {
        case WaitForAnswerDispId:
            *result = Variant::Bool(waitForAnswer_);
            break;
        case TimeOutDispId:
            *result = Variant::I4(timeOut_);
            break;
        case PriorityDispId:
            *result = Variant::I4(priority_);
            break;
        case ErrorCodeDispId:
            *result = Variant::I4(errorCode_);
            break;
        default:
            *result = Variant::I4(objectId_);
            break;
        }
        return S_OK;
    }
    // A method call on a setting is refused. A put needs exactly one argument, named
    // DISPID_PROPERTYPUT.
    if (flags & DISPATCH_METHOD)
        return DISP_E_MEMBERNOTFOUND;
    if (params.cArgs != 1)
        return DISP_E_BADPARAMCOUNT;
    if (!IsPropertyWrite(params))
        return DISP_E_PARAMNOTOPTIONAL;
    // A put to RemoteObjectId is accepted and ignored, so the id changes only through BindTo.
    if (id == RemoteObjectIdDispId)
        return S_OK;
    Variant value;
    // The new value is coerced to boolean for WaitForAnswer and to a 32-bit integer otherwise. If
    // the coercion fails, its status is returned and nothing changes; ErrorCode can be written,
    // e.g. reset to 0.
    HRESULT hr = VariantChangeType(value, params.rgvarg[0], id == WaitForAnswerDispId ? VT_BOOL : VT_I4);
    if (FAILED(hr))
        return hr;
    switch (id) {
    case WaitForAnswerDispId:
        waitForAnswer_ = value.IntValue() != 0;
        break;
    case TimeOutDispId:
        timeOut_ = static_cast<int>(value.IntValue());
        break;
    case PriorityDispId:
        priority_ = static_cast<int>(value.IntValue());
        break;
    default:
        errorCode_ = static_cast<int>(value.IntValue());
        break;
    }
    return S_OK;
}

// A get with no arguments reads a property. A method flag calls a method. Whatever remains is
// treated as a property put.
HRESULT TRDOObjectProxy::Remote(const std::string& name, uint16_t flags, const DISPPARAMS& params,
                                Variant* result) {
    if (!connection_)
        return E_FAIL;
    const uint32_t n = params.cArgs;
    // A get with no result pointer is refused, unless the method flag is also set; then it falls
    // through to a call.
    if ((flags & DISPATCH_PROPERTYGET) && n == 0) {
        if (result) {
            Variant value;
            ReadProperty(objectId_, name, connection_.Get(), value, errorCode_, priority_, timeOut_);
            HRESULT status = StatusOfRDOError(errorCode_);
            if (SUCCEEDED(status))
                *result = value;
            return status;
        }
        if (!(flags & DISPATCH_METHOD))
            return E_INVALIDARG;
    }
    if (flags & DISPATCH_METHOD) {
        if (params.cNamedArgs > 0)
            return DISP_E_NONAMEDARGS;
        Variant list;
        bool outputs = false;
        // Arguments are reversed into a 1-based array in parameter order; e.g. rgvarg [c, b, a]
        // becomes items 1..3 = a, b, c.
        if (n > 0) {
            std::vector<Variant> items;
            items.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                // Arguments arrive last-first; by-reference ones travel by
                // the value of their variable.
                items.push_back(params.rgvarg[n - 1 - i].Deref());
                if (items.back().Type() == VT_VARIANT)
                    outputs = true;
            }
            list = Variant::Array(std::move(items), 1);
        }
        // A non-empty marker asks CallMethod for a result only when the caller has somewhere to
        // put it.
        Variant callResult = result ? Variant::Marker() : Variant();
        // The call waits when WaitForAnswer is on or when something must come back, either a
        // result or output arguments; otherwise it is posted.
        const int timeOut = (waitForAnswer_ || result || outputs) ? timeOut_ : 0;
        CallMethod(objectId_, name, list, errorCode_, priority_, timeOut, connection_.Get(), callResult);
        // Each by-reference variant argument gets back the element at its position, which now
        // holds the output value for outputs. Other arguments are not written.
        if (n > 0) {
            SafeArray* items = list.ArrayValue();
            for (uint32_t i = 0; i < n; ++i) {
                Variant& arg = params.rgvarg[n - 1 - i];
                if (arg.Type() == (VT_BYREF | VT_VARIANT) && arg.RefTarget())
                    if (Variant* element = items->At(static_cast<int32_t>(i) + 1))
                        *arg.RefTarget() = *element;
            }
        }
        HRESULT status = StatusOfRDOError(errorCode_);
        // The result is handed over only when the status means success.
        if (SUCCEEDED(status) && result)
            *result = callResult;
        return status;
    }
    if (n != 1)
        return DISP_E_BADPARAMCOUNT;
    if (!IsPropertyWrite(params))
        return DISP_E_PARAMNOTOPTIONAL;
    // A put waits for the answer only when WaitForAnswer is on; otherwise it is posted and
    // reported as success.
    WriteProperty(objectId_, name, params.rgvarg[0].Deref(), errorCode_, priority_, waitForAnswer_ ? timeOut_ : 0,
                  connection_.Get());
    return StatusOfRDOError(errorCode_);
}
