#pragma once
// A remote object used through late binding. Nine built-in members bind the
// proxy to a connection and an object and hold its settings; every other
// name is a property or method of the remote object, read, written or
// called over the connection.
//
//   1001 BindTo(name or id)     1004 TimeOut (ms)      1007 OnStartPage
//   1002 SetConnection(conn)    1005 Priority          1008 OnEndPage
//   1003 WaitForAnswer          1006 ErrorCode         1009 RemoteObjectId
//   1010 and up: remote members, numbered in the order of first use.
//
// One thread at a time uses a proxy; a remote read or call blocks it until
// the answer arrives or the time-out ends. Member numbers may be asked for
// from several threads.
#include <mutex>
#include <string>
#include <vector>

#include "platform/ole/Dispatch.h"
#include "rdo/RDOInterfaces.h"

inline constexpr DISPID BindToDispId = 1001;
inline constexpr DISPID SetConnectionDispId = 1002;
inline constexpr DISPID WaitForAnswerDispId = 1003;
inline constexpr DISPID TimeOutDispId = 1004;
inline constexpr DISPID PriorityDispId = 1005;
inline constexpr DISPID ErrorCodeDispId = 1006;
inline constexpr DISPID OnStartPageDispId = 1007;
inline constexpr DISPID OnEndPageDispId = 1008;
inline constexpr DISPID RemoteObjectIdDispId = 1009;
inline constexpr DISPID RemoteMemberDispId = 1010;

// The dispatch status of an RDO error number.
HRESULT StatusOfRDOError(int errorCode);

class TRDOObjectProxy : public IDispatch, public TInterfacedObject {
public:
    TRDOObjectProxy() = default;

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }

    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override;
    // Never refuses a name: an unknown one becomes the next remote member.
    HRESULT GetIDsOfNames(const GUID& riid, const char16_t* const* names, uint32_t count, LCID lcid,
                          DISPID* ids) override;
    // Never throws; every failure is a status. excepInfo and argErr are
    // never filled.
    HRESULT Invoke(DISPID id, const GUID& riid, LCID lcid, uint16_t flags, DISPPARAMS* params, Variant* result,
                   EXCEPINFO* excepInfo, uint32_t* argErr) override;

private:
    HRESULT DoInvoke(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result);
    HRESULT BindTo(uint16_t flags, uint32_t argCount, Variant* args, Variant* result);
    HRESULT SetConnection(uint16_t flags, uint32_t argCount, Variant* args);
    HRESULT Property(DISPID id, uint16_t flags, const DISPPARAMS& params, Variant* result);
    HRESULT Remote(const std::string& name, uint16_t flags, const DISPPARAMS& params, Variant* result);

    int objectId_ = 0;
    ComPtr<IRDOConnection> connection_;
    int timeOut_ = 60000;
    bool waitForAnswer_ = false;
    int priority_ = 0;
    int errorCode_ = 0;

    std::mutex nameLock_;
    std::vector<std::string> names_;  // remote members, in the order of first use
};
