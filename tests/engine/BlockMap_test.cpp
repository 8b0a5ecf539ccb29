// Block maps: the rolling sum, the reader's refusals, and the matcher's plan
// for the usual ways a new version differs from an old one.
#include "engine/BlockMap.h"
#include "engine/DeltaPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"

namespace {

constexpr BlockMapVersion kEveryVersion[] = {BlockMapVersion::Xxh3Tree, BlockMapVersion::Sha256Tree,
                                             BlockMapVersion::Sha256};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

BlockMap MapOf(const testsupport::Sandbox& box, const std::string& name, const std::string& data,
              BlockMapVersion version = BlockMapVersion::Xxh3Tree) {
    BlockMap map;
    std::string error;
    EXPECT_TRUE(ComputeBlockMap(box.Write(name, data), map, error, version)) << error;
    return map;
}

TEST(BlockMapTest, RollingTheWindowGivesTheSumOfTheWindow) {
    std::string data = enginetest::Pattern(20000, 7) + std::string(9000, '\0');
    for (size_t n : {1u, 4096u, 8192u}) {
        RollingWindow w(n);
        w.Start(Bytes(data));
        for (size_t pos = 1; pos + n <= data.size(); ++pos) {
            w.SlideUntil(Bytes(data) + pos - 1, 1, [](uint32_t) { return false; });
            if (pos % 997 == 0 || pos + n == data.size()) {
                ASSERT_EQ(w.Sum(), RollingSum(Bytes(data) + pos, n)) << "n " << n << " pos " << pos;
            }
        }
        // Sliding many bytes at once stops at the first sum asked for, and
        // otherwise goes as far as it may.
        const size_t most = data.size() - n;
        const size_t target = most / 3 + 1;
        const uint32_t wanted = RollingSum(Bytes(data) + target, n);
        RollingWindow s(n);
        s.Start(Bytes(data));
        size_t first = target;
        for (size_t pos = 1; pos < target; ++pos)
            if (RollingSum(Bytes(data) + pos, n) == wanted)
                first = std::min(first, pos);
        EXPECT_EQ(s.SlideUntil(Bytes(data), most, [&](uint32_t sum) { return sum == wanted; }), first) << "n " << n;
        EXPECT_EQ(s.Sum(), wanted);
        RollingWindow all(n);
        all.Start(Bytes(data));
        EXPECT_EQ(all.SlideUntil(Bytes(data), most, [](uint32_t) { return false; }), most);
        EXPECT_EQ(all.Sum(), RollingSum(Bytes(data) + most, n)) << "n " << n;
    }
}

TEST(BlockMapTest, BlockSizeGrowsWithTheFile) {
    EXPECT_EQ(BlockSizeFor(0), 4096u);
    EXPECT_EQ(BlockSizeFor(1 << 20), 4096u);
    EXPECT_EQ(BlockSizeFor(64 << 20), 8192u);
    EXPECT_EQ(BlockSizeFor(512 << 20), 32768u);
    EXPECT_EQ(BlockSizeFor(INT32_MAX), 65536u);
    EXPECT_EQ(BlockMapName("client/data/pack.dat"), "client/data/pack.dat.kbm");
}

// The hashes of every version, as other tools compute them: the block hashes
// of "abc" (xxhsum -H2, sha256sum), and the whole-file hashes of a file of
// two blocks and ten bytes (xxhsum -H2 of each block, Python's hashlib).
TEST(BlockMapTest, HashesAreTheDocumentedOnes) {
    auto hex = [](const auto& bytes) {
        std::string out;
        for (uint8_t b : bytes) {
            out += "0123456789abcdef"[b >> 4];
            out += "0123456789abcdef"[b & 15];
        }
        return out;
    };
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(hex(BlockStrongSum(BlockMapVersion::Xxh3Tree, abc, 3)), "06b05ab6733a618578af5f94892f3950");
    EXPECT_EQ(hex(BlockStrongSum(BlockMapVersion::Sha256Tree, abc, 3)), "06b05ab6733a618578af5f94892f3950");
    EXPECT_EQ(hex(BlockStrongSum(BlockMapVersion::Sha256, abc, 3)), "ba7816bf8f01cfea414140de5dae2223");

    std::string data(2 * 4096 + 10, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    testsupport::Sandbox box;
    // sha256(xxh128(block 0) + xxh128(block 1) + xxh128(block 2))
    EXPECT_EQ(hex(MapOf(box, "f", data, BlockMapVersion::Xxh3Tree).WholeHash),
              "6168ff65479b077bb8ef1b12a457028ad51f7e9ba4647291ab7db4d7a88245af");
    // sha256(sha256(block 0) + sha256(block 1) + sha256(block 2))
    EXPECT_EQ(hex(MapOf(box, "f", data, BlockMapVersion::Sha256Tree).WholeHash),
              "d7feedd858ba90705b0e63af958453edfa58e4be0fffa4d3bfd7143553204745");
    // sha256(file)
    EXPECT_EQ(hex(MapOf(box, "f", data, BlockMapVersion::Sha256).WholeHash),
              "839be805af7e65fb620a0a575d66382486556464237b5a738e6cb2e114da733c");
}

TEST(BlockMapTest, EncodedMapReadsBackWithAShortLastBlock) {
    for (BlockMapVersion version : kEveryVersion) {
        SCOPED_TRACE(static_cast<int>(version));
        testsupport::Sandbox box;
        std::string data = enginetest::Pattern(3 * 4096 + 100);
        BlockMap map = MapOf(box, "f", data, version);
        map.FileTime = 0x01D9ABCDEF012345ull;
        ASSERT_EQ(map.Blocks.size(), 4u);
        EXPECT_EQ(map.BlockLength(3), 100u);
        EXPECT_EQ(map.Blocks[3].Weak, RollingSum(Bytes(data) + 3 * 4096, 100));
        std::string bytes = EncodeBlockMap(map);
        ASSERT_EQ(bytes.size(), kBlockMapHeaderSize + 4 * kBlockMapEntrySize);
        EXPECT_EQ(bytes.substr(0, 4), "KBMP");
        EXPECT_EQ(bytes[4], static_cast<char>(version));
        EXPECT_EQ(map.Blocks[1].Strong, BlockStrongSum(version, Bytes(data) + 4096, 4096));

        BlockMap back;
        std::string error;
        ASSERT_TRUE(DecodeBlockMap(bytes, back, error)) << error;
        EXPECT_EQ(back.Version, version);
        EXPECT_EQ(back.BlockSize, 4096u);
        EXPECT_EQ(back.FileSize, static_cast<int64_t>(data.size()));
        EXPECT_EQ(back.FileTime, map.FileTime);
        EXPECT_EQ(back.WholeHash, map.WholeHash);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(back.Blocks[i].Weak, map.Blocks[i].Weak);
            EXPECT_EQ(back.Blocks[i].Strong, map.Blocks[i].Strong);
        }
    }
}

TEST(BlockMapTest, ReaderRefusesBrokenMaps) {
    testsupport::Sandbox box;
    const std::string good = EncodeBlockMap(MapOf(box, "f", enginetest::Pattern(5 * 4096)));
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string s = good;
        for (uint8_t b : bytes)
            s[at++] = static_cast<char>(b);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated header", good.substr(0, 40)},
        {"truncated entries", good.substr(0, good.size() - 1)},
        {"a byte too many", good + "x"},
        {"oversized", good + std::string(kBlockMapMaxBytes, '\0')},
        {"wrong magic", with(0, {'K', 'B', 'M', 'Q'})},
        {"unknown version", with(4, {4, 0})},
        {"version 0", with(4, {0, 0})},
        {"other hash length", with(6, {32, 0})},
        {"block size no power of two", with(8, {0x01, 0x10, 0, 0})},
        {"block size too small", with(8, {0x00, 0x08, 0, 0})},
        {"block size too large", with(8, {0, 0, 0x02, 0})},
        {"file size beyond 2 GiB", with(12, {0, 0, 0, 0x80, 0, 0, 0, 0})},
        {"file size that needs more blocks", with(12, {0x01, 0x50, 0, 0})},
        {"block count that does not fit", with(20, {6, 0, 0, 0})},
        {"huge block count", with(20, {0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& c : cases) {
        BlockMap map;
        std::string error;
        EXPECT_FALSE(DecodeBlockMap(c.bytes, map, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// The plan for a new file against an old local one.
struct PlanCase {
    const char* what;
    std::string (*make)(const std::string& old);
    int64_t reusedAtLeast;  // of the new file's bytes
    int64_t fetchAtMost;
};

TEST(DeltaPlanTest, MatcherFindsKeptBlocksWhereverTheyMoved) {
    const size_t kSize = 1 << 20;  // 4 KiB blocks
    const std::string old = enginetest::Pattern(kSize, 3);
    PlanCase cases[] = {
        {"identical", [](const std::string& o) { return o; }, 1 << 20, 0},
        {"two changed bytes in two blocks",
         [](const std::string& o) {
             std::string n = o;
             n[5000] ^= 1;
             n[700000] ^= 0x80;
             return n;
         },
         (1 << 20) - 2 * 4096, 2 * 4096},
        {"insertion near the start shifts every later block",
         [](const std::string& o) { return o.substr(0, 1000) + std::string(77, 'i') + o.substr(1000); },
         (1 << 20) - 2 * 4096, 2 * 4096},
        {"deletion near the start",
         [](const std::string& o) { return o.substr(0, 1000) + o.substr(1500); },
         (1 << 20) - 2 * 4096, 2 * 4096},
        {"appended tail",
         [](const std::string& o) { return o + enginetest::Pattern(10000, 9); },
         1 << 20, 10000 + 4096},
        {"blocks swapped",
         [](const std::string& o) { return o.substr(512 * 1024) + o.substr(0, 512 * 1024); }, 1 << 20, 0},
        {"a block repeated right after the block before it, each copy found",
         [](const std::string& o) {
             std::string n = o.substr(0, 8192);
             for (int i = 0; i < 3; ++i)
                 n += o.substr(4096, 4096);
             return n + o.substr(8192);
         },
         (1 << 20) + 3 * 4096, 0},
        {"truncated to a short last block", [](const std::string& o) { return o.substr(0, 100000); }, 100000, 0},
        {"another file", [](const std::string& o) { return enginetest::Pattern(o.size(), 11); }, 0, 1 << 20},
    };
    testsupport::Sandbox box;
    std::string local = box.Write("old", old);
    // Maps of both versions: the strong hash differs, the plan must not.
    for (BlockMapVersion version : kEveryVersion) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(static_cast<int>(version));
            std::string fresh = c.make(old);
            BlockMap map = MapOf(box, "new", fresh, version);
            DeltaPlan plan;
            std::string error;
            ASSERT_TRUE(MatchLocalFile(local, map, plan, error)) << error;
            EXPECT_GE(plan.ReusedBytes, std::min<int64_t>(c.reusedAtLeast, static_cast<int64_t>(fresh.size())));
            EXPECT_LE(plan.FetchBytes, c.fetchAtMost);
            EXPECT_EQ(plan.ReusedBytes + plan.FetchBytes, static_cast<int64_t>(fresh.size()));
            int64_t ranged = 0;
            for (size_t i = 0; i < plan.Fetch.size(); ++i) {
                ranged += plan.Fetch[i].Length;
                if (i > 0) {
                    EXPECT_GT(plan.Fetch[i].Start, plan.Fetch[i - 1].End()) << "adjacent ranges are joined";
                }
            }
            EXPECT_EQ(ranged, plan.FetchBytes);

            // The assembler rebuilds the file from the local blocks and the
            // fetched ranges (taken here from the new file itself), in the
            // orders answers come in: front to back from one request; later
            // ranges first, or pieces of several ranges taken in turns, from
            // requests made at once; and a range sent again. Only the last
            // makes it hash the file once all is in, not behind the writing.
            enum class Order { InOrder, LastFirst, Interleaved, SentAgain };
            for (Order order : {Order::InOrder, Order::LastFirst, Order::Interleaved, Order::SentAgain}) {
                SCOPED_TRACE(static_cast<int>(order));
                TDeltaAssembler out;
                std::string target = box.Path() + "out";
                ASSERT_TRUE(out.Open(target, map, error)) << error;
                ASSERT_TRUE(out.CopyLocal(local, plan, error)) << error;
                std::vector<ByteRange> pieces = plan.Fetch;
                if (order == Order::LastFirst)
                    std::reverse(pieces.begin(), pieces.end());
                if (order == Order::Interleaved) {
                    pieces.clear();
                    for (int64_t at = 0;; at += 1000) {
                        size_t before = pieces.size();
                        for (const auto& r : plan.Fetch)
                            if (at < r.Length)
                                pieces.push_back({r.Start + at, std::min<int64_t>(1000, r.Length - at)});
                        if (pieces.size() == before)
                            break;
                    }
                }
                if (order == Order::SentAgain && !plan.Fetch.empty())
                    pieces.push_back(plan.Fetch.front());
                for (const auto& r : pieces)
                    ASSERT_TRUE(out.Write(r.Start, Bytes(fresh) + r.Start, static_cast<size_t>(r.Length)));
                EXPECT_EQ(out.Streaming(), order != Order::SentAgain || plan.Fetch.empty());
                ASSERT_TRUE(out.Verify(map, error)) << error;
                EXPECT_EQ(testsupport::ReadFile(target), fresh);
            }
        }
    }
}

// A map (as big as a reader takes) whose blocks all have the weak sum of a
// block of zeros, each with another strong sum: against a local file of
// zeros the weak sum matches at every offset and the strong sum nowhere.
// Each offset costs a search, not a look at every block of that weak sum
// (which took minutes for a megabyte), and a window equal to the one before
// it no strong sum of its own (16 million of them took seconds).
TEST(DeltaPlanTest, ManyBlocksOfOneWeakSumCostASearchAtEachOffset) {
    testsupport::Sandbox box;
    const BlockMap zero = MapOf(box, "zeros", std::string(kBlockMapMinFile, '\0'));
    BlockMap map = zero;
    const size_t blocks = kBlockMapMaxBytes / kBlockMapEntrySize - 1;
    map.FileSize = static_cast<int64_t>(blocks) * map.BlockSize;
    map.Blocks.assign(blocks, zero.Blocks[0]);
    for (size_t i = 0; i < blocks; ++i) {
        map.Blocks[i].Strong[0] ^= 0x80;
        std::memcpy(map.Blocks[i].Strong.data() + 1, &i, sizeof i);
    }
    const std::string local = box.Write("old", std::string(16 << 20, '\0'));
    DeltaPlan plan;
    std::string error;
    ASSERT_TRUE(MatchLocalFile(local, map, plan, error)) << error;
    EXPECT_EQ(plan.FetchBytes, map.FileSize);
    EXPECT_TRUE(std::all_of(plan.Source.begin(), plan.Source.end(), [](int64_t s) { return s < 0; }));
}

// A big local file is scanned in two halves at once: blocks are found on
// either side of the middle, across it and moved from one half to the other.
TEST(DeltaPlanTest, BothHalvesOfABigLocalFileAreScanned) {
    const size_t kSize = 12 << 20;  // 4 KiB blocks
    const std::string old = enginetest::Pattern(kSize, 5);
    const size_t mid = kSize / 2;
    // The halves swapped, and 100 bytes inserted where the old middle lands.
    std::string fresh = old.substr(mid, 3001) + std::string(100, 'x') + old.substr(mid + 3001) + old.substr(0, mid);
    testsupport::Sandbox box;
    std::string local = box.Write("old", old);
    BlockMap map = MapOf(box, "new", fresh);
    DeltaPlan plan;
    std::string error;
    ASSERT_TRUE(MatchLocalFile(local, map, plan, error)) << error;
    EXPECT_LE(plan.FetchBytes, 3 * int64_t(map.BlockSize));
    TDeltaAssembler out;
    std::string target = box.Path() + "out";
    ASSERT_TRUE(out.Open(target, map, error)) << error;
    ASSERT_TRUE(out.CopyLocal(local, plan, error)) << error;
    for (const auto& r : plan.Fetch)
        ASSERT_TRUE(out.Write(r.Start, Bytes(fresh) + r.Start, static_cast<size_t>(r.Length)));
    ASSERT_TRUE(out.Verify(map, error)) << error;
    EXPECT_TRUE(testsupport::ReadFile(target) == fresh);
}

// A big file with its first block changed is mostly copied from the local
// file as soon as that block comes: a stop ends the copying there, whether
// it comes in order or not.
TEST(DeltaPlanTest, AStopEndsTheCopyingOfLocalBlocks) {
    const size_t kSize = 16 << 20;
    const std::string old = enginetest::Pattern(kSize, 7);
    testsupport::Sandbox box;
    std::string local = box.Write("old", old);
    // The first block changed; or every 128th block, so that the blocks
    // copied lie between fetched ones only.
    for (size_t every : {kSize, size_t(128 * 4096)}) {
        SCOPED_TRACE(every);
        std::string fresh = old;
        for (size_t at = 10; at < kSize; at += every)
            fresh[at] = static_cast<char>(fresh[at] ^ 1);
        BlockMap map = MapOf(box, "new", fresh);
        ASSERT_EQ(map.BlockSize, 4096u);
        DeltaPlan plan;
        std::string error;
        ASSERT_TRUE(MatchLocalFile(local, map, plan, error)) << error;
        ASSERT_EQ(plan.Fetch.size(), kSize / every);
        const ByteRange first = plan.Fetch.front();
        for (bool inOrder : {true, false}) {
            SCOPED_TRACE(inOrder);
            TDeltaAssembler out;
            std::string target = box.Path() + "out";
            ASSERT_TRUE(out.Open(target, map, error)) << error;
            ASSERT_TRUE(out.CopyLocal(local, plan, error)) << error;
            bool stop = false;
            out.StopWhen([&] { return stop; });
            stop = true;
            if (inOrder) {
                EXPECT_FALSE(out.Write(first.Start, Bytes(fresh) + first.Start, static_cast<size_t>(first.Length)));
                EXPECT_LE(out.Front(), first.End());
            } else {
                // Bytes sent again make every local block be copied at once.
                ASSERT_TRUE(out.Write(first.Start, Bytes(fresh) + first.Start, 1));
                EXPECT_FALSE(out.Write(first.Start, Bytes(fresh) + first.Start, 1));
            }
            EXPECT_FALSE(out.Verify(map, error));
            out.Discard();
            EXPECT_FALSE(testsupport::Exists(target));
        }
    }
}

TEST(DeltaPlanTest, AssemblerRefusesWritesOutsideTheFileAndAWrongResult) {
    for (BlockMapVersion version : kEveryVersion) {
        SCOPED_TRACE(static_cast<int>(version));
        testsupport::Sandbox box;
        std::string data = enginetest::Pattern(10000);
        BlockMap map = MapOf(box, "new", data, version);
        TDeltaAssembler out;
        std::string error, target = box.Path() + "out";
        ASSERT_TRUE(out.Open(target, map, error));
        EXPECT_FALSE(out.Write(9999, Bytes(data), 2));
        EXPECT_FALSE(out.Write(-1, Bytes(data), 1));
        ASSERT_TRUE(out.Write(0, Bytes(data), 9999));  // one byte left as zero
        EXPECT_FALSE(out.Verify(map, error));
        out.Discard();
        EXPECT_FALSE(testsupport::Exists(target));
    }
}

}  // namespace
