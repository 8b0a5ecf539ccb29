#pragma once
// TInternetSecurityManager: the security manager that the browser host
// offers to the embedded browser. It decides nothing itself: every question
// is answered with INET_E_DEFAULT_ACTION, so the browser's own default
// policy applies. A new one is made for every request and lives as long as
// the browser holds a reference to it.
#include <cstdint>
#include <string>

#include "platform/ole/Guid.h"
#include "platform/ole/HResult.h"
#include "platform/ole/Unknown.h"

inline constexpr HRESULT INET_E_DEFAULT_ACTION = MakeHResult(0x800C0011u);

inline constexpr GUID IID_IInternetSecurityManager = GuidFromString("{79EAC9EE-BAF9-11CE-8C82-00AA004BA90B}");
// The service identifier of the security manager is its interface identifier.
inline constexpr GUID SID_IInternetSecurityManager = IID_IInternetSecurityManager;

struct IInternetSecurityManager : IUnknown {
    virtual HRESULT SetSecuritySite(IUnknown* site) = 0;
    virtual HRESULT GetSecuritySite(IUnknown** site) = 0;
    virtual HRESULT MapUrlToZone(const std::u16string& url, uint32_t* zone, uint32_t flags) = 0;
    virtual HRESULT GetSecurityId(const std::u16string& url, uint8_t* securityId, uint32_t* size,
                                  uintptr_t reserved) = 0;
    virtual HRESULT ProcessUrlAction(const std::u16string& url, uint32_t action, uint8_t* policy,
                                     uint32_t policySize, uint8_t* context, uint32_t contextSize,
                                     uint32_t flags, uint32_t reserved) = 0;
    virtual HRESULT QueryCustomPolicy(const std::u16string& url, const GUID& key, uint8_t** policy,
                                      uint32_t* policySize, uint8_t* context, uint32_t contextSize,
                                      uint32_t reserved) = 0;
    virtual HRESULT SetZoneMapping(uint32_t zone, const std::u16string& pattern, uint32_t flags) = 0;
    virtual HRESULT GetZoneMappings(uint32_t zone, IUnknown** enumString, uint32_t flags) = 0;

protected:
    ~IInternetSecurityManager() = default;
};

class TInternetSecurityManager : public TInterfacedObject, public IInternetSecurityManager {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }

    HRESULT SetSecuritySite(IUnknown* site) override;
    HRESULT GetSecuritySite(IUnknown** site) override;
    HRESULT MapUrlToZone(const std::u16string& url, uint32_t* zone, uint32_t flags) override;
    HRESULT GetSecurityId(const std::u16string& url, uint8_t* securityId, uint32_t* size,
                          uintptr_t reserved) override;
    HRESULT ProcessUrlAction(const std::u16string& url, uint32_t action, uint8_t* policy, uint32_t policySize,
                             uint8_t* context, uint32_t contextSize, uint32_t flags,
                             uint32_t reserved) override;
    HRESULT QueryCustomPolicy(const std::u16string& url, const GUID& key, uint8_t** policy,
                              uint32_t* policySize, uint8_t* context, uint32_t contextSize,
                              uint32_t reserved) override;
    HRESULT SetZoneMapping(uint32_t zone, const std::u16string& pattern, uint32_t flags) override;
    HRESULT GetZoneMappings(uint32_t zone, IUnknown** enumString, uint32_t flags) override;
};
