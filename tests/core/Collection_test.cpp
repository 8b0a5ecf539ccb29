/*
 * Tests the pointer list TCollection and its sorted, notifying and lockable variants through their
 * public calls. TValue records its value in a vector when it is destroyed, so tests can see which
 * items a collection freed, and TPool owns items for collections that must not free them. Capacity
 * is read after each change to pin down the growth and shrink steps, and failed indexed calls are
 * checked to leave the list unchanged. The sorted variant is compared with std::sort and
 * std::upper_bound.
 */
#include "core/Collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// An item that records its own destruction.
struct TValue : TObject {
    explicit TValue(int v, std::vector<int>* freed = nullptr) : Value(v), Freed(freed) {}
    // Appending to Freed in the destructor shows both that an item was freed and in what order.
    ~TValue() override {
        if (Freed)
            Freed->push_back(Value);
    }
    int Value;
    std::vector<int>* Freed;
};
struct TDerivedValue : TValue {
    using TValue::TValue;
};
struct TOther : TObject {};

// Callers keep to TValue items: the KeepClass and Pack tests call Values only after the null and
// TOther entries are gone.
int ValueOf(TObject* o) {
    return static_cast<TValue*>(o)->Value;
}

std::vector<int> Values(TCollection& c) {
    std::vector<int> out;
    for (int i = 0; i < c.GetCount(); ++i)
        out.push_back(ValueOf(c.GetItem(i)));
    return out;
}

// The result is negative, zero or positive, like a three-way compare; values here stay below 50,
// so the subtraction cannot overflow.
int Ascending(TObject* a, TObject* b) {
    return ValueOf(a) - ValueOf(b);
}

// Items that the test owns, for collections that do not own them.
struct TPool {
    // Each test declares the pool before its collection, so the pool outlives the collection's
    // pointers to its items.
    std::vector<std::unique_ptr<TValue>> items;
    TValue* operator()(int v) {
        items.push_back(std::make_unique<TValue>(v));
        return items.back().get();
    }
};

} // namespace

// Capacities seen while adding 106 items: steps of 4 up to 12, steps of 8 up to 76, then steps of
// 9, 10 and 11.
TEST(Collection, GrowDeltaSteps) {
    TPool pool;
    TCollection c;
    std::vector<int> capacities;
    for (int i = 0; i < 106; ++i) {
        int before = c.GetCapacity();
        c.Add(pool(i));
        if (c.GetCapacity() != before)
            capacities.push_back(c.GetCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{4, 8, 12, 20, 28, 36, 44, 52, 60, 68, 76, 85, 95, 106}));
}

// Growth happens only when an add finds the array full: at the 1st, 5th, 9th and 13th add.
TEST(Collection, FirstGrowthsAtAdds1_5_9_13) {
    TPool pool;
    TCollection c;
    std::vector<std::pair<int, int>> seen;  // (adds so far, capacity) at each growth
    for (int i = 1; i <= 13; ++i) {
        int before = c.GetCapacity();
        c.Add(pool(i));
        if (c.GetCapacity() != before)
            seen.emplace_back(i, c.GetCapacity());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 4}, {5, 8}, {9, 12}, {13, 20}}));
}

TEST(Collection, DeleteShrinksWhenSpareRoomExceedsOneStep) {
    TPool pool;
    TCollection c;
    for (int i = 0; i < 13; ++i)
        c.Add(pool(i));
    c.DeleteAt(12);  // 20 > 12 + 8 is false: stays
    ASSERT_EQ(c.GetCount(), 12);
    ASSERT_EQ(c.GetCapacity(), 20);
    // With 11 items left, 20 > 11 + 8 holds, so the array shrinks, here to 15.
    c.DeleteAt(0);
    EXPECT_EQ(c.GetCount(), 11);
    EXPECT_EQ(c.GetCapacity(), 15);
    EXPECT_EQ(Values(c), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// A delete or extract that empties the list frees its array, and the next add starts again at
// capacity 4.
TEST(Collection, LastDeleteOrExtractReleasesTheArray) {
    TPool pool;
    TCollection c;
    c.Add(pool(1));
    c.DeleteAt(0);
    EXPECT_EQ(c.GetCapacity(), 0);
    c.Add(pool(2));
    EXPECT_EQ(c.GetCapacity(), 4);
    c.ExtractAt(0);
    EXPECT_EQ(c.GetCapacity(), 0);
}

// Extracting ten of thirteen leaves 3 items in a 20-slot array; only a delete shrinks it, or an
// extract that empties the list.
TEST(Collection, ExtractDoesNotShrinkOtherwise) {
    TPool pool;
    TCollection c;
    for (int i = 0; i < 13; ++i)
        c.Add(pool(i));
    for (int i = 0; i < 10; ++i)
        c.ExtractAt(0);
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_EQ(c.GetCapacity(), 20);
}

// Positions 0 to GetCount() are valid for InsertAt, and the last of them appends.
TEST(Collection, InsertAtBounds) {
    TPool pool;
    TCollection c;
    c.Add(pool(1));
    c.InsertAt(c.GetCount(), pool(2));
    c.InsertAt(0, pool(0));
    EXPECT_EQ(Values(c), (std::vector<int>{0, 1, 2}));
    try {
        c.InsertAt(c.GetCount() + 1, pool(9));
        FAIL() << "no error";
    } catch (const ECollectionIndexError& e) {
        EXPECT_STREQ(e.what(), "Collection index out of range");
        // The error keeps the offending index: a count of 3 plus one gives 4.
        EXPECT_EQ(e.Index(), 4);
    }
    // A negative index is rejected too, and this test catches it as std::out_of_range.
    EXPECT_THROW(c.InsertAt(-1, pool(9)), std::out_of_range);
    EXPECT_EQ(Values(c), (std::vector<int>{0, 1, 2}));
}

// Each case runs on the same two-item list; it must throw with the given index and change nothing.
TEST(Collection, EveryIndexedOperationChecksItsRange) {
    TPool pool;
    TCollection c;
    c.Add(pool(1));
    c.Add(pool(2));
    struct Case {
        const char* what;
        std::function<void()> op;
        int index;
    };
    std::vector<Case> cases = {
        {"GetItem", [&] { c.GetItem(2); }, 2},
        {"SetItem", [&] { c.SetItem(-1, nullptr); }, -1},
        {"DeleteAt", [&] { c.DeleteAt(2); }, 2},
        {"ExtractAt", [&] { c.ExtractAt(-1); }, -1},
        {"Move from", [&] { c.Move(5, 0); }, 5},
        {"Move to", [&] { c.Move(0, 2); }, 0},
        {"Exchange", [&] { c.Exchange(0, -1); }, 0},
        {"Exchange first", [&] { c.Exchange(-3, 1); }, -3},
    };
    for (auto& k : cases) {
        try {
            k.op();
            ADD_FAILURE() << k.what << ": no error";
        } catch (const ECollectionIndexError& e) {
            EXPECT_EQ(e.Index(), k.index) << k.what;
        }
        EXPECT_EQ(Values(c), (std::vector<int>{1, 2})) << k.what << " changed the collection";
    }
}

// An owning collection frees items on DeleteAt, on Delete and on its own destruction, but not on
// ExtractAt or SetItem; extracted items pass to the caller.
TEST(Collection, OwnershipFreesOnDeleteOnly) {
    std::vector<int> freed;
    auto* kept = new TValue(3, &freed);
    {
        // The arguments are the initial capacity and whether the collection owns its items.
        TCollection c(0, true);
        for (int i = 0; i < 3; ++i)
            c.Add(new TValue(i, &freed));
        c.DeleteAt(0);
        EXPECT_EQ(freed, (std::vector<int>{0}));
        std::unique_ptr<TObject> extracted(c.ExtractAt(0));
        EXPECT_EQ(freed, (std::vector<int>{0}));
        extracted.reset();
        EXPECT_EQ(freed, (std::vector<int>{0, 1}));
        // SetItem replaces without freeing the old item.
        TObject* old = c.GetItem(0);
        c.SetItem(0, kept);
        EXPECT_EQ(freed, (std::vector<int>{0, 1}));
        // SetItem did not free the item it replaced, so the test must.
        delete old;
        freed.clear();
        c.Add(new TValue(4, &freed));
        c.Delete(c.GetItem(1));  // by identity
        EXPECT_EQ(freed, (std::vector<int>{4}));
        // After Extract and then Add, the collection owns kept again, so its destructor is what
        // frees it.
        c.Extract(kept);
        c.Add(kept);
        freed.clear();
    }
    EXPECT_EQ(freed, (std::vector<int>{3}));  // the destructor frees what is left
}

// Without ownership nothing is freed, even when one pointer is added twice, deleted and cleared;
// the only entry in freed comes from the test's own delete.
TEST(Collection, NotOwningNeverFrees) {
    std::vector<int> freed;
    TPool pool;
    {
        TCollection c;
        auto* a = new TValue(1, &freed);
        c.Add(a);
        c.Add(a);
        c.DeleteAt(0);
        c.DeleteAll();
        c.Add(a);
        delete a;
        EXPECT_EQ(freed, (std::vector<int>{1}));
        // SetItem does not touch the item it replaces, so overwriting this pointer to a deleted
        // item is harmless.
        c.SetItem(0, pool(5));
    }
    EXPECT_EQ(freed, (std::vector<int>{1}));
}

// Cutting capacity below the count frees the owned items above the new capacity, lowest index
// first, trims the count to match and keeps the owns flag.
TEST(Collection, ShrinkingCapacityFreesOwnedItemsAboveInAscendingOrder) {
    std::vector<int> freed;
    TCollection c(0, true);
    for (int i = 0; i < 6; ++i)
        c.Add(new TValue(i, &freed));
    c.SetCapacity(2);
    EXPECT_EQ(freed, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(c.GetCount(), 2);
    EXPECT_EQ(c.GetCapacity(), 2);
    EXPECT_EQ(Values(c), (std::vector<int>{0, 1}));
    EXPECT_TRUE(c.GetOwnsItems());
}

// ExtractAll empties the list and releases its array without freeing anything; the items vector
// still owns those nine.
TEST(Collection, ExtractAllThenAddStartsAfresh) {
    std::vector<int> freed;
    std::vector<std::unique_ptr<TValue>> items;
    TCollection c(0, true);
    for (int i = 0; i < 9; ++i) {
        items.push_back(std::make_unique<TValue>(i, &freed));
        c.Add(items.back().get());
    }
    c.ExtractAll();
    EXPECT_EQ(c.GetCount(), 0);
    EXPECT_EQ(c.GetCapacity(), 0);
    EXPECT_TRUE(freed.empty());
    EXPECT_TRUE(c.GetOwnsItems());
    c.Add(new TValue(42, &freed));
    EXPECT_EQ(c.GetCapacity(), 4);
    EXPECT_EQ(Values(c), (std::vector<int>{42}));
}

// Setting the count leaves the owns flag alone.
TEST(Collection, InitialCapacityAndCountKeepsOwnsFlag) {
    TCollection c(10, true);
    EXPECT_EQ(c.GetCapacity(), 10);
    EXPECT_TRUE(c.GetOwnsItems());
    c.SetCount(3);  // raw slot use, as the operations do; fill before reading
    for (int i = 0; i < 3; ++i)
        c.SetItem(i, nullptr);
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_TRUE(c.GetOwnsItems());
    c.SetOwnsItems(false);
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_FALSE(c.GetOwnsItems());
}

// Move takes the item out and reinserts it at the target: Move(0,3) turns {0,1,2,3} into
// {1,2,3,0}, and Move(3,1) then gives {1,0,2,3}.
TEST(Collection, MoveExchangePackCountShared) {
    TPool pool;
    TCollection c;
    for (int i = 0; i < 4; ++i)
        c.Add(pool(i));
    c.Move(0, 3);
    EXPECT_EQ(Values(c), (std::vector<int>{1, 2, 3, 0}));
    c.Move(3, 1);
    EXPECT_EQ(Values(c), (std::vector<int>{1, 0, 2, 3}));
    c.Exchange(0, 3);
    EXPECT_EQ(Values(c), (std::vector<int>{3, 0, 2, 1}));

    TCollection other;
    other.Add(c.GetItem(1));
    other.Add(pool(7));
    other.Add(c.GetItem(3));
    // other holds 0 and 1 from c plus an unrelated 7, so two pointers are shared.
    EXPECT_EQ(c.CountShared(&other), 2);

    std::vector<int> freed;
    TCollection owned(0, true);
    owned.Add(nullptr);
    owned.Add(new TValue(1, &freed));
    owned.Add(nullptr);
    owned.Add(nullptr);
    owned.Add(new TValue(2, &freed));
    // Pack drops the null slots, keeps the order of the rest and frees nothing, even in an owning
    // list.
    owned.Pack();
    EXPECT_EQ(Values(owned), (std::vector<int>{1, 2}));
    EXPECT_TRUE(freed.empty());
}

TEST(Collection, SortMatchesAnOrderedCopy) {
    // A fixed seed makes the contents the same on every run; sizes 0 to 3 cover the trivial cases.
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 17, 200}) {
        TPool pool;
        TCollection c;
        std::vector<int> expected;
        for (int i = 0; i < n; ++i) {
            int v = static_cast<int>(rng() % 50);
            expected.push_back(v);
            c.Add(pool(v));
        }
        c.Sort(Ascending);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Values(c), expected) << n << " items";
    }
}

// KeepClass keeps items of the given class or of a class derived from it, extracts everything else
// including null, and returns how many it took out: 2 of 4, then 1 of 2, then the last 1.
TEST(Collection, KeepClassKeepsDerivedAndExtractsTheRest) {
    std::vector<int> freed;
    TCollection c(0, true);
    auto* base = new TValue(1, &freed);
    auto* derived = new TDerivedValue(2, &freed);
    auto* other = new TOther;
    c.Add(base);
    c.Add(other);
    c.Add(derived);
    c.Add(nullptr);
    EXPECT_EQ(c.KeepClass(ClassRef<TValue>()), 2);
    EXPECT_EQ(Values(c), (std::vector<int>{1, 2}));
    EXPECT_TRUE(freed.empty());  // extracted, never freed
    // Extracted items are the test's to delete.
    delete other;

    EXPECT_EQ(c.KeepClass(ClassRef<TDerivedValue>()), 1);
    EXPECT_EQ(Values(c), (std::vector<int>{2}));
    EXPECT_TRUE(freed.empty());
    delete base;
    EXPECT_EQ(c.KeepClass(TClassRef{}), 1);  // an empty class reference keeps nothing
    delete derived;
}

// Each new item goes after its equals, so equal items keep the order they were added in, and
// InsertAt sorts just like Add.
TEST(SortedCollection, EqualItemsGoAfterTheirEquals) {
    TPool pool;
    TSortedCollection c(0, Ascending);
    TValue* five1 = pool(5);
    TValue* five2 = pool(5);
    c.Add(five1);
    c.Add(pool(3));
    c.Add(five2);
    c.InsertAt(0, pool(1));  // the index is ignored
    EXPECT_EQ(Values(c), (std::vector<int>{1, 3, 5, 5}));
    EXPECT_EQ(c.GetItem(2), five1);
    EXPECT_EQ(c.GetItem(3), five2);
    EXPECT_EQ(c.IndexOf(five2), 3);
}

// 300 values drawn from 0 to 39 guarantee many runs of equal items.
TEST(SortedCollection, FindPositionOverManyItems) {
    std::mt19937 rng(11);
    TPool pool;
    TSortedCollection c(0, Ascending);
    std::vector<int> expected;
    for (int i = 0; i < 300; ++i) {
        int v = static_cast<int>(rng() % 40);
        c.Add(pool(v));
        expected.push_back(v);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Values(c), expected);
    // Every equal run keeps insertion order: a new 20 lands after the last 20.
    TValue* probe = pool(20);
    int pos = c.FindPosition(probe);
    // FindPosition gives the index after the last equal item, the same as std::upper_bound on the
    // sorted copy.
    EXPECT_EQ(pos, static_cast<int>(std::upper_bound(expected.begin(), expected.end(), 20) - expected.begin()));
}

// With a null compare function the list keeps insertion order, and InsertAt appends as well.
TEST(SortedCollection, WithoutCompareItAppends) {
    TPool pool;
    TSortedCollection c(0, nullptr);
    c.Add(pool(3));
    c.Add(pool(1));
    c.InsertAt(0, pool(2));
    EXPECT_EQ(Values(c), (std::vector<int>{3, 1, 2}));
}

// OnChange reports an insertion after the count has grown and a removal before the count shrinks,
// along with the item's index; calls that throw report nothing.
TEST(NotifiedCollection, ReportsEachChangeBeforeRemovalAfterInsertion) {
    TPool pool;
    TNotifiedCollection c;
    std::vector<std::tuple<int, int, int, int>> events;  // kind, index, item, count at the time
    c.OnChange = [&](std::uint8_t kind, int index, TObject* item) {
        events.emplace_back(kind, index, item ? ValueOf(item) : -1, c.GetCount());
    };
    c.Add(pool(1));
    c.Add(pool(2));
    c.Add(pool(3));
    c.DeleteAt(1);
    c.ExtractAt(0);
    EXPECT_THROW(c.DeleteAt(5), ECollectionIndexError);
    EXPECT_THROW(c.ExtractAt(-1), ECollectionIndexError);
    using E = std::tuple<int, int, int, int>;
    // The last field shows the timing: 1, 2 and 3 after each insert, then 3 while deleting index 1
    // and 2 while extracting index 0.
    EXPECT_EQ(events, (std::vector<E>{E{cnInserted, 0, 1, 1}, E{cnInserted, 1, 2, 2}, E{cnInserted, 2, 3, 3},
                                      E{cnDeleting, 1, 2, 3}, E{cnExtracting, 0, 1, 2}}));
}

// Four threads add 500 items each and delete every odd-numbered one right after adding it, so 1000
// remain and each of them is even-numbered within its thread.
TEST(LockableCollection, ConcurrentAddsAndRemovalsKeepEveryItem) {
    TLockableCollection c;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::unique_ptr<TValue>> items;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        items.push_back(std::make_unique<TValue>(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each item belongs to one thread, so only the collection is shared.
                TValue* v = items[t * kPerThread + i].get();
                c.Add(v);
                if (i % 2)
                    c.Delete(v);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(c.GetCount(), kThreads * kPerThread / 2);
    // A walk by position under the lock, with re-entry of the same lock.
    c.Lock();
    int even = 0;
    for (int i = 0; i < c.GetCount(); ++i)
        even += (static_cast<TValue*>(c.GetItem(i))->Value % kPerThread) % 2 == 0;
    c.Unlock();
    EXPECT_EQ(even, kThreads * kPerThread / 2);
}

// A DeleteAt that throws must release the lock, which is checked by adding from another thread.
TEST(LockableCollection, UnlocksWhenAnOperationThrows) {
    TPool pool;
    TValue* one = pool(1);
    TLockableCollection c;
    EXPECT_THROW(c.DeleteAt(0), ECollectionIndexError);
    std::thread t([&] { c.Add(one); });  // would hang if the lock were still held
    t.join();
    EXPECT_EQ(c.GetCount(), 1);
}
