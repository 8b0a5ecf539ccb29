#include "engine/CabUtils.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SiteFixture.h"

using testsupport::Exists;
using testsupport::ReadFile;

namespace {

// Builds a real cabinet with the gcab tool. Member names use "/" here and
// come out with "\" in the cabinet.
std::string MakeCab(const testsupport::Sandbox& box, const std::string& cabName,
                    const std::vector<std::pair<std::string, std::string>>& members, bool compress = true) {
    static int stageNo = 0;
    std::string stage = "stage" + std::to_string(++stageNo) + "/";
    std::string list;
    for (auto& [name, bytes] : members) {
        box.Write(stage + name, bytes);
        list += " '" + name + "'";
    }
    std::string cab = box / cabName;
    std::string cmd = "cd '" + box / stage + "' && gcab -c " + (compress ? "-z " : "") + "'" + cab + "'" + list +
                      " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return cab;
}

void Patch(const std::string& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = ReadFile(path);
    size_t pos = bytes.find(from);
    ASSERT_NE(pos, std::string::npos);
    bytes.replace(pos, from.size(), to);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

struct Event {
    uint8_t kind;
    std::string name;
    int32_t value;
};

TEST(CabUtils, SeveralFilesInSubPaths) {
    testsupport::Sandbox box;
    std::string big = enginetest::Pattern(200000);
    std::string cab = MakeCab(box, "data.cab", {{"a.txt", "alpha"}, {"maps/deck.unr", big}, {"maps/x/y.dat", ""}});
    std::string dest = box.MakeDir("dest");
    std::vector<Event> events;
    ASSERT_TRUE(ExtractCab(cab, dest, [&](uint8_t k, const std::string& n, int32_t v) {
        events.push_back({k, n, v});
        return true;
    }));
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"a.txt", "maps/deck.unr", "maps/x/y.dat"}));
    EXPECT_EQ(ReadFile(dest + "maps/deck.unr"), big);
    EXPECT_EQ(ReadFile(dest + "a.txt"), "alpha");

    // The event without data first, then per file its name and a progress value.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].kind, 2);
    EXPECT_EQ(events[1].kind, 0);
    EXPECT_EQ(events[1].name, "a.txt");
    EXPECT_EQ(events[1].value, 0);
    EXPECT_EQ(events[3].name, "maps/deck.unr");
    EXPECT_EQ(events[5].name, "maps/x/y.dat");
    for (int i : {2, 4, 6}) {
        EXPECT_EQ(events[i].kind, 1);
        EXPECT_TRUE(events[i].name.empty());
    }
    EXPECT_LT(events[2].value, events[4].value);
    EXPECT_EQ(events[6].value, 100);
}

TEST(CabUtils, DamagedCabinetsFailAndLeaveNoPartialFile) {
    // Compressible text, so the cabinet holds real compressed blocks.
    std::string text;
    for (int i = 0; text.size() < 400000; ++i)
        text += "line " + std::to_string(i) + " of the map data\n";
    struct Case {
        const char* name;
        bool truncate;  // else: flip bytes inside the compressed data
    };
    for (const Case& c : {Case{"truncated", true}, Case{"flipped", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::Sandbox box;
        std::string cab = MakeCab(box, "bad.cab", {{"small.txt", "small"}, {"big.txt", text}});
        std::string bytes = ReadFile(cab);
        ASSERT_GT(bytes.size(), 3000u);
        if (c.truncate)
            bytes.resize(bytes.size() * 6 / 10);
        else
            for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        box.Write("bad.cab", bytes);
        box.Write("dest/big.txt", "old complete copy");
        box.Write("dest/small.txt", "old small");
        std::vector<std::string> files;
        EXPECT_FALSE(ExtractCab(cab, box / "dest/", [&](uint8_t k, const std::string& n, int32_t) {
            if (k == 0)
                files.push_back(n);
            return true;
        }));
        EXPECT_EQ(files, (std::vector<std::string>{"small.txt", "big.txt"}));
        // Nothing replaces an old copy, not even the member that came out
        // whole, and no temporary stays.
        EXPECT_EQ(sitefixture::TreeNames(box / "dest/"), (std::vector<std::string>{"big.txt", "small.txt"}));
        EXPECT_TRUE(ReadFile(box / "dest/big.txt") == "old complete copy");
        EXPECT_EQ(ReadFile(box / "dest/small.txt"), "old small");
    }
}

TEST(CabUtils, NoCabinetAtAllNeverReachesTheHandler) {
    testsupport::Sandbox box;
    // The library reports kind 4, which is answered without the handler.
    std::string junk = box.Write("junk.cab", "this is no cabinet");
    int calls = 0;
    EXPECT_FALSE(ExtractCab(junk, box.MakeDir("dest"), [&](uint8_t, const std::string&, int32_t) {
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(ExtractCab(box / "missing.cab", box / "dest/", nullptr));
    EXPECT_TRUE(sitefixture::TreeNames(box / "dest/").empty());
}

TEST(CabUtils, MembersThatLeaveTheDestinationRefuseTheCabinet) {
    for (const char* replacement : {"..\\", "\\x\\", "C:\\"}) {
        SCOPED_TRACE(replacement);
        testsupport::Sandbox box;
        std::string cab = MakeCab(box, "evil.cab", {{"a.txt", "first"}, {"ab/evil.txt", "evil"}});
        Patch(cab, "ab\\evil", std::string(replacement) + "evil");
        std::string dest = box.MakeDir("inner/dest");
        std::vector<Event> events;
        EXPECT_FALSE(ExtractCab(cab, dest, [&](uint8_t k, const std::string& n, int32_t v) {
            events.push_back({k, n, v});
            return true;
        }));
        EXPECT_TRUE(events.empty());  // refused before anything: not even a.txt
        EXPECT_TRUE(sitefixture::TreeNames(dest).empty());
        EXPECT_FALSE(Exists(box / "inner/evil.txt"));
        EXPECT_FALSE(Exists("/x/evil.txt"));
    }
}

TEST(CabUtils, HandlerThatStopsTheExtraction) {
    testsupport::Sandbox box;
    std::string cab = MakeCab(box, "s.cab", {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
    std::string dest = box.MakeDir("dest");
    // Refusing the first file: nothing is written.
    EXPECT_FALSE(ExtractCab(cab, dest, [&](uint8_t k, const std::string&, int32_t) { return k != 0; }));
    EXPECT_TRUE(sitefixture::TreeNames(dest).empty());

    // Refusing the second: the first came out whole, but files change only
    // once the whole cabinet is unpacked, so its old copy stays.
    box.Write("dest/one.txt", "old one");
    int files = 0;
    EXPECT_FALSE(ExtractCab(cab, dest, [&](uint8_t k, const std::string&, int32_t) {
        if (k == 0)
            ++files;
        return !(k == 0 && files == 2);
    }));
    EXPECT_EQ(sitefixture::TreeNames(dest), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(ReadFile(dest + "one.txt"), "old one");

    // Stopping on the event without data ends it before the first file.
    EXPECT_FALSE(ExtractCab(cab, box.MakeDir("dest2"), [&](uint8_t k, const std::string&, int32_t) { return k != 2; }));
    EXPECT_TRUE(sitefixture::TreeNames(box / "dest2/").empty());
}

TEST(CabUtils, MemberReplacesAFileThatDiffersOnlyInCase) {
    testsupport::Sandbox box;
    std::string cab = MakeCab(box, "sys.cab", {{"system/botpack.u", "new bytes"}});
    box.Write("game/System/BotPack.u", "old bytes");
    std::string dest = box / "game/";
    // As the synchronisation does: the file about to be unpacked is deleted first.
    std::vector<std::string> names;
    ASSERT_TRUE(ExtractCab(cab, dest, [&](uint8_t k, const std::string& n, int32_t) {
        if (k == 0) {
            names.push_back(n);
            std::remove((dest + n).c_str());
        }
        return true;
    }));
    EXPECT_EQ(names, std::vector<std::string>{"System/BotPack.u"});
    EXPECT_EQ(sitefixture::TreeNames(dest), std::vector<std::string>{"System/BotPack.u"});
    EXPECT_EQ(ReadFile(dest + "System/BotPack.u"), "new bytes");
}

// Members whose folder is spelled in two cases go into one folder, the one
// the first of them made (the folder's listing is read once per cabinet and
// learns of the folders the cabinet makes).
TEST(CabUtils, MembersOfOneFolderInTwoCasesShareIt) {
    testsupport::Sandbox box;
    std::string cab = MakeCab(box, "two.cab", {{"sub/a.txt", "a"}, {"SUB/b.txt", "b"}, {"Sub/deep/c.txt", "c"}});
    std::string dest = box / "game/";
    ASSERT_TRUE(ExtractCab(cab, dest, [](uint8_t, const std::string&, int32_t) { return true; }));
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"sub/a.txt", "sub/b.txt", "sub/deep/c.txt"}));
}

// Members are unpacked into temporary files made at 0600; the files they
// become have the bits a plain create gives.
TEST(CabUtils, UnpackedMembersHaveTheModeOfAPlainCreate) {
    testsupport::Sandbox box;
    std::string cab = MakeCab(box, "m.cab", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    std::string dest = box.MakeDir("dest");
    ASSERT_TRUE(ExtractCab(cab, dest, [](uint8_t, const std::string&, int32_t) { return true; }));
    const mode_t plain = enginetest::PlainCreateMode(dest);
    EXPECT_EQ(enginetest::ModeOf(dest + "a.txt"), plain);
    EXPECT_EQ(enginetest::ModeOf(dest + "sub/b.txt"), plain);
}

TEST(CabUtils, NotificationAnswers) {
    std::vector<Event> events;
    TCabEventHandler handler = [&](uint8_t k, const std::string& n, int32_t v) {
        events.push_back({k, n, v});
        return v != 99;
    };
    TCabEvent withName{7, "x.txt"};
    TCabEvent progress{42, nullptr};
    TCabEvent stop{99, nullptr};
    EXPECT_EQ(CabNotify(&handler, 2, &withName), 0);
    EXPECT_EQ(CabNotify(&handler, 5, &progress), 0);
    EXPECT_EQ(CabNotify(&handler, 3, &progress), 0);
    EXPECT_EQ(CabNotify(&handler, 5, &stop), -1);
    EXPECT_EQ(CabNotify(&handler, 4, &withName), -1);
    EXPECT_EQ(CabNotify(&handler, 9, &withName), 0);
    ASSERT_EQ(events.size(), 4u);  // kinds 4 and 9 never reach the handler
    EXPECT_EQ(events[0].kind, 0);
    EXPECT_EQ(events[0].name, "x.txt");
    EXPECT_EQ(events[0].value, 0);
    EXPECT_EQ(events[1].kind, 1);
    EXPECT_EQ(events[1].value, 42);
    EXPECT_EQ(events[2].kind, 2);
    EXPECT_EQ(events[2].value, 0);
}

} // namespace
