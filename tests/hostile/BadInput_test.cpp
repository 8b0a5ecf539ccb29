// kelvora-sync given nonsense of its own: a settings store edited by hand
// into garbage, a host.ini full of noise and translation files with broken
// counts beside the program. It starts, falls back to its defaults (or to
// what the command line gives), never crashes, and prints none of the
// garbage back.
#include <gtest/gtest.h>

#include "platform/SettingsStore.h"
#include "tests/hostile/Hostile.h"

using namespace hostile;
using enginetest::FolderBlock;
using testsupport::ReadFile;
using testsupport::TestServer;

namespace {

const char kKeyLine[] = "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]";

// A marker that garbage carries, so that the output can be searched for it.
const char kMarker[] = "SECRET-7d1f";

// Settings stores a player might make by hand (or a crash of another
// program might leave): none of them may stop the updater.
struct TStoreCase {
    const char* Label;
    std::string Bytes;
};

std::vector<TStoreCase> StoreCases() {
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 131 + 7) & 0xFF);
    return {
        {"empty", ""},
        {"binary noise", binary + kMarker},
        {"no header", std::string(kKeyLine) + "\n\"DefaultSite\"=\"" + kMarker + "\n"},
        {"unterminated strings", std::string("REGEDIT4\n\n") + kKeyLine + "\n\"DefaultSite\"=\"" + kMarker +
                                     "\n\"Path\"=\"/nowhere\\" + "\n"},
        {"wrong types", std::string("REGEDIT4\n\n") + kKeyLine + "\n\"DefaultSite\"=dword:" + kMarker +
                            "\n\"Path\"=hex(1):zz,yy," + kMarker + "\n"},
        {"broken section", std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\n\"Path\"=\"") +
                               kMarker + "\"\n"},
        {"huge line", std::string("REGEDIT4\n\n") + kKeyLine + "\n\"" + std::string(1 << 20, 'A') + kMarker + "\n"},
        {"nul bytes", std::string("REGEDIT4\n\n") + kKeyLine + "\n\"Default" + std::string(1, '\0') + "Site\"=\"" +
                          kMarker + "\"\n"},
        {"utf-16", std::string("\xFF\xFER\0E\0G\0E\0D\0I\0T\0" "4\0\n\0", 20) + kMarker},
    };
}

class BadInputTest : public THostileTest {
protected:
    std::string Store() const { return box.Path() + "registry.reg"; }
};

// Without --site or --dir the updater needs the store's values: each garbage
// store gives a usage error (64) that names what is missing, and nothing of
// the garbage. With both on the command line it updates as usual, and the
// store is left byte for byte as it was.
TEST_F(BadInputTest, GarbageSettingsStoreFallsBack) {
    SiteFile("a.txt", "site a");
    WriteBytes(site + "client/index.sync", FolderBlock({File("a.txt", 6)}));
    TestServer server("http_server.py", {"--root", site});

    for (const auto& c : StoreCases()) {
        SCOPED_TRACE(c.Label);
        fs::remove_all(client);
        WriteBytes(Store(), c.Bytes);

        TChild bare({sitefixture::Tool("kelvora-sync"), "--no-images"}, Env());
        auto r = bare.Wait();
        EXPECT_EQ(r.Status, 64) << r.Err;
        EXPECT_NE(r.Err.find("no update site"), std::string::npos) << r.Err;
        EXPECT_EQ((r.Out + r.Err).find(kMarker), std::string::npos) << r.Err;
        EXPECT_EQ((r.Out + r.Err).find("AAAAAAAA"), std::string::npos);

        r = Sync(server.Url(), {"-q"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out + r.Err, "");
        EXPECT_EQ(ReadFile(client + "a.txt"), "site a");
        EXPECT_EQ(ReadFile(Store()), c.Bytes);
    }
}

// Values that read well but point somewhere the updater must not go: a site
// that is a local file, or another protocol; a folder that is no folder.
TEST_F(BadInputTest, StoreValuesThatAreNoSiteEndWithAClearResult) {
    WriteBytes(box.Path() + "elsewhere/client/index.sync", FolderBlock({File("a.txt", 6)}));
    WriteBytes(box.Path() + "elsewhere/client/a.txt", "local a");
    for (const std::string& siteValue : {"file://" + box.Path() + "elsewhere/", std::string("ftp://127.0.0.1:1/"),
                                         std::string("not a url at all"), std::string("http://[::1/")}) {
        SCOPED_TRACE(siteValue);
        fs::remove_all(client);
        fs::remove(Store());
        {
            TRegistry reg(Store());
            ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
            reg.WriteString("DefaultSite", siteValue);
            reg.WriteString("Path", client);
        }
        auto before = Outside();
        TChild child({sitefixture::Tool("kelvora-sync"), "--no-images"}, Env());
        auto r = child.Wait();
        EXPECT_EQ(r.Status, 6) << r.Err;
        EXPECT_NE(r.Err.find("ERROR: File download failed ((Synchro)"), std::string::npos) << r.Err;
        EXPECT_FALSE(fs::exists(client + "a.txt"));
        EXPECT_EQ(Diff(before, Outside()), "");
    }

    // A "Path" that names a file: the pass cannot make its folder and fails
    // without touching the file.
    WriteBytes(box.Path() + "home/afile", "a file");
    fs::remove(Store());
    {
        TRegistry reg(Store());
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
        reg.WriteString("DefaultSite", "http://127.0.0.1:1/");
        reg.WriteString("Path", box.Path() + "home/afile");
    }
    TChild child({sitefixture::Tool("kelvora-sync"), "--no-images"}, Env());
    auto r = child.Wait();
    EXPECT_NE(r.Status, 0);
    EXPECT_LT(r.Status, 128) << r.Err;  // ended, not killed by a signal
    EXPECT_EQ(ReadFile(box.Path() + "home/afile"), "a file");
}

// A copy of the program in a folder of its own, with a garbage host.ini and
// translation files whose counts and lines are broken, as a damaged update
// could leave them: the headless updater reads none of them (its texts are
// the window's defaults), so it runs and prints as it always does.
TEST_F(BadInputTest, GarbageBesideTheProgramChangesNothing) {
    std::string prog = box.Path() + "prog/";
    fs::create_directories(prog);
    for (const char* f : {"kelvora-sync", "libcabs.so", "libThreadRegistry.so"})
        fs::copy_file(sitefixture::Tool(f), prog + f);
    WriteBytes(prog + "host.ini", std::string("[General\nHostAddress=") + kMarker + "\n\xFF\xFE[Directory]\n" +
                                      "DSPort=$$$\nUseDirectory=yes please\n" + std::string(100000, '[') + "\n");
    for (const char* lang : {"0", "9"}) {
        std::string tr = prog + "Cache/translations/" + lang + "/";
        WriteBytes(tr + "Literals.tln", std::string("corvane21=") + kMarker + "\n\0\0\xFF=\n=\n" +
                                            std::string(70000, '=') + "\n");
        WriteBytes(tr + "TUpdateFrm.tln", std::string("TUpdateFrm -5\nLabel1 abc\n") + kMarker + "\n" +
                                              "Panel1 99999999999999999999\n");
        WriteBytes(tr + "TPickSiteFrm.tln", "TPickSiteFrm 3\n");
    }
    SiteFile("a.txt", "site a");
    WriteBytes(site + "client/index.sync", FolderBlock({File("a.txt", 6)}));
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/b.txt=status:404"});

    TChild ok({prog + "kelvora-sync", "--site", server.Url(), "--dir", client, "--no-images"}, Env());
    auto r = ok.Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadFile(client + "a.txt"), "site a");
    EXPECT_EQ(r.Out.find(kMarker), std::string::npos) << r.Out;

    // A failure still speaks with the window's default message.
    WriteBytes(site + "client/index.sync", FolderBlock({File("a.txt", 6), File("b.txt", 6)}));
    TChild failing({prog + "kelvora-sync", "--site", server.Url(), "--dir", client, "--no-images"}, Env());
    r = failing.Wait();
    EXPECT_EQ(r.Status, 6);
    EXPECT_NE(r.Err.find("ERROR: File download failed (" + server.Url() + "client/b.txt)."), std::string::npos)
        << r.Err;
    EXPECT_EQ((r.Out + r.Err).find(kMarker), std::string::npos);
    EXPECT_FALSE(fs::exists(prog + "ErrorTrace.Log"));
}

}  // namespace
