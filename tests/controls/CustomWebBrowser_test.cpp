/*
 * Tests the embedded web browser control in two layers. The host-side functions, which fill the
 * host-info flags and answer service requests, are checked directly with plain values and need no
 * browser. When the build has the web engine, a fixture serves test pages from a local HTTP server
 * in a sandbox directory and loads them into a 400 by 300 browser widget. It waits on signals and
 * screenshots while pumping events, then checks page content, the context menu, background colour,
 * border, scroll bars and text selection. Every fixture test needs a display and is skipped
 * without one.
 */
#include "controls/CustomWebBrowser.h"

#include <gtest/gtest.h>

#include <chrono>

#include "controls/InternetSecurityManager.h"
#include "tests/controls/QtApp.h"

#ifdef KELVORA_HAVE_WEBENGINE
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitFor.h"
#endif

namespace {

// Worked from the table: the last setting alone turns off flag 1, the second turns on 0x80, and
// the first and third give 8 and 4, so all four set gives 8 + 0x80 + 4 = 140 and the window's
// settings give 8 + 4 + 1 = 13.
TEST(WebBrowserHost, HostInfoFlags) {
    struct Case {
        TWebBrowserHostSettings settings;
        uint32_t flags;
    } cases[] = {
        {{true, false, true, false}, 13},  // the update window: no scroll bars, no border, not selectable
        {{false, false, false, true}, 0},
        {{false, false, false, false}, 1},
        {{true, true, true, true}, 8 + 0x80 + 4},
        {{false, true, false, true}, 0x80},
    };
    for (const Case& c : cases) {
        DOCHOSTUIINFO info;
        // Seeded with a value GetHostInfo must overwrite, proving the double-click field is always
        // set to the default.
        info.dwDoubleClick = 77;
        ASSERT_EQ(GetHostInfo(c.settings, &info), S_OK);
        EXPECT_EQ(info.cbSize, 12u);
        EXPECT_EQ(info.dwFlags, c.flags);
        EXPECT_EQ(info.dwDoubleClick, DOCHOSTUIDBLCLK_DEFAULT);
        // HostInfoFlags must agree with the flags GetHostInfo writes, so both give the same
        // number.
        EXPECT_EQ(HostInfoFlags(c.settings), c.flags);
    }
}

// Only the security-manager service is answered; any other service must fail and null the out
// pointer. The manager it hands out defers every decision back to the default handling.
TEST(WebBrowserHost, ServiceLookUpOffersOnlyTheSecurityManager) {
    const GUID otherService = GuidFromString("{6D5140C1-7436-11CE-8034-00AA006009FA}");
    // A non-null marker, so the check below proves the failing call cleared the out pointer
    // itself.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HostQueryService(otherService, IID_IInternetSecurityManager, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HostQueryService(IID_IUnknown, IID_IUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // Whatever interface is asked for, the answer is the security manager.
    ASSERT_EQ(HostQueryService(SID_IInternetSecurityManager, IID_IDispatch, &out), S_OK);
    // Attach takes over the reference the lookup returned, so the manager is released when the
    // test ends.
    auto manager = ComPtr<IInternetSecurityManager>::Attach(static_cast<IInternetSecurityManager*>(out));
    ASSERT_TRUE(manager);
    IUnknown* site = reinterpret_cast<IUnknown*>(0x1);
    // Each out parameter starts non-null to prove the manager clears it while declining.
    EXPECT_EQ(manager->GetSecuritySite(&site), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(site, nullptr);
    uint32_t zone = 0;
    EXPECT_EQ(manager->MapUrlToZone(u"http://127.0.0.1/", &zone, 0), INET_E_DEFAULT_ACTION);
    uint8_t policy[4] = {};
    EXPECT_EQ(manager->ProcessUrlAction(u"http://127.0.0.1/", 0x1200, policy, 4, nullptr, 0, 0, 0),
              INET_E_DEFAULT_ACTION);
    IUnknown* mappings = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(manager->GetZoneMappings(0, &mappings, 0), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(mappings, nullptr);
    EXPECT_EQ(manager->SetSecuritySite(nullptr), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(manager->SetZoneMapping(0, u"*", 0), INET_E_DEFAULT_ACTION);

    void* again = nullptr;
    // The manager answers to no other interface, not even the one the lookup was asked for.
    EXPECT_EQ(manager->QueryInterface(IID_IDispatch, &again), E_NOINTERFACE);
    EXPECT_EQ(again, nullptr);
    // A new one each time.
    void* second = nullptr;
    ASSERT_EQ(HostQueryService(SID_IInternetSecurityManager, IID_IInternetSecurityManager, &second), S_OK);
    // A second lookup returns a distinct object, which is released by hand because nothing
    // attached it.
    EXPECT_NE(second, out);
    static_cast<IInternetSecurityManager*>(second)->Release();
}

#ifdef KELVORA_HAVE_WEBENGINE

// Green background for pixel checks, a 3000-pixel div so the page must scroll, and a script that
// sets the title when a context menu is requested, so the test can see the page got the right
// click.
const char kPage[] =
    "<!DOCTYPE html><html><head><title>Kelvora test page</title></head>"
    "<body style='margin:0;background:#00ff00'>"
    "<p id='text'>Updating Kelvora Online</p>"
    "<div style='height:3000px;width:10px'></div>"
    "<script>document.addEventListener('contextmenu', function() { document.title = 'menu asked'; });</script>"
    "</body></html>";

// A browser on a page of a local test server, under a display.
class BrowserFixture : public ::testing::Test, WithQtApp {
protected:
    // Skips without a display; otherwise writes three pages and starts a server on them that, for
    // never.html, sends only part of the page and holds the connection open.
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "the browser needs a display (run under xvfb-run)";
        sandbox.Write("site/page.html", kPage);
        sandbox.Write("site/never.html", kPage);
        sandbox.Write("site/plain.html", "<html><body><p>Updating Kelvora Online</p></body></html>");
        server = std::make_unique<testsupport::TestServer>(
            "http_server.py", std::vector<std::string>{"--root", sandbox.Path() + "site",
                                                       "--fault", "/never.html=hang:10"});
        browser = std::make_unique<TCustomWebBrowser>();
        // 400 by 300, so (200, 150) is the centre used by the pixel checks.
        browser->resize(400, 300);
    }
    void TearDown() override {
        browser.reset();
        // Lets deferred deletions from the destroyed browser run before the server and sandbox go
        // away.
        QApplication::processEvents();
    }

    // Pumps events in 20 ms slices for up to 60 seconds, since page loads and script results
    // arrive only through the event loop.
    static bool Wait(const std::function<bool()>& condition) {
        return testsupport::WaitFor(condition, std::chrono::seconds(60), [] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        });
    }
    // Returns true only if the load finished within the wait and reported success; a timeout and a
    // failed load both give false.
    bool Load(const std::string& path) {
        bool finished = false, ok = false;
        auto c = QObject::connect(browser.get(), &QWebEngineView::loadFinished, [&](bool result) {
            finished = true;
            ok = result;
        });
        browser->Navigate(QString::fromStdString(server->Url() + path));
        bool waited = Wait([&] { return finished; });
        // Disconnected because the slot writes to locals of this call; left connected, a later
        // load would write to a stack frame that no longer exists.
        QObject::disconnect(c);
        return waited && ok;
    }
    QVariant Script(const QString& source) {
        QVariant result;
        bool done = false;
        // runJavaScript answers through a callback, so the result is waited for; on timeout the
        // failure is recorded and an empty QVariant is returned.
        browser->page()->runJavaScript(source, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(Wait([&] { return done; })) << source.toStdString();
        return result;
    }

    testsupport::Sandbox sandbox;
    std::unique_ptr<testsupport::TestServer> server;
    std::unique_ptr<TCustomWebBrowser> browser;
};

TEST_F(BrowserFixture, ShowsAPageFromTheServer) {
    browser->show();
    ASSERT_TRUE(Load("page.html"));
    EXPECT_EQ(browser->title(), "Kelvora test page");
    EXPECT_EQ(Script("document.getElementById('text').textContent").toString(), "Updating Kelvora Online");
}

// A right click must reach the page and the host's request signal, yet no menu may appear.
TEST_F(BrowserFixture, RightClickOpensNoMenu) {
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    ASSERT_TRUE(Load("page.html"));
    // Counts context-menu requests the host receives.
    QSignalSpy asked(browser.get(), &QWidget::customContextMenuRequested);
    // The page's own widget takes the mouse input.
    ASSERT_TRUE(Wait([&] { return browser->focusProxy() != nullptr; }));
    // Just after the load, the page's renderer may not take input yet (on a
    // busy machine a first click can be lost), so the click is repeated
    // until the host hears of it.
    auto nextClick = std::chrono::steady_clock::now();
    // The request reaches the host (the page saw it first)...
    ASSERT_TRUE(Wait([&] {
        if (asked.count() > 0)
            return true;
        if (std::chrono::steady_clock::now() >= nextClick) {
            QTest::mouseClick(browser->focusProxy(), Qt::RightButton, {}, QPoint(50, 50));
            nextClick = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        return false;
    }));
    // The title change shows the page's own contextmenu handler ran.
    EXPECT_TRUE(Wait([&] { return browser->title() == "menu asked"; })) << browser->title().toStdString();
    QApplication::processEvents();
    // ...and nothing is shown.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMenu*>(w) && w->isVisible()) << "a context menu is open";
}

// While the server holds never.html open, the widget's centre must already show the colour set on
// the control.
TEST_F(BrowserFixture, BackgroundColourShowsBeforeThePageHasLoaded) {
    browser->SetBackgroundColor(QColor(0xC0, 0x10, 0x20));
    browser->SetHideBorder(true);
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    bool finished = false;
    QObject::connect(browser.get(), &QWebEngineView::loadFinished, [&] { finished = true; });
    browser->Navigate(QString::fromStdString(server->Url() + "never.html"));
    // The server has sent only part of the page and keeps it open.
    ASSERT_TRUE(Wait([&] {
        // The request appearing in the server log means the browser has asked for the page and is
        // now waiting on it.
        for (const auto& line : server->LogLines())
            if (line.find("/never.html") != std::string::npos)
                return true;
        return false;
    }));
    QApplication::processEvents();
    QImage shot = browser->grab().toImage();
    // Still unfinished, so the colour in the screenshot cannot come from a loaded page.
    ASSERT_FALSE(finished);
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.pixel(shot.width() / 2, shot.height() / 2) & 0xFFFFFF, qRgb(0xC0, 0x10, 0x20) & 0xFFFFFF);
}

// A page without its own background, and the server's 404 answer, must both show white, even
// though the control's background colour stays black.
TEST_F(BrowserFixture, APageWithoutABackgroundOfItsOwnShowsWhiteNotTheBackgroundColour) {
    browser->SetHideBorder(true);
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    const QRgb white = qRgb(0xFF, 0xFF, 0xFF) & 0xFFFFFF;
    // A page that sets no background, and the server's bare 404 answer.
    for (const char* path : {"plain.html", "missing.html"}) {
        SCOPED_TRACE(path);
        bool finished = false;
        auto c = QObject::connect(browser.get(), &QWebEngineView::loadFinished, [&] { finished = true; });
        browser->Navigate(QString::fromStdString(server->Url() + path));
        ASSERT_TRUE(Wait([&] { return finished; }));
        QObject::disconnect(c);
        QImage shot;
        // Polls screenshots for up to 20 seconds, reading a pixel 10 in from the bottom-right
        // corner; on failure the last pixel is printed in hex.
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                shot = browser->grab().toImage();
                return (shot.pixel(shot.width() - 10, shot.height() - 10) & 0xFFFFFF) == white;
            },
            std::chrono::seconds(20), [] { QApplication::processEvents(QEventLoop::AllEvents, 20); }))
            << std::hex << (shot.pixel(shot.width() - 10, shot.height() - 10) & 0xFFFFFF);
    }
    // The colour that stood in for the page stays the control's own.
    EXPECT_EQ(browser->BackgroundColor(), QColor(Qt::black));
}

// With the border shown, columns 0 and 1 are not page green and column 2 is, so the border is two
// pixels wide; after SetHideBorder the page reaches column 0.
TEST_F(BrowserFixture, SunkenBorderAroundThePageUnlessHidden) {
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    ASSERT_TRUE(Load("page.html"));
    const QRgb green = qRgb(0, 0xFF, 0) & 0xFFFFFF;
    QImage shot;
    // The page shows in the middle (the compositor may need a moment for its first frame).
    ASSERT_TRUE(Wait([&] {
        shot = browser->grab().toImage();
        return (shot.pixel(200, 150) & 0xFFFFFF) == green;
    }));
    EXPECT_NE(shot.pixel(0, 150) & 0xFFFFFF, green);
    EXPECT_NE(shot.pixel(1, 150) & 0xFFFFFF, green);
    EXPECT_EQ(shot.pixel(2, 150) & 0xFFFFFF, green);

    browser->SetHideBorder(true);
    ASSERT_TRUE(Wait([&] {
        shot = browser->grab().toImage();
        return (shot.pixel(0, 150) & 0xFFFFFF) == green;
    }));
}

// Both the control and its page report black before anything is set.
TEST_F(BrowserFixture, DefaultBackgroundIsBlack) {
    EXPECT_EQ(browser->BackgroundColor(), QColor(Qt::black));
    EXPECT_EQ(browser->page()->backgroundColor(), QColor(Qt::black));
}

// The scroll bar width is the window's inner width minus the document's client width; the page is
// loaded again after SetHideScrollBars and must then report 0.
TEST_F(BrowserFixture, ScrollBarsHiddenWhenAsked) {
    browser->show();
    const QString scrollBarWidth = "window.innerWidth - document.documentElement.clientWidth";
    ASSERT_TRUE(Load("page.html"));
    EXPECT_GT(Script(scrollBarWidth).toInt(), 0);  // a tall page has a scroll bar...
    browser->SetHideScrollBars(true);
    ASSERT_TRUE(Load("page.html"));
    EXPECT_EQ(Script(scrollBarWidth).toInt(), 0);  // ...unless the host says no
}

// By default the text's computed user-select is "none"; after SetSelectable and a fresh load it
// must be something else.
TEST_F(BrowserFixture, TextSelectableOnlyWhenAsked) {
    browser->show();
    const QString userSelect = "getComputedStyle(document.getElementById('text')).userSelect";
    ASSERT_TRUE(Load("page.html"));
    EXPECT_EQ(Script(userSelect).toString(), "none");
    browser->SetSelectable(true);
    ASSERT_TRUE(Load("page.html"));
    EXPECT_NE(Script(userSelect).toString(), "none");
}

#endif

} // namespace
