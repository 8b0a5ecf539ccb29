#include "media/FIFO.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(FIFO, ClearFreesEveryBlockAndZeroesTheCounters) {
    TFIFO fifo;
    EXPECT_EQ(fifo.BlockCount(), 0u);
    const std::string a(1000, 'a'), b(24, 'b');
    fifo.Put(a.data(), a.size());
    fifo.Put(b.data(), b.size());
    fifo.Put(nullptr, 0);
    EXPECT_EQ(fifo.BlockCount(), 3u);
    EXPECT_EQ(fifo.ByteCount(), 1024u);
    fifo.Clear();
    EXPECT_EQ(fifo.BlockCount(), 0u);
    EXPECT_EQ(fifo.ByteCount(), 0u);
    EXPECT_EQ(fifo.ReadPos(), 0u);
    fifo.Clear();  // clearing an empty queue is harmless
    // Blocks left in at destruction are freed with it (the leak checker of
    // the sanitizer build watches this).
    fifo.Put(a.data(), a.size());
}

TEST(FIFO, PutsAndClearsFromTwoThreadsKeepTheCountersWhole) {
    TFIFO fifo;
    const char byte = 'x';
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            fifo.Put(&byte, 1);
    });
    for (int i = 0; i < 200; ++i) {
        size_t blocks = fifo.BlockCount();
        EXPECT_LE(blocks, 2000u);
        if (i % 50 == 0)
            fifo.Clear();
    }
    writer.join();
    EXPECT_EQ(fifo.BlockCount(), fifo.ByteCount());
    fifo.Clear();
    EXPECT_EQ(fifo.ByteCount(), 0u);
}
