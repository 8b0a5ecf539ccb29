/*
 * Implements a growable array of TObject pointers that three derived classes modify. The count and
 * the ownership flag share one 32-bit word. Base operations reach each other through virtual
 * calls: Add calls InsertAt, Pack calls DeleteAt, and Move calls ExtractAt then InsertAt. As a
 * result, the notified collection's reports, the lockable collection's recursive lock and the
 * sorted collection's placement also apply to those composite operations. SetCapacity is the only
 * place the array is allocated, resized or freed, and it frees owned items past the new size.
 * DeleteAll and the destructor rely on this.
 */
#include "core/Collection.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Because the top bit holds the ownership flag, the count is limited to 31 bits.
constexpr std::uint32_t kOwnsBit = 0x80000000u;
constexpr std::uint32_t kCountMask = 0x7FFFFFFFu;

} // namespace

ECollectionIndexError::ECollectionIndexError(int index)
    : std::out_of_range("Collection index out of range"), index_(index) {}

// Worked values: capacity 0 or 8 gives 4, 9 or 64 gives 8, 65 gives 8 (65/8), and 200 gives 25.
int GrowDelta(int capacity) {
    if (capacity <= 8)
        return 4;
    if (capacity <= 64)
        return 8;
    return capacity / 8;
}

// ---------------------------------------------------------------- TCollection

TCollection::TCollection(int initialCapacity, bool ownsItems) {
    // With zero the array stays null until the first InsertAt grows it. Virtual calls made from
    // the constructor reach TCollection's own versions, because the derived part, including the
    // lockable collection's mutex, is not built yet.
    if (initialCapacity != 0)
        SetCapacity(initialCapacity);
    SetOwnsItems(ownsItems);
}

// Owned items are freed through DeleteAll, which calls SetCapacity(0) and also releases the array.
TCollection::~TCollection() {
    // Runs TCollection's own DeleteAll: a derived class's lock and
    // notification are gone by now.
    DeleteAll();
}

void TCollection::Add(TObject* item) {
    InsertAt(GetCount(), item);
}

void TCollection::Delete(TObject* item) {
    int i = IndexOf(item);
    if (i != -1)
        DeleteAt(i);
}

void TCollection::Extract(TObject* item) {
    int i = IndexOf(item);
    if (i != -1)
        ExtractAt(i);
}

// An index equal to the count is allowed and appends. The tail is shifted right by one after any
// growth.
void TCollection::InsertAt(int index, TObject* item) {
    int count = GetCount();
    if (index < 0 || index > count)
        throw ECollectionIndexError(index);
    int capacity = GetCapacity();
    // For example, a full array of 8 grows to 12, and a full array of 64 grows to 72.
    if (capacity == 0 || capacity == count)
        SetCapacity(capacity + GrowDelta(capacity));
    if (index < count)
        std::memmove(items_ + index + 1, items_ + index, sizeof(TObject*) * (count - index));
    items_[index] = item;
    SetCount(count + 1);
}

void TCollection::DeleteAt(int index) {
    int count = GetCount();
    if (index < 0 || index >= count)
        throw ECollectionIndexError(index);
    // The owned item is taken before the shift and deleted last, after the count and capacity are
    // settled, so it is out of the array before its destructor runs.
    TObject* doomed = GetOwnsItems() ? items_[index] : nullptr;
    if (index < count - 1)
        std::memmove(items_ + index, items_ + index + 1, sizeof(TObject*) * (count - index - 1));
    int newCount = count - 1;
    SetCount(newCount);
    if (newCount > 0) {
        int capacity = GetCapacity();
        int d = GrowDelta(capacity);
        // The shrink uses hysteresis. With capacity 72 and 60 items left, d is 9; since 72 > 69,
        // the capacity drops to 60 + 4 = 64. Deleting only one of 61 items would not shrink.
        if (capacity > newCount + d)
            SetCapacity(newCount + d / 2);
    } else {
        SetCapacity(0);
    }
    delete doomed;
}

// Removes the item without deleting it, even when the collection owns it; the caller takes it
// over. Storage is released only when the collection becomes empty.
TObject* TCollection::ExtractAt(int index) {
    int count = GetCount();
    if (index < 0 || index >= count)
        throw ECollectionIndexError(index);
    TObject* item = items_[index];
    if (index < count - 1)
        std::memmove(items_ + index, items_ + index + 1, sizeof(TObject*) * (count - index - 1));
    SetCount(count - 1);
    if (count - 1 == 0)
        SetCapacity(0);
    return item;
}

// Matches by pointer identity and returns the first match, or -1.
int TCollection::IndexOf(TObject* item) {
    int count = GetCount();
    for (int i = 0; i < count; ++i)
        if (items_[i] == item)
            return i;
    return -1;
}

// SetCapacity(0) deletes owned items 0..count-1, zeroes the count and frees the array.
void TCollection::DeleteAll() {
    SetCapacity(0);
}

void TCollection::ExtractAll() {
    // The count is zeroed first, so the following SetCapacity(0) finds no items to delete and only
    // frees the array.
    SetCount(0);
    SetCapacity(0);
}

void TCollection::Sort(const TCompareItems& compare) {
    if (GetCount() > 0)
        QuickSort(0, GetCount() - 1, compare);
}

// Uses Hoare partitioning around the middle element's value. The pivot is held as a pointer, so
// swaps do not move it. The left part is handled by recursion and the right part by looping. Equal
// items may change their relative order. The middle index is computed unsigned, for example l=0,
// r=4 gives 2.
void TCollection::QuickSort(int l, int r, const TCompareItems& compare) {
    int i;
    do {
        i = l;
        int j = r;
        TObject* p = items_[(static_cast<unsigned>(l) + static_cast<unsigned>(r)) >> 1];
        do {
            while (compare(items_[i], p) < 0)
                ++i;
            while (compare(items_[j], p) > 0)
                --j;
            if (i <= j) {
                TObject* t = items_[i];
                items_[i] = items_[j];
                items_[j] = t;
                ++i;
                --j;
            }
        } while (i <= j);
        if (l < j)
            QuickSort(l, j, compare);
        l = i;
    } while (i < r);
}

void TCollection::Move(int from, int to) {
    int count = GetCount();
    // The target must be below the current count, because after the extraction one slot is gone.
    // The error carries from even when to is the bad index.
    if (from < 0 || from >= count || to < 0 || to >= count)
        throw ECollectionIndexError(from);
    // Uses the virtual pair, so a notified collection reports an extraction followed by an
    // insertion. A sorted collection puts the item back at FindPosition rather than at to.
    TObject* item = ExtractAt(from);
    InsertAt(to, item);
}

void TCollection::Exchange(int i, int j) {
    int count = GetCount();
    if (i < 0 || i >= count || j < 0 || j >= count)
        throw ECollectionIndexError(i);
    TObject* t = items_[i];
    items_[i] = items_[j];
    items_[j] = t;
}

// Counts each item of other that is also found here. A duplicate in other counts once per
// occurrence, and the cost is count times other's count.
int TCollection::CountShared(TCollection* other) {
    if (!other)
        return 0;
    int shared = 0;
    int n = other->GetCount();
    for (int i = 0; i < n; ++i)
        if (IndexOf(other->GetItem(i)) != -1)
            ++shared;
    return shared;
}

void TCollection::Pack() {
    // The walk runs from the end, so each DeleteAt shifts only positions that were already
    // visited.
    for (int i = GetCount() - 1; i >= 0; --i)
        if (GetItem(i) == nullptr)
            DeleteAt(i);
}

// Items that do not match are extracted, not deleted, even in an owning collection. Only their
// number is returned.
int TCollection::KeepClass(const TClassRef& classRef) {
    int extracted = 0;
    try {
        for (int i = GetCount() - 1; i >= 0; --i) {
            if (!classRef.Matches(GetItem(i))) {
                ExtractAt(i);
                ++extracted;
            }
        }
    } catch (...) {
        // An unexpected error ends the walk; what was extracted so far counts.
    }
    return extracted;
}

TObject* TCollection::GetItem(int index) {
    if (index < 0 || index >= GetCount())
        throw ECollectionIndexError(index);
    return items_[index];
}

void TCollection::SetItem(int index, TObject* item) {
    if (index < 0 || index >= GetCount())
        throw ECollectionIndexError(index);
    items_[index] = item;
}

int TCollection::GetCount() {
    return static_cast<int>(countAndOwns_ & kCountMask);
}

void TCollection::SetCount(int n) {
    countAndOwns_ = (countAndOwns_ & kOwnsBit) | (static_cast<std::uint32_t>(n) & kCountMask);
}

int TCollection::GetCapacity() {
    return capacity_;
}

// Growing uses realloc and keeps the items; an unchanged size is a no-op. Shrinking, for example
// 10 owned items down to 6, deletes items 6..9, sets the count to 6 and copies the rest into a new
// block of 6.
void TCollection::SetCapacity(int n) {
    if (n >= capacity_) {
        if (n > capacity_) {
            auto* grown = static_cast<TObject**>(std::realloc(items_, sizeof(TObject*) * n));
            if (!grown)
                throw std::bad_alloc();
            items_ = grown;
            capacity_ = n;
        }
        return;
    }
    int count = GetCount();
    if (count > 0 && GetOwnsItems()) {
        // Items destroyed here cannot throw (TObject's destructor is
        // noexcept), so every one of them is freed.
        for (int i = n < 0 ? 0 : n; i < count; ++i)
            delete items_[i];
    }
    if (n < count)
        SetCount(n < 0 ? 0 : n);
    if (n <= 0) {
        std::free(items_);
        items_ = nullptr;
        capacity_ = 0;
    } else {
        auto* shrunk = static_cast<TObject**>(std::malloc(sizeof(TObject*) * n));
        if (!shrunk) {
            // Keeping the larger array loses nothing.
            return;
        }
        // The count has already been cut to at most n, so the copy fits the new block.
        std::memcpy(shrunk, items_, sizeof(TObject*) * GetCount());
        std::free(items_);
        items_ = shrunk;
        capacity_ = n;
    }
}

bool TCollection::GetOwnsItems() {
    return (countAndOwns_ & kOwnsBit) != 0;
}

void TCollection::SetOwnsItems(bool value) {
    if (value)
        countAndOwns_ |= kOwnsBit;
    else
        countAndOwns_ &= ~kOwnsBit;
}

// -------------------------------------------------------- TNotifiedCollection

void TNotifiedCollection::InsertAt(int index, TObject* item) {
    // Reported after the insertion, with the index the caller gave.
    TCollection::InsertAt(index, item);
    if (OnChange)
        OnChange(cnInserted, index, item);
}

void TNotifiedCollection::DeleteAt(int index) {
    // Checked before notifying, so OnChange never sees a bad index, and it sees the item still in
    // place.
    if (index < 0 || index >= GetCount())
        throw ECollectionIndexError(index);
    if (OnChange)
        OnChange(cnDeleting, index, items_[index]);
    TCollection::DeleteAt(index);
}

TObject* TNotifiedCollection::ExtractAt(int index) {
    if (index < 0 || index >= GetCount())
        throw ECollectionIndexError(index);
    if (OnChange)
        OnChange(cnExtracting, index, items_[index]);
    return TCollection::ExtractAt(index);
}

// -------------------------------------------------------- TLockableCollection

class TLockableCollection::TGuard {
public:
    // Unlocks on every exit, including exceptions. The recursive mutex lets nested calls on the
    // same thread, such as Add reaching the virtual InsertAt, lock again.
    explicit TGuard(TLockableCollection& c) : c_(c) { c_.Lock(); }
    ~TGuard() { c_.Unlock(); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

private:
    TLockableCollection& c_;
};

TLockableCollection::TLockableCollection(int initialCapacity, bool ownsItems)
    : TNotifiedCollection(initialCapacity, ownsItems), section_(std::make_unique<std::recursive_mutex>()) {}

// Lock and Unlock check section_ for null, so calls made after this reset do nothing.
TLockableCollection::~TLockableCollection() {
    section_.reset();
}

void TLockableCollection::Lock() {
    if (section_)
        section_->lock();
}

void TLockableCollection::Unlock() {
    if (section_)
        section_->unlock();
}

void TLockableCollection::Add(TObject* item) {
    TGuard g(*this);
    TCollection::Add(item);
}

void TLockableCollection::Delete(TObject* item) {
    TGuard g(*this);
    TCollection::Delete(item);
}

void TLockableCollection::Extract(TObject* item) {
    TGuard g(*this);
    TCollection::Extract(item);
}

void TLockableCollection::InsertAt(int index, TObject* item) {
    TGuard g(*this);
    TNotifiedCollection::InsertAt(index, item);
}

void TLockableCollection::DeleteAt(int index) {
    TGuard g(*this);
    TNotifiedCollection::DeleteAt(index);
}

TObject* TLockableCollection::ExtractAt(int index) {
    TGuard g(*this);
    return TNotifiedCollection::ExtractAt(index);
}

int TLockableCollection::IndexOf(TObject* item) {
    TGuard g(*this);
    return TCollection::IndexOf(item);
}

void TLockableCollection::DeleteAll() {
    TGuard g(*this);
    TCollection::DeleteAll();
}

void TLockableCollection::ExtractAll() {
    TGuard g(*this);
    TCollection::ExtractAll();
}

void TLockableCollection::Sort(const TCompareItems& compare) {
    TGuard g(*this);
    TCollection::Sort(compare);
}

void TLockableCollection::Move(int from, int to) {
    TGuard g(*this);
    TCollection::Move(from, to);
}

void TLockableCollection::Exchange(int i, int j) {
    TGuard g(*this);
    TCollection::Exchange(i, j);
}

void TLockableCollection::Pack() {
    TGuard g(*this);
    TCollection::Pack();
}

int TLockableCollection::KeepClass(const TClassRef& classRef) {
    TGuard g(*this);
    return TCollection::KeepClass(classRef);
}

TObject* TLockableCollection::GetItem(int index) {
    TGuard g(*this);
    return TCollection::GetItem(index);
}

void TLockableCollection::SetItem(int index, TObject* item) {
    TGuard g(*this);
    TCollection::SetItem(index, item);
}

int TLockableCollection::GetCount() {
    TGuard g(*this);
    return TCollection::GetCount();
}

void TLockableCollection::SetCount(int n) {
    TGuard g(*this);
    TCollection::SetCount(n);
}

int TLockableCollection::GetCapacity() {
    TGuard g(*this);
    return TCollection::GetCapacity();
}

void TLockableCollection::SetCapacity(int n) {
    TGuard g(*this);
    TCollection::SetCapacity(n);
}

bool TLockableCollection::GetOwnsItems() {
    TGuard g(*this);
    return TCollection::GetOwnsItems();
}

void TLockableCollection::SetOwnsItems(bool value) {
    TGuard g(*this);
    TCollection::SetOwnsItems(value);
}

// ---------------------------------------------------------- TSortedCollection

TSortedCollection::TSortedCollection(int initialCapacity, TCompareItems compare, bool ownsItems)
    : TCollection(initialCapacity, ownsItems), Compare(std::move(compare)) {}

void TSortedCollection::InsertAt(int /*index*/, TObject* item) {
    // Whatever index is given, the item goes to its ordered place. SetItem, Exchange and Sort
    // write positions directly and can leave items out of Compare's order.
    TCollection::InsertAt(FindPosition(item), item);
}

int TSortedCollection::IndexOf(TObject* item) {
    // Scans by pointer identity and does not use Compare.
    return TCollection::IndexOf(item);
}

// Performs an upper-bound binary search that keeps items_[lo] <= item < items_[hi]. For example,
// with 1,3,3,5 and item 3: lo=0 and hi=3; mid 1 gives lo=1; mid 2 gives lo=2; the result is 3,
// after both 3s.
int TSortedCollection::FindPosition(TObject* item) {
    int count = GetCount();
    // Without Compare the item is appended.
    if (!Compare)
        return count;
    if (count == 0 || Compare(items_[0], item) > 0)
        return 0;
    if (Compare(items_[count - 1], item) <= 0)
        return count;
    int lo = 0;
    int hi = count - 1;
    do {
        int mid = (lo + hi) / 2;
        if (Compare(items_[mid], item) > 0)
            hi = mid;
        else
            lo = mid;
    } while (hi - lo > 1);
    return hi;
}
