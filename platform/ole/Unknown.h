#pragma once
// The reference-counted interface at the root of every COM-style interface:
// QueryInterface by GUID, AddRef, Release. An object goes when its last
// reference is released.
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/ole/Guid.h"
#include "platform/ole/HResult.h"

struct IUnknown {
    // On success *out holds the interface with one reference taken for the
    // caller; on failure *out is null and the status is E_NOINTERFACE.
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;  // objects go through Release, never through delete of an interface
};

// The count behind a reference-counted object. Starts at 0: the first
// reference that a creator takes brings it to 1. A class implements its
// interfaces' AddRef and Release by forwarding to IncRef and DecRef.
class TInterfacedObject {
public:
    TInterfacedObject() = default;
    TInterfacedObject(const TInterfacedObject&) = delete;
    TInterfacedObject& operator=(const TInterfacedObject&) = delete;
    virtual ~TInterfacedObject() = default;

    uint32_t RefCount() const { return refs_.load(std::memory_order_acquire); }

protected:
    uint32_t IncRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Deletes the object when the count reaches 0.
    uint32_t DecRef() {
        uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<uint32_t> refs_{0};
};

// Holds one reference to an interface.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) {
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Adopts a reference that the caller already holds (as QueryInterface gives it).
    static ComPtr Attach(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Asks obj for the interface iid; an empty pointer when obj is null or
// does not offer it.
template <class U>
ComPtr<U> QueryAs(IUnknown* obj, const GUID& iid) {
    void* out = nullptr;
    if (obj && SUCCEEDED(obj->QueryInterface(iid, &out)) && out)
        return ComPtr<U>::Attach(static_cast<U*>(out));
    return {};
}
