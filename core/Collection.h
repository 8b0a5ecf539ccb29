#pragma once
// Ordered collections of object references with an ownership flag.
//
// Every operation is virtual and every operation reaches the others through
// the virtual operations, so a derived class that overrides one of them (the
// lockable collection locks, the sorted collection places) changes all the
// operations built on it. The declaration order of the virtual operations is
// their slot order and is kept as it is.
//
// Item destructors do not throw (TObject's destructor is noexcept), so
// freeing an owned item never fails half-way.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/Object.h"

// The index error of every collection. The message reads exactly
// "Collection index out of range"; the offending index rides along.
class ECollectionIndexError : public std::out_of_range {
public:
    explicit ECollectionIndexError(int index);
    int Index() const { return index_; }

private:
    int index_;
};

// Comparison of two items: negative when Item1 goes before Item2, 0 when they
// are equal in order, positive when Item1 goes after. Runs on the thread that
// calls Sort/Add/InsertAt, with the collection in mid-operation: it must not
// change the collection.
using TCompareItems = std::function<int(TObject* item1, TObject* item2)>;

// Growth step for a capacity C: 4 up to 8, 8 up to 64, C/8 beyond.
int GrowDelta(int capacity);

class TCollection : public TObject {
public:
    TCollection(int initialCapacity = 0, bool ownsItems = false);
    ~TCollection() override;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;

    // Slots 0 to 22, in order.
    virtual void Add(TObject* item);
    virtual void Delete(TObject* item);
    virtual void Extract(TObject* item);
    virtual void InsertAt(int index, TObject* item);
    virtual void DeleteAt(int index);
    virtual TObject* ExtractAt(int index);
    virtual int IndexOf(TObject* item);
    virtual void DeleteAll();
    virtual void ExtractAll();
    virtual void Sort(const TCompareItems& compare);
    virtual void Move(int from, int to);
    virtual void Exchange(int i, int j);
    virtual int CountShared(TCollection* other);
    virtual void Pack();
    virtual int KeepClass(const TClassRef& classRef);
    virtual TObject* GetItem(int index);
    virtual void SetItem(int index, TObject* item);
    virtual int GetCount();
    virtual void SetCount(int n);
    virtual int GetCapacity();
    virtual void SetCapacity(int n);
    virtual bool GetOwnsItems();
    virtual void SetOwnsItems(bool value);

protected:
    // Count in the low 31 bits, OwnsItems in the top bit.
    std::int32_t capacity_ = 0;
    std::uint32_t countAndOwns_ = 0;
    TObject** items_ = nullptr;

private:
    void QuickSort(int l, int r, const TCompareItems& compare);
};

// Reports insertions, deletions and extractions to OnChange.
enum : std::uint8_t { cnInserted = 0, cnDeleting = 1, cnExtracting = 2 };

// Runs on the thread that changes the collection, inside the change (for a
// lockable collection, under its lock): it may read the collection but must
// not change it.
using TCollectionChange = std::function<void(std::uint8_t kind, int index, TObject* item)>;

class TNotifiedCollection : public TCollection {
public:
    using TCollection::TCollection;

    TCollectionChange OnChange;

    void InsertAt(int index, TObject* item) override;
    void DeleteAt(int index) override;
    TObject* ExtractAt(int index) override;
};

// Every operation except CountShared runs under the collection's own
// recursive lock. Lock/Unlock let a user hold it across several operations,
// e.g. around a walk by position.
class TLockableCollection : public TNotifiedCollection {
public:
    TLockableCollection(int initialCapacity = 0, bool ownsItems = false);
    ~TLockableCollection() override;

    void Lock();
    void Unlock();

    void Add(TObject* item) override;
    void Delete(TObject* item) override;
    void Extract(TObject* item) override;
    void InsertAt(int index, TObject* item) override;
    void DeleteAt(int index) override;
    TObject* ExtractAt(int index) override;
    int IndexOf(TObject* item) override;
    void DeleteAll() override;
    void ExtractAll() override;
    void Sort(const TCompareItems& compare) override;
    void Move(int from, int to) override;
    void Exchange(int i, int j) override;
    void Pack() override;
    int KeepClass(const TClassRef& classRef) override;
    TObject* GetItem(int index) override;
    void SetItem(int index, TObject* item) override;
    int GetCount() override;
    void SetCount(int n) override;
    int GetCapacity() override;
    void SetCapacity(int n) override;
    bool GetOwnsItems() override;
    void SetOwnsItems(bool value) override;

private:
    class TGuard;
    std::unique_ptr<std::recursive_mutex> section_;
};

// Keeps its items in the order of Compare; a new item goes after every item
// that compares equal to it. Without Compare it appends.
class TSortedCollection : public TCollection {
public:
    TSortedCollection(int initialCapacity, TCompareItems compare, bool ownsItems = false);

    TCompareItems Compare;

    // Ignores index: the item goes to FindPosition(item).
    void InsertAt(int index, TObject* item) override;
    int IndexOf(TObject* item) override;

    int FindPosition(TObject* item);
};
