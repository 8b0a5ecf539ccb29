/*
 * Implements the security manager so that it answers every question with INET_E_DEFAULT_ACTION,
 * leaving each decision to the browser. Only QueryInterface can succeed. The getters clear their
 * out parameters, so callers never read a stale pointer.
 */
#include "controls/InternetSecurityManager.h"

HRESULT TInternetSecurityManager::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    // Both identifiers give the same pointer through the IInternetSecurityManager base, with a
    // reference added for the caller.
    if (iid == IID_IUnknown || iid == IID_IInternetSecurityManager) {
        *out = static_cast<IInternetSecurityManager*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT TInternetSecurityManager::SetSecuritySite(IUnknown*) { return INET_E_DEFAULT_ACTION; }

HRESULT TInternetSecurityManager::GetSecuritySite(IUnknown** site) {
    if (site)
        *site = nullptr;
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::MapUrlToZone(const std::u16string&, uint32_t*, uint32_t) {
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::GetSecurityId(const std::u16string&, uint8_t*, uint32_t*, uintptr_t) {
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::ProcessUrlAction(const std::u16string&, uint32_t, uint8_t*, uint32_t, uint8_t*,
                                                   uint32_t, uint32_t, uint32_t) {
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::QueryCustomPolicy(const std::u16string&, const GUID&, uint8_t**, uint32_t*,
                                                    uint8_t*, uint32_t, uint32_t) {
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::SetZoneMapping(uint32_t, const std::u16string&, uint32_t) {
    return INET_E_DEFAULT_ACTION;
}

HRESULT TInternetSecurityManager::GetZoneMappings(uint32_t, IUnknown** enumString, uint32_t) {
    if (enumString)
        *enumString = nullptr;
    return INET_E_DEFAULT_ACTION;
}
